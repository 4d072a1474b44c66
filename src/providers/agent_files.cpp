/*
 * Runs an agent's child process to its end and makes sense of what it leaves behind.
 * feed_and_collect writes the input while it reads both output streams, and with a stall bound
 * watch_silence runs beside it and kills a child that goes quiet. failure_line then reduces the
 * collected streams to one message, using the input to tell an echoed prompt from a real error.
 * The rest are small text, JSON and file helpers, and the stall bound is the one piece of state
 * shared across the process.
 */
#include "providers/agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fmt/format.h>
#include <cctype>
#include <system_error>

#include "platform/paths.hpp"
#include "shared/text.hpp"

namespace vrem::providers::agent_files {

namespace fs = std::filesystem;

// Counts UTF-8 sequences, not bytes, so a character is not cut in half; an ill-formed stretch
// counts as one character and is kept as it is.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = shared::text::utf8_sequence(text, i);
    i += len ? len : shared::text::utf8_ill_formed_length(text, i);
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The dots come on top of max_bytes, so a clipped result can be up to three bytes longer than the
// bound.
std::string clip_dots(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(shared::text::cut_bytes(text, max_bytes));
  out += "...";
  return out;
}

// Walks back line by line. For "a\nb\r\n\n" the two empty ends are passed over and "b" is returned
// without its carriage return; other blanks around the line are kept.
std::string last_nonblank_line(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start, end - start);
    if (!shared::text::trim(line).empty()) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return std::string(line);
    }
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

namespace {

// Each line of `text` from the last, trimmed, until `take` says stop.
template <class Take>
bool from_last_line(std::string_view text, Take take) {
  std::size_t end = text.size();
  for (;;) {
    // At end 0, end - 1 would wrap around and search the whole text again, so an empty first line
    // is handled apart.
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = shared::text::trim(text.substr(start, end - start));
    if (!line.empty() && take(line)) return true;
    if (nl == std::string_view::npos) return false;
    end = nl;
  }
}

bool starts_error(std::string_view line) {
  constexpr std::string_view kError = "error:";
  if (line.size() < kError.size()) return false;
  for (std::size_t i = 0; i < kError.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kError[i]) return false;
  return true;
}

// Whether an error line says the agent has no sign-in: what follows it on
// its stream is then how to sign in (Copilot CLI's "Error: No authentication
// information found." and its list of ways).
bool missing_sign_in(std::string_view line) {
  const std::string lower = shared::text::ascii_lower(line);
  for (std::string_view w : {"no authentication", "not authenticated", "unauthenticated", "not logged in",
                             "not signed in", "authentication required", "login required", "sign-in required",
                             "please log in", "please sign in"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// The lines of `text` after `line` (a view into it), trimmed and joined by
// one blank, blank ones and those that hold a line of `input` left out, up to
// the first frame of a stack trace.
std::string advice_after(std::string_view text, std::string_view line, std::string_view input) {
  std::string out;
  // Works out the offset from the two pointers, so line must point into text itself and not into a
  // copy.
  std::size_t at = static_cast<std::size_t>(line.data() + line.size() - text.data());
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    auto next = shared::text::trim(text.substr(at, end - at));
    at = end + 1;
    if (next.starts_with("at ")) break;
    // An agent may echo its prompt; a line found anywhere in the input is no advice.
    if (next.empty() || input.find(next) != std::string_view::npos) continue;
    if (!out.empty()) out += ' ';
    out += next;
  }
  return out;
}

}  // namespace

// Looks for the last "error:" line on the error stream, then on the output. Without one it takes
// the last line of the error stream that is not part of the input, then the same from the output.
// The result is empty when nothing qualifies.
std::string failure_line(std::string_view err, std::string_view out, std::string_view input, std::size_t max_chars) {
  std::string found;
  std::string_view stream;
  auto error_line = [&](std::string_view line) {
    if (!starts_error(line)) return false;
    found = line;
    if (missing_sign_in(line))
      if (auto advice = advice_after(stream, line, input); !advice.empty())
        found = first_chars(found, max_chars) + " " + first_chars(advice, kAdviceChars);
    return true;
  };
  auto other_line = [&](std::string_view line) {
    if (input.find(line) != std::string_view::npos) return false;
    found = line;
    return true;
  };
  // error_line passes this stream to advice_after, so it must be set to the text about to be
  // scanned.
  stream = err;
  // Leaves room for the clipped line, one blank and the advice, so the joined text is not cut
  // again.
  if (from_last_line(err, error_line)) return first_chars(found, max_chars + 1 + kAdviceChars);
  stream = out;
  if (from_last_line(out, error_line)) return first_chars(found, max_chars + 1 + kAdviceChars);
  if (!from_last_line(err, other_line)) from_last_line(out, other_line);
  return first_chars(found, max_chars);
}

Result<fs::path> kept_folder(std::string_view name) {
  auto root = platform::paths::temp_root();
  if (!root) return fail(root.error());
  fs::path dir = *root / std::string(name);
  // A folder kept from an earlier call is the normal case, so EEXIST is accepted; the mode applies
  // only when the folder is created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::error_code(errno, std::generic_category()).message());
  return dir;
}

RemoveFile::~RemoveFile() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path.empty()) fs::remove(path, ec);
}

