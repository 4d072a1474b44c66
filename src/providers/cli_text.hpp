#pragma once
// One-shot text runs of a command-line agent: one prompt, one answer, no ERP
// tools, in a fresh private folder, under the caller's time limit.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "providers/mcp.hpp"
#include "shared/agents.hpp"
#include "shared/result.hpp"

namespace vrem::providers::cli_text {

using Env = std::vector<std::pair<std::string, std::string>>;

// The "-c" value that takes Codex's request_user_input tool off a run: the
// tool stays offered with the features and the catalog a text run sets.
inline constexpr std::string_view kNoUserInputTool = "tools.experimental_request_user_input={enabled=false}";

// "{system}\n\n---\n\n{user}" when the system text is not blank, else the user text.
std::string prompt(std::string_view system, std::string_view user);

// The agent's text arguments ("{out}" replaced), "--policy" with a policy
// path, "--model" with the trimmed model when not blank, then the prompt flag
// and "" (or "-" without a flag). Empty for an agent without text arguments.
std::vector<std::string> text_args(const shared::cli_agent::CliAgent& agent, std::optional<std::string_view> model,
                                   std::string_view out_path, std::optional<std::string_view> policy_path);

// The text shown when Codex refuses the model setting.
std::string model_refused_message(std::optional<std::string_view> model);

// What a failed Codex run tells the user instead of its own failure line
// `detail`, from its standard error: the update advice for a Codex too old
// for the options it is given, the model text when it refuses the model;
// nothing for any other failure.
std::optional<std::string> codex_advice(std::string_view err, std::string_view detail,
                                        std::optional<std::string_view> model);

// The answer of a finished Antigravity run (its conversation is forgotten);
// the connection's token is hidden in what it quotes.
Result<std::string> antigravity_reply(const platform::process::Output& finished,
                                      const std::optional<mcp::McpConnection>& connection = std::nullopt);

// Runs `agent` once on the prompt; the answer trimmed (possibly empty) or the
// error text. `env` is set on the child. The run folder is removed whatever
// the outcome, also when the task is dropped (the child is killed then).
// With a connection, its token is hidden in Antigravity's quoted texts before
// they are cut.
asio::awaitable<Result<std::string>> complete(const shared::cli_agent::CliAgent& agent, std::string_view system,
                                              std::string_view user, Env env,
                                              std::optional<std::string_view> override_path,
                                              std::optional<std::string_view> model, platform::Duration limit,
                                              const std::optional<mcp::McpConnection>& connection = std::nullopt);

}  // namespace vrem::providers::cli_text
