// The real window under Xvfb: the packed page under its content-security
// policy, calls through the IPC bridge, events reaching the page, calls
// from a foreign origin refused, and a failed restart answered to the page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "app/router.hpp"
#include "platform/shell.hpp"
#include "platform/store.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"
#include "window_harness.hpp"

namespace shell = vrem::platform::shell;

namespace {

// A page of a foreign origin (no policy of ours) in a second web view of the
// same web context, trying a call; it reports how the call ended.
constexpr const char* kForeignPage = "<!doctype html><title>foreign</title>";
// Body of an async function. Any reply at all, even one with an error status, gives "status:" and
// its number; only a fetch that is rejected gives "blocked".
constexpr const char* kForeignCall =
    "try { const r = await fetch('ipc://localhost/probe_call', {method: 'POST', body: '{}'});"
    " return 'status:' + r.status; } catch (e) { return 'blocked'; }";

// State of one probe. The signal handler and the script callback hold a plain pointer to it, so it
// has to outlive the main loop.
struct Foreign {
  // Receives "blocked", "status:" with a number, or "script failed" when the script gave no value.
  std::function<void(std::string)> done;
  // Set before the script is started, so a further finished load does not start a second one.
  bool called = false;
};

// Returns at once; the work goes on in the main loop. Loading finishes, the handler starts the
// script, the script's result is turned into text, and `done` gets it.
void run_foreign_probe(Foreign* f) {
  GtkWidget* win = gtk_offscreen_window_new();
  // Custom schemes are registered with a web context, so sharing the default context lets this
  // view know the same ones. In a context of its own, the call could fail merely because the
  // scheme is unknown.
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_get_default()));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs. Such a
  // lambda can capture nothing, so the state travels as the user data pointer.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                     auto* f = static_cast<Foreign*>(p);
                     if (e != WEBKIT_LOAD_FINISHED || f->called) return;
                     f->called = true;
                     // WebKit runs the text as the body of an async function, which is why it may
                     // use await and return. The length -1 means the text ends at its null, and
                     // the null world is the page's own.
                     webkit_web_view_call_async_javascript_function(
                         v, kForeignCall, -1, nullptr, nullptr, nullptr, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer p) {
                           // Null when the script threw or was rejected; the error itself is not
                           // asked for. The value and its text belong to this callback, so both
                           // are released after the text has been copied.
                           JSCValue* val = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                           char* text = val ? jsc_value_to_string(val) : nullptr;
                           std::string out = text ? text : "script failed";
                           g_free(text);
                           if (val) g_object_unref(val);
                           static_cast<Foreign*>(p)->done(out);
                         },
                         p);
                   }),
                   f);
  // Loaded last, with the handler already connected, so the finished event cannot be missed. The
  // base address gives the page its foreign origin.
  webkit_web_view_load_html(view, kForeignPage, "http://foreign.example/");
}

// One page-side check. The steps run strictly one after another, each started by the answer to the
// one before.
struct Step {
  std::string name;
  std::string script;  // body of an async function; its result as JSON
  // Written as JSON text, so a text result carries its quotes: a script that returns the word ok
  // is expected as "ok" with them.
  std::string expect;
};

}  // namespace

