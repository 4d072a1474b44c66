#pragma once
// HTML5 parsing out of process. The parser (gumbo) asserts, and on some
// inputs dereferences NULL, in states that hostile mail can reach; it runs in
// worker processes, each bounded in CPU time, memory and the size of the
// files it writes, that answer the document as a flat list of records or
// die. A worker is a small program of its own (the parser and its
// system-call filter), carried inside the client and started from a sealed
// memory file (by its dynamic loader where the kernel runs no memory file:
// vm.memfd_noexec=2) as a fork server, once, and again should it die. Each
// document goes to a worker forked by that server that has seen no other,
// which is ended once it has answered; the next one is forked ahead. The
// server holds nothing of the client and never sees a document; a worker
// shuts itself in after its fork, before it reads its document.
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
// it started. When memory runs short, the kernel ends a worker before any
// other process (its OOM score is the highest there is).
//
// Used by the HTML cleaner and the HTML-to-text conversion; the application
// starts the first worker early with `prestart`. A task that opens a message
// waits for its worker with `parse_then`, never on a thread it shares.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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
// nothing open, or elements left open at the end make the reader Bad. It
// holds nothing but views of the records: walking a tree costs no memory
// that grows with it.
class TreeReader {
 public:
  enum class Kind { Element, End, Text, Done, Bad };
  explicit TreeReader(const Tree& tree) : data_(tree.records) {}

  Kind next();

  // The attributes of the current Element, as (name, value), read from the
  // records in place (`next` has checked that they fit).
  class Attributes {
   public:
    class iterator {
     public:
      using value_type = std::pair<std::string_view, std::string_view>;
      iterator() = default;
      iterator(const char* at, std::uint32_t left) : at_(at), left_(left) {}
      value_type operator*() const {
        std::string_view a = str(at_);
        return {a, str(at_ + 4 + a.size())};
      }
      iterator& operator++() {
        std::size_t a = str(at_).size();
        at_ += 8 + a + str(at_ + 4 + a).size();
        --left_;
        return *this;
      }
      bool operator==(const iterator& o) const { return left_ == o.left_; }

     private:
      static std::string_view str(const char* p) {
        std::uint32_t n = 0;
        std::memcpy(&n, p, 4);
        return {p + 4, n};
      }
      const char* at_ = nullptr;
      std::uint32_t left_ = 0;
    };
    iterator begin() const { return {at_, count_}; }
    iterator end() const { return {}; }
    std::uint32_t size() const { return count_; }

   private:
    friend class TreeReader;
    const char* at_ = nullptr;
    std::uint32_t count_ = 0;
  };

  // The current Element.
  Namespace ns = Namespace::Html;
  bool is_template = false;
  unsigned tag = 0;
  std::string_view name;
  Attributes attributes;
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
  // Address space a worker may add to what it has once started, for the
  // largest document; a document gets what its size calls for within this.
  // The bounds of the workers that run at once add up to 2 GiB at most, or
  // a quarter of the machine's memory where that is less: a document that
  // does not fit beside the running workers waits until they have made room
  // for it, and holds back no later document that fits. Also the most a
  // worker may write to its files.
  std::size_t memory = std::size_t{1} << 30;
  // Workers kept ready for the next documents, forked ahead: on a busy
  // machine a process just forked may wait milliseconds for its first run,
  // and messages opened right after one another each find one that has
  // come up. At least one; no more than those whose bounds (for documents
  // up to 1 MiB) take a quarter of the cap above, which is set apart for
  // them.
  std::size_t spares = 2;
};

// Parses in a worker, on the caller's thread. nullopt when no worker could
// start (told once on standard error), or when the worker died or went past
// its limits while parsing this document (told with its cause). A spare
// found dead before it was given the document (killed while idle) is
// replaced and the document sent once to the new one.
std::optional<Tree> parse(std::string_view html);

// Parses as `parse` does, on a thread of the parser's own, and calls `done`
// there with the result (or on the caller's thread, with nullopt, when no
// such thread can be had). The caller's thread is free while the document
// waits for its worker and while the worker parses. Only a document whose
// worker runs holds a thread, so the threads are bounded by the workers
// that can run at once; a worker that never answers holds only its own,
// until its bound. `html` must stay alive and unchanged until `done` has run.
void parse_then(std::string_view html, std::function<void(std::optional<Tree>)> done);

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
