// The command router: argument decoding and its failure texts, name
// matching, and the two ways a command runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/router.hpp"
#include "platform/shell.hpp"
#include "shared/user.hpp"

namespace shell = vrem::platform::shell;
namespace router = vrem::app::router;

namespace {

struct Fixture {
  shell::Headless* headless = nullptr;
  std::unique_ptr<shell::App> app;
  Fixture() {
    auto h = std::make_unique<shell::Headless>();
    headless = h.get();
    app = std::make_unique<shell::App>(std::move(h));
    vrem::app::assemble(*app, vrem::app::config::built_in());
  }
};

router::Ctx ctx_for(shell::App& app, std::string payload, bool raw = false) {
  shell::Call call;
  call.name = "cmd_x";
  call.payload = std::move(payload);
  call.raw = raw;
  return router::Ctx(app, std::move(call));
}

// Decodes key "k" of `payload` as T; yields the failure text or "ok".
template <class T>
std::string decode(shell::App& app, const std::string& payload, bool raw = false) {
  auto c = ctx_for(app, payload, raw);
  auto r = c.template arg<T>("k");
  return r ? "ok" : r.error();
}

std::string wrap(const std::string& text) { return "invalid args `k` for command `cmd_x`: " + text; }

// A call answered through a promise.
struct Answer {
  std::promise<shell::Reply> p;
  std::thread::id answered_on;
  shell::Call call(std::string name, std::string payload = "{}") {
    shell::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.respond = shell::Responder([this](shell::Reply r) {
      answered_on = std::this_thread::get_id();
      p.set_value(std::move(r));
    });
    return c;
  }
};

}  // namespace

