#pragma once
// Command rows: one IPC command as the router sees it (its name, how it runs
// and how its arguments are decoded), written by each command area as one
// line per command:
//
//   rows::task<&auth::login>("login", "username", "password", "databaseName"),
//   rows::at_once<&identity::identity_status>("identity_status"),
//
// The binder reads the body's parameters:
//   - a reference parameter is a shared object: `platform::shell::App&` the
//     application, `Ctx&` the call itself, any other type the state object of
//     that type;
//   - a `platform::shell::Window*` is the calling window;
//   - every other parameter (taken by value) is a JSON argument, decoded as
//     its type under the next of the row's keys, in order; the first failure
//     answers the call and the body does not run.
// The body's result becomes the reply: a Reply as it is, a Status as null or
// its error, a Result<T> as T's JSON or its error, void as null, any other
// value as its JSON. A task's body may be a coroutine (asio::awaitable<R>) or
// a plain function; an at-once body is a plain function.
//
// The matching and running of rows is the router's (app/router.hpp); this
// header is what the areas need to write them.
#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::commands::rows {

using platform::shell::Body;
using platform::shell::Reply;

// One call being handled: the payload, the application handle, the calling
// window and the shared state objects.
class Ctx {
 public:
  // `keys`: the argument keys of the call's row, in decoding order.
  Ctx(platform::shell::App& app, platform::shell::Call call, std::span<const std::string_view> keys = {})
      : app_(&app), call_(std::move(call)), keys_(keys) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  std::string_view command() const { return call_.name; }
  platform::shell::App& app() const { return *app_; }
  // The calling window (`webview`).
  platform::shell::Window* webview() const { return call_.window; }
  // A shared state object by type (`client`, `dual`, `state`, `registry`, ...).
  template <class T>
  T& state() const {
    return app_->state<T>();
  }
  std::span<const std::string_view> keys() const { return keys_; }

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
      return missing<T>(key);
    }
    auto r = shared::from_json_value<T>(*v);
    if (!r) return fail(wrap(key, r.error()));
    return r;
  }

  // As arg, reading the value from the payload text without a parsed tree
  // of the whole payload: for arguments that carry whole files as lists of
  // numbers (a tree takes some 16 bytes per file byte). The same texts as
  // arg; a bytes payload or a payload that is not one JSON object is read
  // as arg reads it.
  template <class T>
  Result<T> text_arg(std::string_view key) {
    if (!read_members()) return arg<T>(key);
    const std::string_view* raw = member(key);
    if (!raw) return missing<T>(key);
    auto v = shared::from_json_fragment<T>(*raw);
    if (!v) return fail(wrap(key, v.error()));
    return v;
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

  template <class T>
  Result<T> missing(std::string_view key) const {
    if constexpr (shared::codec::is_optional<T>::value) return T{};
    else return fail(wrap(key, fmt::format("command {} missing required key {}", call_.name, key)));
  }
  std::string wrap(std::string_view key, std::string_view text) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, text);
  }
  const nlohmann::json* find(std::string_view key);
  // Splits the payload text into its members once; false for a bytes
  // payload or a text that is not one JSON object.
  bool read_members();
  // The raw text of the last member named `key`, or null.
  const std::string_view* member(std::string_view key) const;

  platform::shell::App* app_;
  platform::shell::Call call_;
  std::span<const std::string_view> keys_;
  bool parsed_ = false;
  nlohmann::json payload_;
  std::optional<std::string> parse_error_;
  bool split_ = false;
  std::optional<std::vector<std::pair<std::string, std::string_view>>> members_;
};

// ---- reply forms -------------------------------------------------------------

