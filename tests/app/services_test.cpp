// The shell's service commands through the headless backend: each set's
// main path and refusals, the page-only rule, and the settings store shared
// with the back end under concurrent writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/services.hpp"
#include "platform/shell.hpp"
#include "platform/store.hpp"
#include "support/fake_http.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace shell = vrem::platform::shell;
namespace store = vrem::platform::store;
namespace config = vrem::app::config;
namespace fs = std::filesystem;

namespace {

// An application on the headless backend whose data folder is a temporary
// one; calls come from the packed page of window "main" unless told not to.
struct Page {
  // Members are destroyed in reverse order, so the folder declared first goes last, after the
  // application and its backend are gone.
  vrem::test::TempDir tmp{"services"};
  // Borrowed: `app` takes the owning pointer, so this one is usable while `app` lives.
  shell::Headless* headless = nullptr;
  std::unique_ptr<shell::App> app;

  // The data home must be set before the stores are reset and the application is assembled, or
  // store files would be opened outside the temporary folder. The last argument of setenv
  // overwrites the value an earlier Page left. The variable belongs to the whole process, so two
  // Pages alive at once would share the later one's folder.
  explicit Page(shell::Headless::Hooks hooks = {}) {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // Open stores outlive a single application object, so those of an earlier test are dropped
    // before this one opens any.
    store::reset_for_tests();
    auto h = std::make_unique<shell::Headless>(std::move(hooks));
    // Taken before the move below, which leaves `h` null.
    headless = h.get();
    app = std::make_unique<shell::App>(std::move(h));
    vrem::app::assemble(*app, config::built_in());
  }
  // The body runs before the members are destroyed, so the stores are let go while their folder
  // still exists.
  ~Page() { store::reset_for_tests(); }

  // The answer as "ok:<json>" or "err:<text>".
  std::string call(std::string name, std::string payload = "{}", std::string origin = std::string(shell::kAssetOrigin),
                   bool main_window = true) {
    // Turns the callback answer into a plain return value: the responder fills the promise and the
    // caller waits on its future. A command that answered twice would throw from set_value, since
    // a promise takes one value.
    std::promise<shell::Reply> p;
    auto answered = p.get_future();
    shell::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.origin = std::move(origin);
    // A null window stands for a call that does not come from window "main"; the origin is varied
    // separately, so a test can break one condition at a time.
    c.window = main_window ? &headless->window() : nullptr;
    c.respond = shell::Responder([&p](shell::Reply r) { p.set_value(std::move(r)); });
    app->dispatch(std::move(c));
    // A command that never answers yields a text that matches no expected answer, so the test
    // fails with a readable message after a minute and does not hang.
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    auto r = answered.get();
    // The data of a successful reply is JSON text already, so a string answer keeps its quotes:
    // `ok:"granted"`, not `ok:granted`.
    return r ? "ok:" + r->data : "err:" + r.error();
  }
  fs::path data_dir() const { return tmp.path() / "com.vrem.client"; }
};

// One command and the exact answer expected, with its "ok:" or "err:" prefix.
struct Case {
  std::string name;
  std::string payload;
  std::string want;
};

// Rows run in order on the same page, so a row may build on what earlier rows left behind. EXPECT
// lets the remaining rows run after a mismatch, and the name and payload printed tell which row
// failed.
void run_table(Page& page, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(page.call(c.name, c.payload), c.want) << c.name << " " << c.payload;
}

}  // namespace