TEST(RouterDecode, FailureTextsPerArgumentType) {
  Fixture f;
  auto& app = *f.app;
  using Bytes = std::vector<std::uint8_t>;
  using Map = std::map<std::string, std::string>;
  using Rec = vrem::shared::IdentityStatus;
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const std::string missing = wrap("command cmd_x missing required key k");
  std::vector<Case> cases = {
      // text
      {"text missing", decode<std::string>(app, "{}"), missing},
      {"text null", decode<std::string>(app, R"({"k":null})"), wrap("invalid type: null, expected a string")},
      {"text number", decode<std::string>(app, R"({"k":5})"), wrap("invalid type: integer `5`, expected a string")},
      {"text ok", decode<std::string>(app, R"({"k":"x"})"), "ok"},
      // optional text
      {"optional text missing", decode<std::optional<std::string>>(app, "{}"), "ok"},
      {"optional text null", decode<std::optional<std::string>>(app, R"({"k":null})"), "ok"},
      {"optional text bool", decode<std::optional<std::string>>(app, R"({"k":true})"),
       wrap("invalid type: boolean `true`, expected a string")},
      // u32
      {"u32 missing", decode<std::uint32_t>(app, "{}"), missing},
      {"u32 null", decode<std::uint32_t>(app, R"({"k":null})"), wrap("invalid type: null, expected u32")},
      {"u32 negative", decode<std::uint32_t>(app, R"({"k":-1})"), wrap("invalid value: integer `-1`, expected u32")},
      {"u32 fraction", decode<std::uint32_t>(app, R"({"k":1.5})"),
       wrap("invalid type: floating point `1.5`, expected u32")},
      {"u32 too large", decode<std::uint32_t>(app, R"({"k":4294967296})"),
       wrap("invalid value: integer `4294967296`, expected u32")},
      {"u32 string", decode<std::uint32_t>(app, R"({"k":"7"})"), wrap("invalid type: string \"7\", expected u32")},
      {"u32 max", decode<std::uint32_t>(app, R"({"k":4294967295})"), "ok"},
      // boolean and optional boolean
      {"bool missing", decode<bool>(app, "{}"), missing},
      {"bool null", decode<bool>(app, R"({"k":null})"), wrap("invalid type: null, expected a boolean")},
      {"bool integer", decode<bool>(app, R"({"k":1})"), wrap("invalid type: integer `1`, expected a boolean")},
      {"optional bool null", decode<std::optional<bool>>(app, R"({"k":null})"), "ok"},
      {"optional bool text", decode<std::optional<bool>>(app, R"({"k":"yes"})"),
       wrap("invalid type: string \"yes\", expected a boolean")},
      // bytes
      {"bytes missing", decode<Bytes>(app, "{}"), missing},
      {"bytes null", decode<Bytes>(app, R"({"k":null})"), wrap("invalid type: null, expected a sequence")},
      {"bytes out of range", decode<Bytes>(app, R"({"k":[1,256]})"), wrap("invalid value: integer `256`, expected u8")},
      {"bytes text", decode<Bytes>(app, R"({"k":"AAE="})"), wrap("invalid type: string \"AAE=\", expected a sequence")},
      {"bytes ok", decode<Bytes>(app, R"({"k":[0,255]})"), "ok"},
      // map of text to text
      {"map missing", decode<Map>(app, "{}"), missing},
      {"map array", decode<Map>(app, R"({"k":[]})"), wrap("invalid type: sequence, expected a map")},
      {"map non-text value", decode<Map>(app, R"({"k":{"a":1}})"), wrap("invalid type: integer `1`, expected a string")},
      // list of a record, record
      {"list element", decode<std::vector<Rec>>(app, R"({"k":[5]})"),
       wrap("invalid type: integer `5`, expected struct IdentityStatus")},
      {"record missing field", decode<Rec>(app, R"({"k":{"has_secondary":true}})"),
       wrap("missing field `secondary_active`")},
      {"optional list null", decode<std::optional<std::vector<Rec>>>(app, R"({"k":null})"), "ok"},
      // payload forms
      {"bytes payload", decode<std::optional<std::string>>(app, "\x01\x02", true),
       wrap("command cmd_x expected a value for key k but the IPC call used a bytes payload")},
      {"payload not an object", decode<std::string>(app, "[1]"), missing},
      {"extra keys ignored", decode<std::string>(app, R"({"k":"x","other":[1,2]})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(RouterDecode, ArgumentsInOrderStopAtFirstFailure) {
  Fixture f;
  auto c = ctx_for(*f.app, R"({"username":"ana"})");
  auto r = c.args<std::string, std::string, std::string>("username", "password", "databaseName");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `password` for command `cmd_x`: command cmd_x missing required key password");

  auto ok = ctx_for(*f.app, R"({"a":"x","b":3,"c":null})");
  auto got = ok.args<std::string, std::uint32_t, std::optional<bool>>("a", "b", "c");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::get<0>(*got), "x");
  EXPECT_EQ(std::get<1>(*got), 3u);
  EXPECT_FALSE(std::get<2>(*got).has_value());
}

TEST(RouterMatch, OnlyExactNamesAreHandled) {
  Fixture f;
  for (const char* name : {"Ping", "ping ", "pin", "pingg", "", "PING", "spike_emi", "identity_status\n"}) {
    Answer a;
    f.app->dispatch(a.call(name));
    auto r = a.p.get_future().get();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_NE(router::find("ping"), nullptr);
  EXPECT_EQ(router::find("Ping"), nullptr);
}

TEST(RouterRun, AtOnceCommandsAnswerOnTheReceivingThreadBeforeReturning) {
  Fixture f;
  Answer a;
  auto call = a.call("ping");
  ASSERT_TRUE(router::route(*f.app, call));
  auto fut = a.p.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(a.answered_on, std::this_thread::get_id());
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "\"Ponte OK — o processo nativo responde\"");
  EXPECT_EQ(std::string(router::kPingGreeting).size(), 39u);
}

TEST(RouterRun, TasksRunOnTheRuntimeAndAnswerLater) {
  Fixture f;
  static std::promise<void> release;
  release = std::promise<void>();
  static std::shared_future<void> gate;
  gate = release.get_future().share();
  const router::Command cmd = router::task("slow_echo", [](router::Ctx& c) -> asio::awaitable<router::Reply> {
    auto a = c.arg<std::string>("text");
    if (!a) co_return vrem::fail(a.error());
    gate.wait();
    co_return router::reply_value(*a);
  });
  Answer a;
  auto call = a.call("slow_echo", R"({"text":"oi"})");
  router::run_command(cmd, *f.app, call);  // returns although the body waits
  auto fut = a.p.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "\"oi\"");
  EXPECT_NE(a.answered_on, std::this_thread::get_id());

  Answer bad;
  auto call2 = bad.call("slow_echo", R"({"text":1})");
  router::run_command(cmd, *f.app, call2);
  auto r2 = bad.p.get_future().get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "invalid args `text` for command `slow_echo`: invalid type: integer `1`, expected a string");
}

TEST(RouterCommands, SpikeEmitToggleDevtoolsIdentityStatus) {
  Fixture f;
  {
    Answer a;
    f.app->dispatch(a.call("spike_emit"));
    auto r = a.p.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "null");
    auto ev = f.headless->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "spike_event");
    EXPECT_EQ(ev[0].payload, "\"Bridge OK — evento recebido via listen()\"");
    EXPECT_EQ(ev[0].payload.size(), 44u);  // 42 bytes of text and its quotes
  }
  {
    Answer a;
    f.app->dispatch(a.call("toggle_devtools"));
    auto r = a.p.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "null");
  }
  {
    Answer a;
    f.app->dispatch(a.call("identity_status"));
    auto r = a.p.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, R"({"has_secondary":false,"secondary_active":false,"impersonated":false})");
  }
}

