// The explorer, file and job stream commands called by name through the
// router of the assembled application: argument keys, reply forms, events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/jobs.hpp"
#include "commands/session_fixture.hpp"
#include "fakes/erp_files.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives commands by name with JSON argument strings through a running application wired to a fake
// ERP server, then compares the reply text, the requests the server recorded and the events the
// shell emitted. SetUp starts the application, logs in and empties the request log, so a test
// begins with a session whose token is tok-ana-acme. Replies are scripted on the fake server
// before the command that needs them is called. Stream tests read their results from the shell's
// event list, filtered by session id.
class ExplorerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is fixed: login needs the started application, and the log is cleared last so the
    // login traffic is not counted. A fatal failure here makes the framework skip the test body.
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
    env.erp.clear();
  }
  std::vector<std::string> events(const std::string& session) {
    std::vector<std::string> out;
    // The cast to a reference throws std::bad_cast if the application runs on another backend, so
    // a wrong setup cannot pass as an empty list.
    for (auto& e : dynamic_cast<platform::shell::Headless&>(env.app().backend()).events())
      if (e.name == "job-stream-" + session) out.push_back(e.payload);
    return out;
  }

  ErpApp env;
  // Declared after env because it is built from env's HTTP server; members are built in
  // declaration order and destroyed in reverse.
  FakeFileStore files{env.erp.http()};
};

