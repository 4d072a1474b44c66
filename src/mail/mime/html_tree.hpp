#pragma once
// HTML5 parsing out of process. The parser (gumbo) asserts, and on some
// inputs dereferences NULL, in states that hostile mail can reach; it runs in
// worker processes, each bounded in CPU time, memory and the size of the
// files it writes, that answer the document as a flat list of records or
// die. A worker is a small program of its own (the parser and its
// system-call filter), carried inside the client and started from a sealed
// memory file (by its dynamic loader where the kernel runs no memory file:
// vm.memfd_noexec=2). Each document goes to a worker that has seen no
// other, which is ended once it has answered; the next one is started ahead.
// A dead worker costs only the document it was given: the caller gets no
// tree and one diagnostic line is written.
//
// A worker holds nothing of the client but its socket and two shared memory
// files of its own (the document in, sealed before the worker sees it; the
// records out): no other descriptor, no core dump, no variable of the
// client's environment, and it dies with the client (parent-death signal,
// end of socket). Before it takes a document it shuts itself in: no new
// privileges, and a system-call filter on its one thread that leaves it its
// descriptors, its memory and its own end (html_worker.hpp). The client
// trusts none of its answers: the records are bounded by the document's
// size, and ending a worker (its whole process group) never waits on what
// it started.
//
// Used by the HTML cleaner and the HTML-to-text conversion; the application
// starts the first worker early with `prestart`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrem::mail::html {

// One parsed document: its nodes in document order.
//   'E' ns:u8 template:u8 tag:u16 name:str attributes:u32 (name:str value:str)*   element, children follow
//   'X'                                                                            end of the last open element
//   'T' text:str                                                                   text, white space or CDATA
// str is a u32 length and the bytes; numbers are in host order. `tag` is the
// parser's tag number; `name` is given only for tags it does not know
// (lower case). Comments and the doctype are left out.
struct Tree {
  std::string records;
};

enum class Namespace : std::uint8_t { Html = 0, Svg = 1, MathMl = 2 };

// Reads a Tree record by record; any record that does not fit, an end with
// nothing open, or elements left open at the end make the reader Bad.
class TreeReader {
 public:
  enum class Kind { Element, End, Text, Done, Bad };
  explicit TreeReader(const Tree& tree) : data_(tree.records) {}

  Kind next();

  // The current Element.
  Namespace ns = Namespace::Html;
  bool is_template = false;
  unsigned tag = 0;
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  // The current Text.
  std::string_view text;

 private:
  bool take(std::size_t n, std::string_view& out);
  bool take32(std::uint32_t& v);
  bool take_str(std::string_view& out);
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

struct WorkerLimits {
  // CPU time of the worker for one document: base + per_mib for each MiB of
  // HTML. It counts the parser's own work only, so a busy machine never ends
  // a parse; a document that spins is ended there.
  std::chrono::milliseconds base{2000};
  std::chrono::milliseconds per_mib{1000};
  // Wall-clock backstop for one document, for a worker that stops without
  // spending CPU; never reached by a parse on a loaded machine. The time a
  // worker needs to start is not part of either bound.
  std::chrono::milliseconds wall_base{30000};
  std::chrono::milliseconds wall_per_mib{10000};
  // Address space a worker may add to what it has once started; also the
  // most it may write to its files.
  std::size_t memory = std::size_t{1} << 30;
};

// Parses in a worker. nullopt when the worker died or went past its limits
// while parsing this document. A spare found dead before it was given the
// document (killed while idle) is replaced and the document sent once to the
// new one.
std::optional<Tree> parse(std::string_view html);

// Limits for workers started from now on and for the next documents (the
// spare is started again).
void set_worker_limits(WorkerLimits limits);
WorkerLimits worker_limits();

// Starts the spare worker unless there is one, and waits until it is ready
// (optional: `parse` starts one when there is none).
void prestart();

// The program workers run: the one built in when `path` is empty (the
// default), else the program file `path` with `args` after its name, read
// once and started the same way. The spare is ended.
void set_worker_program(std::string path, std::vector<std::string> args = {});

}  // namespace vrem::mail::html