TEST(RouterCommands, SpikeEmitFailsWithTheShellsError) {
  shell::Headless::Hooks hooks;
  hooks.emit_error = "event channel closed";
  shell::App app(std::make_unique<shell::Headless>(std::move(hooks)));
  vrem::app::assemble(app, vrem::app::config::built_in());
  Answer a;
  app.dispatch(a.call("spike_emit"));
  auto r = a.p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "event channel closed");
}

TEST(RouterDecode, ReadingFromThePayloadTextAnswersAsTheParsedPayload) {
  Fixture f;
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    std::string payload;
    bool raw = false;
  };
  const std::vector<Case> cases = {
      {"value", R"({"k":[1,2,3]})"},
      {"missing", R"({"other":[1]})"},
      {"null", R"({"k":null})"},
      {"out of range", R"({"k":[1,256]})"},
      {"wrong type", R"({"k":"AAE="})"},
      {"repeated key: the last wins", R"({"k":[9],"k":[1,2]})"},
      {"not an object", "[1,2]"},
      {"not JSON", R"({"k":[1,)"},
      {"bytes payload", "\x01\x02", true},
  };
  for (const auto& c : cases) {
    auto tree = ctx_for(*f.app, c.payload, c.raw);
    auto text = ctx_for(*f.app, c.payload, c.raw);
    auto a = tree.arg<Bytes>("k");
    auto b = text.text_arg<Bytes>("k");
    ASSERT_EQ(a.has_value(), b.has_value()) << c.what;
    if (a) EXPECT_EQ(*a, *b) << c.what;
    else EXPECT_EQ(a.error(), b.error()) << c.what;
    auto oa = ctx_for(*f.app, c.payload, c.raw).arg<std::optional<Bytes>>("k");
    auto ob = ctx_for(*f.app, c.payload, c.raw).text_arg<std::optional<Bytes>>("k");
    ASSERT_EQ(oa.has_value(), ob.has_value()) << c.what;
    if (oa) EXPECT_EQ(*oa, *ob) << c.what;
    else EXPECT_EQ(oa.error(), ob.error()) << c.what;
  }
}

