// The stdio MCP bridge: the built program in bridge mode against the fake
// ERP's "/mcp", and its pieces (event-stream bodies, the tool filter).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "fakes/erp.hpp"
#include "support/fake_http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "providers/agy_bridge.hpp"

namespace vrem::providers::agy_bridge {
namespace {

using nlohmann::json;
using platform::process::Child;
using platform::process::Command;
using test::FakeErp;

const std::string kToken = FakeErp::token_for("ana", "acme");

// The program in bridge mode, talked to line by line.
class Bridge {
 public:
  // The address and the token travel in the environment, not on the command line. The second
  // argument shows that extra words after the mode switch do not disturb the bridge.
  Bridge(const std::string& url, const std::string& token) {
    Command cmd;
    cmd.program = VREM_CLIENT_BIN;
    cmd.args = {"--agy-mcp-bridge", "ignored"};
    cmd.env["VREM_AGY_MCP_URL"] = url;
    cmd.env["VREM_AGY_MCP_TOKEN"] = token;
    child_.emplace(std::move(Child::spawn(cmd).value()));
  }
  // A failed ASSERT leaves just this method, and the test goes on. gtest allows it here because
  // the method returns void.
  void send(std::string_view line) {
    ASSERT_TRUE(platform::block_on(child_->write_stdin(std::string(line) + "\n")));
  }
  // Waits for one line, so it belongs after messages that are answered; after a notification it
  // would wait for a reply that does not come. Closed output or a read error gives the string
  // "(end)" in place of a parse exception.
  json next() {
    auto line = platform::block_on(child_->read_line());
    if (!line || !*line) return "(end)";
    return json::parse(**line);
  }
  // Takes the next line as the answer, so lines from earlier messages must have been read before.
  json call(const json& message) {
    send(message.dump());
    return next();
  }
  // Closes the input; the remaining output and the exit code.
  std::pair<std::string, int> finish() {
    // The order matters: the end of input lets the bridge finish, and its output is drained before
    // the wait, since a child blocked on a full pipe would not exit. A failed read or wait shows
    // as "?" or -99, which no test expects.
    child_->close_stdin();
    auto rest = platform::block_on(child_->read_stdout_to_end());
    auto status = platform::block_on(child_->wait());
    return {rest.value_or("?"), status ? status->code : -99};
  }

