#pragma once
// Record codec: a record declares its fields once and one generic reader and
// writer serve it, from JSON text, from a parsed JSON value, to compact text
// and to a JSON value.
//
//   struct MailAddress {
//     std::string name;
//     std::string email;
//     static constexpr auto json_record() {
//       using namespace vrem::shared::codec;
//       return record<MailAddress>("MailAddress", field("name", &MailAddress::name),
//                                  field("email", &MailAddress::email));
//     }
//   };
//
// Field kinds:
//   field(key, &R::m)             required; for a std::optional member: a missing
//                                 key or null reads as absent (an array form must
//                                 still hold the element, null allowed)
//   defaulted(key, &R::m)         a missing key (or a missing trailing array element)
//                                 keeps the member's initializer; null fails unless
//                                 the member is a std::optional
//   defaulted_or_null(key, &R::m) as defaulted, and null also gives the default
// A field may add `.omit_when_absent()` (an absent optional is left out when
// writing instead of written as null).
//
// Enumerations: an enum class with values 0..N-1 and, in its namespace,
//   constexpr std::array<std::string_view, N> json_enum_texts(MyEnum) { return {"a", "b"}; }
//
// Readers follow the record rules: unknown keys skipped, "missing field `{}`",
// "duplicate field `{}`", the array form ("invalid length {}, expected struct X
// with N elements", "... expected fewer elements in array"), enumerations from
// their text or a one-key object with a null value ("unknown variant `{}`,
// expected {}"), and "invalid type"/"invalid value" texts.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/json_io.hpp"
#include "shared/result.hpp"

namespace vrem::shared {

namespace codec {

enum class FieldKind : std::uint8_t { Required, Defaulted, DefaultedOrNull };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldKind kind = FieldKind::Required;
  bool omit_absent = false;
  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, FieldKind::Required};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, FieldKind::Defaulted};
}
template <class R, class M>
constexpr Field<R, M> defaulted_or_null(std::string_view key, M R::*member) {
  return {key, member, FieldKind::DefaultedOrNull};
}

template <class R, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> record(std::string_view name, Fs... fs) {
  static_assert(sizeof...(Fs) <= 64, "a record holds at most 64 fields");
  return {name, std::tuple<Fs...>{fs...}};
}

template <class T>
concept Record = requires { T::json_record(); };

template <class E>
concept Enum = std::is_enum_v<E> && requires(E e) { json_enum_texts(e); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Whether a key read equals a field's key: the field's length is a constant
// where this is inlined, so the byte compare needs no library call.
[[gnu::always_inline]] inline bool same_key(std::string_view key, std::string_view field) {
  return key.size() == field.size() && __builtin_memcmp(key.data(), field.data(), field.size()) == 0;
}

// Text helpers kept out of line.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t n);
std::string unknown_variant(std::string_view found, const std::string_view* texts, std::size_t n);
std::string invalid_value(std::string_view found, std::string_view expected);

template <class T, class = void>
struct Codec;

// The JSON value that a codec type writes, built without going through text
// and equal to what reading the written text back gives: invalid UTF-8
// replaced by U+FFFD, non-negative integers unsigned. A codec with a `put`
// builds it directly; any other is written to text and read back.
template <class J, class T>
void put_value(J& out, const T& v);
void put_text(nlohmann::json& out, std::string_view s);

// ---- scalars -------------------------------------------------------------

template <>
struct Codec<std::string> {
  template <class S>
  static Status read(S& s, std::string& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::String) return s.invalid_type("a string");
    return s.read_string(out);
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  template <class J>
  static void put(J& out, const std::string& v) { put_text(out, v); }
};

template <>
struct Codec<bool> {
  template <class S>
  static Status read(S& s, bool& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Bool) return s.invalid_type("a boolean");
    auto b = s.read_bool();
    if (!b) return json::Fail(std::move(b.error()));
    out = *b;
    return {};
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
  template <class J>
  static void put(J& out, bool v) { out = v; }
};

template <class T>
constexpr std::string_view int_name() {
  constexpr std::array<std::string_view, 4> u{"u8", "u16", "u32", "u64"};
  constexpr std::array<std::string_view, 4> i{"i8", "i16", "i32", "i64"};
  constexpr std::size_t k = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_unsigned_v<T> ? u[k] : i[k];
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  template <class S>
  static Status read(S& s, T& out) {
    constexpr std::string_view name = int_name<T>();
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Number) return s.invalid_type(name);
    auto n = s.read_number();
    if (!n) return json::Fail(std::move(n.error()));
    if (n->type == json::Number::Float) return s.fail("invalid type: " + json::describe(*n) + ", expected " + std::string(name));
    if (n->type == json::Number::Unsigned) {
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return s.fail(invalid_value(json::describe(*n), name));
      out = static_cast<T>(n->u);
      return {};
    }
    if constexpr (std::is_unsigned_v<T>) {
      return s.fail(invalid_value(json::describe(*n), name));
    } else {
      if (n->i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return s.fail(invalid_value(json::describe(*n), name));
      out = static_cast<T>(n->i);
      return {};
    }
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) w.unsigned_int(v);
    else w.signed_int(v);
  }
  template <class J>
  static void put(J& out, T v) {
    if constexpr (std::is_unsigned_v<T>) out = static_cast<std::uint64_t>(v);
    else if (v < 0) out = static_cast<std::int64_t>(v);
    else out = static_cast<std::uint64_t>(v);
  }
};