TEST_F(ExplorerCommands, ApiRequestAnswersTheResponseRecord) {
  env.erp.script("/stock", Reply::json(R"({"n":1})").with_header("X-Storage-Warning", "91%"));
  auto r = env.call("api_request", R"({"options":{"method":"get","path":"/stock","query":{"q":"a b"}}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto v = json::parse(r->data);
  // Parsing loses the order of fields, so order is checked on the raw text: the first ten
  // characters are {"status": and duration_ms must come before storage_warning.
  EXPECT_EQ(r->data.substr(0, 10), R"({"status":)");
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["body"], R"({"n":1})");
  EXPECT_EQ(v["content_type"], "application/json");
  EXPECT_EQ(v["storage_warning"], 91);
  EXPECT_TRUE(r->data.find(R"("duration_ms":)") < r->data.find(R"("storage_warning":)"));
  // The space in "a b" travels form-encoded as a plus sign.
  EXPECT_EQ(env.erp.requests().back().target, "/stock?q=a+b");
  EXPECT_EQ(env.erp.requests().back().header("Authorization"), "Bearer tok-ana-acme");

  // No warning header comes back here, and the field must then be present as null, not left out.
  r = env.call("api_request", R"({"options":{"method":"GET","path":"/nothing-here"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->data.find(R"("storage_warning":null)"), std::string::npos) << r->data;

  EXPECT_EQ(env.text("api_request", R"({"options":{"path":"/x"}})"),
            "ERR: invalid args `options` for command `api_request`: missing field `method`");
  // Unlike the missing field above, which fails while the arguments are read, this method is a
  // valid string and is refused by the command itself.
  EXPECT_EQ(env.text("api_request", R"({"options":{"method":"G T","path":"/x"}})"),
            "ERR: Metodo invalido: invalid HTTP method");
}

TEST_F(ExplorerCommands, TenantLocations) {
  FakeTenants tenants(env.erp.http());
  tenants.add("beta", json::array({"Loja 1"}));
  // The blanks around the name are trimmed. The reply is a record whose body is itself JSON text,
  // hence the two nested parses below.
  auto r = env.call("tenant_locations", R"({"databaseName":" beta ","query":{"page":"1"}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::parse(json::parse(r->data)["body"].get<std::string>())["docs"], json::array({"Loja 1"}));
  EXPECT_EQ(env.text("tenant_locations", R"({"databaseName":"","query":{}})"),
            "ERR: Escolha a empresa de destino antes de buscar os locais.");
  // Querying another tenant must not swap the application's own session token.
  EXPECT_EQ(env.token(), "tok-ana-acme");
}

TEST_F(ExplorerCommands, FetchAnswersRawBytesAndDownloadTheCount) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  std::string data("\x00\xff\x10png", 6);
  files.put("/files/f1", data);
  auto r = env.call("fetch_file_bytes", R"({"url":"/files/f1"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->raw);
  EXPECT_EQ(r->data, data);

  auto path = env.tmp().path() / "saved.png";
  // The url has no leading slash here, yet it must reach the same stored file as /files/f1.
  json args{{"url", "files/f1"}, {"path", path.string()}};
  EXPECT_EQ(env.text("download_file_to_path", args.dump()), "6");
  EXPECT_EQ(std::filesystem::file_size(path), 6u);

  EXPECT_EQ(env.text("fetch_file_bytes", R"({"url":"/missing"})"), R"(ERR: 404 — {"detail":"Not Found"})");
}

TEST_F(ExplorerCommands, UploadsFromAByteList) {
  files.serve_entity("cards", "c1", "photo");
  files.serve_collection("kanban-cards");
  // A null contentType falls back to application/octet-stream, and 0 and 255 cover both ends of
  // the byte range.
  auto r = env.call("upload_file_to_entity",
                    R"({"collection":"cards","docId":"c1","fileKey":"photo","filename":"a.bin","contentType":null,"bytes":[0,1,2,255]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto v = json::parse(r->data);
  EXPECT_EQ(r->data.substr(0, 7), R"({"key":)");
  EXPECT_EQ(v["key"], "photo");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(files.stored("/cards/c1/gridfs/photo"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(files.uploads().back().parts.at(0).content_type, "application/octet-stream");

  // Here contentType is left out altogether; 104 and 105 are the letters of "hi".
  r = env.call("upload_file_to_collection", R"({"collection":"kanban-cards","filename":"n.txt","bytes":[104,105]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(json::parse(r->data).size(), 1u);
  EXPECT_EQ(files.uploads().back().parts.at(0).data, "hi");

  // 256 does not fit in a byte, so the call is refused instead of wrapping the value to 0.
  EXPECT_EQ(env.text("upload_file_to_collection", R"({"collection":"kanban-cards","filename":"n","bytes":[1,256]})"),
            "ERR: invalid args `bytes` for command `upload_file_to_collection`: invalid value: integer `256`, expected u8");

  EXPECT_EQ(env.text("delete_file_from_entity", R"({"collection":"cards","docId":"c1","fileKey":"photo"})"), "null");
  EXPECT_EQ(env.erp.requests().back().method, "DELETE");
}

TEST_F(ExplorerCommands, StreamJobRelaysEventsAndAnswersNull) {
  // The first piece carries JSON and an event name, the second plain text without a name. They
  // must come out as an object under "progress" and as the string "done" with a null event.
  env.erp.http().on("GET", "/imports/jobs/j1/stream",
                    Reply::stream({{0ms, sse(R"({"pct":50})", "progress")}, {10ms, sse("done")}}));
  EXPECT_EQ(env.text("stream_job", R"({"collection":"imports","jobId":"j1","sessionId":"ui-7"})"), "null");
  EXPECT_EQ(events("ui-7"), (std::vector<std::string>{R"({"data":{"pct":50},"event":"progress","type":"event"})",
                                                      R"({"data":"done","event":null,"type":"event"})",
                                                      R"({"type":"end"})"}));

  // A refused stream emits a single error event and no end event, and the command fails with the
  // same message.
  env.erp.http().on("GET", "/imports/jobs/stream", Reply::text("denied", "text/plain", 403));
  EXPECT_EQ(env.text("stream_collection_jobs", R"({"collection":"imports","sessionId":"ui-8"})"),
            "ERR: HTTP 403: denied");
  EXPECT_EQ(events("ui-8"), (std::vector<std::string>{R"({"message":"HTTP 403: denied","type":"error"})"}));
  // Cancelling a session that does not exist is not an error.
  EXPECT_EQ(env.text("cancel_job_stream", R"({"sessionId":"nobody"})"), "null");
}

TEST_F(ExplorerCommands, CancelThroughTheRouter) {
  std::vector<Piece> pieces{{0ms, sse("1")}};
  // A hundred heartbeats 40 ms apart keep the stream open for about four seconds. Lines starting
  // with a colon are SSE comments and must produce no events.
  for (int i = 0; i < 100; ++i) pieces.push_back({40ms, ": hb\n\n"});
  env.erp.http().on("GET", "/imports/jobs/long/stream", Reply::stream(pieces));
  // stream_job blocks until its stream ends, so it needs a thread of its own while this one
  // cancels.
  auto running = std::async(std::launch::async, [this] {
    return env.text("stream_job", R"({"collection":"imports","jobId":"long","sessionId":"c1"})");
  });
  // Waits up to two seconds (400 times 5 ms) for the first event, so that the cancel hits a stream
  // already running and the expected list can begin with that event.
  for (int i = 0; i < 400 && events("c1").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(env.text("cancel_job_stream", R"({"sessionId":"c1"})"), "null");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), "null");
  // A cancelled stream still closes with an end event, after the cancelled one.
  EXPECT_EQ(events("c1"), (std::vector<std::string>{R"({"data":1,"event":null,"type":"event"})",
                                                    R"({"type":"cancelled"})", R"({"type":"end"})"}));
  // The finished job must also leave the registry, or cancelled sessions would pile up there.
  EXPECT_EQ(env.app().state<commands::jobs::JobStreamRegistry>().size(), 0u);
}

}  // namespace
}  // namespace vrem::test
