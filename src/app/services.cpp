/*
 * Answers the page's calls for native services, from window facts and dialogs to settings stores
 * and updates. route looks the name up in a table of its own, refuses callers other than the main
 * page, and leaves the running of the row to the command router. Functions that can answer
 * directly run at once; those that have to wait are coroutines that await a dialog or move
 * blocking work to the pool. Store commands share one path that checks the file name and takes the
 * file's lock. Update commands share one state object and build on each other: check, then
 * download, then install.
 */
#include "app/services.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "app/router.hpp"
#include "commands/updater.hpp"
#include "platform/dialogs.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/store.hpp"
#include "platform/store_lock.hpp"

namespace vrem::app::services {

namespace shell = platform::shell;
namespace rows = commands::rows;
using rows::Reply;

namespace {

// ---- records of the contract ---------------------------------------------------

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = AppInfo;
    return record<A>("AppInfo", field("name", &A::name), field("version", &A::version),
                     field("identifier", &A::identifier));
  }
};

struct Size {
  int width = 0, height = 0;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<Size>("Size", field("width", &Size::width), field("height", &Size::height));
  }
};

struct Position {
  int x = 0, y = 0;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<Position>("Position", field("x", &Position::x), field("y", &Position::y));
  }
};

// One file type of an open or save dialog as the page sends it; `extensions` may be left out and
// is then empty.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr auto json_record() {
    using namespace shared::codec;
    return record<Filter>("Filter", field("name", &Filter::name), defaulted("extensions", &Filter::extensions));
  }
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = UpdateInfo;
    return record<A>("UpdateInfo", field("version", &A::version), field("current_version", &A::current_version),
                     field("notes", &A::notes), field("pub_date", &A::pub_date));
  }
};

// The texts below are matched to the enumerators by position, and dialog_message casts the values
// to the shell's enums by number. A new or moved entry must therefore be made in the texts and in
// the shell's enum alike.
enum class Kind { info, warning, error };
constexpr std::array<std::string_view, 3> json_enum_texts(Kind) { return {"info", "warning", "error"}; }
enum class Buttons { ok, ok_cancel, yes_no };
constexpr std::array<std::string_view, 3> json_enum_texts(Buttons) { return {"ok", "ok_cancel", "yes_no"}; }

// Takes the list by value so that its strings can be moved out; an absent list gives no filters.
std::vector<shell::FileFilter> file_filters(std::optional<std::vector<Filter>> filters) {
  std::vector<shell::FileFilter> out;
  for (auto& f : filters.value_or(std::vector<Filter>{})) out.push_back({std::move(f.name), std::move(f.extensions)});
  return out;
}

Reply text_or_null(const std::optional<std::string>& s) {
  return s ? rows::reply_value(*s) : rows::reply_null();
}

// ---- core -------------------------------------------------------------------

AppInfo app_info() {
  return {std::string(config::kProductName), std::string(config::kVersion), std::string(config::kIdentifier)};
}

Result<std::string> path_app_data() {
  auto dir = platform::paths::data_dir();
  if (!dir) return fail(std::move(dir.error()));
  return dir->string();
}

Result<std::string> path_temp() {
  auto dir = platform::paths::temp_root();
  if (!dir) return fail(std::move(dir.error()));
  return dir->string();
}

Result<std::string> path_home() {
  // An unset HOME and an empty one fail alike, so the page never gets an empty path.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("no home folder is known");
  return std::string(home);
}

// Asks the shell for the window's state and lets `pick` take one value from it; a failure to get
// the state is passed on as it is. T has to be named by the caller because `pick` returns a plain
// value, not a Result. Each call asks anew, so a size and a position fetched by two commands can
// stem from different moments.
template <class T, class F>
Result<T> from_window(shell::App& app, F pick) {
  auto w = app.window_state();
  if (!w) return fail(std::move(w.error()));
  return pick(*w);
}

Result<std::string> window_title(shell::App& app) {
  return from_window<std::string>(app, [](const shell::WindowState& w) { return w.title; });
}
Result<Size> window_size(shell::App& app) {
  return from_window<Size>(app, [](const shell::WindowState& w) { return Size{w.width, w.height}; });
}
Result<Position> window_position(shell::App& app) {
  return from_window<Position>(app, [](const shell::WindowState& w) { return Position{w.x, w.y}; });
}
Result<double> window_scale(shell::App& app) {
  return from_window<double>(app, [](const shell::WindowState& w) { return w.scale; });
}
Result<bool> window_maximized(shell::App& app) {
  return from_window<bool>(app, [](const shell::WindowState& w) { return w.maximized; });
}
Result<bool> window_focused(shell::App& app) {
  return from_window<bool>(app, [](const shell::WindowState& w) { return w.focused; });
}
Result<bool> window_visible(shell::App& app) {
  return from_window<bool>(app, [](const shell::WindowState& w) { return w.visible; });
}