TEST(Services, CoreAppInfoPathsWindowAndEvents) {
  shell::Headless::Hooks hooks;
  // The fields read back through the rows below: title, size 1024 by 700, position 10 and 20,
  // scale 2.0, then maximized, focused and visible. Focused is the one false flag, so swapping it
  // with either neighbour would show.
  hooks.window = shell::WindowState{"Vrem Client", 1024, 700, 10, 20, 2.0, true, false, true};
  Page page(std::move(hooks));
  run_table(page, {
      {"app:info", "{}",
       fmt::format(R"(ok:{{"name":"{}","version":"{}","identifier":"{}"}})", config::kProductName, config::kVersion,
                   config::kIdentifier)},
      {"path:app_data", "{}", "ok:\"" + page.data_dir().string() + "\""},
      {"window:title", "{}", "ok:\"Vrem Client\""},
      {"window:size", "{}", R"(ok:{"width":1024,"height":700})"},
      {"window:position", "{}", R"(ok:{"x":10,"y":20})"},
      {"window:scale", "{}", "ok:2.0"},
      {"window:maximized", "{}", "ok:true"},
      {"window:focused", "{}", "ok:false"},
      {"window:visible", "{}", "ok:true"},
      {"event:emit", R"({"event":"page:hello","payload":{"n":1}})", "ok:null"},
      {"event:emit", R"({"event":"page:bare"})", "ok:null"},
      {"event:emit", R"({"event":"two words"})", "err:invalid event name \"two words\""},
      {"event:emit", R"({"event":""})", "err:invalid event name \"\""},
  });
  // Four emits were called but two recorded: the name with a space and the empty name were refused
  // without reaching the backend.
  auto events = page.headless->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "page:hello");
  EXPECT_EQ(events[0].payload, R"({"n":1})");
  // An event emitted without a payload carries JSON null, not an empty text.
  EXPECT_EQ(events[1].payload, "null");
  // The temporary folder differs between machines, so the check stops at a quoted absolute path.
  EXPECT_TRUE(page.call("path:temp").starts_with("ok:\"/"));
}