TEST(Window, PageBridgeEventsAndForeignOrigin) {
  // Without a display the test starts its own program again under xvfb-run and takes over the
  // result. That copy finds DISPLAY set and runs the body below.
  if (!vrem::testing::has_display()) {
    EXPECT_EQ(vrem::testing::rerun_under_xvfb("Window.*"), 0);
    return;
  }
  // Has to come before the backend is made, since GTK and WebKit read these variables as they
  // start.
  vrem::testing::window_env();

  std::vector<shell::Asset> assets(vrem::app::packed_assets().begin(), vrem::app::packed_assets().end());

  shell::App app(shell::make_gtk_backend("com.vrem.client.test", shell::WindowConfig{}, assets));
  vrem::app::assemble(app, vrem::app::config::settings());
  // Counts the probe calls that reach the router from any page.
  std::atomic<int> probe_calls{0};
  // Answers probe_call itself and hands other names to the product's router, so the steps below
  // exercise the real commands.
  app.set_router([&](shell::Call& call) {
    if (call.name == "probe_call") {
      ++probe_calls;
      call.respond(shell::null_body());
      return true;
    }
    return vrem::app::router::route(app, call);
  });

  const std::string greeting = "\"" + std::string(vrem::app::router::kPingGreeting) + "\"";
  // The first step polls up to 200 times at 25 ms, about 5 seconds, for the page's own ping. An
  // inserted inline script runs during appendChild, so its mark can be tested right away. The
  // event step listens before it asks for the event, so that it cannot miss it.
  std::vector<Step> steps = {
      {"page script answered by ping",
       "for (let i = 0; i < 200 && document.body.dataset.ping !== 'ok'; i++) await new Promise(r => setTimeout(r, 25));"
       "return document.getElementById('ping').textContent;",
       greeting},
      {"inline script refused by the policy",
       "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
       "document.body.appendChild(s); return window.__inline === undefined;",
       "true"},
      {"ping through the bridge", "return await vrem.invoke('ping');", greeting},
      {"spike_event reaches the page",
       "return await new Promise((res) => { vrem.listen('spike_event', (e) => res(e.payload));"
       " vrem.invoke('spike_emit'); });",
       "\"Bridge OK — evento recebido via listen()\""},
      {"unknown name fails the call",
       "try { await vrem.invoke('Ping'); return 'answered'; } catch (e) { return e; }", "\"Command Ping not found\""},
      {"bytes payload refused for JSON arguments",
       "try { await vrem.invoke('identity_status', new Uint8Array([1, 2])); return 'ok'; } catch (e) { return e; }",
       "\"ok\""},
  };
  std::vector<std::pair<std::string, std::string>> results;

  std::string foreign_result;
  Foreign foreign;
  // The probe comes last, so its answer also ends the main loop and lets app.run return below.
  foreign.done = [&](std::string r) {
    foreign_result = std::move(r);
    app.exit(0);
  };
  auto& backend = app.backend();
  // Runs step i and calls itself from the answer. evaluate delivers its result later, in the main
  // loop, so the chain neither blocks the window nor overlaps steps. After the last step the
  // foreign probe takes over.
  std::function<void(size_t)> next = [&](size_t i) {
    if (i == steps.size()) return run_foreign_probe(&foreign);
    // `i` is captured by value because this call of `next` may have returned before the answer
    // comes. The rest is captured by reference and lives until app.run has returned.
    backend.evaluate(steps[i].script, [&, i](vrem::Result<std::string> r) {
      // A failed step is recorded as text and the chain goes on, so one failure does not hide the
      // results after it.
      results.emplace_back(steps[i].name, r ? *r : "error: " + r.error());
      if (std::getenv("VREM_WINDOW_TRACE")) fprintf(stderr, "step %zu: %s\n", i, results.back().second.c_str());
      next(i + 1);
    });
  };
  bool started = false;
  // A page can load more than once; only the first load starts the chain, otherwise a reload would
  // run the steps again and add extra results.
  backend.on_page_loaded = [&] {
    if (std::getenv("VREM_WINDOW_TRACE")) fprintf(stderr, "page loaded\n");
    if (!started) {
      started = true;
      next(0);
    }
  };
  auto status = app.run();
  ASSERT_TRUE(status) << status.error();
  // Makes the indexing in the next loop valid, and shows a loop that ended before the steps were
  // through.
  ASSERT_EQ(results.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(results[i].second, steps[i].expect) << steps[i].name;
  EXPECT_EQ(foreign_result, "blocked");
  // Needed beside the check above: a page can be denied the reply to a request that was still
  // carried out. A count of 0 shows that the call never reached the router.
  EXPECT_EQ(probe_calls.load(), 0);
}

namespace {

// Stand-ins for the desktop's notification service and file manager on the
// private session bus: they record what Notify and ShowItems receive.
constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Serves both interfaces from one object. The method calls are dispatched by the main loop of the
// thread that called start, so nothing is recorded until the application runs. The object is
// handed over as a plain pointer and has to outlive that loop.
struct FakeNotifications {
  GDBusConnection* bus = nullptr;
  std::vector<std::pair<std::string, std::string>> received;  // summary, body
  std::vector<std::string> shown;                              // file URIs

  // Returns an empty string once both names are held, otherwise the reason, so that a test can
  // assert on the result and print it.
  std::string start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return "no session bus";
    GError* err = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) return err->message;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, &err);
    if (!node) return err->message;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer self) {
          auto* f = static_cast<FakeNotifications*>(self);
          // One handler serves both objects and tells the calls apart by method name alone.
          if (std::string_view(method) == "Notify") {
            const char *app, *icon, *summary, *body;
            guint32 replaces;
            // "&s" lends pointers into `params` instead of copying; the three nulls skip the
            // actions, the hints and the timeout.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          nullptr);
            // The strings are copied here, as the borrowed pointers end with the call. The size
            // after the insertion serves as the notification's id, so the first is 1 and none is
            // 0, which the protocol does not allow as an id.
            f->received.emplace_back(summary, body);
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", guint32(f->received.size())));
          } else if (std::string_view(method) == "ShowItems") {
            GVariantIter* items = nullptr;
            const char* startup = nullptr;
            // "as" creates an iterator that has to be freed below; the strings it yields are still
            // borrowed.
            g_variant_get(params, "(as&s)", &items, &startup);
            const char* item = nullptr;
            while (g_variant_iter_next(items, "&s", &item)) f->shown.emplace_back(item);
            g_variant_iter_free(items);
            g_dbus_method_invocation_return_value(call, nullptr);
          } else if (std::string_view(method) == "GetCapabilities") {
            // "^as" takes a C array of strings, which has to end with a null.
            const char* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
          } else if (std::string_view(method) == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "vrem", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // The numbers 0 and 1 are positions in the node parsed from kNotificationsXml, so they have to
    // follow the order of the interfaces there.
    for (auto [path, iface, name] : {std::tuple{"/org/freedesktop/Notifications", 0, "org.freedesktop.Notifications"},
                                     std::tuple{"/org/freedesktop/FileManager1", 1, "org.freedesktop.FileManager1"}}) {
      // The object is registered before its name is requested, so a caller that sees the name
      // finds the object already there.
      guint id = g_dbus_connection_register_object(bus, path, node->interfaces[iface], &vtable, this, nullptr, &err);
      if (id == 0) return err->message;
      // Flag 4 tells the bus not to queue for a name that is held by another. The call waits at
      // most 10000 ms.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
      if (!r) return err->message;
      guint32 reply = 0;
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
      // Reply 1 means this connection is now the name's primary owner. With another owner the
      // calls would go elsewhere and nothing would be recorded, so start fails at once.
      if (reply != 1) return std::string(name) + " is taken";
    }
    g_dbus_node_info_unref(node);
    return "";
  }
};