// Accepts ASCII letters, digits and the four marks - / : _ only. "mail:unsent" passes, "a b" fails
// at the space, and an accented letter fails because its UTF-8 bytes lie outside these ranges.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status event_emit(shell::App& app, std::string event, std::optional<nlohmann::json> payload) {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name \"{}\"", event));
  // An event sent without a payload carries JSON null.
  return app.emit(event, shared::to_json_text(payload.value_or(nullptr)));
}

// ---- process ------------------------------------------------------------------

// An exit status is one byte: a larger code would end the process with its
// low byte (256 as success).
Status process_exit(shell::App& app, std::optional<int> code) {
  // A call without a code ends the process with 0; -1 is refused just as 256 is.
  const int c = code.value_or(0);
  if (c < 0 || c > 255) return fail(fmt::format(fmt::runtime(kExitCodeText), c));
  app.exit(c);
  return {};
}

// Answers only when the restart failed: on success this process is gone.
Status process_restart(shell::App& app) { return app.restart(); }

// ---- notification -------------------------------------------------------------

// Linux desktops show notifications without asking.
std::string notification_permission() { return "granted"; }

// The notifier waits for the desktop's service to answer: on the blocking pool.
asio::awaitable<Status> notification_send(shell::App& app, std::string title, std::optional<std::string> body) {
  // The lambda may refer to the parameters because they live in this coroutine's frame, which
  // stays suspended until the pool has finished.
  co_return co_await platform::run_blocking([&] { return app.notify(title, body.value_or("")); });
}

// ---- dialog -------------------------------------------------------------------

asio::awaitable<Reply> dialog_message(shell::App& app, std::string message, std::optional<std::string> title,
                                      std::optional<Kind> kind, std::optional<Buttons> buttons) {
  shell::MessageDialog d;
  d.message = std::move(message);
  d.title = title.value_or("");
  // Converted by number, so Kind and Buttons must keep the order of their counterparts in the
  // shell; when absent they mean an info message with a single ok button.
  d.kind = static_cast<shell::MessageKind>(kind.value_or(Kind::info));
  d.buttons = static_cast<shell::MessageButtons>(buttons.value_or(Buttons::ok));
  auto pressed = co_await platform::dialogs::ask_message(app, std::move(d));
  // Without a pressed button to report, the page gets null.
  co_return text_or_null(pressed);
}

asio::awaitable<Reply> dialog_open(shell::App& app, std::optional<std::string> title,
                                   std::optional<std::vector<Filter>> filters, std::optional<bool> multiple,
                                   std::optional<bool> directory) {
  shell::OpenDialog d;
  d.title = title.value_or("");
  d.multiple = multiple.value_or(false);
  d.folders = directory.value_or(false);
  d.filters = file_filters(std::move(filters));
  auto chosen = co_await platform::dialogs::ask_open(app, std::move(d));
  // No answer and an empty selection both become null; the check also makes front() below valid.
  if (!chosen || chosen->empty()) co_return rows::reply_null();
  // The form of the reply follows the request, not the number of files: with `multiple` one chosen
  // file still arrives as a list of one, without it as a bare text.
  if (multiple.value_or(false)) co_return rows::reply_value(*chosen);
  co_return rows::reply_value(chosen->front());
}

asio::awaitable<Reply> dialog_save(shell::App& app, std::optional<std::string> title,
                                   std::optional<std::string> default_name,
                                   std::optional<std::vector<Filter>> filters) {
  shell::SaveDialog d;
  d.title = title.value_or("");
  d.default_name = default_name.value_or("");
  d.filters = file_filters(std::move(filters));
  auto chosen = co_await platform::dialogs::ask_save(app, std::move(d));
  co_return text_or_null(chosen);
}

// ---- opener -------------------------------------------------------------------

Status opener_open_url(shell::App& app, std::string url) { return app.open_url(url); }

