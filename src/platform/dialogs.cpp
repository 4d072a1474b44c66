/*
 * Turns the shell's callback dialogs into awaitables and converts chosen entries into local paths
 * or display text. Each ask function passes a show callback to a shared helper, which wraps the
 * waiting coroutine's handler in a shared one-shot object; the dialog's answer, or the release of
 * the last reference to that object, resumes the coroutine. Path conversion is separate and
 * synchronous: it tells plain paths from URLs, then strips and decodes file URLs.
 */
#include "platform/dialogs.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "shared/text.hpp"

namespace vrem::platform::dialogs {

namespace {

// Hands a dialog's one answer back to the waiting task. Dropped without an
// answer (a dialog that went away), it answers none.
template <class T, class Handler>
class Once {
 public:
  explicit Once(Handler h) : handler_(std::move(h)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  // Covers a callback released unanswered; after a real answer the handler is already gone and
  // this call does nothing.
  ~Once() { complete(std::nullopt); }

  void complete(std::optional<T> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      // The handler is taken out under the lock, so of two competing answers only the first finds
      // it and later ones return early.
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = asio::get_associated_executor(*h);
    // Posted rather than called, so a dialog that answers from inside its own show call doesn't
    // resume the coroutine on that stack.
    asio::post(ex, [h = std::move(*h), value = std::move(value)]() mutable { h(std::move(value)); });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class T, class Show>
asio::awaitable<std::optional<T>> ask(Show show) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [show = std::move(show)](auto handler) mutable {
        // Shared because the answer callback may be copied while Once cannot be; the destructor's
        // empty answer waits for the last copy.
        auto once = std::make_shared<Once<T, decltype(handler)>>(std::move(handler));
        show([once](std::optional<T> value) { once->complete(std::move(value)); });
      },
      asio::use_awaitable);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept literally, so "100%" is unchanged, while "%C3"
    // becomes 12 * 16 + 3 = 195.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The scheme of a URL ("file", "http", ...), none when the entry has none.
std::optional<std::string> scheme_of(std::string_view entry) {
  auto colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(entry[0])) return std::nullopt;
  // A character outside the scheme alphabet before the colon makes the entry a path: "a/b:c" has
  // no scheme, but "a:b" has scheme "a".
  for (char c : entry.substr(0, colon))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return shared::text::ascii_lower(entry.substr(0, colon));
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::string>>> ask_open(shell::App& app, shell::OpenDialog options) {
  // The app is captured by reference, so it must still exist when the awaitable is awaited.
  return ask<std::vector<std::string>>([&app, options = std::move(options)](auto answer) mutable {
    app.open_dialog(std::move(options), std::move(answer));
  });
}

asio::awaitable<std::optional<std::string>> ask_save(shell::App& app, shell::SaveDialog options) {
  return ask<std::string>([&app, options = std::move(options)](auto answer) mutable {
    app.save_dialog(std::move(options), std::move(answer));
  });
}

asio::awaitable<std::optional<std::string>> ask_message(shell::App& app, shell::MessageDialog options) {
  return ask<std::string>([&app, options = std::move(options)](auto answer) mutable {
    app.message_dialog(std::move(options), std::move(answer));
  });
}

Result<std::filesystem::path> local_path(std::string_view entry) {
  // Tested first, so an absolute path containing ':' or '%' is neither parsed nor decoded.
  if (entry.starts_with('/')) return std::filesystem::path(entry);
  auto scheme = scheme_of(entry);
  if (!scheme) return std::filesystem::path(entry);
  if (*scheme != "file") return fail("URL is not a valid path");
  std::string_view rest = entry.substr(5);  // after "file:"
  // Cut before decoding, so an escaped "%3F" survives as '?' in the file name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && shared::text::ascii_lower(host) != "localhost") return fail("URL is not a valid path");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!rest.starts_with('/')) return fail("URL is not a valid path");
  return std::filesystem::path(percent_decoded(rest));
}

std::string display(const std::filesystem::path& path) { return shared::text::utf8_lossy(path.native()); }

}  // namespace vrem::platform::dialogs
