// What each kind of request does against a peer that answers without end,
// falls silent, trickles or announces far more than it sends: every one ends,
// within its bound, with its own clear text. One row per kind and fault.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/rest_client.hpp"
#include "commands/api_explorer.hpp"
#include "commands/jobs.hpp"
#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "providers/providers.hpp"
#include "support/hostile_http.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
namespace limits = platform::limits;
namespace explorer = commands::api_explorer;
namespace jobs = commands::jobs;

// Sends the requests of the ERP client, the API explorer, the job stream and the model providers
// to one local server that misbehaves as a script tells it. A test queues rows with add();
// run_rows() then sets each row's script on the server, runs its call to the end and searches the
// outcome for the expected parts. Calls turn success and failure alike into a string, so one check
// serves both. Silence is cut off after one second to keep the rows short, while the size bounds
// are the application's own, from platform::limits.
std::string bound_text(std::size_t limit) { return "too large (more than " + std::to_string(limit) + " bytes)"; }
// The 1 s is the stall time given to the ERP client and to the provider endpoints below; if those
// change, this text must change with them.
constexpr std::string_view kStalled = ": no data received for 1 s";

// One streamed event of each HTTP provider, and the start of one that never ends.
struct Vendor {
  std::string type;
  std::string content_type;
  // Complete as the stream format wants it: a blank line ends an event of text/event-stream, a
  // newline ends one of x-ndjson.
  std::string first_event;
  // Stops inside an open JSON string with no line end, so whatever the server sends next still
  // belongs to the same event.
  std::string endless_start;
};
const Vendor kVendors[] = {
    {"openai_api", "text/event-stream", "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"oi\"}}]}\n\n",
     "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\""},
    {"anthropic_api", "text/event-stream",
     "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_"
     "delta\",\"text\":\"oi\"}}\n\n",
     "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\""},
    {"ollama", "application/x-ndjson", "{\"message\":{\"role\":\"assistant\",\"content\":\"oi\"},\"done\":false}\n",
     "{\"message\":{\"role\":\"assistant\",\"content\":\""},
    {"lm_studio", "text/event-stream", "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"oi\"}}]}\n\n",
     "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\""},
};

class NetworkBounds : public ::testing::Test {
 protected:
  NetworkBounds() {
    platform::block_on(erp.set_jwt(std::string("tok")));
    registry.set_timings(jobs::Timings{1s});
  }

  // The error of one streamed call of the provider `type`, or "ok: {text}".
  std::string ask(const std::string& type) {
    // All four addresses lead to the hostile server, so whichever provider is created talks to it;
    // the last value is the stall time.
    providers::Endpoints endpoints{server.url(), server.url(), server.url(), server.url("/v1"), 1s};
    providers::ProviderConfig config;
    config.type = type;
    config.api_key = "sk-test";
    auto made = providers::create_provider(config, std::nullopt, endpoints);
    // The prefix keeps a provider that could not be created apart from a failed request.
    if (!made) return "create: " + made.error();
    std::vector<providers::provider::Message> messages{
        {"user", providers::provider::MessageContent::text("Olá")}};
    // Passed by pointer, so it must live until the call ends; block_on() returns no sooner than
    // that.
    providers::provider::EventCallback on_event = [](providers::provider::StreamEvent) {};
    auto r = platform::block_on((*made)->send_message(messages, std::string_view("sys"), std::nullopt, &on_event,
                                                     std::nullopt));
    return r ? "ok: " + r->text : r.error();
  }

  std::string erp_get() {
    auto r = platform::block_on(erp.get("/app/domains"));
    return r ? "ok: " + r->dump() : r.error();
  }

  struct Row {
    std::string name;
    HostileScript script;
    std::function<std::string()> run;
    std::vector<std::string> expected;  // parts the outcome must contain
  };
  void add(std::string name, HostileScript script, std::function<std::string()> run,
           std::vector<std::string> expected) {
    rows.push_back({std::move(name), std::move(script), std::move(run), std::move(expected)});
  }
  // Each row against its script: the outcome holds every expected part, and
  // came well within the suite's limits.
  void run_rows() {
    for (auto& row : rows) {
      // The rows share one server, so they run one after another and the script is in place before
      // the call starts.
      server.set(row.script);
      auto started = std::chrono::steady_clock::now();
      std::string outcome = row.run();
      auto took = std::chrono::steady_clock::now() - started;
      for (const auto& part : row.expected)
        EXPECT_NE(outcome.find(part), std::string::npos) << row.name << ": " << outcome.substr(0, 400);
      // Generous beside the one-second stall: it tells a bounded call from a dragging one without
      // depending on the speed of the machine.
      EXPECT_LT(took, 30s) << row.name;
    }
  }