asio::awaitable<Status> opener_reveal(shell::App& app, std::string path) {
  std::filesystem::path p(path);
  // A relative path would be resolved against the process's working folder, which the page does
  // not know.
  if (!p.is_absolute()) co_return fail(fmt::format("Not allowed to reveal {}: not an absolute path", path));
  // Looking up a path can block, for instance on a network mount, so it happens on the pool.
  bool there = co_await platform::run_blocking([&] {
    std::error_code ec;
    // With an error code exists does not throw but yields false, so a path that cannot be
    // examined, say for lack of permission, is reported as missing too.
    return std::filesystem::exists(p, ec);
  });
  if (!there) co_return fail(fmt::format("Cannot reveal {}: no such file or folder", path));
  co_return co_await platform::run_blocking([&] { return app.reveal(path); });
}

// ---- store --------------------------------------------------------------------

// A plain file name of a settings store: no folder part, and a ".json" file,
// so that no other file of the data folder (the mail cache, a kept-aside
// ".bad" file) is opened as a store and moved aside.
bool valid_store_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  // The size must exceed the suffix, so ".json" alone is refused while "a.json" passes.
  // "sub/a.json" fails on the slash and "a..b.json" on the double dot. A zero byte is refused
  // because system calls would take the path to end there.
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Runs `use` on the store under the file's lock, on the blocking pool (the
// first open reads the file, a save writes and flushes it).
template <class F>
asio::awaitable<Reply> on_store(const std::string& name, F use) {
  // Checked before anything else, so a bad name neither creates a lock nor reaches the file
  // system.
  if (!valid_store_name(name)) co_return fail(fmt::format("invalid store name \"{}\"", name));
  auto lock = platform::store::file_lock(name);
  // `held` lives until the coroutine ends, which is after the pool work, so `use` has the store to
  // itself among the store commands. The lock covers one command only: a get followed by a set
  // from the page is not one step, and another command can come between them.
  auto held = co_await lock->lock();
  co_return co_await platform::run_blocking([&]() -> Reply {
    // Opened only once the lock is held, since the first open reads the file; a failure becomes
    // the reply and `use` is not called.
    auto store = platform::store::open(name);
    if (!store) return fail(std::move(store.error()));
    return use(**store);
  });
}

using Store = platform::store::Store;

asio::awaitable<Reply> store_get(std::string store, std::string key) {
  co_return co_await on_store(store, [&](Store& s) {
    // A missing key is answered with null, so the page needs store:has to tell it from a key that
    // holds null.
    auto v = s.get(key);
    return v ? rows::reply_value(*v) : rows::reply_null();
  });
}

asio::awaitable<Reply> store_set(std::string store, std::string key, nlohmann::json value) {
  co_return co_await on_store(store, [&](Store& s) {
    // Moving out of the captured key and value is fine because on_store calls its function at most
    // once.
    s.set(std::move(key), std::move(value));
    return rows::reply_null();
  });
}

asio::awaitable<Reply> store_has(std::string store, std::string key) {
  co_return co_await on_store(store, [&](Store& s) { return rows::reply_value(s.contains(key)); });
}

asio::awaitable<Reply> store_delete(std::string store, std::string key) {
  co_return co_await on_store(store, [&](Store& s) { return rows::reply_value(s.remove(key)); });
}

asio::awaitable<Reply> store_keys(std::string store) {
  co_return co_await on_store(store, [&](Store& s) {
    // Kept in a named variable because items() only refers to the object; called on a temporary,
    // it would leave the loop walking a destroyed one.
    const nlohmann::json all = s.snapshot();
    std::vector<std::string> keys;
    // A nlohmann::json object is ordered by key, not by insertion: after setting "b" and then "a"
    // the keys come as a, b. store_values and store_entries walk the same order, so the lists
    // match position by position as long as the store does not change between the calls.
    for (const auto& [k, v] : all.items()) keys.push_back(k);
    return rows::reply_value(keys);
  });
}

asio::awaitable<Reply> store_values(std::string store) {
  co_return co_await on_store(store, [&](Store& s) {
    const nlohmann::json all = s.snapshot();
    std::vector<nlohmann::json> values;
    for (const auto& [k, v] : all.items()) values.push_back(v);
    return rows::reply_value(values);
  });
}

asio::awaitable<Reply> store_entries(std::string store) {
  co_return co_await on_store(store, [&](Store& s) {
    const nlohmann::json all = s.snapshot();
    std::vector<std::pair<std::string, nlohmann::json>> entries;
    // Each key travels with its value from a single snapshot, which two separate calls for keys
    // and values cannot promise.
    for (const auto& [k, v] : all.items()) entries.emplace_back(k, v);
    return rows::reply_value(entries);
  });
}