 private:
  std::optional<Child> child_;
};

// A value nested `levels` deep: arrays, or objects under the key "a".
std::string nested(std::size_t levels, bool objects = false) {
  std::string out;
  // A level of objects takes 5 characters to open and 1 to close, 6 in all, plus one for the
  // innermost value. nested(2, true) gives {"a":{"a":1}}, 13 characters.
  out.reserve(levels * 6 + 2);
  for (std::size_t i = 0; i < levels; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  for (std::size_t i = 0; i < levels; ++i) out += objects ? '}' : ']';
  return out;
}

json call_tool(int id, const std::string& name) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", {{"period", "2026-11"}}}}}};
}

TEST(AgyBridge, WithoutSessionItEndsWithStatusTwo) {
  for (auto [url, token] : {std::pair<const char*, const char*>{"", "t"}, {"http://x/mcp", ""}}) {
    Command cmd;
    cmd.program = VREM_CLIENT_BIN;
    cmd.args = {"--agy-mcp-bridge"};
    cmd.env["VREM_AGY_MCP_URL"] = std::string(url);
    cmd.env["VREM_AGY_MCP_TOKEN"] = std::string(token);
    // One case leaves the address without a value and the other gives an empty token, so the
    // bridge must treat both as no session.
    if (!*url) cmd.env["VREM_AGY_MCP_URL"] = std::nullopt;
    auto out = platform::block_on(platform::process::run(cmd, "{}\n"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 2);
    // Standard output is kept for protocol lines, so the explanation goes to standard error, and
    // the waiting input line gets no answer.
    EXPECT_EQ(out->out, "");
    EXPECT_EQ(out->err, "Ponte do Vrem sem sessão: só funciona dentro do chat do app.\n");
  }
}

// A released tool passes through to the endpoint; a call to another tool is answered by the bridge
// itself. The request count taken before the refused calls must be unchanged after them.
TEST(AgyBridge, ForwardsTheReleasedToolAndRefusesTheRest) {
  FakeErp erp;
  Bridge bridge(erp.url("/mcp"), kToken);
  auto init = bridge.call({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "vrem-erp");

  auto list = bridge.call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  EXPECT_EQ(list["result"]["tools"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "finance_dre");

  auto dre = bridge.call(call_tool(2, "finance_dre"));
  // The fake repeats the arguments in its text, which shows that they arrived unchanged.
  EXPECT_EQ(dre["result"]["content"][0]["text"], R"(DRE {"period":"2026-11"})");

  std::size_t before = erp.requests_to("/mcp").size();
  EXPECT_EQ(bridge.call(call_tool(3, "hr_payroll")),
            json::parse(R"({"error":{"code":-32000,"message":"A ferramenta hr_payroll não está liberada no Antigravity."},)"
                        R"("id":3,"jsonrpc":"2.0"})"));
  // Without a name, and as a notification: still answered here, id null.
  auto nameless = bridge.call({{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "tools/call"}, {"params", {{"name", 7}}}});
  // The two spaces are expected: the name 7 is not a string, so an empty name is put into the
  // sentence.
  EXPECT_EQ(nameless["error"]["message"], "A ferramenta  não está liberada no Antigravity.");
  EXPECT_EQ(nameless["id"], "x");
  auto note = bridge.call({{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "crm_contacts"}}}});
  // A refused call without an id still gets a reply line, unlike the notifications in the next
  // test, which are forwarded and stay silent.
  EXPECT_TRUE(note["id"].is_null());
  EXPECT_EQ(erp.requests_to("/mcp").size(), before);

  // Every request carries the bearer token; after the first answer, its session id.
  auto sent = erp.requests_to("/mcp");
  // Three requests: initialize, tools/list and the one released call.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
  }
  // The session id comes from the endpoint's first answer, so the first request cannot carry one
  // yet.
  EXPECT_FALSE(sent[0].header("Mcp-Session-Id"));
  EXPECT_EQ(sent[1].header("Mcp-Session-Id"), FakeErp::kMcpSession);
  EXPECT_EQ(sent[2].header("Mcp-Session-Id"), FakeErp::kMcpSession);
  EXPECT_EQ(json::parse(sent[2].body), call_tool(2, "finance_dre"));
  // Empty remaining output shows that no reply was written beyond those already read.
  EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
}

TEST(AgyBridge, EventStreamNotificationsAndRefusedToken) {
  FakeErp erp;
  // From here the fake answers as an event stream, and the client must see the same plain JSON
  // lines as before.
  erp.mcp_sse(true);
  {
    Bridge bridge(erp.url("/mcp"), kToken);
    auto list = bridge.call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    EXPECT_EQ(list["result"]["tools"].size(), 1u);
    // A notification answered 202 with no body writes nothing; blank and
    // broken lines neither, and the bridge goes on.
    bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    bridge.send("");
    bridge.send("{not json");
    auto dre = bridge.call(call_tool(2, "finance_dre"));
    EXPECT_EQ(dre["id"], 2);
    // The list, the notification and the tool call reached the endpoint; the blank line and the
    // broken one did not.
    EXPECT_EQ(erp.requests_to("/mcp").size(), 3u);
    EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
  }
  Bridge refused(erp.url("/mcp"), "tok-nobody-x");
  EXPECT_EQ(refused.call(call_tool(5, "finance_dre")),
            json::parse(R"({"error":{"code":-32000,"message":"Vrem API recusou a chamada (401 Unauthorized)."},)"
                        R"("id":5,"jsonrpc":"2.0"})"));
  // The endpoint refuses this too, but a notification has no id to answer, so the failure must not
  // produce a line.
  refused.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(refused.finish(), (std::pair<std::string, int>{"", 0}));
}

TEST(AgyBridge, UnreachableEndpointIsAnErrorReply) {
  std::string url;
  {
    // The fake lives just long enough to give a usable address; after this block nothing serves
    // it.
    FakeErp gone;
    url = gone.url("/mcp");
  }
  Bridge bridge(url, kToken);
  auto reply = bridge.call(call_tool(9, "finance_dre"));
  EXPECT_EQ(reply["id"], 9);
  std::string text = reply["error"]["message"];
  EXPECT_TRUE(text.starts_with("Vrem API indisponível: ")) << text;
  // The reason for the failure may come from the HTTP layer, but the endpoint's address must not
  // appear in the reply.
  EXPECT_EQ(text.find(url), std::string::npos) << text;
}

// Four elements give three replies in the order of the requests. The refused call is answered in
// its place, and the notification adds no entry.
TEST(AgyBridge, BatchIsHandledElementByElement) {
  FakeErp erp;
  Bridge bridge(erp.url("/mcp"), kToken);
  json batch = json::array({call_tool(1, "crm_contacts"), {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}},
                            call_tool(3, "finance_dre"), {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}});
  auto replies = bridge.call(batch);
  ASSERT_TRUE(replies.is_array());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["error"]["code"], -32000);
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 1u);
  EXPECT_EQ(replies[2]["result"]["content"][0]["type"], "text");
  // The refused call never reached the endpoint.
  for (const auto& r : erp.requests_to("/mcp")) EXPECT_EQ(r.body.find("crm_contacts"), std::string::npos) << r.body;
  // A batch of notifications gets no line at all.
  bridge.send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
}

