// Command-line agents, each measured in one run beside its floor:
// - "tools/call" round trips through a running bridge (the built program in
//   bridge mode, one line in, one line out) against the fake ERP's "/mcp",
//   beside the same POSTs sent by platform::http::Client on one kept-alive
//   connection: median and p99 per call;
// - Codex and Gemini chat calls of a fake that answers at once, beside
//   platform::process::run of the same fake: time per call.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/erp.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "providers/cli_exec.hpp"
#include "shared/agents.hpp"
#include "support/tmpdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
namespace process = vrem::platform::process;
namespace http = vrem::platform::http;

constexpr int kRoundTrips = 10000;
constexpr int kChatCalls = 200;

// Takes the vector by value, so sorting leaves the caller's samples in call order. The index is
// rounded down: with 10,000 samples, 0.5 picks index 4999 and 0.99 picks index 9899. The vector
// must not be empty, because size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Both sides of the comparison send this same text, differing only in the id. It carries no
// newline; the bridge side adds one, since there a line is a message.
std::string call_line(int id) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", "finance_dre"}, {"arguments", {{"period", "2026-11"}}}}}}
      .dump();
}

void report(benchmark::State& state, const char* name, const std::vector<double>& us) {
  state.counters[std::string(name) + "_median_us"] = percentile(us, 0.5);
  state.counters[std::string(name) + "_p99_us"] = percentile(us, 0.99);
}

// Each pass of the inner loop sends one call through the bridge and then the same call directly,
// so both sets of samples are taken under the same conditions over the whole run.
void BM_BridgeVsDirect(benchmark::State& state) {
  vrem::test::FakeErp erp;
  const std::string token = vrem::test::FakeErp::token_for("ana", "acme");
  std::vector<double> bridge_us, direct_us;
  for (auto _ : state) {
    process::Command cmd;
    cmd.program = VREM_CLIENT_BIN;
    cmd.args = {"--agy-mcp-bridge"};
    cmd.env["VREM_AGY_MCP_URL"] = erp.url("/mcp");
    cmd.env["VREM_AGY_MCP_TOKEN"] = token;
    auto child = process::Child::spawn(cmd);
    if (!child) {
      state.SkipWithError("bridge did not start");
      return;
    }
    // Created once, outside the loop, so that the direct calls can share a kept-alive connection
    // instead of each paying for a new one.
    auto client = http::Client::create().value();
    for (int i = 0; i < kRoundTrips; ++i) {
      // Built before t0, so encoding the request is not part of the bridge's time.
      std::string line = call_line(i) + "\n";
      auto t0 = Clock::now();
      // The lambda is a coroutine that reads its captures from the closure object. That temporary
      // lives until the end of this full expression, and block_on returns only with the result, so
      // the captures stay valid throughout.
      bool ok = vrem::platform::block_on([&]() -> asio::awaitable<bool> {
        if (!co_await child->write_stdin(line)) co_return false;
        auto reply = co_await child->read_line();
        // Two levels are tested: the read itself must succeed, and it must have yielded a line.
        co_return reply && *reply;
      }());
      // Ends the bridge's span and starts the direct one, so the two samples of a pass lie back to
      // back.
      auto t1 = Clock::now();
      if (!ok) {
        state.SkipWithError("bridge round trip failed");
        return;
      }
      ok = vrem::platform::block_on([&]() -> asio::awaitable<bool> {
        http::Request req;
        req.method = "POST";
        req.url = erp.url("/mcp");
        req.header("Authorization", "Bearer " + token);
        req.header("Accept", "application/json, text/event-stream");
        req.header("Mcp-Session-Id", vrem::test::FakeErp::kMcpSession);
        req.body = http::Body::json(call_line(i));
        auto r = co_await client.send(std::move(req));
        if (!r) co_return false;
        // The body is read inside the timed span because the bridge's sample also ends only when
        // the whole reply has arrived.
        auto body = co_await r->text();
        co_return body.has_value();
      }());
      auto t2 = Clock::now();
      if (!ok) {
        state.SkipWithError("direct POST failed");
        return;
      }
      bridge_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      direct_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      // Runs after i = 999, 1999 and so on, ten times in all, and after t2 has been taken, so it
      // falls outside both samples.
      if (i % 1000 == 999) erp.clear();
    }
    // Closing stdin gives the bridge its end of input. This has to come before the wait, which
    // could otherwise block on a child that is still reading.
    child->close_stdin();
    (void)vrem::platform::block_on(child->wait());
  }
  report(state, "bridge", bridge_us);
  report(state, "direct", direct_us);
  state.counters["median_ratio"] = percentile(bridge_us, 0.5) / percentile(direct_us, 0.5);
}
// One iteration already makes 10,000 round trips of each kind, and the percentiles come from those
// samples rather than from the library's own timing.
BENCHMARK(BM_BridgeVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A fake agent that answers at once: Codex writes its output file, Gemini
// prints its JSON.
struct AtOnce {
  vrem::test::TempDir dir{"bench-agents"};
  std::string codex, gemini;
  AtOnce() {
    // The loop keeps the value after -o and stops with one argument left. For "exec -o /tmp/f -"
    // it sets out=/tmp/f and ends at "-". With "-" alone it never runs and no file is written.
    // Draining stdin lets the caller finish writing the prompt, and the last echo makes the exit
    // status 0.
    codex = dir.write("codex",
                      "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                      "cat >/dev/null\n[ -n \"$out\" ] && echo ok > \"$out\"\necho ok\n")
                .string();
    gemini = dir.write("gemini", "#!/bin/sh\ncat >/dev/null\necho '{\"response\":\"ok\"}'\n").string();
    ::chmod(codex.c_str(), 0755);
    ::chmod(gemini.c_str(), 0755);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("GEMINI_CLI_HOME");
  }
};

// Argument 0 measures Codex and 1 measures Gemini. The provider and its message are built once
// before the timing, so the result is the cost of send_message, including the start of the fake
// process.
void BM_ChatCalls(benchmark::State& state) {
  AtOnce fakes;
  const bool gemini = state.range(0) == 1;
  const auto& agent = *vrem::shared::cli_agent::cli_agent(gemini ? "gemini" : "codex");
  std::string exe = gemini ? fakes.gemini : fakes.codex;
  vrem::providers::cli_exec::CliExecProvider provider(agent, exe, std::nullopt,
                                                      vrem::providers::mcp::McpConnection{"http://erp/mcp", "tok"});
  std::vector<vrem::providers::provider::Message> messages{vrem::providers::provider::Message::user("Oi")};
  double total_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChatCalls; ++i) {
      auto r = vrem::platform::block_on(
          provider.send_message(messages, std::nullopt, std::nullopt, nullptr, std::nullopt));
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  // The total covers all iterations: three of 200 calls make a divisor of 600.
  state.counters["per_call_ms"] = total_ms / (kChatCalls * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ChatCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Starts the same scripts with the same prompt on stdin but without the provider, so the
// difference from BM_ChatCalls is what the provider adds. The single "-" argument means the Codex
// script has no output file to write here.
void BM_ProcessRunFloor(benchmark::State& state) {
  AtOnce fakes;
  const bool gemini = state.range(0) == 1;
  process::Command cmd;
  cmd.program = gemini ? fakes.gemini : fakes.codex;
  cmd.args = {"-"};
  double total_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChatCalls; ++i) {
      auto r = vrem::platform::block_on(process::run(cmd, "Oi"));
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  state.counters["per_call_ms"] = total_ms / (kChatCalls * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProcessRunFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