asio::awaitable<Reply> store_length(std::string store) {
  // Counts the top-level keys; a nested object counts as one.
  co_return co_await on_store(store, [&](Store& s) { return rows::reply_value(s.snapshot().size()); });
}

// Serves both "store:clear" and "store:reset", so the two names do the same.
asio::awaitable<Reply> store_clear(std::string store) {
  co_return co_await on_store(store, [&](Store& s) {
    s.clear();
    return rows::reply_null();
  });
}

asio::awaitable<Reply> store_save(std::string store) {
  co_return co_await on_store(store, [&](Store& s) { return rows::reply(s.save()); });
}

asio::awaitable<Reply> store_reload(std::string store) {
  co_return co_await on_store(store, [&](Store& s) { return rows::reply(s.reload()); });
}

// ---- updater ------------------------------------------------------------------

// The release the last check offered, and the verified bytes of its download.
struct UpdaterState {
  // Guards both fields below. It is held just for copying, moving and resetting them and not
  // across a co_await, since a coroutine may resume on another thread and a std::mutex has to be
  // released by the thread that locked it.
  std::mutex mu;
  // Replaced by each check that succeeds, and empty when that check found nothing to offer.
  std::optional<platform::updater::Update> offered;
  // Filled by a finished download, emptied by the next successful check and by the install that
  // takes it.
  std::optional<std::string> verified;
};

UpdaterState& updater_state(shell::App& app) {
  if (auto s = app.try_state<UpdaterState>()) return *s;
  app.manage(std::make_shared<UpdaterState>());  // a racing first call loses and uses the winner's
  return app.state<UpdaterState>();
}

asio::awaitable<Result<std::optional<UpdateInfo>>> updater_check(shell::App& app) {
  auto updater = commands::updater::updater_for(app);
  if (!updater) co_return fail(std::move(updater.error()));
  auto update = co_await updater->check();
  // Returning before the state is touched means a failed check leaves the earlier offer and its
  // downloaded bytes usable.
  if (!update) co_return fail(std::move(update.error()));
  auto& state = updater_state(app);
  std::lock_guard lock(state.mu);
  state.offered = *update;
  // Bytes stored before this check are dropped, even when it offers the same release again.
  state.verified.reset();
  // Nothing to offer is a success with an empty value, which the page can tell apart from the
  // failures above.
  if (!*update) co_return std::optional<UpdateInfo>{};
  const auto& u = **update;
  co_return UpdateInfo{u.version, u.current_version, u.notes, u.pub_date};
}

// Fetches the release that the last successful check offered and keeps its bytes for
// updater_install. It makes no check itself, so without an earlier offer it fails with
// kNoUpdateText.
asio::awaitable<Status> updater_download(shell::App& app) {
  auto& state = updater_state(app);
  std::optional<platform::updater::Update> offered;
  {
    std::lock_guard lock(state.mu);
    // Works on a copy, so the lock is free during the download and a check running meanwhile can
    // replace the offer without disturbing it.
    offered = state.offered;
  }
  if (!offered) co_return fail(std::string(kNoUpdateText));
  auto updater = commands::updater::updater_for(app);
  if (!updater) co_return fail(std::move(updater.error()));
  // On the heap and shared, so that copies of the callback add to the same total. Chunks of 4096
  // and 1000 bytes report `downloaded` as 4096 and then 5096.
  auto downloaded = std::make_shared<std::size_t>(0);
  auto bytes = co_await updater->download(
      *offered,
      [&app, downloaded](std::size_t chunk) {
        *downloaded += chunk;
        (void)app.emit("updater:progress", fmt::format(R"({{"chunk":{},"downloaded":{}}})", chunk, *downloaded));
      },
      [&app] { (void)app.emit("updater:downloaded", "null"); });
  if (!bytes) co_return fail(std::move(bytes.error()));
  std::lock_guard lock(state.mu);
  // The bytes reach the state only here, once download has returned, so the page should wait for
  // this command's reply, not for "updater:downloaded", before it asks for the install.
  state.verified = std::move(*bytes);
  co_return Status{};
}