// A desktop entry that takes http and https links for the system's default
// application: it appends each address it is given to `log`.
void install_fake_browser(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                          const std::filesystem::path& log) {
  std::filesystem::create_directories(data_home / "applications");
  std::filesystem::create_directories(config_home);
  const auto browser = data_home / "test-browser";
  // Each opened address becomes one line of `log`. The quotes round $1 keep the shell from
  // splitting or expanding characters of the address.
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  // "%u" passes a single address as one argument, which the script reads as $1. The file has to
  // lie under "applications" in the data folder, where desktop entries are looked up.
  std::ofstream(data_home / "applications" / "vrem-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string() << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  // Names the entry as the default for both schemes; the desktop file alone would only make it one
  // candidate.
  std::ofstream(config_home / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vrem-test-browser.desktop\n"
      << "x-scheme-handler/https=vrem-test-browser.desktop\n";
}

}  // namespace

// The packed page calls the shell's services (application information, the
// settings store, a notification to the session's notification service), and
// links: a "_blank" link and a Control-clicked one go to the default
// application, a plain one stays in the page.
TEST(WindowServices, PageServicesNotificationsAndLinks) {
  if (!vrem::testing::has_display()) {
    EXPECT_EQ(vrem::testing::rerun_under_xvfb("WindowServices.*", true), 0);
    return;
  }
  vrem::testing::window_env();
  vrem::test::TempDir tmp("window-services");
  const auto opened_log = tmp / "opened";
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  // Both XDG variables already point into `tmp`, and GLib keeps the folders it has once looked up,
  // so this stands before the GTK backend is made.
  install_fake_browser(tmp / "data", tmp / "config", opened_log);
  // Follows the change of XDG_DATA_HOME: the end of the test opens ui.json through this module and
  // expects the page's write in the new folder.
  vrem::platform::store::reset_for_tests();

  FakeNotifications notifications;
  // The names have to be held before the page sends its notification or asks to reveal a file.
  ASSERT_EQ(notifications.start(), "");

  std::vector<shell::Asset> assets(vrem::app::packed_assets().begin(), vrem::app::packed_assets().end());
  shell::App app(shell::make_gtk_backend("com.vrem.client.test", shell::WindowConfig{}, assets));
  vrem::app::assemble(app, vrem::app::config::settings());

  // One link of each kind, placed where a click can reach it; the clicks
  // are button events on the web view, as the user makes them.
  const std::string place_links =
      "window.__clicks = []; document.addEventListener('click', (e) => window.__clicks.push(e.target.id), true);"
      "for (const [id, href, blank, top] of [['blank', 'https://example.com/blank', true, 20],"
      " ['control', 'http://example.com/control', false, 80], ['plain', 'https://example.com/plain', false, 140]]) {"
      " const a = document.createElement('a'); a.id = id; a.href = href; a.textContent = id;"
      " if (blank) a.target = '_blank';"
      " a.style.cssText = 'position:fixed;left:20px;width:200px;height:40px;display:block;background:#ddd;top:' + top + 'px';"
      " document.body.appendChild(a); }"
      "return document.elementFromPoint(60, 100).id;";
  const std::string page_url = "\"vrem://localhost/index.html\"";
  // The order counts: the clicks are sent when "links placed" has answered, and the next step
  // waits for them, up to 400 times 50 ms or about 20 seconds. It then allows 200 ms more, so that
  // a page about to leave would show it in its address.
  std::vector<Step> steps = {
      {"application information", "return await vrem.invoke('app:info');",
       fmt::format(R"({{"name":"{}","version":"{}","identifier":"{}"}})", vrem::app::config::kProductName,
                   vrem::app::config::kVersion, vrem::app::config::kIdentifier)},
      {"store set then get",
       "await vrem.invoke('store:set', {store: 'ui.json', key: 'theme', value: {dark: true}});"
       "return await vrem.invoke('store:get', {store: 'ui.json', key: 'theme'});",
       R"({"dark":true})"},
      {"store name with ..",
       "try { await vrem.invoke('store:get', {store: '../ui.json', key: 'k'}); return 'answered'; } catch (e) { return e; }",
       "\"invalid store name \\\"../ui.json\\\"\""},
      {"notification", "return await vrem.invoke('notification:send', {title: 'Nova mensagem', body: 'De: Ana'});",
       "null"},
      {"window visible", "return await vrem.invoke('window:visible');", "true"},
      {"reveal a file", "return await vrem.invoke('opener:reveal', {path: REVEAL});", "null"},
      {"links placed", place_links, "\"control\""},
      {"the page stayed after the clicks",
       "for (let i = 0; i < 400 && window.__clicks.length < 3; i++) await new Promise(r => setTimeout(r, 50));"
       "await new Promise(r => setTimeout(r, 200)); return [window.__clicks, location.href];",
       "[[\"blank\",\"control\",\"plain\"]," + page_url + "]"},
  };
  // After "links placed": a primary click on each link, the second with Control.
  auto click_links = [] {
    // Looks for a toplevel whose direct child is the web view. If there is none, no click is sent,
    // and the next step's answer shows an incomplete list.
    GtkWidget* view = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !view; t = t->next) {
      GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
      if (child && WEBKIT_IS_WEB_VIEW(child)) view = child;
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(tops);
    if (!view) return;
    GdkWindow* win = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    // Builds one event and hands it straight to the view, so no real pointer has to move.
    auto send = [&](GdkEventType type, int y, GdkModifierType mods) {
      GdkEvent* e = gdk_event_new(type);
      if (type == GDK_MOTION_NOTIFY) {
        // gdk_event_free drops a reference to the window, so the event has to be given one of its
        // own.
        e->motion.window = GDK_WINDOW(g_object_ref(win));
        e->motion.x = 60;
        e->motion.y = y;
        e->motion.state = mods;
        e->motion.time = GDK_CURRENT_TIME;
      } else {
        e->button.window = GDK_WINDOW(g_object_ref(win));
        e->button.x = 60;
        e->button.y = y;
        e->button.button = 1;
        // The state describes the buttons just before the event: a press carries no button mask, a
        // release still shows button 1 as held.
        e->button.state = mods | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
        e->button.time = GDK_CURRENT_TIME;
      }
      // Events made by hand have no device, and GTK expects one on pointer events.
      gdk_event_set_device(e, pointer);
      gtk_widget_event(view, e);
      gdk_event_free(e);
    };
    struct Click { int y; GdkModifierType mods; };
    // The links have their tops at 20, 80 and 140 and are 40 high, so 40, 100 and 160 are their
    // middles. The x of 60 lies within their span of 20 to 220.
    for (Click c : {Click{40, GdkModifierType(0)}, Click{100, GDK_CONTROL_MASK}, Click{160, GdkModifierType(0)}}) {
      // Moves the pointer onto the link before the press, as a real click would.
      send(GDK_MOTION_NOTIFY, c.y, c.mods);
      send(GDK_BUTTON_PRESS, c.y, c.mods);
      send(GDK_BUTTON_RELEASE, c.y, c.mods);
    }
  };
  auto reveal = tmp.write("data/report.pdf", "x");
  // Puts the path in place of the word REVEAL, 6 characters long, as a quoted script string. The
  // path is not escaped, so it must hold no single quote or backslash.
  for (auto& step : steps)
    if (auto at = step.script.find("REVEAL"); at != std::string::npos) step.script.replace(at, 6, "'" + reveal.string() + "'");
  std::vector<std::string> results;
  auto& backend = app.backend();
  // After the steps: wait (bounded) for the two opened links to reach the
  // stand-in browser, then end.
  struct Wait {
    std::filesystem::path log;
    shell::App* app;
    // Counts the timer's ticks and so limits the wait.
    int polls = 0;
  } wait{opened_log, &app};
  std::function<void(size_t)> next = [&](size_t i) {
    if (i == steps.size()) {
      // A timer in the main loop instead of a sleep, so the application stays live while the links
      // are being opened. At 100 ms a tick, 300 fruitless polls are about 30 seconds.
      g_timeout_add(100, +[](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        std::ifstream in(w->log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool both = text.find("/blank") != std::string::npos && text.find("/control") != std::string::npos;
        // Ends the application in either case; the checks on the log after the run decide whether
        // the links arrived.
        if (both || ++w->polls > 300) {
          w->app->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      }, &wait);
      return;
    }
    backend.evaluate(steps[i].script, [&, i](vrem::Result<std::string> r) {
      results.push_back(r ? *r : "error: " + r.error());
      // Only now are the links and the click listener surely in the page. The next step starts
      // after the events have been delivered to the view.
      if (steps[i].name == "links placed") click_links();
      next(i + 1);
    });
  };
  bool started = false;
  backend.on_page_loaded = [&] {
    if (!started) {
      started = true;
      next(0);
    }
  };
  auto status = app.run();
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(results.size(), steps.size());
  // A value the page hands back crosses to this process as a serialised
  // script value, which does not keep an object's member order: answers are
  // compared as JSON values where both sides are JSON.
  for (size_t i = 0; i < steps.size(); ++i) {
    // With exceptions turned off, text that is not JSON gives a discarded value, and such answers
    // are compared as plain text instead.
    auto got = nlohmann::json::parse(results[i], nullptr, false);
    auto want = nlohmann::json::parse(steps[i].expect, nullptr, false);
    if (!got.is_discarded() && !want.is_discarded())
      EXPECT_EQ(got, want) << steps[i].name << ": " << results[i];
    else
      EXPECT_EQ(results[i], steps[i].expect) << steps[i].name;
  }
  // Compares the whole list, so a notification sent twice would fail as well.
  EXPECT_EQ(notifications.received, (std::vector<std::pair<std::string, std::string>>{{"Nova mensagem", "De: Ana"}}));
  EXPECT_EQ(notifications.shown, std::vector<std::string>{"file://" + reveal.string()});
  std::ifstream in(opened_log);
  std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(opened.find("https://example.com/blank"), std::string::npos) << opened;
  EXPECT_NE(opened.find("http://example.com/control"), std::string::npos) << opened;
  // The plain link was clicked too, as the step above showed, but its address must not have been
  // handed to the default application.
  EXPECT_EQ(opened.find("plain"), std::string::npos) << opened;
  // The page's store write reached the data folder's store.
  auto ui = vrem::platform::store::open("ui.json");
  ASSERT_TRUE(ui) << ui.error();
  EXPECT_EQ((*ui)->get("theme"), nlohmann::json::parse(R"({"dark":true})"));
}

// Runs only inside the copy that WindowRestart.FailureReachesThePage starts:
// that copy removes its own program file, so a restart cannot run it, and
// the page asks for one.
TEST(WindowRestart, ChildWithoutItsProgram) {
  // Serves as both switch and destination: its presence marks the child run, and its value is the
  // file the parent reads afterwards.
  const char* report = std::getenv("VREM_RESTART_REPORT");
  if (!report) GTEST_SKIP() << "run by WindowRestart.FailureReachesThePage";
  vrem::testing::window_env();
  std::error_code ec;
  // Linux lets a running program's file be removed while the process goes on. This deletes
  // whatever file the process was started from, so the variable must be set only for a copy.
  std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"), ec);
  vrem::test::TempDir tmp("window-restart");
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  vrem::platform::store::reset_for_tests();

  std::vector<shell::Asset> assets(vrem::app::packed_assets().begin(), vrem::app::packed_assets().end());
  shell::App app(shell::make_gtk_backend("com.vrem.client.test", shell::WindowConfig{}, assets));
  vrem::app::assemble(app, vrem::app::config::settings());
  // The first step returns the reason the restart failed; the second shows that the window still
  // answers afterwards.
  const std::vector<std::string> steps = {
      "try { await vrem.invoke('process:restart'); return 'answered'; } catch (e) { return e; }",
      "return await vrem.invoke('window:visible');",
  };
  std::string results;
  auto& backend = app.backend();
  std::function<void(size_t)> next = [&](size_t i) {
    if (i == steps.size()) return app.exit(0);
    backend.evaluate(steps[i], [&, i](vrem::Result<std::string> r) {
      // One line per step, in the order run, which is the form the parent compares.
      results += (r ? *r : "error: " + r.error()) + "\n";
      next(i + 1);
    });
  };
  bool started = false;
  backend.on_page_loaded = [&] {
    if (!started) {
      started = true;
      next(0);
    }
  };
  auto status = app.run();
  // A failed run is written with "run: " in front, so the parent's comparison prints the reason
  // instead of an empty report.
  std::ofstream(report) << (status ? results : "run: " + status.error());
}

// A restart that cannot start the program answers the page with the reason,
// and the window goes on answering.
TEST(WindowRestart, FailureReachesThePage) {
  // With the variable set this is the child process; going on would make another copy and start it
  // in turn.
  if (std::getenv("VREM_RESTART_REPORT")) GTEST_SKIP() << "the parent's test";
  vrem::test::TempDir tmp("window-restart");
  const auto copy = tmp / "vrem-client";
  std::error_code ec;
  // The link is resolved first, so the path of the real program is copied. The child can then
  // delete its own file without touching this one.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const auto report = tmp / "report";
  // Always starts a virtual display of its own, so this test needs no check for one. The filter
  // limits the copy to the child's test.
  auto r = vrem::test::run_command({"xvfb-run", "-a", "-s", "-screen 0 1400x900x24", copy.string(),
                                    "--gtest_filter=WindowRestart.ChildWithoutItsProgram"},
                                   {}, {{"VREM_RESTART_REPORT", report.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  // A child that ended without writing would otherwise show up only as an unreadable report.
  ASSERT_TRUE(std::filesystem::exists(report)) << r.output << r.errors;
  // Linux adds " (deleted)" to the target of /proc/self/exe once the file is gone, so it appears
  // in the reason. dump gives the text its JSON quotes, and the "true" is the second step's
  // answer.
  EXPECT_EQ(tmp.read("report"),
            nlohmann::json("cannot restart " + copy.string() + " (deleted): No such file or directory").dump() +
                "\ntrue\n");
}

// A second start of the program on the data folder of a running one hands
// over to it (its window comes to the front) and ends with 0, on a session
// bus of their own.
TEST(WindowHandOver, SecondStartHandsOverToTheRunningWindow) {
  if (!vrem::testing::has_display()) {
    EXPECT_EQ(vrem::testing::rerun_under_xvfb("WindowHandOver.*", true), 0);
    return;
  }
  vrem::testing::window_env();
  vrem::test::TempDir data("hand-over");
  // Both starts get the same environment, hence the same data folder, which is what makes the
  // second one meet the first.
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()},
                                                  {"VREM_API_URL", "http://127.0.0.1:9"}};
  pid_t first = ::fork();
  if (first == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(VREM_CLIENT_BIN, VREM_CLIENT_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(first, 0);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  bool owned = false;
  // Taking the bus name shows that the first start is ready to be handed to. The loop asks up to
  // 600 times at 50 ms, about 30 seconds; a query that fails counts as not yet owned.
  for (int i = 0; i < 600 && !owned; ++i) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "com.vrem.client"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
      owned = has;
    }
    if (!owned) ::usleep(50 * 1000);
  }
  g_object_unref(bus);
  // Starting the second program without an owner on the bus would test a race instead of the
  // hand-over.
  ASSERT_TRUE(owned) << "the first start never took its name on the bus";

  // Returns when the second program has ended, so its exit code is that of the hand-over itself.
  auto second = vrem::test::run_command({VREM_CLIENT_BIN}, {}, env);
  EXPECT_EQ(second.exit_code, 0) << second.errors;
  // This is the text a refused process prints in OneProcessPerDataFolder; a start that hands over
  // must not report it.
  EXPECT_EQ(second.errors.find("another Vrem Client process"), std::string::npos) << second.errors;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child is still running, so the first window has
  // survived the hand-over. It is then ended and collected.
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first start ended";
  ::kill(first, SIGTERM);
  ::waitpid(first, &status, 0);
}