// Every registered command, once, with how it runs and its argument keys in
// decoding order.
TEST(RouterTable, EveryCommandOnceWithItsWayOfRunningAndItsKeys) {
  using R = router::Runs;
  struct Row {
    std::string_view name;
    R runs;
    std::vector<std::string_view> keys;
  };
  const std::vector<Row> want = {
      {"ping", R::at_once, {}},
      {"spike_emit", R::at_once, {}},
      {"google_oauth_clear", R::at_once, {}},
      {"google_oauth_save", R::at_once, {"clientId", "clientSecret"}},
      {"google_oauth_info", R::at_once, {}},
      {"mail_detect_provider", R::task, {"email"}},
      {"mail_microsoft_cancel", R::at_once, {}},
      {"mail_microsoft_sign_in", R::task, {"loginHint"}},
      {"mail_google_cancel", R::at_once, {}},
      {"mail_google_sign_in", R::task, {"loginHint"}},
      {"mail_google_available", R::at_once, {}},
      {"mail_search", R::task, {"query"}},
      {"mail_list_accounts", R::task, {}},
      {"mail_test_account", R::task, {"input"}},
      {"mail_save_account", R::task, {"input"}},
      {"mail_list_folders", R::task, {"accountId"}},
      {"mail_list_messages", R::task, {"accountId", "folder", "offset", "limit"}},
      {"mail_check_new", R::task, {}},
      {"mail_set_flags", R::task, {"accountId", "folder", "uidvalidity", "uid", "seen", "flagged"}},
      {"mail_delete_message", R::task, {"accountId", "folder", "uidvalidity", "uid"}},
      {"mail_save_attachment", R::task, {"accountId", "folder", "uidvalidity", "uid", "index"}},
      {"mail_pick_attachments", R::task, {}},
      {"mail_forward_attachments", R::task, {"accountId", "folder", "uidvalidity", "uid", "attachments"}},
      {"mail_send", R::task, {"mail"}},
      {"mail_get_message", R::task, {"accountId", "folder", "uidvalidity", "uid", "allowRemoteImages"}},
      {"mail_list_unified", R::task, {"limit"}},
      {"mail_delete_account", R::task, {"accountId"}},
      {"mail_ai_draft", R::task, {"providerConfig", "request"}},
      {"mail_ai_suggest_card", R::task, {"providerConfig", "request"}},
      {"mail_card_links", R::task, {}},
      {"mail_link_card", R::task, {"link"}},
      {"mail_request_links", R::task, {}},
      {"mail_link_request", R::task, {"link"}},
      {"set_conversation_name", R::task, {"id", "name"}},
      {"set_conversation_session_id", R::task, {"id", "chatSessionId"}},
      {"delete_conversation", R::task, {"id"}},
      {"unarchive_conversation", R::task, {"id"}},
      {"archive_conversation", R::task, {"id"}},
      {"save_conversation", R::task, {"conversation"}},
      {"get_conversation", R::task, {"id"}},
      {"list_conversations", R::task, {"archived"}},
      {"open_external", R::task, {"url"}},
      {"list_provider_models", R::task, {"providerConfig"}},
      {"check_provider", R::task, {"providerConfig", "forceRefresh"}},
      {"send_to_llm", R::task, {"userMessage", "domain", "providerConfig", "requestId", "attachments", "history", "conversationId"}},
      {"mail_attach_to_card", R::task, {"accountId", "folder", "uidvalidity", "uid", "cardId"}},
      {"mail_attach_to_message", R::task, {"accountId", "folder", "uidvalidity", "uid", "messageDocId"}},
      {"cancel_job_stream", R::task, {"sessionId"}},
      {"stream_collection_jobs", R::task, {"collection", "sessionId"}},
      {"stream_job", R::task, {"collection", "jobId", "sessionId"}},
      {"delete_file_from_entity", R::task, {"collection", "docId", "fileKey"}},
      {"upload_file_to_collection", R::task, {"collection", "filename", "contentType", "bytes"}},
      {"upload_file_to_entity", R::task, {"collection", "docId", "fileKey", "filename", "contentType", "bytes"}},
      {"fetch_file_bytes", R::task, {"url"}},
      {"download_file_to_path", R::task, {"url", "path"}},
      {"tenant_locations", R::task, {"databaseName", "query"}},
      {"api_request", R::task, {"options"}},
      {"get_notifications", R::task, {}},
      {"install_app_update", R::task, {}},
      {"end_impersonation", R::task, {}},
      {"impersonate_user", R::task, {"userId", "username", "databaseName"}},
      {"switch_identity", R::task, {}},
      {"dual_login", R::task, {"username", "password", "databaseName"}},
      {"identity_status", R::at_once, {}},
      {"silent_reauth", R::task, {}},
      {"switch_tenant", R::task, {"databaseName"}},
      {"refresh_current_user", R::task, {}},
      {"persist_ui_theme", R::task, {"theme"}},
      {"logout", R::task, {}},
      {"check_auth", R::task, {}},
      {"login", R::task, {"username", "password", "databaseName"}},
      {"toggle_devtools", R::at_once, {}},
      {"search_data_units", R::task, {"q"}},
      {"get_domains", R::task, {}},
      {"set_locale", R::task, {"locale"}},
      {"get_api_url", R::task, {}},
      {"set_api_url", R::task, {"url"}},
      {"check_connection", R::task, {}},
      {"cal_sync_now", R::task, {"scope"}},
      {"cal_google_connect", R::task, {"loginHint"}},
      {"cal_google_connect_mail", R::task, {"accountId"}},
      {"cal_google_set_dedicated", R::task, {"calendarId"}},
      {"cal_google_cancel", R::at_once, {}},
      {"cal_google_status", R::task, {}},
      {"cal_google_events", R::task, {"timeMin", "timeMax"}},
      {"cal_google_set_shown", R::at_once, {"calendarId", "shown"}},
      {"cal_google_disconnect", R::at_once, {}},
  };
  auto table = router::command_table();
  std::map<std::string_view, int> seen;
  for (const auto& c : table) {
    ++seen[c.name];
    // Each row is the one its name finds, and it has a body for its way of running.
    EXPECT_EQ(router::find(c.name), &c) << c.name;
    EXPECT_TRUE(c.runs == R::at_once ? c.at_once_fn != nullptr : c.task_fn != nullptr) << c.name;
  }
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << "registered " << n << " times: " << name;
  EXPECT_EQ(seen.size(), want.size());
  for (const auto& w : want) {
    const router::Command* c = router::find(w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->runs, w.runs) << w.name;
    EXPECT_EQ(std::vector<std::string_view>(c->keys().begin(), c->keys().end()), w.keys) << w.name;
  }
}
