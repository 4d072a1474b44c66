// The GTK 3 + WebKitGTK 4.1 backend of the shell.
//
// The packed page is served through the "vrem" scheme, IPC calls arrive as
// POST requests on the "ipc" scheme ("ipc://localhost/NAME", the body being
// the JSON payload as text, or raw bytes), and events reach the page through
// a script the shell injects at document start. Every GTK and WebKit call
// runs on the main thread; the services post their work there.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <future>

#include "platform/diag.hpp"
#include "platform/shell.hpp"

namespace vrem::platform::shell {
namespace {

// The bridge script the page's code talks to: vrem.invoke(name, args) and
// vrem.listen(name, handler).
constexpr const char* kBridgeScript = R"JS((() => {
  const listeners = new Map();
  const invoke = async (cmd, args) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const body = raw ? args : JSON.stringify(args === undefined ? {} : args);
    const r = await fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body });
    if (!r.ok) throw await r.text();
    const type = r.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return JSON.parse(await r.text());
    return new Uint8Array(await r.arrayBuffer());
  };
  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { handler };
    listeners.get(name).add(entry);
    return () => listeners.get(name).delete(entry);
  };
  const emit = (name, payload) => {
    for (const entry of listeners.get(name) || []) {
      try { entry.handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__vremEmit', { value: emit });
  Object.defineProperty(window, 'vrem', { value: Object.freeze({ invoke, listen }) });
})();)JS";

std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs f on the main thread: now when already there, otherwise queued.
template <class F>
void post_main(F f) {
  // GLib takes only a function pointer and a void pointer, so the callable moves to the heap. The
  // destroy notify below owns it from here on and deletes it once the source is gone.
  auto* boxed = new F(std::move(f));
  // The call goes through the queue even when the caller is on the main thread, so f runs only
  // after the current callback has returned to the loop. G_PRIORITY_DEFAULT puts it ahead of GTK's
  // redraw and ordinary idle work, and sources of equal priority run in the order they were added,
  // which keeps events in sequence.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        // Removing the source makes f run once; staying in the loop would repeat it forever.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<F*>(p); });
}

// Runs f on the main thread and waits for its result.
template <class F>
auto on_main(F f) -> decltype(f()) {
  // On the main thread f has to run directly: queueing it and then waiting would block the very
  // loop that should run it. Any other thread blocks until the loop gets to f, so the caller must
  // not hold a lock that main-thread work needs. The capture by reference below relies on this
  // frame staying in place while get() waits.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  std::promise<decltype(f())> done;
  auto fut = done.get_future();
  post_main([&] { done.set_value(f()); });
  return fut.get();
}

bool same_origin_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kAssetOrigin) && (u.size() == kAssetOrigin.size() || u[kAssetOrigin.size()] == '/');
}

// The window identity attached to each IPC call. It holds no GTK pointer, so code on other threads
// can read its label without touching the toolkit.
class GtkWindowHandle final : public Window {
 public:
  std::string_view label() const override { return "main"; }
};

// Implements the shell on one GTK window holding one web view. run() drives the loop, activate()
// builds the window and loads the page, and the scheme callbacks serve assets and calls. The
// pointers to the application, window and view are written on the main thread only, and posted
// work that uses the view tests it first, since it may run after the loop has ended.
class GtkBackend final : public Backend {
 public:
  // Copies the asset entries but not what they point to: path, mime and data are views, so the
  // caller's asset storage must outlive the backend.
  GtkBackend(std::string app_id, WindowConfig window, std::span<const Asset> assets)
      : app_id_(std::move(app_id)), config_(std::move(window)), assets_(assets.begin(), assets.end()) {}

  // Success means only that the script was queued. An event that finds no view is dropped without
  // a report, and errors inside the page do not come back here.
  Status emit(std::string_view event, std::string_view payload_json) override {
    // The event name is quoted, but the payload goes in verbatim as a JavaScript expression, so it
    // must be valid JSON. Event "tick" with payload {"n":1} gives
    // window.__vremEmit("tick",{"n":1}). Formatting here, before posting, also means the caller's
    // string views need not outlive the call.
    std::string script = fmt::format("window.__vremEmit({},{})", js_string(event), payload_json);
    post_main([this, script = std::move(script)] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }

  Status open_url(std::string_view url) override {
    // The launch function needs a terminated string, which a string_view does not promise.
    std::string u(url);
    return on_main([u]() -> Status {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        // The message belongs to the GError, so it is copied before the error is cleared.
        std::string text = err ? err->message : "unknown error";
        g_clear_error(&err);
        return fail(text);
      }
      return {};
    });
  }

