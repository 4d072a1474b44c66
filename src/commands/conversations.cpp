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

using Texts = platform::store::Store::Texts;
using Shared = std::shared_ptr<const Conversation>;

// How a conversation is held in the store file: its JSON text with the
// members in byte order, as the store writes every value.
std::shared_ptr<const std::string> text_of(const Conversation& c) {
  return std::make_shared<const std::string>(
      shared::to_json_value(c).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One store file's list as this process last read or saved it: decoded, and
// as the texts the store writes. It holds while the store's generation is
// the one recorded; any other change of the store (a revert after a failed
// save, a write through the page's store commands) reads the list again.
struct View {
  std::shared_ptr<platform::store::Store> store;
  std::uint64_t generation = 0;
  std::vector<Shared> list;
  Texts texts;
};

std::mutex g_views_mu;
std::map<std::string, View, std::less<>>& views() {
  static std::map<std::string, View, std::less<>> v;
  return v;
}

// The list of `file`, read from the store only when the view of it no
// longer holds. Called under the file's lock.
Result<View> view_of(const std::string& file) {
  auto store = platform::store::open(file);
  if (!store) return fail(std::move(store.error()));
  const std::uint64_t generation = (*store)->generation();
  {
    std::lock_guard lk(g_views_mu);
    if (auto it = views().find(file); it != views().end() && it->second.store == *store && it->second.generation == generation)
      return it->second;
  }
  Result<std::vector<Conversation>> all;
  (*store)->read(kKey, [&](const nlohmann::json* value) { all = decode_all(value); });
  if (!all) return fail(std::move(all.error()));
  View view{*store, generation, {}, {}};
  view.list.reserve(all->size());
  view.texts.reserve(all->size());
  for (auto& c : *all) {
    view.texts.push_back(text_of(c));
    view.list.push_back(std::make_shared<const Conversation>(std::move(c)));
  }
  std::lock_guard lk(g_views_mu);
  views().insert_or_assign(file, view);
  return view;
}

// Sets the list of `view` into its store and saves it. A failed save puts
// the store back as its file holds it (and so its generation moves on: the
// next command reads that list again).
Status save_view(const std::string& file, View view) {
  auto& store = *view.store;
  store.set_texts(std::string(kKey), view.texts);
  if (auto saved = store.save_or_revert(); !saved) return saved;
  view.generation = store.generation();
  std::lock_guard lk(g_views_mu);
  views().insert_or_assign(file, std::move(view));
  return {};
}

// The changes a command makes to a list: each re-encodes only what it
// touches.
class Editor {
 public:
  explicit Editor(View& view) : view_(view) {}
  // The first conversation with the id, or nothing.
  std::optional<std::size_t> find(std::string_view id) const {
    for (std::size_t i = 0; i < view_.list.size(); ++i)
      if (view_.list[i]->id == id) return i;
    return std::nullopt;
  }
  const Conversation& at(std::size_t i) const { return *view_.list[i]; }
  void put(std::size_t i, Conversation c) {
    view_.texts[i] = text_of(c);
    view_.list[i] = std::make_shared<const Conversation>(std::move(c));
  }
  void append(Conversation c) {
    view_.texts.push_back(text_of(c));
    view_.list.push_back(std::make_shared<const Conversation>(std::move(c)));
  }
  // Removes every conversation with the id.
  void erase(std::string_view id) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < view_.list.size(); ++i) {
      if (view_.list[i]->id == id) continue;
      view_.list[kept] = std::move(view_.list[i]);
      view_.texts[kept] = std::move(view_.texts[i]);
      ++kept;
    }
    view_.list.resize(kept);
    view_.texts.resize(kept);
  }
  // Changes the conversation with the id through `change`; false when none has it.
  template <class F>
  bool update(std::string_view id, F change) {
    auto i = find(id);
    if (!i) return false;
    Conversation c = at(*i);
    change(c);
    put(*i, std::move(c));
    return true;
  }

 private:
  View& view_;
};

// The store file of the identity in use (reading the session file may touch
// the disk, so it runs on the blocking pool).
asio::awaitable<std::string> current_file(platform::shell::App& app) {
  co_return co_await platform::run_blocking([&app] { return store_filename(app); });
}

