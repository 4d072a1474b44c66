#pragma once
// The IPC command router: exact name matching over the command table,
// argument decoding with the "invalid args" texts, and the two ways a command
// runs (at once on the receiving thread, or as a task on the runtime).
//
// A command is one row of the table in command_table.cpp:
//
//   router::at_once("identity_status", [](Ctx& c) -> Reply {
//     return reply(commands::identity::identity_status(c.state<DualState>()));
//   }),
//   router::task("login", [](Ctx& c) -> asio::awaitable<Reply> {
//     auto a = c.args<std::string, std::string, std::string>("username", "password", "databaseName");
//     if (!a) co_return fail(a.error());
//     auto& [username, password, database] = *a;
//     co_return reply(co_await commands::auth::login(c.state<RestClient>(), ...));
//   }),
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::app::router {

using platform::shell::Body;
using platform::shell::Reply;

// One call being handled: the payload, the application handle, the calling
// window and the shared state objects.
class Ctx {
 public:
  Ctx(platform::shell::App& app, platform::shell::Call call) : app_(&app), call_(std::move(call)) {}

  std::string_view command() const { return call_.name; }
  platform::shell::App& app() const { return *app_; }
  // The calling window (`webview`).
  platform::shell::Window* webview() const { return call_.window; }
  // A shared state object by type (`client`, `dual`, `state`, `registry`, ...).
  template <class T>
  T& state() const {
    return app_->state<T>();
  }

  // Decodes one JSON argument. A std::optional type reads a missing key and
  // null as absent. The failure text is the one the call answers with.
  template <class T>
  Result<T> arg(std::string_view key) {
    if (call_.raw)
      return fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        call_.name, key)));
    const nlohmann::json* v = find(key);
    if (!v) {
      if (parse_error_) return fail(wrap(key, *parse_error_));
      if constexpr (shared::codec::is_optional<T>::value) return T{};
      else return fail(wrap(key, fmt::format("command {} missing required key {}", call_.name, key)));
    }
    auto r = shared::from_json_value<T>(*v);
    if (!r) return fail(wrap(key, r.error()));
    return r;
  }

  // Decodes several arguments in order; the first failure stops.
  template <class... T, class... K>
  Result<std::tuple<T...>> args(K... keys) {
    static_assert(sizeof...(T) == sizeof...(K));
    std::tuple<std::optional<T>...> got;
    std::optional<std::string> error;
    decode_all<0, T...>(got, error, keys...);
    if (error) return fail(std::move(*error));
    return std::apply([](auto&... o) { return std::tuple<T...>(std::move(*o)...); }, got);
  }

  void respond(Reply r) { call_.respond(std::move(r)); }

  // The payload as received: JSON text, or bytes when raw_payload().
  std::string_view payload() const { return call_.payload; }
  bool raw_payload() const { return call_.raw; }

 private:
  template <std::size_t I, class T0, class... Ts, class K0, class... Ks>
  void decode_all(auto& got, std::optional<std::string>& error, K0 k0, Ks... ks) {
    if (error) return;
    auto r = arg<T0>(k0);
    if (!r) {
      error = std::move(r.error());
      return;
    }
    std::get<I>(got).emplace(std::move(*r));
    if constexpr (sizeof...(Ts) > 0) decode_all<I + 1, Ts...>(got, error, ks...);
  }

  std::string wrap(std::string_view key, std::string_view text) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, text);
  }
  const nlohmann::json* find(std::string_view key);

  platform::shell::App* app_;
  platform::shell::Call call_;
  bool parsed_ = false;
  nlohmann::json payload_;
  std::optional<std::string> parse_error_;
};

// ---- reply forms -------------------------------------------------------------

inline Reply reply_null() { return platform::shell::null_body(); }
// A JSON text as it is (a free JSON value already written).
inline Reply reply_json(std::string text) { return platform::shell::json_body(std::move(text)); }
inline Reply reply(const Status& s) {
  if (!s) return fail(s.error());
  return reply_null();
}
// A value written by its codec (records in field order, lists as arrays).
template <class T>
Reply reply(const Result<T>& r) {
  if (!r) return fail(r.error());
  return platform::shell::json_body(shared::to_json_text(*r));
}
template <class T>
Reply reply_value(const T& v) {
  return platform::shell::json_body(shared::to_json_text(v));
}

// ---- the table -------------------------------------------------------------------

enum class Runs : std::uint8_t { at_once, task };
using AtOnceFn = Reply (*)(Ctx&);
using TaskFn = asio::awaitable<Reply> (*)(Ctx&);

struct Command {
  std::string_view name;
  Runs runs;
  AtOnceFn at_once_fn = nullptr;
  TaskFn task_fn = nullptr;
};

constexpr Command at_once(std::string_view name, AtOnceFn f) { return Command{name, Runs::at_once, f, nullptr}; }
constexpr Command task(std::string_view name, TaskFn f) { return Command{name, Runs::task, nullptr, f}; }

// Every registered command (command_table.cpp).
std::span<const Command> command_table();

// The command of that exact name, or null. Allocates nothing.
const Command* find(std::string_view name);

// Runs one matched command as its row says (at once, or as a task).
void run_command(const Command& cmd, platform::shell::App& app, platform::shell::Call& call);

// The router the shell calls: handles the call when its name is registered.
bool route(platform::shell::App& app, platform::shell::Call& call);

// The greeting of `ping`.
inline constexpr std::string_view kPingGreeting = "Ponte OK — o processo nativo responde";
// The payload of "spike_event", as JSON text.
inline constexpr std::string_view kSpikePayload = "\"Bridge OK — evento recebido via listen()\"";

}  // namespace vrem::app::router