TEST(AgyBridge, OnlyObjectsAreForwarded) {
  FakeErp erp;
  Bridge bridge(erp.url("/mcp"), kToken);
  // No usable id can be read from a value that is not an object, so the reply carries a null one.
  const json invalid = json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // A batch inside a batch is answered in its place and never reaches the
  // endpoint, alone or beside an allowed call; so are bare values.
  json inner = json::array({call_tool(3, "erp_sql")});
  struct Case {
    json line;
    json want;  // the reply line; the allowed call's reply is checked by its id
  } cases[] = {
      {json::array({inner}), json::array({invalid})},
      {json::array({inner, call_tool(4, "finance_dre")}), json::array({invalid, "id 4"})},
      {json::array({call_tool(5, "finance_dre"), 7, "x", nullptr, json::array()}),
       json::array({"id 5", invalid, invalid, invalid, invalid})},
      {json(7), invalid},
      {json("tools/call"), invalid},
  };
  for (const auto& c : cases) {
    // Forgets the requests of the previous case, so the checks below see just what this line
    // caused.
    erp.clear();
    auto reply = bridge.call(c.line);
    // The shape of the answer follows the input: a batch gets an array, a bare value a single
    // error object.
    if (c.want.is_array()) {
      ASSERT_TRUE(reply.is_array()) << c.line;
      ASSERT_EQ(reply.size(), c.want.size()) << c.line;
      for (std::size_t i = 0; i < reply.size(); ++i) {
        // A string such as "id 4" stands for the reply of a released call: substr(3) leaves "4",
        // which is compared with the reply's id. Other entries are compared whole.
        if (c.want[i].is_string())
          EXPECT_EQ(reply[i]["id"], std::stoi(c.want[i].get<std::string>().substr(3))) << c.line;
        else
          EXPECT_EQ(reply[i], c.want[i]) << c.line;
      }
    } else {
      EXPECT_EQ(reply, c.want) << c.line;
    }
    for (const auto& r : erp.requests_to("/mcp")) {
      EXPECT_EQ(r.body.find("erp_sql"), std::string::npos) << r.body;
      // Elements are sent on one at a time, so even a batch reaches the endpoint as separate
      // objects.
      EXPECT_TRUE(json::parse(r.body).is_object()) << r.body;
    }
  }
  EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
}