template <>
struct Codec<double> {
  template <class S>
  static Status read(S& s, double& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Number) return s.invalid_type("f64");
    auto n = s.read_number();
    if (!n) return json::Fail(std::move(n.error()));
    out = n->type == json::Number::Float ? n->f
          : n->type == json::Number::Unsigned ? static_cast<double>(n->u)
                                               : static_cast<double>(n->i);
    return {};
  }
  static void write(json::Writer& w, double v) { w.floating(v); }
};

// A free JSON value (objects keyed in byte order).
template <>
struct Codec<nlohmann::json> {
  template <class S>
  static Status read(S& s, nlohmann::json& out) { return json::read_value(s, out); }
  static void write(json::Writer& w, const nlohmann::json& v) { w.value(v); }
};

// ---- containers ----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static Status read(S& s, std::optional<T>& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k == json::Kind::Null) {
      out.reset();
      return s.read_null();
    }
    out.emplace();
    return Codec<T>::read(s, *out);
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  template <class J>
  static void put(J& out, const std::optional<T>& v) {
    if (v) put_value(out, *v);
    else out = nullptr;
  }
};

// `bytes`: an array of integers 0..255, decoded without a value per element.
template <>
struct Codec<std::vector<std::uint8_t>> {
  template <class S>
  static Status read(S& s, std::vector<std::uint8_t>& out) { return s.read_bytes(out); }
  static void write(json::Writer& w, const std::vector<std::uint8_t>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      w.unsigned_int(v[i]);
    }
    w.raw(']');
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  template <class S>
  static Status read(S& s, std::vector<T>& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Array) return s.invalid_type("a sequence");
    if (auto st = s.begin_array(); !st) return st;
    out.clear();
    for (;;) {
      auto more = s.next_element();
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) return {};
      out.emplace_back();
      if (auto st = Codec<T>::read(s, out.back()); !st) return st;
    }
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.raw(',');
      first = false;
      Codec<T>::write(w, e);
    }
    w.raw(']');
  }
  template <class J>
  static void put(J& out, const std::vector<T>& v) {
    out = J::array();
    auto& items = out.template get_ref<typename J::array_t&>();
    items.reserve(v.size());
    for (const auto& e : v) put_value(items.emplace_back(), e);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class S>
  static Status read(S& s, std::pair<A, B>& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Array) return s.invalid_type("a tuple of size 2");
    if (auto st = s.begin_array(); !st) return st;
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = s.next_element();
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) return s.fail(invalid_length(i, "a tuple of size 2"));
      Status st = i == 0 ? Codec<A>::read(s, out.first) : Codec<B>::read(s, out.second);
      if (!st) return st;
    }
    auto more = s.next_element();
    if (!more) return json::Fail(std::move(more.error()));
    if (*more) return s.fail("trailing characters");
    return {};
  }
  static void write(json::Writer& w, const std::pair<A, B>& v) {
    w.raw('[');
    Codec<A>::write(w, v.first);
    w.raw(',');
    Codec<B>::write(w, v.second);
    w.raw(']');
  }
};

