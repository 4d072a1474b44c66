#include "commands/conversations.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/identity.hpp"
#include "commands/rows.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "platform/store.hpp"
#include "platform/store_lock.hpp"
#include "shared/text.hpp"

namespace vrem::commands::conversations {

namespace {

constexpr std::string_view kKey = "all";

std::atomic<Clock> g_clock{nullptr};

// Milliseconds since the Unix epoch, or nothing when the clock reads before it.
std::optional<std::int64_t> now_millis() {
  Clock c = g_clock.load();
  auto t = c ? c() : std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

bool usable_user_id(std::string_view id) {
  return !shared::text::trim_unicode(id).empty() && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

// The store file's lock, held by a command from its load to its save.
std::shared_ptr<platform::AsyncMutex> file_lock(const std::string& name) { return platform::store::file_lock(name); }

// The list under "all"; anything but an array is an empty list.
Result<std::vector<Conversation>> decode_all(const nlohmann::json* all) {
  std::vector<Conversation> out;
  if (!all || !all->is_array()) return out;
  out.reserve(all->size());
  for (const auto& entry : *all) {
    std::optional<std::string> title;
    if (entry.is_object())
      if (auto t = entry.find("title"); t != entry.end() && t->is_string()) title = t->get<std::string>();
    auto c = shared::from_json_value<Conversation>(entry);
    if (!c) return fail(std::move(c.error()));
    bool blank_name = !c->name || shared::text::trim_unicode(*c->name).empty();
    if (blank_name && title && !shared::text::trim_unicode(*title).empty()) c->name = std::move(*title);
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<Conversation>> load_from(const std::string& file) {
  auto store = platform::store::open(file);
  if (!store) return fail(std::move(store.error()));
  Result<std::vector<Conversation>> out;
  (*store)->read(kKey, [&](const nlohmann::json* all) { out = decode_all(all); });
  return out;
}

Status save_to(const std::string& file, const std::vector<Conversation>& all) {
  auto store = platform::store::open(file);
  if (!store) return fail(std::move(store.error()));
  (*store)->set(std::string(kKey), shared::to_json_value(all));
  // A failed save leaves the list as the file holds it.
  return (*store)->save_or_revert();
}

// The store file of the identity in use (reading the session file may touch
// the disk, so it runs on the blocking pool).
asio::awaitable<std::string> current_file(platform::shell::App& app) {
  co_return co_await platform::run_blocking([&app] { return store_filename(app); });
}

// Runs `change` on the list of the identity in use under that file's lock,
// then saves when `change` says so. `change` answers whether to save. The
// load, the change and the save (with its syncs) run on the blocking pool;
// the lock is held from the load to the end of the save.
template <class F>
asio::awaitable<Status> edit(platform::shell::App& app, F change) {
  std::string file = co_await current_file(app);
  auto lock = file_lock(file);
  auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&file, &change]() -> Status {
    auto all = load_from(file);
    if (!all) return fail(std::move(all.error()));
    if (!change(*all)) return Status{};
    return save_to(file, *all);
  });
}

// The whole list of the identity in use, read on the blocking pool under
// the file's lock.
asio::awaitable<Result<std::vector<Conversation>>> load_current(platform::shell::App& app) {
  std::string file = co_await current_file(app);
  auto lock = file_lock(file);
  auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&file] { return load_from(file); });
}

Conversation* find(std::vector<Conversation>& all, std::string_view id) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Conversation& c) { return c.id == id; });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace

Clock set_clock(Clock clock) { return g_clock.exchange(clock); }

std::string store_filename(platform::shell::App& app) {
  std::optional<std::string> candidate;
  if (auto secondary = identity::active_secondary_info(app)) {
    candidate = secondary->user_id;
  } else if (auto session = platform::store::open("session.json")) {
    if (auto id = (*session)->get("user_id"); id && id->is_string()) candidate = id->get<std::string>();
  }
  if (candidate && usable_user_id(*candidate)) return "conversations-" + *candidate + ".json";
  return "conversations.json";
}

Result<std::vector<Conversation>> load_all(platform::shell::App& app) { return load_from(store_filename(app)); }

Status save_all(platform::shell::App& app, const std::vector<Conversation>& all) {
  return save_to(store_filename(app), all);
}