inline Reply reply_null() { return platform::shell::null_body(); }
// A JSON text as it is (a free JSON value already written).
inline Reply reply_json(std::string text) { return platform::shell::json_body(std::move(text)); }
inline Reply reply(const Status& s) {
  if (!s) return fail(s.error());
  return reply_null();
}
// A value written by its codec (records in field order, lists as arrays,
// free JSON values with their members in name order).
template <class T>
Reply reply(const Result<T>& r) {
  if (!r) return fail(r.error());
  return platform::shell::json_body(shared::to_json_text(*r));
}
template <class T>
Reply reply_value(const T& v) {
  return platform::shell::json_body(shared::to_json_text(v));
}

// ---- rows --------------------------------------------------------------------

enum class Runs : std::uint8_t { at_once, task };
// How JSON arguments are read: from the parsed payload, or member by member
// from its text (Ctx::text_arg).
enum class Read : std::uint8_t { tree, text };

using AtOnceFn = Reply (*)(Ctx&);
using TaskFn = asio::awaitable<Reply> (*)(Ctx&);

// The most JSON arguments a command takes.
inline constexpr std::size_t kMaxKeys = 8;

struct Command {
  std::string_view name;
  Runs runs = Runs::at_once;
  AtOnceFn at_once_fn = nullptr;
  TaskFn task_fn = nullptr;
  std::array<std::string_view, kMaxKeys> key_list{};
  std::uint8_t key_count = 0;

  std::span<const std::string_view> keys() const { return {key_list.data(), key_count}; }
};

// A row whose body decodes its own arguments through the Ctx.
constexpr Command at_once(std::string_view name, AtOnceFn f) { return Command{name, Runs::at_once, f, nullptr}; }
constexpr Command task(std::string_view name, TaskFn f) { return Command{name, Runs::task, nullptr, f}; }

namespace detail {

template <class T>
concept has_codec = requires { sizeof(shared::codec::Codec<T>); };

template <class P>
inline constexpr bool is_shared = std::is_lvalue_reference_v<P> || std::is_same_v<P, platform::shell::Window*>;

template <class P>
using Slot = std::conditional_t<is_shared<P>, std::monostate, std::optional<std::decay_t<P>>>;

template <class F>
struct Sig;
template <class R, class... P>
struct Sig<R (*)(P...)> {
  using Ret = R;
  using Params = std::tuple<P...>;
  using Slots = std::tuple<Slot<P>...>;
  static constexpr std::size_t size = sizeof...(P);
  static constexpr std::size_t json_args = (std::size_t{0} + ... + (is_shared<P> ? 0 : 1));
  // For each parameter, the index of its key among the JSON arguments.
  static constexpr std::array<std::size_t, sizeof...(P)> key_index = [] {
    std::array<std::size_t, sizeof...(P)> out{};
    std::size_t next = 0, i = 0;
    ((out[i++] = is_shared<P> ? 0 : next++), ...);
    return out;
  }();
  static constexpr bool shared_objects_named_by_type =
      (true && ... && (!std::is_lvalue_reference_v<P> || !has_codec<std::remove_cvref_t<P>>));
};
template <class R, class... P>
struct Sig<R (*)(P...) noexcept> : Sig<R (*)(P...)> {};

template <class T>
struct Awaited {
  static constexpr bool is = false;
  using type = T;
};
template <class T>
struct Awaited<asio::awaitable<T>> {
  static constexpr bool is = true;
  using type = T;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// The reply of a body's (non-void) result.
template <class R>
Reply to_reply(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, Reply>) return std::forward<R>(r);
  else if constexpr (std::is_same_v<T, Status> || is_result<T>::value) return reply(r);
  else return reply_value(r);
}

// The value handed to parameter I.
template <class P, std::size_t I, class Slots>
decltype(auto) pass(Ctx& c, Slots& slots) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<P, platform::shell::Window*>) return c.webview();
  else if constexpr (!std::is_lvalue_reference_v<P>) return std::move(*std::get<I>(slots));
  else if constexpr (std::is_same_v<T, platform::shell::App>) return static_cast<P>(c.app());
  else if constexpr (std::is_same_v<T, Ctx>) return static_cast<P>(c);
  else return static_cast<P>(c.template state<T>());
}