  std::vector<Row> rows;
  // Declared before the client because members are built in this order and the client's
  // initializer reads the server's address.
  HostileHttp server;
  api::RestClient erp{server.url(), api::rest_client::Timings{.stall = 1s}};
  jobs::JobStreamRegistry registry;
  // The application built on the next line takes ownership through its unique_ptr; this pointer
  // stays a plain alias and must not be deleted.
  platform::shell::Headless* headless = new platform::shell::Headless();
  platform::shell::App app{std::unique_ptr<platform::shell::Backend>(headless)};
};

TEST_F(NetworkBounds, TheErpClient) {
  // Data never stops coming, so the stall time cannot end this call; the size bound has to.
  add("endless answer", {.endless = "[1,"}, [&] { return erp_get(); },
      {"Read failed: response body " + bound_text(limits::kErpAnswer)});
  add("endless error body", {.status = 500, .endless = "x"}, [&] { return erp_get(); },
      {"500 \u2014 response body " + bound_text(limits::kErrorBody)});
  // 1099511627776 bytes are 2^40, but two are sent. The expected error is the size one and not the
  // stall, so the announced length is enough to refuse the answer.
  add("announced far past the bound", {.content_length = "1099511627776", .prefix = "[1"}, [&] { return erp_get(); },
      {"Read failed: response body " + bound_text(limits::kErpAnswer)});
  add("silent before the head", {.send_head = false}, [&] { return erp_get(); },
      {"Request failed: error sending request for url (", std::string(kStalled)});
  // Three of 100 announced bytes arrive. The text begins with "Read failed", where silence before
  // the head gives "Request failed".
  add("silent in the body", {.content_length = "100", .prefix = "[1,"}, [&] { return erp_get(); },
      {"Read failed: request or response body error for url (", std::string(kStalled)});
  // Seven single bytes with 400 ms between them take about 2.4 s, longer than the 1 s stall time,
  // yet the call succeeds: the time is counted from the last data received, not from the start.
  add("a slow answer that keeps moving goes on",
      {.content_length = "7", .trickle = {"[", "1", ",", "2", ",", "3", "]"}, .trickle_gap = 400ms,
       .close_after = true},
      [&] { return erp_get(); }, {"ok: [1,2,3]"});
  run_rows();
}

TEST_F(NetworkBounds, TheExplorerAndAJobStream) {
  add("explorer: endless answer", {.endless = "x"},
      [&] {
        explorer::RequestOptions o;
        o.method = "GET";
        o.path = "/x";
        auto r = platform::block_on(explorer::execute_api_request(erp, o));
        return r ? "ok" : r.error();
      },
      {"Read failed: response body " + bound_text(limits::kExplorerBody)});
  // No body is sent at all; the announced length alone must fail the download.
  add("explorer: file announced past the bound", {.content_type = "application/pdf", .content_length = "1099511627776"},
      [&] {
        auto r = platform::block_on(explorer::fetch_api_bytes(erp, "/f.pdf"));
        return r ? "ok" : r.error();
      },
      {"Read failed: response body " + bound_text(limits::kPageFile)});
  // Shared by the two job stream rows below, each of which keeps its own copy.
  auto stream = [&] {
    auto r = platform::block_on(jobs::stream_job(erp, registry, app, "c", "j", "s"));
    return r ? "ok" : r.error();
  };
  add("job stream: endless error body", {.status = 404, .endless = "x"}, stream,
      {"HTTP 404: response body " + bound_text(limits::kErrorBody)});
  // The expected part ends where the peer would be named, so that remainder is not compared.
  add("job stream: silent before the head", {.send_head = false}, stream, {"connect failed: no answer from "});
  run_rows();
}

TEST_F(NetworkBounds, EachHttpProvider) {
  // Four providers with four faults each make 16 rows. Each closure copies the type by value, as
  // it runs after this loop has ended.
  for (const auto& v : kVendors) {
    // The event never ends, so the bound that applies is the one for a single event, not one for a
    // whole answer.
    add(v.type + ": one endless event", {.content_type = v.content_type, .prefix = v.endless_start, .endless = "x"},
        [&, type = v.type] { return ask(type); },
        {"stream error: one streamed event is larger than " + std::to_string(limits::kModelEvent) + " bytes"});
    // The first token is delivered in full, and still the outcome must be the error: text cut off
    // by silence does not count as an answer.
    add(v.type + ": silent after the first token", {.content_type = v.content_type, .prefix = v.first_event},
        [&, type = v.type] { return ask(type); }, {"request or response body error", std::string(kStalled)});
    add(v.type + ": silent before the head", {.send_head = false}, [&, type = v.type] { return ask(type); },
        {"error sending request", std::string(kStalled)});
    add(v.type + ": endless error body", {.status = 500, .endless = "x"}, [&, type = v.type] { return ask(type); },
        {" 500 \u2014 response body " + bound_text(limits::kErrorBody)});
  }
  run_rows();
}

}  // namespace
}  // namespace vrem::test