ConversationSummary to_summary(const Conversation& c) {
  return ConversationSummary{c.id,          c.name,     c.domain_context,  c.updated_at, c.is_archived,
                             c.is_trash,    c.messages.size(), c.chat_session_id};
}

// ---- commands ------------------------------------------------------------------

asio::awaitable<Result<std::vector<ConversationSummary>>> list_conversations(platform::shell::App& app,
                                                                             bool archived) {
  auto all = co_await load_current(app);
  if (!all) co_return fail(std::move(all.error()));
  std::vector<const Conversation*> kept;
  for (const auto& c : *all)
    if (!c.is_trash && c.is_archived == archived) kept.push_back(&c);
  // Newest first; equal stamps keep their stored order (the pointers run in
  // that order).
  std::sort(kept.begin(), kept.end(), [](const Conversation* a, const Conversation* b) {
    return a->updated_at != b->updated_at ? a->updated_at > b->updated_at : a < b;
  });
  std::vector<ConversationSummary> out;
  out.reserve(kept.size());
  for (const auto* c : kept) out.push_back(to_summary(*c));
  co_return out;
}

asio::awaitable<Result<std::optional<Conversation>>> get_conversation(platform::shell::App& app, std::string id) {
  auto all = co_await load_current(app);
  if (!all) co_return fail(std::move(all.error()));
  if (auto* c = find(*all, id)) co_return std::optional<Conversation>(std::move(*c));
  co_return std::optional<Conversation>();
}

asio::awaitable<Status> save_conversation(platform::shell::App& app, Conversation conversation) {
  std::int64_t now = now_millis().value_or(0);
  co_return co_await edit(app, [&](std::vector<Conversation>& all) {
    conversation.updated_at = now;
    if (auto* old = find(all, conversation.id)) {
      conversation.created_at = old->created_at;
      *old = std::move(conversation);
    } else {
      conversation.created_at = now;
      all.push_back(std::move(conversation));
    }
    return true;
  });
}

asio::awaitable<Status> set_conversation_name(platform::shell::App& app, std::string id,
                                              std::optional<std::string> name) {
  co_return co_await edit(app, [&](std::vector<Conversation>& all) {
    auto* c = find(all, id);
    if (!c) return false;
    std::string_view trimmed = name ? shared::text::trim_unicode(*name) : std::string_view();
    if (trimmed.empty()) c->name.reset();
    else c->name = std::string(trimmed);
    if (auto now = now_millis()) c->updated_at = *now;
    return true;
  });
}

asio::awaitable<Status> set_conversation_session_id(platform::shell::App& app, std::string id,
                                                    std::string chat_session_id) {
  co_return co_await edit(app, [&](std::vector<Conversation>& all) {
    auto* c = find(all, id);
    if (!c) return false;
    c->chat_session_id = std::move(chat_session_id);
    return true;
  });
}

namespace {
asio::awaitable<Status> set_archived(platform::shell::App& app, std::string id, bool archived) {
  co_return co_await edit(app, [&](std::vector<Conversation>& all) {
    if (auto* c = find(all, id)) c->is_archived = archived;
    return true;
  });
}
}  // namespace

asio::awaitable<Status> archive_conversation(platform::shell::App& app, std::string id) {
  co_return co_await set_archived(app, std::move(id), true);
}

asio::awaitable<Status> unarchive_conversation(platform::shell::App& app, std::string id) {
  co_return co_await set_archived(app, std::move(id), false);
}

asio::awaitable<Status> delete_conversation(platform::shell::App& app, std::string id) {
  co_return co_await edit(app, [&](std::vector<Conversation>& all) {
    std::erase_if(all, [&](const Conversation& c) { return c.id == id; });
    return true;
  });
}

// ---- router rows -----------------------------------------------------------

namespace {
constexpr rows::Command kRows[] = {
    rows::task<&set_conversation_name>("set_conversation_name", "id", "name"),
    rows::task<&set_conversation_session_id>("set_conversation_session_id", "id", "chatSessionId"),
    rows::task<&delete_conversation>("delete_conversation", "id"),
    rows::task<&unarchive_conversation>("unarchive_conversation", "id"),
    rows::task<&archive_conversation>("archive_conversation", "id"),
    rows::task<&save_conversation>("save_conversation", "conversation"),
    rows::task<&get_conversation>("get_conversation", "id"),
    rows::task<&list_conversations>("list_conversations", "archived"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::conversations