// Decodes the JSON arguments of F into `slots`, in parameter order.
template <auto F, Read read>
Status decode(Ctx& c, typename Sig<decltype(F)>::Slots& slots) {
  using S = Sig<decltype(F)>;
  std::optional<std::string> error;
  auto keys = c.keys();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      using P = std::tuple_element_t<J, typename S::Params>;
      if constexpr (!is_shared<P>) {
        if (error) return;
        using T = std::decay_t<P>;
        std::string_view key = keys[S::key_index[J]];
        Result<T> r = [&] {
          if constexpr (read == Read::text) return c.template text_arg<T>(key);
          else return c.template arg<T>(key);
        }();
        if (!r) error = std::move(r.error());
        else std::get<J>(slots).emplace(std::move(*r));
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<S::size>{});
  if (error) return fail(std::move(*error));
  return {};
}

template <auto F>
decltype(auto) call(Ctx& c, typename Sig<decltype(F)>::Slots& slots) {
  using S = Sig<decltype(F)>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return F(pass<std::tuple_element_t<I, typename S::Params>, I>(c, slots)...);
  }(std::make_index_sequence<S::size>{});
}

template <auto F, Read read>
Reply run_at_once(Ctx& c) {
  typename Sig<decltype(F)>::Slots slots;
  if (auto decoded = decode<F, read>(c, slots); !decoded) return fail(std::move(decoded.error()));
  using R = typename Sig<decltype(F)>::Ret;
  if constexpr (std::is_void_v<R>) {
    call<F>(c, slots);
    return reply_null();
  } else {
    return to_reply(call<F>(c, slots));
  }
}

template <auto F, Read read>
asio::awaitable<Reply> run_task(Ctx& c) {
  typename Sig<decltype(F)>::Slots slots;
  if (auto decoded = decode<F, read>(c, slots); !decoded) co_return fail(std::move(decoded.error()));
  using R = typename Sig<decltype(F)>::Ret;
  if constexpr (Awaited<R>::is) {
    if constexpr (std::is_void_v<typename Awaited<R>::type>) {
      co_await call<F>(c, slots);
      co_return reply_null();
    } else {
      co_return to_reply(co_await call<F>(c, slots));
    }
  } else if constexpr (std::is_void_v<R>) {
    call<F>(c, slots);
    co_return reply_null();
  } else {
    co_return to_reply(call<F>(c, slots));
  }
}

template <auto F, class... K>
constexpr Command bound(std::string_view name, Runs runs, AtOnceFn at_once_fn, TaskFn task_fn, K... keys) {
  using S = Sig<decltype(F)>;
  static_assert(sizeof...(K) == S::json_args, "one key per JSON argument of the body, in order");
  static_assert(sizeof...(K) <= kMaxKeys);
  static_assert(S::shared_objects_named_by_type, "a JSON argument is taken by value, not by reference");
  Command c{name, runs, at_once_fn, task_fn};
  std::size_t i = 0;
  ((c.key_list[i++] = std::string_view(keys)), ...);
  c.key_count = static_cast<std::uint8_t>(sizeof...(K));
  return c;
}

}  // namespace detail

// A command answered on the receiving thread: body F, its JSON arguments
// under `keys` in order.
template <auto F, Read read = Read::tree, class... K>
constexpr Command at_once(std::string_view name, K... keys) {
  static_assert(!detail::Awaited<typename detail::Sig<decltype(F)>::Ret>::is, "an at-once body does not wait");
  return detail::bound<F>(name, Runs::at_once, &detail::run_at_once<F, read>, nullptr, keys...);
}

// A command run as a task on the asynchronous runtime.
template <auto F, Read read = Read::tree, class... K>
constexpr Command task(std::string_view name, K... keys) {
  return detail::bound<F>(name, Runs::task, nullptr, &detail::run_task<F, read>, keys...);
}

}  // namespace vrem::commands::rows