template <class Map>
struct MapCodec {
  template <class S>
  static Status read(S& s, Map& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Object) return s.invalid_type("a map");
    if (auto st = s.begin_object(); !st) return st;
    out.clear();
    std::string_view key;
    for (;;) {
      auto more = s.next_key(key);
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) return {};
      typename Map::mapped_type v{};
      std::string name(key);
      if (auto st = Codec<typename Map::mapped_type>::read(s, v); !st) return st;
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  static void write(json::Writer& w, const Map& m) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.raw(',');
      first = false;
      w.string(k);
      w.raw(':');
      Codec<typename Map::mapped_type>::write(w, v);
    }
    w.raw('}');
  }
};
template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

// ---- enumerations ---------------------------------------------------------

template <Enum E>
struct Codec<E> {
  template <class S>
  static Status read(S& s, E& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k == json::Kind::String) {
      std::string t;
      if (auto st = s.read_string(t); !st) return st;
      return pick(s, t, out);
    }
    if (*k == json::Kind::Object) {
      if (auto st = s.begin_object(); !st) return st;
      std::string_view key;
      auto more = s.next_key(key);
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) return s.fail(invalid_value("map", "map with a single key"));
      if (auto st = pick(s, key, out); !st) return st;
      auto vk = s.peek();
      if (!vk) return json::Fail(std::move(vk.error()));
      if (*vk != json::Kind::Null) return s.invalid_type("unit variant");
      if (auto st = s.read_null(); !st) return st;
      more = s.next_key(key);
      if (!more) return json::Fail(std::move(more.error()));
      if (*more) return s.fail(invalid_value("map", "map with a single key"));
      return {};
    }
    return s.invalid_type("string or map");
  }
  template <class S>
  static Status pick(S& s, std::string_view t, E& out) {
    static constexpr auto texts = json_enum_texts(E{});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == t) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return s.fail(unknown_variant(t, texts.data(), texts.size()));
  }
  static void write(json::Writer& w, E v) {
    static constexpr auto texts = json_enum_texts(E{});
    auto i = static_cast<std::size_t>(v);
    w.raw('"');
    w.raw(i < texts.size() ? texts[i] : std::string_view{});
    w.raw('"');
  }
};

// ---- records ----------------------------------------------------------------

template <Record R>
struct Codec<R> {
  static constexpr auto desc = R::json_record();
  static constexpr std::size_t N = decltype(desc)::size;

  template <class S, class F>
  static Status read_member(S& s, const F& f, R& out) {
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if (f.kind == FieldKind::DefaultedOrNull) {
      auto k = s.peek();
      if (!k) return json::Fail(std::move(k.error()));
      if (*k == json::Kind::Null) {
        static const R defaults{};
        out.*(f.member) = defaults.*(f.member);
        return s.read_null();
      }
    }
    return Codec<M>::read(s, out.*(f.member));
  }

