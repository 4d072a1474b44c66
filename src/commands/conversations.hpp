#pragma once
// The assistant chat's conversations, one list per user in the store file
// "conversations-{user id}.json" ("conversations.json" when no user is
// known), key "all"; and the eight commands over it.
//
// Every command works on the whole list and writes it back whole, but the
// list stays decoded in memory between commands while its store is
// unchanged, and a save encodes only the conversation it changed (the store
// writes the others' texts as they stand). The commands on one store file
// are serialised from load to save, so two that overlap never lose a
// change; a save that fails leaves the list as the file holds it. Failures
// are the store's or the JSON reader's texts, unchanged.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/rows_fwd.hpp"
#include "platform/shell.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::commands::conversations {

struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<ChatMessage>("ChatMessage", field("role", &ChatMessage::role),
                               field("content", &ChatMessage::content));
  }
};

// The stored fields in their written order. The positional (array) form
// reads them in this order too.
struct ConversationFields {
  std::string id;
  std::optional<std::string> name;
  std::string domain_context;
  std::vector<ChatMessage> messages;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool is_archived = false;
  bool is_trash = false;
  std::optional<std::string> chat_session_id;

  bool operator==(const ConversationFields&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = ConversationFields;
    return record<A>("Conversation", field("id", &A::id), defaulted("name", &A::name).omit_when_absent(),
                     defaulted("domain_context", &A::domain_context), field("messages", &A::messages),
                     defaulted("created_at", &A::created_at), defaulted("updated_at", &A::updated_at),
                     defaulted("is_archived", &A::is_archived), defaulted("is_trash", &A::is_trash),
                     defaulted("chat_session_id", &A::chat_session_id).omit_when_absent());
  }
};

// One conversation. As an object it is also read under the older keys
// "domain" (for "domain_context") and "archived" (for "is_archived"); a key
// given under both names is a "duplicate field" of the current one.
struct Conversation : ConversationFields {};

// One entry of the conversation list (written only).
struct ConversationSummary {
  std::string id;
  std::optional<std::string> name;
  std::string domain_context;
  std::int64_t updated_at = 0;
  bool is_archived = false;
  bool is_trash = false;
  std::uint64_t message_count = 0;
  std::optional<std::string> chat_session_id;

  bool operator==(const ConversationSummary&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = ConversationSummary;
    return record<A>("ConversationSummary", field("id", &A::id), field("name", &A::name).omit_when_absent(),
                     field("domain_context", &A::domain_context), field("updated_at", &A::updated_at),
                     field("is_archived", &A::is_archived), field("is_trash", &A::is_trash),
                     field("message_count", &A::message_count),
                     field("chat_session_id", &A::chat_session_id).omit_when_absent());
  }
};

// ---- the store ---------------------------------------------------------------

// The store file of the identity in use: the active second identity's user
// id, else "user_id" of "session.json"; a blank id, or one holding "/" or
// "\\", gives "conversations.json". Never fails.
std::string store_filename(platform::shell::App& app);
// The conversations in stored order (an older "title" fills a blank name).
// One entry that cannot be read fails the whole load.
Result<std::vector<Conversation>> load_all(platform::shell::App& app);
// Writes the whole list under "all".
Status save_all(platform::shell::App& app, const std::vector<Conversation>& all);
ConversationSummary to_summary(const Conversation& c);

// The wall clock the commands stamp with (tests set their own; nullptr
// restores the system clock). Returns the previous one.
using Clock = std::chrono::system_clock::time_point (*)();
Clock set_clock(Clock clock);

// ---- commands ------------------------------------------------------------------

asio::awaitable<Result<std::vector<ConversationSummary>>> list_conversations(platform::shell::App& app,
                                                                             bool archived);
asio::awaitable<Result<std::optional<Conversation>>> get_conversation(platform::shell::App& app, std::string id);
asio::awaitable<Status> save_conversation(platform::shell::App& app, Conversation conversation);
asio::awaitable<Status> set_conversation_name(platform::shell::App& app, std::string id,
                                              std::optional<std::string> name);
asio::awaitable<Status> set_conversation_session_id(platform::shell::App& app, std::string id,
                                                    std::string chat_session_id);
asio::awaitable<Status> archive_conversation(platform::shell::App& app, std::string id);
asio::awaitable<Status> unarchive_conversation(platform::shell::App& app, std::string id);
asio::awaitable<Status> delete_conversation(platform::shell::App& app, std::string id);

// The area's router rows, in the order of the handler table.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::conversations

namespace vrem::shared::codec {

// Reads the object form with its older keys, the array form by position;
// writes the current keys only.
template <>
struct Codec<commands::conversations::Conversation> {
  using C = commands::conversations::Conversation;
  using Fields = commands::conversations::ConversationFields;
  // The object form: every key once, older ones beside their current ones.
  struct ObjectForm {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> domain_context;
    std::optional<std::string> domain;
    std::vector<commands::conversations::ChatMessage> messages;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<bool> is_archived;
    std::optional<bool> archived;
    bool is_trash = false;
    std::optional<std::string> chat_session_id;

    static constexpr auto json_record() {
      using A = ObjectForm;
      return record<A>("Conversation", field("id", &A::id), defaulted("name", &A::name),
                       defaulted("domain_context", &A::domain_context), defaulted("domain", &A::domain),
                       field("messages", &A::messages), defaulted("created_at", &A::created_at),
                       defaulted("updated_at", &A::updated_at), defaulted("is_archived", &A::is_archived),
                       defaulted("archived", &A::archived), defaulted("is_trash", &A::is_trash),
                       defaulted("chat_session_id", &A::chat_session_id));
    }
  };

  template <class S>
  static Status read(S& s, C& out) {
    auto k = s.peek();
    if (!k) return json::Fail(std::move(k.error()));
    if (*k != json::Kind::Object) return Codec<Fields>::read(s, static_cast<Fields&>(out));
    ObjectForm o;
    if (auto st = Codec<ObjectForm>::read(s, o); !st) return st;
    if (o.domain_context && o.domain) return json::Fail(duplicate_field("domain_context"));
    if (o.is_archived && o.archived) return json::Fail(duplicate_field("is_archived"));
    out.id = std::move(o.id);
    out.name = std::move(o.name);
    if (o.domain_context) out.domain_context = std::move(*o.domain_context);
    else if (o.domain) out.domain_context = std::move(*o.domain);
    else out.domain_context.clear();
    out.messages = std::move(o.messages);
    out.created_at = o.created_at;
    out.updated_at = o.updated_at;
    out.is_archived = o.is_archived ? *o.is_archived : o.archived.value_or(false);
    out.is_trash = o.is_trash;
    out.chat_session_id = std::move(o.chat_session_id);
    return {};
  }
  static void write(json::Writer& w, const C& v) { Codec<Fields>::write(w, v); }
  template <class J>
  static void put(J& out, const C& v) { Codec<Fields>::put(out, v); }
};

}  // namespace vrem::shared::codec
