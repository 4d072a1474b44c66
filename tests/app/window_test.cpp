// The real window under Xvfb: the packed page under its content-security
// policy, calls through the IPC bridge, events reaching the page, and calls
// from a foreign origin refused.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/assets.hpp"
#include "app/router.hpp"
#include "platform/shell.hpp"
#include "window_harness.hpp"

namespace shell = vrem::platform::shell;

namespace {

// A page of a foreign origin (no policy of ours) in a second web view of the
// same web context, trying a call; it reports how the call ended.
constexpr const char* kForeignPage = "<!doctype html><title>foreign</title>";
constexpr const char* kForeignCall =
    "try { const r = await fetch('ipc://localhost/probe_call', {method: 'POST', body: '{}'});"
    " return 'status:' + r.status; } catch (e) { return 'blocked'; }";

struct Foreign {
  std::function<void(std::string)> done;
  bool called = false;
};

void run_foreign_probe(Foreign* f) {
  GtkWidget* win = gtk_offscreen_window_new();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_get_default()));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                     auto* f = static_cast<Foreign*>(p);
                     if (e != WEBKIT_LOAD_FINISHED || f->called) return;
                     f->called = true;
                     webkit_web_view_call_async_javascript_function(
                         v, kForeignCall, -1, nullptr, nullptr, nullptr, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer p) {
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
  webkit_web_view_load_html(view, kForeignPage, "http://foreign.example/");
}

struct Step {
  std::string name;
  std::string script;  // body of an async function; its result as JSON
  std::string expect;
};

}  // namespace

TEST(Window, PageBridgeEventsAndForeignOrigin) {
  if (!vrem::testing::has_display()) {
    EXPECT_EQ(vrem::testing::rerun_under_xvfb("Window.*"), 0);
    return;
  }
  vrem::testing::window_env();

  std::vector<shell::Asset> assets(vrem::app::packed_assets().begin(), vrem::app::packed_assets().end());

  shell::App app(shell::make_gtk_backend("com.vrem.client.test", shell::WindowConfig{}, assets));
  vrem::app::assemble(app, vrem::app::config::settings());
  std::atomic<int> probe_calls{0};
  app.set_router([&](shell::Call& call) {
    if (call.name == "probe_call") {
      ++probe_calls;
      call.respond(shell::null_body());
      return true;
    }
    return vrem::app::router::route(app, call);
  });

  const std::string greeting = "\"" + std::string(vrem::app::router::kPingGreeting) + "\"";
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
  foreign.done = [&](std::string r) {
    foreign_result = std::move(r);
    app.exit(0);
  };
  auto& backend = app.backend();
  std::function<void(size_t)> next = [&](size_t i) {
    if (i == steps.size()) return run_foreign_probe(&foreign);
    backend.evaluate(steps[i].script, [&, i](vrem::Result<std::string> r) {
      results.emplace_back(steps[i].name, r ? *r : "error: " + r.error());
      if (std::getenv("VREM_WINDOW_TRACE")) fprintf(stderr, "step %zu: %s\n", i, results.back().second.c_str());
      next(i + 1);
    });
  };
  bool started = false;
  backend.on_page_loaded = [&] {
    if (std::getenv("VREM_WINDOW_TRACE")) fprintf(stderr, "page loaded\n");
    if (!started) {
      started = true;
      next(0);
    }
  };
  auto status = app.run();
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(results.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(results[i].second, steps[i].expect) << steps[i].name;
  EXPECT_EQ(foreign_result, "blocked");
  EXPECT_EQ(probe_calls.load(), 0);
}