  // The index of the field named `key`, N when none is. A chain of length
  // and byte compares against the constant keys, without a call per field.
  template <std::size_t... I>
  static std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
    std::size_t found = N;
    (void)((same_key(key, std::get<I>(desc.fields).key) ? (found = I, true) : false) || ...);
    return found;
  }

  template <class S, std::size_t... I>
  static Status read_field(S& s, std::size_t index, R& out, std::index_sequence<I...>) {
    Status st;
    ((index == I ? (void)(st = read_member(s, std::get<I>(desc.fields), out)) : (void)0), ...);
    return st;
  }

  template <class S>
  static Status read_object(S& s, R& out) {
    if (auto st = s.begin_object(); !st) return st;
    std::uint64_t seen = 0;
    std::string_view key;
    for (;;) {
      auto more = s.next_key(key);
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) break;
      std::size_t i = field_index(key, std::make_index_sequence<N>{});
      Status st;
      if (i == N) {
        st = s.skip();
      } else if (seen & (std::uint64_t{1} << i)) {
        st = s.fail_at_key(duplicate_field(key));
      } else {
        seen |= std::uint64_t{1} << i;
        st = read_field(s, i, out, std::make_index_sequence<N>{});
      }
      if (!st) return st;
    }
    Status st;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = std::remove_reference_t<decltype(out.*(f.member))>;
             if (st && !(seen & (std::uint64_t{1} << i)) && f.kind == FieldKind::Required &&
                 !is_optional<M>::value)
               st = s.fail(missing_field(f.key));
             ++i;
           }()),
           ...);
        },
        desc.fields);
    return st;
  }

  template <class S>
  static Status read_array(S& s, R& out) {
    if (auto st = s.begin_array(); !st) return st;
    Status st;
    bool ended = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (st) {
               if (!ended) {
                 auto more = s.next_element();
                 if (!more) st = json::Fail(std::move(more.error()));
                 else if (!*more) ended = true;
                 else st = read_member(s, f, out);
               }
               if (st && ended && f.kind == FieldKind::Required)
                 st = s.fail(invalid_length(i, struct_with_elements(desc.name, N)));
             }
             ++i;
           }()),
           ...);
        },
        desc.fields);
    if (!st || ended) return st;
    auto more = s.next_element();
    if (!more) return json::Fail(std::move(more.error()));
    if (!*more) return {};
    std::size_t total = N + 1;
    if (auto sk = s.skip(); !sk) return sk;
    for (;;) {
      more = s.next_element();
      if (!more) return json::Fail(std::move(more.error()));
      if (!*more) break;
      ++total;
      if (auto sk = s.skip(); !sk) return sk;
    }
    return s.fail(invalid_length(total, "fewer elements in array"));
  }

  template <class S>
  static Status read(S& s, R& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k == json::Kind::Object) return read_object(s, out);
    if (*k == json::Kind::Array) return read_array(s, out);
    return s.invalid_type(struct_expected(desc.name));
  }

  // Calls `fn(key, member)` for each field that is written, in order: all
  // but an absent optional marked omit_when_absent.
  template <class F>
  static void each_written(const R& v, F&& fn) {
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = std::remove_reference_t<decltype(v.*(f.member))>;
             if constexpr (is_optional<std::remove_cv_t<M>>::value) {
               if (f.omit_absent && !(v.*(f.member))) return;
             }
             fn(f.key, v.*(f.member));
           }()),
           ...);
        },
        desc.fields);
  }

  static void write(json::Writer& w, const R& v) {
    w.raw('{');
    bool first = true;
    each_written(v, [&](std::string_view key, const auto& member) {
      if (!first) w.raw(',');
      first = false;
      w.plain_key(key);
      Codec<std::remove_cvref_t<decltype(member)>>::write(w, member);
    });
    w.raw('}');
  }

  template <class J>
  static void put(J& out, const R& v) {
    out = J::object();
    each_written(v, [&](std::string_view key, const auto& member) { put_value(out[std::string(key)], member); });
  }
};

}  // namespace codec

// ---- entry points -----------------------------------------------------------

namespace detail {
nlohmann::json value_from_text(std::string_view compact);
}

// Compact JSON text of any codec type (record, list, optional, scalar, enum).
template <class T>
void append_json_text(std::string& out, const T& v) {
  json::Writer w(out);
  codec::Codec<T>::write(w, v);
}
template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  append_json_text(out, v);
  return out;
}

// Reads one value from a whole text: errors carry " at line {} column {}",
// anything but white space after the value fails with "trailing characters".
template <class T>
Result<T> from_json_text(std::string_view text) {
  json::TextSource s(text, true);
  T out{};
  if (auto st = codec::Codec<T>::read(s, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = s.finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// As from_json_text, with error texts without position: for a piece of a
// larger text (an IPC argument cut out of its payload by json::object_members),
// whose errors read as those of a parsed value.
template <class T>
Result<T> from_json_fragment(std::string_view text) {
  json::TextSource s(text, false);
  T out{};
  if (auto st = codec::Codec<T>::read(s, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = s.finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads from an already parsed JSON value (store files, free values).
template <class T>
Result<T> from_json_value(const nlohmann::json& v) {
  json::ValueSource s(v);
  T out{};
  if (auto st = codec::Codec<T>::read(s, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

namespace codec {
template <class J, class T>
void put_value(J& out, const T& v) {
  if constexpr (requires { Codec<T>::put(out, v); }) Codec<T>::put(out, v);
  else out = detail::value_from_text(to_json_text(v));
}
}  // namespace codec

// The JSON value of a record (for store files: objects keyed in byte order),
// equal to reading its JSON text back. The caller includes
// <nlohmann/json.hpp> (or shared/json.hpp).
template <class T, class J = nlohmann::json>
J to_json_value(const T& v) {
  J out;
  codec::put_value(out, v);
  return out;
}

}  // namespace vrem::shared
