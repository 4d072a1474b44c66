#pragma once
// The protocol between the HTML parser's client (html_tree.*) and its worker,
// a small program of its own (src/html_worker) that the client carries
// embedded and starts from a sealed memory file. Included by the client, the
// worker and the tests' stand-in for it; nothing else.
//
// A worker finds its socket and its two shared memory files at fixed
// descriptors, writes one ready byte once it has shut itself in, and then
// answers a request (the document's length and the most records it may
// write) with the length of the records it wrote into the records file. The
// client gives each worker one document and ends it.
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
constexpr int kInFd = 4;      // shared memory: the document, written and sealed by the client
constexpr int kOutFd = 5;     // shared memory: the records, written by the worker
// Set for a worker: its memory bound and the client's pid, "MEMORY:PID".
constexpr const char* kVar = "VREM_HTML_WORKER";
constexpr char kReady = 'R';
// Set for a fork server: the client's pid. Its order sockets are
// SOCK_SEQPACKET sockets, one reply for each order: forks at kSocketFd,
// reaps at kReapFd (a reap is answered once the child has ended; forks are
// answered meanwhile).
constexpr const char* kForksVar = "VREM_HTML_FORKS";
constexpr int kReapFd = kInFd;
// How a worker ends when a document takes more than its bounds allow: out
// of memory (its address space bound), or records past the most the client
// takes. Any other end is a fault of the parser or of the sandbox.
constexpr int kExitMemory = 64;
constexpr int kExitRecords = 65;

// One request: the document's length (it is in the shared memory) and the
// most bytes of records the client takes for it (also the bound on the
// records file's size).
struct Request {
  std::uint64_t size;
  std::uint64_t records;
};

// An order to the fork server. kFork carries four descriptors (the
// worker's socket, the document's file, the records' file and its standard
// error) and the limits its child takes from the start: CPU seconds and the
// size of files written (both soft and hard). kReap names a child the
// client has killed.
struct Order {
  enum Kind : std::uint32_t { kFork = 'F', kReap = 'W' };
  std::uint32_t kind;
  std::int32_t pid;          // kReap: the child
  std::uint64_t memory;      // kFork: the child's memory bound (as in kVar)
  std::uint64_t cpu_seconds; // kFork
  std::uint64_t file_bytes;  // kFork
};

// The server's reply: the child forked (or, for kReap, reaped), or `error`
// (an errno) when there is none; for kReap, its wait status and the CPU
// time it used, in microseconds.
struct Reply {
  std::int32_t pid;
  std::int32_t error;
  std::int32_t status;
  std::int32_t unused;
  std::int64_t cpu_us;
};

// When the variable kForksVar is set: becomes the fork server, and returns
// only in each child it forks, with the child's descriptors at their
// numbers, its limits set and kVar set for `start`. Ends the process when
// the client goes. Returns at once when the variable is not set (a worker
// started on its own). A program that serves as a worker calls it first.
void serve_forks();

// Start-up of a worker, from the variable the client set: it dies with the
// client, closes any descriptor past its own (the one its program was read
// from, when the dynamic loader started it), writes no core, takes the
// memory bound (the bytes more than in use now; none in builds with
// AddressSanitizer), shuts itself in and writes the ready byte. false when the variable is missing, the client is gone, or the
// sandbox cannot be set up (a line on standard error tells why).
//
// The sandbox: no new privileges, and a system-call filter, on every thread
// (the worker fails closed unless it holds exactly one), that lets through
// only what the parse loop needs. Opening files, sockets, ptrace, reading or
// writing another process's memory, new processes and threads, exec and
// raising a limit fail with EPERM; any other call outside the loop's needs
// ends the process (SIGSYS), as do the loop's calls with arguments it never
// passes (a send flag other than MSG_NOSIGNAL, a write other than to
// standard error, a mapping in place or of other kinds than its own).
//
// Its CPU time and the size of the files it may write are bounded by the
// client from the worker's start (the largest any document may get) and
// lowered to the document's own bounds before the document is sent.
bool start();

// Answers requests until the client closes the socket; ends the process.
// `taken`, when given, runs as each document arrives, before it is parsed
// (the tests' stand-in acts there as a document that took the parser over).
[[noreturn]] void serve(void (*taken)() = nullptr);

}  // namespace vrem::mail::html::worker