TEST(AgyBridge, DeepNestingIsALineThatIsNotJson) {
  // Deep input lines are skipped; a deep endpoint answer, whole or as an
  // event, gives no reply; the bridge lives and answers the next line.
  test::FakeHttp mcp;
  // Atomic because the fake server may run the handler on another thread than the test.
  std::atomic<int> calls = 0;
  // The id selects the answer: 1 gets a deep body, 2 a deep event, others a small valid result.
  mcp.on("POST", "/mcp", [&calls](const test::Recorded& r) {
    auto id = json::parse(r.body)["id"];
    ++calls;
    if (id == 1) return test::Reply::json(nested(100000));
    if (id == 2) return test::Reply::text("data: " + nested(100000, true) + "\n\n", "text/event-stream");
    return test::Reply::json(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", json::object()}}.dump());
  });
  Bridge bridge(mcp.url("/mcp"), kToken);
  bridge.send(nested(100000));
  bridge.send(nested(100000, true));
  // The released call inside this batch is dropped with the whole line; were it sent on, the
  // endpoint would count a fourth call.
  bridge.send("[" + call_tool(1, "finance_dre").dump() + "," + nested(100000) + "]");
  bridge.send(call_tool(1, "finance_dre").dump());
  bridge.send(call_tool(2, "finance_dre").dump());
  // The replies for ids 1 and 2 produce no line, so the first line to be read is the one for id 3.
  // A stray line before it would fail this comparison.
  EXPECT_EQ(bridge.call(call_tool(3, "finance_dre")), json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
}

TEST(AgyBridge, ClosedOutputEndsItWithStatusZero) {
  // The reader of the bridge's output goes away while its input stays open:
  // the next reply cannot be written, and the bridge ends with status 0
  // instead of being killed by the broken pipe.
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the two
  // duplicates made by adddup2. If it inherited the read end of its own output, that pipe would
  // still have a reader and the write would not fail.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The bridge must not inherit an ignored SIGPIPE from this process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // An ignored signal stays ignored across exec, which would hide whether the bridge deals with
  // SIGPIPE itself. The default action would kill it.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string program = VREM_CLIENT_BIN;
  std::string arg = "--agy-mcp-bridge";
  // Nothing has to listen at this address, as the refused call below is answered without it. These
  // two variables are the child's whole environment.
  std::string url = "VREM_AGY_MCP_URL=http://127.0.0.1:9/mcp", token = "VREM_AGY_MCP_TOKEN=" + kToken;
  char* argv[] = {program.data(), arg.data(), nullptr};
  char* envp[] = {url.data(), token.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  ::close(out[0]);  // the reader goes
  // A refused call is answered without the endpoint: the write comes at once.
  std::string line = call_tool(1, "hr_payroll").dump() + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int status = 0;
  pid_t done = 0;
  // 600 rounds of 50 ms make 30 s. The input pipe stays open meanwhile, so the end of input cannot
  // be what stops the bridge.
  for (int i = 0; i < 600 && done == 0; ++i) {
    // With WNOHANG the call returns 0 while the child still runs and its pid once it has ended.
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) ::usleep(50 * 1000);
  }
  // A bridge that hangs is killed and reaped, so that it does not outlive the test; `done` stays 0
  // and the check below fails.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(in[1]);
  ASSERT_EQ(done, pid) << "the bridge did not end within 30 s";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(AgyBridge, RepeatedNameKeyChecksTheValueItSends) {
  FakeErp erp;
  Bridge bridge(erp.url("/mcp"), kToken);
  // Whichever of two "name" members decides, it is the one sent on: a
  // refused tool never reaches the endpoint under the released name's cover.
  for (const char* line : {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"finance_dre","name":"hr_payroll"}})",
                           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"hr_payroll","name":"finance_dre"}})"}) {
    erp.clear();
    bridge.send(line);
    auto reply = bridge.next();
    auto sent = erp.requests_to("/mcp");
    // Either of the two names may win, and the test accepts both outcomes. What it demands is
    // agreement: an error means that nothing was sent, and a result means that the one request
    // holds the released name and no trace of the other.
    if (reply.contains("error")) {
      EXPECT_TRUE(sent.empty()) << line;
      EXPECT_EQ(reply["error"]["message"], "A ferramenta hr_payroll não está liberada no Antigravity.");
    } else {
      ASSERT_EQ(sent.size(), 1u) << line;
      EXPECT_EQ(json::parse(sent[0].body)["params"]["name"], "finance_dre");
      EXPECT_EQ(sent[0].body.find("hr_payroll"), std::string::npos) << sent[0].body;
    }
  }
}

TEST(AgyBridge, NonUtf8LineEndsTheBridge) {
  FakeErp erp;
  Bridge bridge(erp.url("/mcp"), kToken);
  // The byte 0xff occurs nowhere in UTF-8. A line with broken JSON is skipped, but this one gets
  // no reply, is not forwarded, and the bridge leaves with status 0.
  bridge.send("{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}");
  EXPECT_EQ(bridge.finish(), (std::pair<std::string, int>{"", 0}));
  EXPECT_TRUE(erp.requests_to("/mcp").empty());
}

// The data lines of one event are joined before parsing, so {"a": and 1} form one object. CRLF
// line ends and a missing space after the colon are accepted, an event that is not JSON is
// dropped, and a last event without its closing blank line still counts.
TEST(AgyBridge, EventStreamBodies) {
  struct Case {
    std::string body;
    std::vector<json> want;
  } cases[] = {
      {"data: {\"a\":\ndata: 1}\n\n", {json{{"a", 1}}}},
      {"event: message\r\nid: 3\r\ndata:{\"b\":2}\r\n\r\n", {json{{"b", 2}}}},
      {"data: not json\n\ndata: [1]\n", {json::array({1})}},
      {": comment\nretry: 5\n\n", {}},
      {"data: 1\n\n\n\ndata: 2", {json(1), json(2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_messages(c.body), c.want) << c.body;
}

// The reply is edited in place. A released tool keeps its other members, such as "x", and when no
// tool remains the list is an empty array, not missing.
TEST(AgyBridge, ToolFilter) {
  auto reply = json::parse(R"({"id":1,"result":{"tools":[{"name":"a"},{"name":"finance_dre","x":1},{"name":"b"}]}})");
  filter_tools(reply);
  EXPECT_EQ(reply, json::parse(R"({"id":1,"result":{"tools":[{"name":"finance_dre","x":1}]}})"));
  auto without = json::parse(R"({"result":{"tools":[{"name":"a"}]}})");
  filter_tools(without);
  EXPECT_EQ(without["result"]["tools"], json::array());
  auto error = json::parse(R"({"error":{"code":1,"message":"m"},"id":1})");
  // An error reply has no tool list, and the filter must leave it as it was, without adding a
  // "result" to it.
  auto copy = error;
  filter_tools(error);
  EXPECT_EQ(error, copy);
}

}  // namespace
}  // namespace vrem::providers::agy_bridge