TEST(Services, ProcessAndNotification) {
  Page page;
  // The headless backend records restart and exit requests without ending the process, which is
  // why process:exit can still be answered after process:restart.
  run_table(page, {
      {"notification:permission", "{}", "ok:\"granted\""},
      {"notification:request_permission", "{}", "ok:\"granted\""},
      {"notification:send", R"({"title":"Nova mensagem","body":"De: Ana"})", "ok:null"},
      {"notification:send", R"({"title":"Só título"})", "ok:null"},
      {"notification:send", R"({"body":"x"})",
       "err:invalid args `title` for command `notification:send`: command notification:send missing required key title"},
      {"process:restart", "{}", "ok:null"},
      {"process:exit", R"({"code":3})", "ok:null"},
  });
  // A missing body arrives as an empty string, while the call without a title leaves no entry at
  // all.
  EXPECT_EQ(page.headless->notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Nova mensagem", "De: Ana"}, {"Só título", ""}}));
  EXPECT_EQ(page.headless->restarts(), 1);
  EXPECT_EQ(page.headless->exit_code(), 3);
}

// An exit code is one byte of status: a code outside 0 to 255 is refused and
// the application goes on (256 would otherwise end it with status 0).
TEST(Services, ExitTakesOnlyCodesOfOneByte) {
  struct ExitCase {
    std::string payload;
    std::string want;
    std::optional<int> exit_code;  // what the backend was asked for, after the call
  };
  // Both edges are covered: 255 is the last code taken and 256 the first refused, with -1 just
  // below the range and 2147483647 at the top of a 32-bit int. Leaving the code out means 0.
  const ExitCase cases[] = {
      {R"({"code":256})", "err:invalid exit code 256: an exit code is 0 to 255", std::nullopt},
      {R"({"code":-1})", "err:invalid exit code -1: an exit code is 0 to 255", std::nullopt},
      {R"({"code":2147483647})", "err:invalid exit code 2147483647: an exit code is 0 to 255", std::nullopt},
      {R"({"code":255})", "ok:null", 255},
      {"{}", "ok:null", 0},
      {R"({"code":1})", "ok:null", 1},
  };
  for (const auto& c : cases) {
    // A new page for each case, because an exit code recorded by one case would still be there
    // when the next expects none.
    Page page;
    EXPECT_EQ(page.call("process:exit", c.payload), c.want) << c.payload;
    // A refused code must leave no value here, which shows that the backend was not asked to exit
    // at all.
    EXPECT_EQ(page.headless->exit_code(), c.exit_code) << c.payload;
  }
}

// A restart that cannot start the program answers why, and the application
// goes on answering.
TEST(Services, FailedRestartAnswersItsReason) {
  shell::Headless::Hooks hooks;
  hooks.restart_error = "cannot restart /opt/vrem/vrem-client: No such file or directory";
  Page page(std::move(hooks));
  EXPECT_EQ(page.call("process:restart"), "err:cannot restart /opt/vrem/vrem-client: No such file or directory");
  // The attempt is counted though it failed, so the error came from the backend and not from a
  // refusal before it.
  EXPECT_EQ(page.headless->restarts(), 1);
  EXPECT_EQ(page.call("window:title"), "ok:\"Vrem Client\"");
}

TEST(Services, DialogsAnswerTheChoiceOrNull) {
  shell::Headless::Hooks hooks;
  // Declared before the page because the hooks hold references to these vectors, which therefore
  // outlive the application that calls the hooks.
  std::vector<shell::OpenDialog> opened;
  std::vector<shell::SaveDialog> saved;
  // Plays the user. No value means the dialog was dismissed without a button, which the page sees
  // as null. Otherwise yes_no answers "no", and for other buttons an error answers "ok" and the
  // rest "cancel", so the ok_cancel warning below comes back as "cancel".
  hooks.on_message = [](const shell::MessageDialog& d) -> std::optional<std::string> {
    if (d.message == "close") return std::nullopt;
    if (d.buttons == shell::MessageButtons::yes_no) return "no";
    return d.kind == shell::MessageKind::error ? "ok" : "cancel";
  };
  // Two paths are returned whatever was asked for, so the rows show the shaping done by the
  // command: with `multiple` the page gets the whole array, without it just the first path as a
  // plain string.
  hooks.on_open = [&](const shell::OpenDialog& d) -> std::optional<std::vector<std::string>> {
    opened.push_back(d);
    if (d.title == "cancel") return std::nullopt;
    return std::vector<std::string>{"/tmp/a.pdf", "/tmp/b.pdf"};
  };
  hooks.on_save = [&](const shell::SaveDialog& d) -> std::optional<std::string> {
    saved.push_back(d);
    if (d.title == "cancel") return std::nullopt;
    return "/tmp/" + d.default_name;
  };
  Page page(std::move(hooks));
  run_table(page, {
      {"dialog:message", R"({"message":"Apagar?","buttons":"yes_no"})", "ok:\"no\""},
      {"dialog:message", R"({"message":"Falhou","kind":"error"})", "ok:\"ok\""},
      {"dialog:message", R"({"message":"Seguir?","buttons":"ok_cancel","kind":"warning"})", "ok:\"cancel\""},
      {"dialog:message", R"({"message":"close"})", "ok:null"},
      {"dialog:message", R"({"message":"x","kind":"fatal"})",
       "err:invalid args `kind` for command `dialog:message`: unknown variant `fatal`, expected one of `info`, "
       "`warning`, `error`"},
      {"dialog:open", R"({"multiple":true,"filters":[{"name":"PDF","extensions":["pdf"]}]})",
       R"(ok:["/tmp/a.pdf","/tmp/b.pdf"])"},
      {"dialog:open", R"({"directory":true})", "ok:\"/tmp/a.pdf\""},
      {"dialog:open", R"({"title":"cancel"})", "ok:null"},
      {"dialog:save", R"({"default_name":"nota.txt"})", "ok:\"/tmp/nota.txt\""},
      {"dialog:save", R"({"title":"cancel"})", "ok:null"},
  });
  // Three, the cancelled dialog included, since the hook records each request before it decides
  // the answer.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0].multiple);
  ASSERT_EQ(opened[0].filters.size(), 1u);
  EXPECT_EQ(opened[0].filters[0].extensions, std::vector<std::string>{"pdf"});
  // The page's `directory` key reaches the backend as `folders`, and it is false when left out, as
  // in the cancelled dialog.
  EXPECT_TRUE(opened[1].folders);
  EXPECT_FALSE(opened[2].folders);
}

TEST(Services, OpenerTakesFourSchemesAndRevealsExistingPaths) {
  Page page;
  // The file has to exist, because revealing a path that is absolute but missing is refused.
  auto file = page.tmp.write("report.pdf", "x");
  // The javascript row uses the raw string delimiter `j` because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  run_table(page, {
      {"opener:open_url", R"({"url":"https://vrem.app/ajuda"})", "ok:null"},
      {"opener:open_url", R"({"url":"mailto:ana@example.com"})", "ok:null"},
      {"opener:open_url", R"({"url":"tel:+5511999990000"})", "ok:null"},
      {"opener:open_url", R"({"url":"file:///etc/passwd"})", "err:Not allowed to open URL: file:///etc/passwd"},
      {"opener:open_url", R"j({"url":"javascript:alert(1)"})j", "err:Not allowed to open URL: javascript:alert(1)"},
      {"opener:open_url", R"({"url":"vrem://localhost/index.html"})",
       "err:Not allowed to open URL: vrem://localhost/index.html"},
      {"opener:reveal", R"({"path":")" + file.string() + "\"}", "ok:null"},
      {"opener:reveal", R"({"path":"report.pdf"})", "err:Not allowed to reveal report.pdf: not an absolute path"},
      {"opener:reveal", R"({"path":"/nonexistent/vrem/x"})", "err:Cannot reveal /nonexistent/vrem/x: no such file or folder"},
  });
  // Just the three accepted addresses, in call order: the refused ones never reached the backend.
  EXPECT_EQ(page.headless->opened_urls(),
            (std::vector<std::string>{"https://vrem.app/ajuda", "mailto:ana@example.com", "tel:+5511999990000"}));
  EXPECT_EQ(page.headless->revealed(), std::vector<std::string>{file.string()});
}

