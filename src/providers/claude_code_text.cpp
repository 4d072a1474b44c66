#include "providers/claude_code_text.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "providers/agent_files.hpp"
#include "providers/binary_resolver.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::claude_code_text {
namespace {

using platform::process::Child;
using platform::process::Command;

std::string lossy(std::string_view s) { return shared::text::utf8_lossy(s); }

// Collects both streams of the child into `out` and `err` until they end.
asio::awaitable<Status> drain(Child& child, std::string& out, std::string& err) {
  using namespace asio::experimental::awaitable_operators;
  auto o = [](Child& c, std::string& into) -> asio::awaitable<Status> {
    auto r = co_await c.read_stdout_to_end();
    if (!r) co_return fail(r.error());
    into = std::move(*r);
    co_return Status{};
  };
  auto e = [](Child& c, std::string& into) -> asio::awaitable<Status> {
    auto r = co_await c.read_stderr_to_end();
    if (!r) co_return fail(r.error());
    into = std::move(*r);
    co_return Status{};
  };
  auto [so, se] = co_await (o(child, out) && e(child, err));
  if (!so) co_return so;
  co_return se;
}

}  // namespace

Result<std::filesystem::path> isolated_cwd() { return agent_files::kept_folder("vrem-client-mail-ai"); }

std::vector<std::string> no_tools_args(std::string_view system, std::optional<std::string_view> model) {
  std::vector<std::string> args{
      "-p",
      "--output-format",
      "json",
      "--tools",
      "",
      "--disallowedTools",
      "Bash,BashOutput,KillShell,Read,Edit,MultiEdit,Write,NotebookEdit,WebFetch,WebSearch,Glob,Grep,Task,Agent,"
      "TodoWrite,Skill,SlashCommand",
      "--strict-mcp-config",
      "--mcp-config",
      R"({"mcpServers":{}})",
      "--no-session-persistence",
      "--disable-slash-commands",
      "--system-prompt",
      std::string(system)};
  if (model) {
    auto m = shared::text::trim(*model);
    if (!m.empty()) {
      args.emplace_back("--model");
      args.emplace_back(m);
    }
  }
  return args;
}

Result<std::string> parse_result(std::string_view output) {
  auto parsed = shared::json::parse(shared::text::trim(output));
  if (!parsed) return fail("O Claude Code não devolveu uma resposta legível.");
  const nlohmann::json& v = *parsed;
  std::string answer;
  if (v.is_object()) {
    if (auto r = v.find("result"); r != v.end() && r->is_string()) answer = r->get<std::string>();
    if (auto e = v.find("is_error"); e != v.end() && e->is_boolean() && e->get<bool>())
      return fail(fmt::format("O Claude Code recusou o pedido ({}).", agent_files::first_chars(answer, 300)));
  }
  return answer;
}

asio::awaitable<Result<std::string>> complete(std::string_view system, std::string_view user,
                                              std::optional<std::string_view> override_path,
                                              std::optional<std::string_view> model, platform::Duration limit) {
  auto exe = co_await binary_resolver::resolve_binary_path("claude", override_path);
  if (!exe) co_return fail("Claude Code não encontrado. Configure o caminho em Configurações › Provedor de IA.");
  Command cmd;
  cmd.program = *exe;
  if (auto cwd = isolated_cwd()) cmd.cwd = *cwd;
  cmd.args = no_tools_args(system, model);
  auto child = Child::spawn(cmd);
  if (!child) co_return fail(fmt::format("Não consegui executar o Claude Code ({}).", child.error()));

  // The output is drained while the input is written: a child that fills a
  // pipe before it reads all of its input would otherwise never finish. The
  // time limit starts once the input is written.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::string out, err;
  Status written;
  auto feed = [](Child& c, std::string_view text, Status& result, asio::steady_timer& t,
                 platform::Duration lim) -> asio::awaitable<void> {
    if (!text.empty()) result = co_await c.write_stdin(text);
    c.close_stdin();
    t.expires_after(lim);
  };
  auto collect = [](Child& c, std::string& o, std::string& e) -> asio::awaitable<Result<platform::process::ExitStatus>> {
    auto drained = co_await drain(c, o, e);
    auto status = co_await c.wait();
    if (!drained) co_return fail(drained.error());
    co_return status;
  };
  auto watch = [](asio::steady_timer& t) -> asio::awaitable<void> {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      try {
        co_await t.async_wait(asio::use_awaitable);
        co_return;
      } catch (const std::system_error&) {
        // A new expiry (set once the input is written) cancels the wait; a
        // cancellation of the whole run ends it.
        if (cs.cancelled() != asio::cancellation_type::none) throw;
      }
    }
  };
  auto both = [&]() -> asio::awaitable<Result<platform::process::ExitStatus>> {
    co_return co_await (feed(*child, user, written, deadline, limit) && collect(*child, out, err));
  };
  auto raced = co_await (both() || watch(deadline));
  if (raced.index() == 1) {
    child->kill();
    co_return fail(fmt::format("O Claude Code não respondeu em {} s.",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!written) co_return fail(fmt::format("Não consegui enviar o texto ao Claude Code ({}).", written.error()));
  auto& status = std::get<0>(raced);
  if (!status) co_return fail(fmt::format("Erro aguardando o Claude Code ({}).", status.error()));
  std::string out_text = lossy(out);
  if (!status->success() && shared::text::trim(out_text).empty()) {
    std::string err_text = lossy(err);
    co_return fail(fmt::format("O Claude Code falhou (saída {}): {}", status->code,
                               agent_files::first_chars(shared::text::trim(err_text), 300)));
  }
  co_return parse_result(out_text);
}

}  // namespace vrem::providers::claude_code_text