// Runs `change` on the list of the identity in use under that file's lock,
// then saves when `change` says so. `change` receives an Editor and answers
// whether to save. The load, the change and the save (with its syncs) run
// on the blocking pool; the lock is held from the load to the end of the
// save.
template <class F>
asio::awaitable<Status> edit(platform::shell::App& app, F change) {
  std::string file = co_await current_file(app);
  auto lock = file_lock(file);
  auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&file, &change]() -> Status {
    auto view = view_of(file);
    if (!view) return fail(std::move(view.error()));
    Editor editor(*view);
    if (!change(editor)) return Status{};
    return save_view(file, std::move(*view));
  });
}

// The list of the identity in use, read on the blocking pool under the
// file's lock.
asio::awaitable<Result<View>> load_current(platform::shell::App& app) {
  std::string file = co_await current_file(app);
  auto lock = file_lock(file);
  auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&file] { return view_of(file); });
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

Result<std::vector<Conversation>> load_all(platform::shell::App& app) {
  auto view = view_of(store_filename(app));
  if (!view) return fail(std::move(view.error()));
  std::vector<Conversation> out;
  out.reserve(view->list.size());
  for (const auto& c : view->list) out.push_back(*c);
  return out;
}

Status save_all(platform::shell::App& app, const std::vector<Conversation>& all) {
  const std::string file = store_filename(app);
  auto store = platform::store::open(file);
  if (!store) return fail(std::move(store.error()));
  View view{*store, 0, {}, {}};
  for (const auto& c : all) {
    view.texts.push_back(text_of(c));
    view.list.push_back(std::make_shared<const Conversation>(c));
  }
  return save_view(file, std::move(view));
}

ConversationSummary to_summary(const Conversation& c) {
  return ConversationSummary{c.id,          c.name,     c.domain_context,  c.updated_at, c.is_archived,
                             c.is_trash,    c.messages.size(), c.chat_session_id};
}

// ---- commands ------------------------------------------------------------------

asio::awaitable<Result<std::vector<ConversationSummary>>> list_conversations(platform::shell::App& app,
                                                                             bool archived) {
  auto view = co_await load_current(app);
  if (!view) co_return fail(std::move(view.error()));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < view->list.size(); ++i)
    if (!view->list[i]->is_trash && view->list[i]->is_archived == archived) kept.push_back(i);
  // Newest first; equal stamps keep their stored order.
  const auto& list = view->list;
  std::sort(kept.begin(), kept.end(), [&list](std::size_t a, std::size_t b) {
    return list[a]->updated_at != list[b]->updated_at ? list[a]->updated_at > list[b]->updated_at : a < b;
  });
  std::vector<ConversationSummary> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(to_summary(*list[i]));
  co_return out;
}

asio::awaitable<Result<std::optional<Conversation>>> get_conversation(platform::shell::App& app, std::string id) {
  auto view = co_await load_current(app);
  if (!view) co_return fail(std::move(view.error()));
  for (const auto& c : view->list)
    if (c->id == id) co_return std::optional<Conversation>(*c);
  co_return std::optional<Conversation>();
}

asio::awaitable<Status> save_conversation(platform::shell::App& app, Conversation conversation) {
  std::int64_t now = now_millis().value_or(0);
  co_return co_await edit(app, [&](Editor& list) {
    conversation.updated_at = now;
    if (auto old = list.find(conversation.id)) {
      conversation.created_at = list.at(*old).created_at;
      list.put(*old, std::move(conversation));
    } else {
      conversation.created_at = now;
      list.append(std::move(conversation));
    }
    return true;
  });
}

asio::awaitable<Status> set_conversation_name(platform::shell::App& app, std::string id,
                                              std::optional<std::string> name) {
  co_return co_await edit(app, [&](Editor& list) {
    return list.update(id, [&](Conversation& c) {
      std::string_view trimmed = name ? shared::text::trim_unicode(*name) : std::string_view();
      if (trimmed.empty()) c.name.reset();
      else c.name = std::string(trimmed);
      if (auto now = now_millis()) c.updated_at = *now;
    });
  });
}

asio::awaitable<Status> set_conversation_session_id(platform::shell::App& app, std::string id,
                                                    std::string chat_session_id) {
  co_return co_await edit(app, [&](Editor& list) {
    return list.update(id, [&](Conversation& c) { c.chat_session_id = std::move(chat_session_id); });
  });
}

namespace {
asio::awaitable<Status> set_archived(platform::shell::App& app, std::string id, bool archived) {
  co_return co_await edit(app, [&](Editor& list) {
    (void)list.update(id, [&](Conversation& c) { c.is_archived = archived; });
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
  co_return co_await edit(app, [&](Editor& list) {
    list.erase(id);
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