TEST(Services, StoreCommandsOnTheBackEndsStoreFiles) {
  Page page;
  // The order of rows matters, as each works on the store the previous ones left. Delete answers
  // whether the key was there, hence true and then false. The key "unsaved" is set after the save
  // and still listed after the reload, so a reload does not throw away values that are not on disk
  // yet.
  run_table(page, {
      {"store:get", R"({"store":"ui.json","key":"theme"})", "ok:null"},
      {"store:set", R"({"store":"ui.json","key":"theme","value":{"dark":true}})", "ok:null"},
      {"store:set", R"({"store":"ui.json","key":"zoom","value":1.25})", "ok:null"},
      {"store:get", R"({"store":"ui.json","key":"theme"})", R"(ok:{"dark":true})"},
      {"store:has", R"({"store":"ui.json","key":"zoom"})", "ok:true"},
      {"store:has", R"({"store":"ui.json","key":"nope"})", "ok:false"},
      {"store:keys", R"({"store":"ui.json"})", R"(ok:["theme","zoom"])"},
      {"store:values", R"({"store":"ui.json"})", R"(ok:[{"dark":true},1.25])"},
      {"store:entries", R"({"store":"ui.json"})", R"(ok:[["theme",{"dark":true}],["zoom",1.25]])"},
      {"store:length", R"({"store":"ui.json"})", "ok:2"},
      {"store:delete", R"({"store":"ui.json","key":"zoom"})", "ok:true"},
      {"store:delete", R"({"store":"ui.json","key":"zoom"})", "ok:false"},
      {"store:save", R"({"store":"ui.json"})", "ok:null"},
      {"store:set", R"({"store":"ui.json","key":"unsaved","value":1})", "ok:null"},
      {"store:reload", R"({"store":"ui.json"})", "ok:null"},
      {"store:keys", R"({"store":"ui.json"})", R"(ok:["theme","unsaved"])"},
      {"store:clear", R"({"store":"ui.json"})", "ok:null"},
      {"store:length", R"({"store":"ui.json"})", "ok:0"},
      {"store:set", R"({"store":"ui.json","key":"a","value":1})", "ok:null"},
      {"store:reset", R"({"store":"ui.json"})", "ok:null"},
      {"store:keys", R"({"store":"ui.json"})", "ok:[]"},
  });
  // The back end sees the page's keys in the same store, and a save writes them.
  ASSERT_EQ(page.call("store:set", R"({"store":"session.json","key":"ui_lang","value":"pt"})"), "ok:null");
  // Opened by the same name from the back end's side. The value is visible before store:save is
  // called, so it comes from shared memory and not from the file.
  auto session = store::open("session.json");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->get("ui_lang"), nlohmann::json("pt"));
  ASSERT_EQ(page.call("store:save", R"({"store":"session.json"})"), "ok:null");
  // The file is written with a space after the colon, unlike the compact JSON of the answers, and
  // this search depends on it.
  auto text = page.tmp.read("com.vrem.client/session.json");
  EXPECT_NE(text.find("\"ui_lang\": \"pt\""), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat((page.data_dir() / "session.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The store must be readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Names that are not a plain ".json" file of the data folder.
  page.tmp.write("com.vrem.client/mail-cache.sqlite", "SQLite format 3");
  // The payload is built by the JSON library so that every name is quoted properly. The empty name
  // and ".json" fail for having nothing before the extension, and the sqlite name fails although
  // that file exists in the data folder.
  for (std::string name : {"../ui.json", "..", "a/b.json", "/etc/ui.json", "mail-cache.sqlite", "", ".json"})
    EXPECT_EQ(page.call("store:get", nlohmann::json{{"store", name}, {"key", "k"}}.dump()),
              fmt::format("err:invalid store name \"{}\"", name))
        << name;
  EXPECT_EQ(page.tmp.read("com.vrem.client/mail-cache.sqlite"), "SQLite format 3");
  // Where "../ui.json" would have landed, one level above the data folder.
  EXPECT_FALSE(fs::exists(page.tmp.path() / "ui.json"));
}

TEST(Services, OnlyThePackedPageOfWindowMainIsServed) {
  Page page;
  const std::string refused =
      "err:Command notification:send not allowed: only window \"main\" of the packed page may call it";
  const std::string payload = R"({"title":"t"})";
  // Each of these calls breaks one condition: a foreign origin, the text "null" that browsers send
  // for an opaque origin, an empty origin, and last the right origin without the window.
  EXPECT_EQ(page.call("notification:send", payload, "http://foreign.example"), refused);
  EXPECT_EQ(page.call("notification:send", payload, "null"), refused);
  EXPECT_EQ(page.call("notification:send", payload, ""), refused);
  EXPECT_EQ(page.call("notification:send", payload, std::string(shell::kAssetOrigin), false), refused);
  // Refusal has to come before the command acts, so no notification may have been shown.
  EXPECT_TRUE(page.headless->notifications().empty());
  // Unknown names, in and beside the service prefixes.
  EXPECT_EQ(page.call("store:nope"), "err:Command store:nope not found");
  EXPECT_EQ(page.call("keychain:get", R"({"service":"vrem-client"})"), "err:Command keychain:get not found");
  EXPECT_EQ(page.call("menu:popup"), "err:Command menu:popup not found");
  // Command names are case-sensitive: this is an unknown command, and the check below confirms
  // that no exit was asked for.
  EXPECT_EQ(page.call("Process:exit"), "err:Command Process:exit not found");
  EXPECT_FALSE(page.headless->exit_code());
  // The router's own commands are unchanged.
  EXPECT_TRUE(page.call("ping").starts_with("ok:\""));
}

// The page and the back end write the same store file at the same time: no
// key of either is lost, in memory or on disk, reloads included.
TEST(Services, StoreUnderConcurrentBackEndWritesLosesNoKey) {
  Page page;
  // Being a constant expression, it can be read in the thread's lambda without a capture.
  constexpr int kRounds = 60;
  std::thread back_end([] {
    // The store is opened anew in each round, so opening also races with the page's commands, not
    // just setting and saving. A failed ASSERT in here returns from the lambda alone.
    for (int i = 0; i < kRounds; ++i) {
      auto s = store::open("mail.json");
      ASSERT_TRUE(s) << s.error();
      (*s)->set(fmt::format("back-{}", i), i);
      ASSERT_TRUE((*s)->save());
    }
  });
  // Every third round reloads right after its set, which makes 20 reloads and 40 saves. In a
  // reload round the new page key may be in memory only, and it must survive along with keys the
  // other thread is adding. Doubled braces in the format text stand for single ones in the JSON.
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(page.call("store:set", fmt::format(R"({{"store":"mail.json","key":"page-{}","value":{}}})", i, i)),
              "ok:null");
    ASSERT_EQ(page.call(i % 3 == 0 ? "store:reload" : "store:save", R"({"store":"mail.json"})"), "ok:null");
  }
  back_end.join();
  // One more save once both writers are done, so the file is compared with the complete store.
  ASSERT_EQ(page.call("store:save", R"({"store":"mail.json"})"), "ok:null");
  // 60 keys from each side with distinct prefixes, so exactly 120; a lower number means that a
  // write was lost.
  EXPECT_EQ(page.call("store:length", R"({"store":"mail.json"})"), fmt::format("ok:{}", 2 * kRounds));
  store::reset_for_tests();  // read what the file holds
  auto reread = nlohmann::json::parse(page.tmp.read("com.vrem.client/mail.json"));
  // The default of -1 equals no round number, so a missing key fails just as a wrong value does.
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(reread.value(fmt::format("back-{}", i), -1), i);
    EXPECT_EQ(reread.value(fmt::format("page-{}", i), -1), i);
  }
}