  // Straight to the desktop's notification service: GNotification needs an
  // application registered on the bus, which a non-unique one is not.
  // Called on any thread; the call waits for the service's answer.
  Status notify(std::string_view title, std::string_view body) override {
    std::string t(title), b(body);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string text = err ? err->message : "no session bus";
      g_clear_error(&err);
      return fail(text);
    }
    // The builders are set up only once a bus exists, so the early return above has nothing to
    // release. g_variant_new takes over their contents through the two pointers, and the call in
    // turn consumes the floating variant, so neither is freed here.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The reply must have the type (u); anything else counts as a failure. The wait is limited to
    // 10000 ms, during which the calling thread is blocked, so a call from the main thread would
    // freeze the window for as long as the service takes.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susssasa{sv}i)", config_.title.c_str(), 0u, app_id_.c_str(), t.c_str(), b.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_object_unref(bus);
    if (!r) {
      std::string text = err ? err->message : "the notification service did not answer";
      g_clear_error(&err);
      return fail(text);
    }
    g_variant_unref(r);
    return {};
  }

  // Returns at once; the answer arrives later on the main thread, from the dialog's response
  // handler. The posted lambda is mutable so that the answer can be moved on into that handler.
  void open_dialog(OpenDialog options, OpenAnswer answer) override {
    post_main([this, options = std::move(options), answer = std::move(answer)]() mutable {
      GtkWidget* d = gtk_file_chooser_dialog_new(
          options.title.c_str(), window_,
          options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), options.multiple);
      add_filters(d, options.filters);
      run_dialog(d, [answer = std::move(answer)](GtkWidget* dlg, bool ok) {
        // Cancel and closing the dialog both end up here, because run_dialog reports true only for
        // the accept response.
        if (!ok) return answer(std::nullopt);
        std::vector<std::string> paths;
        // The list and each name in it belong to the caller, so the names are freed one by one and
        // the list cells afterwards. The names are in the file system's encoding, which need not
        // be UTF-8.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
        for (GSList* f = files; f; f = f->next) {
          paths.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
        answer(std::move(paths));
      });
    });
  }

  void save_dialog(SaveDialog options, SaveAnswer answer) override {
    post_main([this, options = std::move(options), answer = std::move(answer)]() mutable {
      GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      // The dialog itself asks before an existing file is accepted, so a path that reaches the
      // answer has already been confirmed by the user.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      if (!options.default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), options.default_name.c_str());
      add_filters(d, options.filters);
      run_dialog(d, [answer = std::move(answer)](GtkWidget* dlg, bool ok) {
        if (!ok) return answer(std::nullopt);
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        std::optional<std::string> path;
        // A choice without a local path yields null, which the caller sees as a cancelled dialog;
        // building a string from null would be undefined behaviour.
        if (name) path = name;
        g_free(name);
        answer(std::move(path));
      });
    });
  }

  void exit(int code) override {
    post_main([this, code] {
      // The code is stored before the loop is told to quit, because run() returns it once the loop
      // has ended. Both steps happen in one main-thread callback, so work already queued ahead of
      // it still runs first.
      exit_code_ = code;
      if (gapp_) g_application_quit(G_APPLICATION(gapp_));
    });
  }

  Status restart() override {
    // Into the installed program: after an update /proc/self/exe still
    // names the old, replaced file. On success this never returns.
    return on_main([] {
      // Running on the main thread means that no other main-thread work is under way while the
      // process image is replaced. Reaching the next line at all means the exec failed, and the
      // reason is both logged and returned.
      auto s = exec_installed();
      if (!s) diag("shell", "{}", s.error());
      return s;
    });
  }

  void message_dialog(MessageDialog options, MessageAnswer answer) override {
    post_main([this, options = std::move(options), answer = std::move(answer)]() mutable {
      GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                            : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
      GtkButtonsType buttons = options.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                               : options.buttons == MessageButtons::yes_no  ? GTK_BUTTONS_YES_NO
                                                                            : GTK_BUTTONS_OK;
      // The message is passed as an argument to "%s" rather than as the format itself, so a text
      // such as "50% done" is shown as written.
      GtkWidget* d = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, buttons, "%s", options.message.c_str());
      if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(d), options.title.c_str());
      // The heap copy keeps the answer alive after this callback returns. The signal closure owns
      // it and deletes it when the handler is disconnected, which happens when the dialog is
      // destroyed.
      auto* cb = new MessageAnswer(std::move(answer));
      g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                              // Stays empty when the box is closed without a button, since that
                              // response matches none of the cases below.
                              std::optional<std::string> pressed;
                              switch (response) {
                                case GTK_RESPONSE_OK: pressed = "ok"; break;
                                case GTK_RESPONSE_CANCEL: pressed = "cancel"; break;
                                case GTK_RESPONSE_YES: pressed = "yes"; break;
                                case GTK_RESPONSE_NO: pressed = "no"; break;
                                default: break;
                              }
                              (*static_cast<MessageAnswer*>(p))(std::move(pressed));
                              // Destruction comes last: it disconnects this handler and so frees
                              // the answer that was just called.
                              gtk_widget_destroy(GTK_WIDGET(dlg));
                            }),
                            cb, [](gpointer p, GClosure*) { delete static_cast<MessageAnswer*>(p); }, GConnectFlags(0));
      gtk_widget_show(d);
    });
  }

  // The file manager is asked on the calling thread (the call waits for its
  // answer); the fallback launch runs on the main thread.
  Status reveal(std::string_view path) override {
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    char* uri = g_file_get_uri(file);
    GFile* parent = g_file_get_parent(file);
    char* folder_uri = g_file_get_uri(parent ? parent : file);
    // Copied because the GLib string is freed before the fallback below uses the folder.
    std::string folder(folder_uri);
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // The ^as format reads the array up to its null entry, so the terminator is required.
      const char* items[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      // Any reply counts as shown. A missing bus, a missing service, an error reply and a timeout
      // all leave the flag false and lead to the fallback, so none of them is reported by itself.
      if (r) {
        shown = true;
        g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    g_free(folder_uri);
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    if (shown) return {};
    // No file manager service: the folder with its default application.
    return on_main([folder]() -> Status {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "cannot open the folder";
        g_clear_error(&err);
        return fail(text);
      }
      return {};
    });
  }

  Result<WindowState> window_state() override {
    return on_main([this]() -> Result<WindowState> {
      // True before activate() has built the window and after run() has ended, so callers must
      // expect this failure at either end of the program.
      if (!window_) return fail("no window \"main\"");
      WindowState w;
      const char* title = gtk_window_get_title(window_);
      w.title = title ? title : "";
      // GTK reports the size in logical pixels; the scale read below is the factor to device
      // pixels. A width of 1280 at scale 2 covers 2560 device pixels.
      gtk_window_get_size(window_, &w.width, &w.height);
      gtk_window_get_position(window_, &w.x, &w.y);
      w.scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      w.maximized = gtk_window_is_maximized(window_);
      w.focused = gtk_window_is_active(window_);
      w.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
      return w;
    });
  }

  Status set_window_icon(std::span<const unsigned char> png) override {
    // The stream borrows the caller's bytes without copying them. That holds because decoding
    // finishes, and the stream is released, before this method returns.
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GError* err = nullptr;
    GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, &err);
    g_object_unref(in);
    if (!pix) {
      std::string text = err ? err->message : "cannot decode image";
      g_clear_error(&err);
      return fail(text);
    }
    if (!window_) {
      g_object_unref(pix);
      return fail("no window \"main\"");
    }
    // The window takes its own reference to the picture, so the one held here is dropped right
    // after.
    gtk_window_set_icon(window_, pix);
    g_object_unref(pix);
    return {};
  }

  void evaluate(std::string body, std::function<void(Result<std::string>)> answer) override {
    post_main([this, body = std::move(body), answer = std::move(answer)]() mutable {
      if (!view_) return answer(fail("no window"));
      // Ownership passes through WebKit as a raw pointer. The completion callback puts it into a
      // unique_ptr first, so each of its return paths frees it.
      auto* cb = new std::function<void(Result<std::string>)>(std::move(answer));
      webkit_web_view_call_async_javascript_function(
          view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(Result<std::string>)>> f(static_cast<std::function<void(Result<std::string>)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              std::string text = err ? err->message : "script failed";
              g_clear_error(&err);
              return (*f)(fail(text));
            }
            // A result that has no JSON form, such as undefined, gives null here and is answered
            // as the text "null", so the receiver gets text that parses.
            char* json = jsc_value_to_json(v, 0);
            std::string out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*f)(out);
          },
          cb);
    });
  }

  // Blocks until the application quits. The setup hook and the page load happen inside activate(),
  // which the loop calls, so their failures come back through members rather than return values.
  Result<int> run(App& app) override {
    app_ = &app;
    // Unique on the session bus, so that a second start of the program
    // brings this window to the front (present_running). When the name is
    // already held, by an instance on another data folder or by the image
    // this one replaced at a restart that the bus has not seen end yet,
    // this process runs on its own rather than handing over to it.
    gapp_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* reg_err = nullptr;
    // Registration is done by hand because only afterwards is it known whether another process
    // holds the name. Left to g_application_run, a remote instance would merely activate the other
    // one and return.
    if (!g_application_register(G_APPLICATION(gapp_), nullptr, &reg_err) ||
        g_application_get_is_remote(G_APPLICATION(gapp_))) {
      g_clear_error(&reg_err);
      g_object_unref(gapp_);
      gapp_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_NON_UNIQUE);
    }
    // Connected after the choice above, so the handler is attached to whichever application object
    // was kept.
    g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<GtkBackend*>(self)->activate();
                     }),
                     this);
    // What a desktop session sends at logout or shutdown, a closed terminal
    // and Ctrl+C quit as closing the window does. The sources stay for the
    // rest of the process, so that a second signal during the wind-down
    // that follows the loop does not cut it short.
    static bool signals_added = false;
    if (!signals_added) {
      signals_added = true;
      for (int sig : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
          auto* b = static_cast<GtkBackend*>(self);
          // Null once run() has finished with the application, so a signal dispatched after that
          // does nothing.
          if (b->gapp_) g_application_quit(G_APPLICATION(b->gapp_));
          return G_SOURCE_CONTINUE;
        }, this);
    }
    // GApplication gets a fixed argument list and never sees the real one, so the program's own
    // options cannot be rejected as unknown. The name is a writable array because argv takes
    // non-const pointers.
    char arg0[] = "vrem-client";
    char* argv[] = {arg0, nullptr};
    int status = g_application_run(G_APPLICATION(gapp_), 1, argv);
    g_object_unref(gapp_);
    gapp_ = nullptr;
    // Cleared so that work arriving after the loop, such as a late emit or window_state, finds no
    // window instead of a stale pointer.
    view_ = nullptr;
    window_ = nullptr;
    // Asked first because a failed setup ends the loop by an ordinary quit with status 0; without
    // this test run() would return exit code 0 as if all had gone well.
    if (setup_error_) return fail(*setup_error_);
    if (status != 0) return fail(fmt::format("the event loop ended with status {}", status));
    return exit_code_;
  }

 private:
  // Shared by the open and save dialogs. It shows the chooser without blocking and calls done with
  // the widget and whether it was accepted. The widget is destroyed only after done returns, so
  // done can still read the chosen names but must not keep the pointer.
  template <class Done>
  static void run_dialog(GtkWidget* d, Done done) {
    auto* cb = new std::function<void(GtkWidget*, bool)>(std::move(done));
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                            (*static_cast<std::function<void(GtkWidget*, bool)>*>(p))(GTK_WIDGET(dlg),
                                                                                      response == GTK_RESPONSE_ACCEPT);
                            gtk_widget_destroy(GTK_WIDGET(dlg));
                          }),
                          cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(GtkWidget*, bool)>*>(p); },
                          GConnectFlags(0));
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_widget_show(d);
  }

  static void add_filters(GtkWidget* d, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      // Extensions come without the dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), ff);
    }
  }

  // An exact, case-sensitive match. The pointer refers into assets_, which is filled in the
  // constructor and not changed afterwards, so it stays valid as long as the backend.
  const Asset* find_asset(std::string_view path) const {
    for (const auto& a : assets_)
      if (a.path == path) return &a;
    return nullptr;
  }

  static void finish(WebKitURISchemeRequest* req, int status, const char* type, std::string body, bool with_csp,
                     bool cors) {
    // Copies the body, so the response does not depend on this function's string while WebKit
    // reads the stream.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string csp(content_security_policy());
    if (with_csp) soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    if (cors) soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kAssetOrigin).c_str());
    soup_message_headers_append(h, "Content-Type", type);
    // The response takes ownership of the headers, which is why they are not released below with
    // the other objects.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
    g_bytes_unref(bytes);
  }

  // Maps the request path to a packed asset: "/app.js" looks up "app.js", and "/" or an empty path
  // gives the configured start page. Anything not in the asset list is answered with 404; the disk
  // is not consulted.
  void serve_asset(WebKitURISchemeRequest* req) {
    std::string_view path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!same_origin_uri(uri)) return finish(req, 404, "text/plain", "not found", false, false);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = config_.page;
    const Asset* a = find_asset(path);
    if (!a) return finish(req, 404, "text/plain", "not found", false, false);
    std::string mime(a->mime);
    finish(req, 200, mime.c_str(), std::string(reinterpret_cast<const char*>(a->data.data()), a->data.size()), true,
           false);
  }

  void serve_ipc(WebKitURISchemeRequest* req) {
    // Calls are taken only from our own page: the request must carry our
    // origin and come from a view showing our page.
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
    // Checked along with the header: the call must come from this backend's one view, and that
    // view must be showing the packed page at this moment.
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
    if (!origin || std::string_view(origin) != kAssetOrigin || from != view_ ||
        !same_origin_uri(webkit_web_view_get_uri(view_)))
      return finish(req, 403, "text/plain", "IPC call refused: foreign origin", false, false);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::strcmp(method, "POST") != 0)
      return finish(req, 405, "text/plain", "IPC calls are POST requests", false, true);

    Call call;
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::string name = path ? path : "";
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    // Undoes the page's encodeURIComponent, so "a%20b" arrives as "a b". A malformed escape yields
    // null, and the name is then used as it came.
    char* unescaped = g_uri_unescape_string(name.c_str(), nullptr);
    call.name = unescaped ? unescaped : name;
    g_free(unescaped);

    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[16384];
      gssize n;
      while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) call.payload.append(buf, size_t(n));
      g_object_unref(body);
    }
    const char* type = h ? soup_message_headers_get_one(h, "Content-Type") : nullptr;
    // The bridge sets no content type itself. Fetch labels a string body text/plain and gives a
    // byte buffer no type, so a missing or different type means raw bytes.
    call.raw = !(type && std::string_view(type).starts_with("text/plain"));
    // Lets handlers parse the payload without a special case for an empty text body. Raw calls
    // keep an empty payload as it is.
    if (!call.raw && call.payload.empty()) call.payload = "{}";
    call.window = &handle_;
    call.origin = origin;

    // The reply may come long after this callback has returned, so the request needs its own
    // reference. The responder delivers one answer only, which pairs this with the single unref
    // after finish.
    g_object_ref(req);
    call.respond = Responder([req](Reply reply) {
      post_main([req, reply = std::move(reply)]() mutable {
        // The three answers match what the bridge script expects: a status other than success
        // makes invoke throw the text, application/json is parsed, and any other type is handed
        // over as a Uint8Array. Posting to the main thread is needed because the responder can be
        // called from any thread.
        if (!reply) finish(req, 400, "text/plain; charset=utf-8", std::move(reply.error()), false, true);
        else if (reply->raw) finish(req, 200, "application/octet-stream", std::move(reply->data), false, true);
        else finish(req, 200, "application/json", std::move(reply->data), false, true);
        g_object_unref(req);
      });
    });
    // Called on the main thread, so a command that blocks here also stops the window from
    // redrawing and other calls from arriving.
    app_->dispatch(std::move(call));
  }

  // Links: the window never leaves our page; http, https, mailto and tel
  // links meant for a new window (or clicked with Control or Shift) go to
  // the system's default application.
  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    // Other decisions, such as those about responses, are left to WebKit's default handling by
    // returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(r);
    // Only navigation inside the current view may proceed. A request for a new window is never
    // granted, not even for the page's own address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin_uri(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    guint mods = webkit_navigation_action_get_modifiers(action);
    guint button = webkit_navigation_action_get_mouse_button(action);
    bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool wanted = false;
    // A new-window request counts only when it comes from the primary button without Alt, Super or
    // Meta, so a window.open with no click behind it (button 0) is dropped. In the same view, a
    // plain click on an https link does nothing, while the same click with Control held opens it
    // outside.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      wanted = button == 1 && !(mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK));
    else
      wanted = user_link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    // This goes straight to the backend's open_url, which does not look at the scheme, so
    // opener_allows has to be asked first.
    if (wanted && uri && opener_allows(uri)) (void)open_url(uri);
    // Ignoring the decision is what keeps the view on the packed page, whether or not the link was
    // opened outside.
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  void activate() {
    // A later start of the program handed over to this one.
    if (window_) {
      gtk_window_present(window_);
      return;
    }
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // The schemes are set up before the view exists and loads anything. Marking both as secure
    // keeps the page a secure context and its ipc requests from being blocked as mixed content;
    // CORS support lets fetch reach from one scheme to the other.
    webkit_security_manager_register_uri_scheme_as_secure(sec, "vrem");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "vrem");
    webkit_security_manager_register_uri_scheme_as_secure(sec, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "ipc");
    // The callbacks hold this object as a bare pointer with no destroy notify, so the backend must
    // outlive the requests served by the context.
    webkit_web_context_register_uri_scheme(
        ctx, "vrem", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkBackend*>(self)->serve_asset(r); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        ctx, "ipc", [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkBackend*>(self)->serve_ipc(r); }, this,
        nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, so window.vrem exists before the page's own scripts run, and
    // into the top frame only, so embedded frames do not receive the bridge.
    WebKitUserScript* glue = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, glue);
    webkit_user_script_unref(glue);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                       return static_cast<GtkBackend*>(self)->decide(d, t);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       auto* b = static_cast<GtkBackend*>(self);
                       // Fires at the end of each load, so a reload calls the hook again.
                       if (e == WEBKIT_LOAD_FINISHED && b->on_page_loaded) b->on_page_loaded();
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_application_window_new(gapp_));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    GdkGeometry geo{};
    geo.min_width = config_.min_width;
    geo.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(GTK_WIDGET(window_));

    // The setup hook runs before the page can make a call: scheme requests
    // are only served once this callback has returned.
    if (auto s = app_->setup(); !s) {
      // Kept for run() to return, since a signal handler has no way to report failure. The page is
      // not loaded in this case.
      setup_error_ = "error encountered during setup hook: " + s.error();
      g_application_quit(G_APPLICATION(gapp_));
      return;
    }
    std::string start = fmt::format("{}/{}", kAssetOrigin, config_.page);
    webkit_web_view_load_uri(view_, start.c_str());
  }

  std::string app_id_;
  WindowConfig config_;
  std::vector<Asset> assets_;
  App* app_ = nullptr;
  GtkApplication* gapp_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindowHandle handle_;
  std::optional<std::string> setup_error_;
  // Stays 0 when the user simply closes the window, as only exit() changes it.
  int exit_code_ = 0;
};

}  // namespace

bool present_running(const std::string& app_id) {
  // An id that is not valid would make g_application_new complain instead of reporting an error,
  // so it is refused here as "no instance".
  if (!g_application_id_is_valid(app_id.c_str())) return false;
  GApplication* probe = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  bool handed = false;
  // Registering is how the bus is asked. If another process holds the id, the probe becomes remote
  // and can pass on the activation, which reaches that instance's activate() and raises its
  // window. If nobody does, the probe is not remote and the answer is false.
  if (g_application_register(probe, nullptr, &err) && g_application_get_is_remote(probe)) {
    g_application_activate(probe);
    // The request is queued on the shared session connection: sent before
    // this process ends.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    handed = true;
  }
  g_clear_error(&err);
  // The probe must not outlive this function: when no instance was running it registered as the
  // primary one itself, and would stand in the way of the real application registering next.
  g_object_unref(probe);
  return handed;
}

// Only stores its arguments; the GTK application, window and view are created later, inside run().
std::unique_ptr<Backend> make_gtk_backend(std::string app_id, WindowConfig window, std::span<const Asset> assets) {
  return std::make_unique<GtkBackend>(std::move(app_id), std::move(window), assets);
}

}  // namespace vrem::platform::shell
