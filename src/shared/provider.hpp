/*
 * Declares the outcome of checking a provider and the payloads sent while a chat runs. A check
 * joins a flag, a kind, a message and an optional hint on how to repair the problem. The chat
 * payloads each begin with a request_id, which lets the receiver assign them to a request when
 * several run at once. The json_record() functions fix the keys, so the receiving side depends on
 * those literals and not on the member names.
 */
#pragma once
// Provider check answers and the payloads of the chat events (written only).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/codec.hpp"

namespace vrem::shared {

enum class ProviderCheckKind { Ok, NotInstalled, NotRunning, BadCredentials, Misconfigured, ExecFailed };
// Text and enumerator correspond by position: BadCredentials has the value 3, and index 3 holds
// "bad_credentials". Insert a new kind and its text at the same place.
constexpr std::array<std::string_view, 6> json_enum_texts(ProviderCheckKind) {
  return {"ok", "not_installed", "not_running", "bad_credentials", "misconfigured", "exec_failed"};
}

// How to fix a provider problem; keys in camelCase.
struct InstallHint {
  std::string shell = "Terminal";
  // Absent when there is no command to offer; the other members are plain strings and can only be
  // empty.
  std::optional<std::string> command;
  std::string docs_url;    // "docsUrl"
  std::string docs_label;  // "docsLabel", a text key of the interface
  std::string note;        // a text key of the interface

  bool operator==(const InstallHint&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = InstallHint;
    return record<A>("InstallHint", field("shell", &A::shell), field("command", &A::command),
                     field("docsUrl", &A::docs_url), field("docsLabel", &A::docs_label), field("note", &A::note));
  }
};

struct ProviderCheck {
  // Starts as false although kind starts as Ok, so a successful check must set this member
  // explicitly.
  bool ok = false;
  ProviderCheckKind kind = ProviderCheckKind::Ok;
  std::string message;
  std::optional<InstallHint> hint;

  // Builds a failed check. ok is false whatever kind is passed, so the caller has to choose a kind
  // other than Ok for the two to agree.
  static ProviderCheck fail(ProviderCheckKind kind, std::string_view message,
                            std::optional<InstallHint> hint = std::nullopt) {
    // The braces fill the members in the order of their declaration, so reordering them means
    // changing this line too. The message is copied, so the view need only last for the call.
    return ProviderCheck{false, kind, std::string(message), std::move(hint)};
  }

  bool operator==(const ProviderCheck&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = ProviderCheck;
    return record<A>("ProviderCheck", field("ok", &A::ok), field("kind", &A::kind), field("message", &A::message),
                     field("hint", &A::hint));
  }
};

// "chat:chunk" and "chat:done".
struct ChunkEvent {
  std::string request_id;
  std::string delta;
  static constexpr auto json_record() {
    using namespace codec;
    return record<ChunkEvent>("ChunkEvent", field("request_id", &ChunkEvent::request_id),
                              field("delta", &ChunkEvent::delta));
  }
};

// "chat:usage".
struct UsageEvent {
  std::string request_id;
  // Zero is also the initial value, so it does not tell a count of zero from one that was never
  // set.
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  static constexpr auto json_record() {
    using namespace codec;
    using A = UsageEvent;
    return record<A>("UsageEvent", field("request_id", &A::request_id), field("input_tokens", &A::input_tokens),
                     field("output_tokens", &A::output_tokens));
  }
};

// "chat:tool_call".
struct ToolCallEvent {
  std::string request_id;
  std::string name;
  // Together with request_id and name this also appears in ToolResultEvent, so a result can be
  // paired with its call even if the same tool is called twice.
  std::uint64_t index = 0;
  std::string input_preview;
  static constexpr auto json_record() {
    using namespace codec;
    using A = ToolCallEvent;
    return record<A>("ToolCallEvent", field("request_id", &A::request_id), field("name", &A::name),
                     field("index", &A::index), field("input_preview", &A::input_preview));
  }
};

// "chat:tool_result".
struct ToolResultEvent {
  std::string request_id;
  std::string name;
  std::uint64_t index = 0;
  bool ok = false;
  // preview and full travel in the same event, so the payload grows with the whole result and not
  // just with its preview.
  std::string preview;
  std::string full;
  static constexpr auto json_record() {
    using namespace codec;
    using A = ToolResultEvent;
    return record<A>("ToolResultEvent", field("request_id", &A::request_id), field("name", &A::name),
                     field("index", &A::index), field("ok", &A::ok), field("preview", &A::preview),
                     field("full", &A::full));
  }
};

}  // namespace vrem::shared
