#pragma once
// The desktop shell: one web-view window serving the packed page, the IPC
// bridge between page and back end, events to the page, and the shell
// services (URL opener, settings store, notifications, file dialogs, process
// control, self-updater slot). Two backends implement it: GTK + WebKitGTK for
// the application, and a headless one for tests and the IPC driver.
//
// No GTK or WebKit header is included here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shared/result.hpp"

namespace vrem::platform::shell {

// ---- IPC calls --------------------------------------------------------------

// A successful reply: JSON text, or raw bytes (raw = true).
struct Body {
  std::string data;
  bool raw = false;
};
using Reply = Result<Body>;

inline Body json_body(std::string text) { return Body{std::move(text), false}; }
inline Body null_body() { return Body{"null", false}; }
inline Body raw_body(std::span<const std::uint8_t> bytes) {
  return Body{std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true};
}

// Answers one call exactly once; later answers are dropped. Copyable and
// callable from any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Reply)> deliver);
  void operator()(Reply reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The web-view window a call came from. Opaque outside the backend.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
};

// One IPC call as the shell delivers it.
struct Call {
  std::string name;
  // The payload: JSON text, or raw bytes when `raw` is set.
  std::string payload;
  bool raw = false;
  Window* window = nullptr;
  // The origin of the page that made the call ("vrem://localhost" for the
  // packed page), as the backend established it; empty when unknown.
  std::string origin;
  Responder respond;
};

// ---- Service parameters -----------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialog {
  std::string title;
  bool multiple = false;
  bool folders = false;  // choose folders instead of files
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// A message box: its kind decides the icon, its buttons what can be pressed.
enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };
struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

// What window "main" looks like now (read-only getters of the page).
struct WindowState {
  std::string title;
  int width = 0, height = 0;  // logical pixels
  int x = 0, y = 0;
  double scale = 1.0;
  bool maximized = false, focused = false, visible = false;
};

// A chosen list of paths, or nothing when the user cancelled.
using OpenAnswer = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveAnswer = std::function<void(std::optional<std::string>)>;
// The button pressed ("ok", "cancel", "yes", "no"), or nothing when the box
// was closed without one.
using MessageAnswer = std::function<void(std::optional<std::string>)>;

// The self-updater's configuration: its one endpoint and the public key
// (Base64 of a minisign public-key file) that update signatures must match.
struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;
  std::string install_path{};  // empty: the installed program (tests name a file of their own)
};

// The services, in the order the application registers them.
enum class Service { opener, store, notification, dialog, process, updater };

// Schemes the URL opener hands to the system: http, https, mailto, tel.
bool opener_allows(std::string_view url);

// The content-security policy sent with every page asset.
std::string_view content_security_policy();

// Where the packed page is served from, and where IPC calls go.
inline constexpr std::string_view kAssetScheme = "vrem";
inline constexpr std::string_view kAssetOrigin = "vrem://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// A packed page asset.
struct Asset {
  std::string_view path;  // "index.html", "app.js", ...
  std::string_view mime;
  std::span<const unsigned char> data;
};

// ---- Backends ---------------------------------------------------------------

class App;

// What a backend provides. Every method may be called from any thread unless
// said otherwise; the GTK backend moves the work to its main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status notify(std::string_view title, std::string_view body) = 0;
  virtual void open_dialog(OpenDialog options, OpenAnswer answer) = 0;
  virtual void save_dialog(SaveDialog options, SaveAnswer answer) = 0;
  virtual void exit(int code) = 0;
  // Starts the installed program again in place of this process (see
  // exec_installed); returns only with the reason it could not.
  virtual Status restart() = 0;
  virtual void message_dialog(MessageDialog options, MessageAnswer answer) { answer(std::nullopt); (void)options; }
  // Shows a file or folder in its folder: the desktop's file manager
  // (org.freedesktop.FileManager1 over D-Bus), else the folder's default
  // application.
  virtual Status reveal(std::string_view path) { (void)path; return fail("no file manager"); }
  virtual Result<WindowState> window_state() { return fail("no window"); }
  // Sets the icon of window "main" from encoded image bytes (PNG). Fails when
  // the image cannot be decoded or there is no window. Main thread only.
  virtual Status set_window_icon(std::span<const unsigned char> png) = 0;
  // Runs the event loop until the application ends: creates window "main",
  // calls the setup hook, then delivers calls. Yields the exit status, or the
  // text of the failure that stopped start-up. Called once, on the main thread.
  virtual Result<int> run(App& app) = 0;
  // Runs a script body in window "main" (awaiting a promise it returns) and
  // answers with the result as JSON text. Used by window tests and benchmarks.
  virtual void evaluate(std::string /*body*/, std::function<void(Result<std::string>)> answer) {
    answer(fail("no window"));
  }
  // Called once window "main" has loaded its page (tests, benchmarks).
  std::function<void()> on_page_loaded;
};

// The headless backend: no window; events, opened URLs, notifications and
// process requests are recorded or handed to hooks; dialogs are answered by
// the test. run() calls the setup hook and returns at once.
class Headless final : public Backend {
 public:
  struct Hooks {
    // Called for every emitted event, on the emitting thread.
    std::function<void(std::string_view event, std::string_view payload)> on_event;
    // Answers for the dialogs; a missing hook answers "cancelled".
    std::function<std::optional<std::vector<std::string>>(const OpenDialog&)> on_open;
    std::function<std::optional<std::string>(const SaveDialog&)> on_save;
    // When set, emit fails with this text (to test emit failures).
    std::optional<std::string> emit_error;
    // When set, open_url fails with this text, as a launch that fails.
    std::optional<std::string> open_url_error;
    // When set, restart fails with this text, as an exec that fails; the
    // restart is counted either way.
    std::optional<std::string> restart_error;
    // Called for every address opened without failure, after it is recorded
    // (a stand-in browser); must not block.
    std::function<void(std::string_view url)> on_open_url;
    // Answers message boxes; a missing hook answers "closed".
    std::function<std::optional<std::string>(const MessageDialog&)> on_message;
    // What window "main" reports.
    WindowState window{"Vrem Client", 1280, 800, 0, 0, 1.0, false, true, true};
  };
  struct Event {
    std::string name;
    std::string payload;
  };