// A null pointer means no such member, while a member holding JSON null gives a valid pointer. The
// pointer refers into v and lasts no longer than it.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Result<std::string> read_file(const fs::path& path) {
  auto failed = [](int err) { return fail(std::error_code(err, std::generic_category()).message()); };
  // O_NONBLOCK: a pipe in the file's place is not waited on (it is refused
  // below, as a folder or a device is); it changes nothing for a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Tests the opened descriptor and not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string data;
  // The size only reserves memory; the loop reads to the end, so a file that grew or reports size
  // 0 is still read in full.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status replace_user_file(const fs::path& path, std::string_view content) {
  return platform::paths::replace_user_file(path, content, 0600);
}

namespace {

// Held as a bare tick count so that it fits an atomic. Relaxed order is enough because no other
// data depends on it.
std::atomic<platform::Duration::rep> stall_bound{Timings{}.stall.count()};

}  // namespace

Timings timings() { return Timings{platform::Duration(stall_bound.load(std::memory_order_relaxed))}; }

void set_timings(Timings t) { stall_bound.store(t.stall.count(), std::memory_order_relaxed); }

std::string stalled_message(std::string_view label, platform::Duration bound) {
  // Whole seconds, rounded down: a bound of 1500 ms is shown as 1 s.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  return fmt::format("O {} parou de responder: nenhuma saída em {} s.", label, seconds);
}

// done, stalled and wake belong to the caller's frame and must outlive this coroutine. It ends
// when the work is done, when the silence reaches the bound, or when the whole run is cancelled.
asio::awaitable<void> watch_silence(platform::process::Child& child, platform::Duration bound, const bool& done,
                                    bool& stalled, asio::steady_timer& wake) {
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!done) {
    auto quiet = std::chrono::steady_clock::now() - child.last_output();
    if (quiet >= bound) {
      stalled = true;
      child.kill();
      co_return;
    }
    // Sleeps only for what remains, then measures again. With a bound of 60 s and 45 s of quiet it
    // waits 15 s; if output came 10 s into that wait, the next look finds 5 s of quiet and waits
    // 55 s.
    wake.expires_after(bound - quiet);
    try {
      co_await wake.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      // The work's end wakes the watch; a cancellation of the whole run ends it.
      if (cs.cancelled() != asio::cancellation_type::none) throw;
    }
  }
}

asio::awaitable<Result<Finished>> feed_and_collect(platform::process::Child& child, std::string input,
                                                   std::optional<platform::Duration> stall) {
  using namespace asio::experimental::awaitable_operators;
  if (stall) {
    asio::steady_timer wake(co_await asio::this_coro::executor);
    bool done = false, stalled = false;
    auto work = [&]() -> asio::awaitable<Result<Finished>> {
      // Called without a bound, so it takes the plain path below and does not start another watch.
      auto r = co_await feed_and_collect(child, std::move(input));
      // Set before the cancel, so that the woken watch finds it true and leaves its loop.
      done = true;
      wake.cancel();
      co_return r;
    };
    // Both halves must finish: after a kill the work still collects the output and the exit
    // status, so a stall comes back as a result with its flag set and not as an error.
    auto r = co_await (work() && watch_silence(child, *stall, done, stalled, wake));
    if (r) r->stalled = stalled;
    co_return std::move(r);
  }
  auto feed = [](platform::process::Child& c, std::string data) -> asio::awaitable<Status> {
    Status s;
    if (!data.empty()) s = co_await c.write_stdin(data);
    // Closed even after a failed write or an empty input, since a child reading to the end of its
    // input would otherwise wait forever.
    c.close_stdin();
    co_return s;
  };
  auto out = [](platform::process::Child& c) -> asio::awaitable<Result<std::string>> {
    co_return co_await c.read_stdout_to_end();
  };
  auto err = [](platform::process::Child& c) -> asio::awaitable<Result<std::string>> {
    co_return co_await c.read_stderr_to_end();
  };
  // All three run at once. Writing everything first could deadlock: the child blocks on a full
  // output pipe while this side blocks on its full input pipe.
  auto [written, o, e] = co_await (feed(child, std::move(input)) && out(child) && err(child));
  auto status = co_await child.wait();
  if (!status) co_return fail(status.error());
  if (!o) co_return fail(o.error());
  if (!e) co_return fail(e.error());
  // A failed write is handed on inside the result, because a child that quit without reading its
  // input has usually said why in its output.
  co_return Finished{std::move(written), platform::process::Output{*status, std::move(*o), std::move(*e)}};
}

}  // namespace vrem::providers::agent_files