asio::awaitable<Status> updater_install(shell::App& app) {
  auto& state = updater_state(app);
  std::optional<std::string> verified;
  {
    std::lock_guard lock(state.mu);
    verified = std::move(state.verified);
    // Needed although the value was moved: a moved-from optional still counts as filled, and a
    // second install would pass the check below with a leftover string. Taking the bytes out also
    // means that of two installs at once only one gets them, and that a failed install needs a new
    // download.
    state.verified.reset();
  }
  if (!verified) co_return fail(std::string(kNotDownloadedText));
  auto updater = commands::updater::updater_for(app);
  if (!updater) co_return fail(std::move(updater.error()));
  co_return co_await platform::run_blocking([&] { return updater->install(*verified); });
}

// Runs the two steps under one command. A check must have come before, and a failed download is
// returned without trying the install.
asio::awaitable<Status> updater_download_and_install(shell::App& app) {
  if (auto d = co_await updater_download(app); !d) co_return d;
  co_return co_await updater_install(app);
}

// ---- the table ------------------------------------------------------------------

const std::vector<rows::Command>& table() {
  // The texts after a command's name are its argument names, in the order of the function's
  // parameters after `app`. Swapping "event" and "payload" would make event:emit take the payload
  // for the event name, so a change of signature has to be repeated here.
  static const std::vector<rows::Command> t = {
      rows::at_once<&app_info>("app:info"),
      rows::at_once<&path_app_data>("path:app_data"),
      rows::at_once<&path_temp>("path:temp"),
      rows::at_once<&path_home>("path:home"),
      rows::at_once<&window_title>("window:title"),
      rows::at_once<&window_size>("window:size"),
      rows::at_once<&window_position>("window:position"),
      rows::at_once<&window_scale>("window:scale"),
      rows::at_once<&window_maximized>("window:maximized"),
      rows::at_once<&window_focused>("window:focused"),
      rows::at_once<&window_visible>("window:visible"),
      rows::at_once<&event_emit>("event:emit", "event", "payload"),

      rows::at_once<&process_exit>("process:exit", "code"),
      rows::at_once<&process_restart>("process:restart"),

      rows::at_once<&notification_permission>("notification:permission"),
      rows::at_once<&notification_permission>("notification:request_permission"),
      rows::task<&notification_send>("notification:send", "title", "body"),

      rows::task<&dialog_message>("dialog:message", "message", "title", "kind", "buttons"),
      rows::task<&dialog_open>("dialog:open", "title", "filters", "multiple", "directory"),
      rows::task<&dialog_save>("dialog:save", "title", "default_name", "filters"),

      rows::at_once<&opener_open_url>("opener:open_url", "url"),
      rows::task<&opener_reveal>("opener:reveal", "path"),

      rows::task<&store_get>("store:get", "store", "key"),
      rows::task<&store_set>("store:set", "store", "key", "value"),
      rows::task<&store_has>("store:has", "store", "key"),
      rows::task<&store_delete>("store:delete", "store", "key"),
      rows::task<&store_keys>("store:keys", "store"),
      rows::task<&store_values>("store:values", "store"),
      rows::task<&store_entries>("store:entries", "store"),
      rows::task<&store_length>("store:length", "store"),
      rows::task<&store_clear>("store:clear", "store"),
      rows::task<&store_clear>("store:reset", "store"),
      rows::task<&store_save>("store:save", "store"),
      rows::task<&store_reload>("store:reload", "store"),

      rows::task<&updater_check>("updater:check"),
      rows::task<&updater_download>("updater:download"),
      rows::task<&updater_install>("updater:install"),
      rows::task<&updater_download_and_install>("updater:download_and_install"),
  };
  return t;
}

}  // namespace

std::span<const rows::Command> command_table() { return table(); }

// The window is tested first because a call may come without one, and label() needs it. The origin
// must match as well, so a foreign page loaded into the main window is refused.
bool from_main_page(const shell::Call& call) {
  return call.window && call.window->label() == "main" && call.origin == shell::kAssetOrigin;
}

bool route(shell::App& app, shell::Call& call) {
  const rows::Command* cmd = nullptr;
  // Runs through the whole table without stopping, so if two rows shared a name the later one
  // would win; names should stay unique.
  for (const auto& c : table())
    if (c.name == call.name) cmd = &c;
  // The call has not been touched yet, so the caller can still offer it to another router.
  if (!cmd) return false;
  if (!from_main_page(call)) {
    call.respond(fail(fmt::format(fmt::runtime(kRefusedText), call.name)));
    // A refused call counts as handled: it has its answer, and returning false would invite a
    // second one.
    return true;
  }
  router::run_command(*cmd, app, call);
  return true;
}

}  // namespace vrem::app::services