  Headless() = default;
  explicit Headless(Hooks hooks) : hooks_(std::move(hooks)) {}

  Status emit(std::string_view event, std::string_view payload_json) override;
  Status open_url(std::string_view url) override;
  Status notify(std::string_view title, std::string_view body) override;
  void open_dialog(OpenDialog options, OpenAnswer answer) override;
  void save_dialog(SaveDialog options, SaveAnswer answer) override;
  void exit(int code) override;
  Status restart() override;
  void message_dialog(MessageDialog options, MessageAnswer answer) override;
  Status reveal(std::string_view path) override;
  Result<WindowState> window_state() override;
  Status set_window_icon(std::span<const unsigned char> png) override;
  Result<int> run(App& app) override;

  // The stand-in for window "main": a call whose window is this one, from
  // kAssetOrigin, comes from the packed page.
  Window& window() { return window_; }

  std::vector<Event> events() const;
  std::vector<std::string> revealed() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::optional<int> exit_code() const;
  int restarts() const;

 private:
  struct MainWindow final : Window {
    std::string_view label() const override { return "main"; }
  };
  Hooks hooks_;
  MainWindow window_;
  mutable std::mutex mu_;
  std::vector<std::string> revealed_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
};

// Options of the GTK window.
struct WindowConfig {
  std::string title = "Vrem Client";
  int width = 1280, height = 800;
  int min_width = 900, min_height = 600;
  std::string page = "index.html";
};

// The GTK + WebKitGTK backend. Construct and run on the main thread.
std::unique_ptr<Backend> make_gtk_backend(std::string app_id, WindowConfig window,
                                          std::span<const Asset> assets);

// Hands a second start over to the instance of `app_id` already running on
// this desktop session: asks it to bring its window to the front, as a
// unique desktop application does. Yields false when no such instance
// answers on the session bus (none runs there, or there is no bus).
bool present_running(const std::string& app_id);

// Replaces this process with the installed program (paths::installed_program,
// the file the self-updater writes), with the arguments this process was
// started with and its environment. Returns only when that fails.
Status exec_installed();

// ---- The application handle -------------------------------------------------

using SetupHook = std::function<Status(App&)>;
// Takes one call; yields whether it handled it. An unhandled call is answered
// by the shell with "Command {} not found".
using Router = std::function<bool(Call&)>;

class App {
 public:
  explicit App(std::unique_ptr<Backend> backend);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // -- building (before run) --
  void add_service(Service s);
  const std::vector<Service>& services() const { return services_; }
  void set_updater(UpdaterConfig c) { updater_ = std::move(c); }
  void set_setup(SetupHook hook) { setup_ = std::move(hook); }
  void set_router(Router router) { router_ = std::move(router); }
  // The shell's own service commands, asked after the router.
  void set_services(Router services) { services_router_ = std::move(services); }

  // Registers a shared state object; each type once (a second registration
  // of the same type is refused and returns false).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(state_mu_);
    auto [it, fresh] = state_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (fresh) state_order_.push_back(std::type_index(typeid(T)));
    return fresh;
  }
  // A registered state object, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // A registered state object; every object exists from start-up on.
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) std::terminate();
    return *p;
  }
  std::vector<std::type_index> state_order() const {
    std::lock_guard lock(state_mu_);
    return state_order_;
  }

  // -- running --
  Result<int> run() { return backend_->run(*this); }
  // Called by the backend: the setup hook (success when none is set).
  Status setup() { return setup_ ? setup_(*this) : Status{}; }
  // Called by the backend for each IPC call: hands it to the router, then to
  // the service commands, and answers it with "Command {} not found" when
  // neither takes it.
  void dispatch(Call call);

  // -- services --
  Status emit(std::string_view event, std::string_view payload_json) { return backend_->emit(event, payload_json); }
  Status open_url(std::string_view url);
  Status notify(std::string_view title, std::string_view body) { return backend_->notify(title, body); }
  void open_dialog(OpenDialog o, OpenAnswer a) { backend_->open_dialog(std::move(o), std::move(a)); }
  void save_dialog(SaveDialog o, SaveAnswer a) { backend_->save_dialog(std::move(o), std::move(a)); }
  void exit(int code) { backend_->exit(code); }
  Status restart() { return backend_->restart(); }
  void message_dialog(MessageDialog o, MessageAnswer a) { backend_->message_dialog(std::move(o), std::move(a)); }
  Status reveal(std::string_view path) { return backend_->reveal(path); }
  Result<WindowState> window_state() { return backend_->window_state(); }
  const UpdaterConfig& updater() const { return updater_; }
  Status set_window_icon(std::span<const unsigned char> png) { return backend_->set_window_icon(png); }
  Backend& backend() { return *backend_; }

 private:
  std::unique_ptr<Backend> backend_;
  std::vector<Service> services_;
  UpdaterConfig updater_;
  SetupHook setup_;
  Router router_;
  Router services_router_;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<std::type_index> state_order_;
};

}  // namespace vrem::platform::shell
