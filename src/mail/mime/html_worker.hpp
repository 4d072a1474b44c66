#pragma once
// The worker's half of the HTML parser's protocol (the client's half and the
// records are in html_tree.*). Included by the parser's client and by
// programs that serve as a worker; nothing else.
//
// A worker finds its socket and its two shared memory files at fixed
// descriptors, writes one ready byte once it has shut itself in, and then
// answers each request (the document's length and its CPU time) with the
// length of the records it wrote into the records file.
#include <cstddef>
#include <cstdint>

// VREM_ASAN: built with AddressSanitizer, whose runtime the worker must let run.
#if defined(__SANITIZE_ADDRESS__)
#define VREM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VREM_ASAN 1
#endif
#endif

namespace vrem::mail::html::worker {

constexpr int kSocketFd = 3;  // the request socket
constexpr int kInFd = 4;      // shared memory: the document, written by the client
constexpr int kOutFd = 5;     // shared memory: the records, written by the worker
// Set for a worker: its memory bound and the client's pid, "MEMORY:PID".
constexpr const char* kVar = "VREM_HTML_WORKER";
constexpr char kReady = 'R';

// One request: the document's length (it is in the shared memory) and the
// CPU time it may take, in milliseconds.
struct Request {
  std::uint64_t size;
  std::uint64_t cpu_ms;
};

// One shared memory file, mapped over the bytes in use.
struct Mapping {
  char* data = nullptr;
  std::size_t size = 0;

  // Maps the file's first `n` bytes, read-only or writable; a mapping that
  // covers them already is kept. false when the file is shorter or the map
  // fails.
  bool cover(int fd, std::size_t n, bool writable);
  // Grows the file to hold at least `n` bytes (doubling) and maps it writable.
  bool grow(int fd, std::size_t n);
  void release();
};

// Start-up of a worker: no core, the memory bound (`memory` bytes more than
// in use now; 0 for none), the sandbox, then the ready byte. false when the
// sandbox cannot be set up (a line on standard error tells why) or the client
// is gone.
//
// The sandbox: no new privileges, and a system-call filter that lets through
// only what the parse loop needs. Opening files, sockets, ptrace, reading or
// writing another process's memory, new processes and exec fail with EPERM;
// any other call outside the loop's needs ends the process (SIGSYS).
bool start(std::size_t memory);

// Answers requests until the client closes the socket; ends the process.
[[noreturn]] void serve();

}  // namespace vrem::mail::html::worker