// The updater set, on releases signed by the minisign tool and served by a
// fake host; the "installed program" is a file of the test.
TEST(Services, UpdaterChecksDownloadsWithProgressAndInstalls) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
  // Guards `events`, which the hook fills while commands run and the test body reads, possibly on
  // different threads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  shell::Headless::Hooks hooks;
  hooks.on_event = [&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  };
  Page page(std::move(hooks));
  auto& tmp = page.tmp;
  // The -W option creates the key pair without a password, so neither this command nor the signing
  // below stops to ask for one.
  auto gen = vrem::test::run_command({"minisign", "-G", "-W", "-p", (tmp / "k.pub").string(), "-s", (tmp / "k.sec").string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.errors;
  const std::string release = std::string(200000, 'N');
  tmp.write("release.bin", release);
  // The -t text is the trusted comment of the signature, which minisign signs together with the
  // file's signature.
  auto signed_ = vrem::test::run_command(
      {"minisign", "-S", "-s", (tmp / "k.sec").string(), "-m", (tmp / "release.bin").string(), "-t",
       "timestamp:1700000000 file:vrem-client version:0.4.0"});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.errors;
  const std::string signature = tmp.read("release.bin.minisig");
  // Stands in for the installed program. It gets mode 0755 next, so that the check after the
  // install can tell whether the replacement is still executable.
  auto target = tmp.write("vrem-client", "old build");
  ::chmod(target.c_str(), 0755);

  vrem::test::FakeHttp server;
  // Version and signature are parameters because the last part of the test offers the running
  // version again; the remaining fields stay the same.
  auto manifest = [&](const std::string& version, const std::string& sig) {
    return nlohmann::json{{"version", version}, {"notes", "Correções"}, {"pub_date", "2026-12-01T00:00:00Z"},
                          {"url", server.url("/download/vrem-client")}, {"signature", sig}}
        .dump();
  };
  server.on("GET", "/downloads/update.json", vrem::test::Reply::json(manifest("0.4.0", signature)));
  std::vector<vrem::test::Piece> pieces;
  // Four pieces of 50000 bytes, at offsets 0, 50000, 100000 and 150000, make up the whole
  // 200000-byte release.
  for (int i = 0; i < 4; ++i) pieces.push_back({std::chrono::milliseconds(0), release.substr(i * 50000, 50000)});
  server.on("GET", "/download/vrem-client", vrem::test::Reply::stream(pieces, "application/octet-stream"));
  // Set after assembly, because the address is known once the fake host runs and the key once it
  // has been generated. The last value is the file that an install replaces.
  page.app->set_updater({server.url("/downloads/update.json"), tmp.read("k.pub"), target.string()});

  // The steps must go check, download, install: with no release found there is nothing to
  // download, and with nothing downloaded there is nothing to install.
  EXPECT_EQ(page.call("updater:download"), "err:" + std::string(vrem::app::services::kNoUpdateText));
  EXPECT_EQ(page.call("updater:install"), "err:" + std::string(vrem::app::services::kNotDownloadedText));
  EXPECT_EQ(page.call("updater:check"), fmt::format(R"(ok:{{"version":"0.4.0","current_version":"{}","notes":"Correções","pub_date":"2026-12-01T00:00:00Z"}})",
                                                    config::kVersion));
  ASSERT_EQ(page.call("updater:download"), "ok:null");
  EXPECT_EQ(tmp.read("vrem-client"), "old build");  // downloaded, not yet installed
  {
    std::lock_guard lock(mu);
    // At least one progress event and the closing one. How the body is cut into chunks depends on
    // the network reads, so no exact number is expected.
    ASSERT_GE(events.size(), 2u);
    std::size_t total = 0;
    // Stops before the last event, which is the closing one. `chunk` is the size of one read and
    // `downloaded` the running sum: reads of 50000 and 30000 would have to report 50000 and then
    // 80000.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].first, "updater:progress");
      auto p = nlohmann::json::parse(events[i].second);
      total += p.at("chunk").get<std::size_t>();
      EXPECT_EQ(p.at("downloaded").get<std::size_t>(), total);
    }
    EXPECT_EQ(total, release.size());
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"updater:downloaded", "null"}));
  }
  ASSERT_EQ(page.call("updater:install"), "ok:null");
  EXPECT_EQ(tmp.read("vrem-client"), release);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The wider mask also covers the setuid, setgid and sticky bits, so the installed file must have
  // exactly the old mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A successful install uses up the download, so a second one is refused until another download
  // is made.
  EXPECT_EQ(page.call("updater:install"), "err:" + std::string(vrem::app::services::kNotDownloadedText));

  // A release whose bytes do not match its signature is never kept or installed.
  tmp.write("vrem-client", "old build");
  // One extra byte under the unchanged signature: the body is now 200001 bytes and verification
  // has to fail.
  server.on("GET", "/download/vrem-client", vrem::test::Reply::text(release + "x", "application/octet-stream"));
  ASSERT_TRUE(page.call("updater:check").starts_with("ok:{"));
  EXPECT_EQ(page.call("updater:download_and_install"),
            "err:signature verification failed: signature does not match the file");
  // The failed download left nothing behind for a later install, and the program file still has
  // its old bytes.
  EXPECT_EQ(page.call("updater:install"), "err:" + std::string(vrem::app::services::kNotDownloadedText));
  EXPECT_EQ(tmp.read("vrem-client"), "old build");

  // The same version as the running one: no release, and nothing to download.
  server.on("GET", "/downloads/update.json", vrem::test::Reply::json(manifest(std::string(config::kVersion), signature)));
  // A check that finds nothing newer also clears the release offered by the earlier check, so the
  // download that follows is refused and does not fetch 0.4.0 again.
  EXPECT_EQ(page.call("updater:check"), "ok:null");
  EXPECT_EQ(page.call("updater:download"), "err:" + std::string(vrem::app::services::kNoUpdateText));
}
