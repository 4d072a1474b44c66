#include "providers/claude_code_text.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "providers/agent_files.hpp"
#include "providers/binary_resolver.hpp"
#include "providers/claude_code.hpp"
#include "shared/text.hpp"

namespace vrem::providers::claude_code_text {
namespace {

using platform::process::Child;
using platform::process::Command;

std::string lossy(std::string_view s) { return shared::text::utf8_lossy(s); }

// A text run reaches no ERP: there is no token to hide.
const std::optional<mcp::McpConnection> kNoConnection;

// The draft of a read run: its failure as the lines told it, else the
// result line's text.
Result<std::string> answer_of(const claude_code::StreamState& state) {
  if (state.failure()) return fail(*state.failure());
  if (!state.result()) return fail("O Claude Code não devolveu uma resposta legível.");
  return *state.result();
}

}  // namespace

Result<std::filesystem::path> isolated_cwd() { return agent_files::kept_folder("vrem-client-mail-ai"); }

std::vector<std::string> no_tools_args(std::string_view system, std::optional<std::string_view> model) {
  std::vector<std::string> args{
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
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

  // The output lines are read as they come while the input is written: a
  // child that fills a pipe before it reads all of its input would otherwise
  // never finish, and a line that says no answer will come ends the run at
  // once. The time limit starts once the input is written.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  claude_code::StreamState state(nullptr, &kNoConnection);
  const auto stall = agent_files::timings().stall;
  claude_code::LinesEnd end;
  auto read = [&]() -> asio::awaitable<void> {
    end = co_await claude_code::read_lines(*child, std::string(user), state, stall,
                                           [&] { deadline.expires_after(limit); });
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
  auto raced = co_await (read() || watch(deadline));
  if (raced.index() == 1) {
    child->kill();
    co_return fail(fmt::format("O Claude Code não respondeu em {} s.",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  auto status = co_await child->wait();
  if (!status) co_return fail(fmt::format("Erro aguardando o Claude Code ({}).", status.error()));
  if (end.stalled) co_return fail(agent_files::stalled_message("Claude Code", stall));
  if (state.failure()) co_return fail(*state.failure());
  if (!end.written) co_return fail(fmt::format("Não consegui enviar o texto ao Claude Code ({}).", end.written.error()));
  if (!status->success() && !state.result()) {
    std::string err = lossy(end.err);
    if (auto advice = claude_code::update_advice(err)) co_return fail(*advice);
    co_return fail(fmt::format("O Claude Code falhou (saída {}): {}", status->code,
                               agent_files::failure_line(err, {}, user)));
  }
  co_return answer_of(state);
}

}  // namespace vrem::providers::claude_code_text
