#pragma once
// A chat turn answered by one run of a command-line agent (Codex, Copilot,
// Gemini CLI, Antigravity): the conversation as one prompt, the agent's own
// tool work over the ERP's MCP endpoint, its printed answer as the response.
// Nothing is streamed and no agent session is kept between calls.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/cli_text.hpp"
#include "providers/mcp.hpp"
#include "providers/provider.hpp"
#include "shared/agents.hpp"

namespace vrem::providers::cli_exec {

// The prompt for an agent that sees the conversation only as text: the one
// message's text, or the earlier user and assistant turns as a JSON history
// followed by the current message. "No messages" for an empty list.
Result<std::string> conversation_text(std::span<const provider::Message> messages);

// `args` with every "{out}" replaced by `out_path`; empty without a list.
std::vector<std::string> build_args(std::optional<std::span<const std::string_view>> args,
                                    std::string_view out_path);

// The text shown when Codex refuses the model setting.
using cli_text::model_refused_message;

// The home folder and this program's path for the Antigravity preparation.
struct AgentPaths {
  std::filesystem::path home;
  std::filesystem::path bridge_exe;
};

class CliExecProvider final : public provider::LlmProvider {
 public:
  CliExecProvider(const shared::cli_agent::CliAgent& agent, std::optional<std::string> cli_path,
                  std::optional<std::string> model, std::optional<mcp::McpConnection> mcp,
                  std::optional<AgentPaths> paths = std::nullopt);

  std::string_view name() const override { return agent_->label; }
  bool supports_tools() const override { return false; }
  bool supports_streaming() const override { return false; }
  asio::awaitable<Result<provider::LlmResponse>> send_message(std::span<const provider::Message> messages,
                                                              std::optional<std::string_view> system,
                                                              std::optional<std::span<const provider::ToolDef>> tools,
                                                              const provider::EventCallback* on_event,
                                                              std::optional<std::string_view> resume) const override;

 private:
  asio::awaitable<Result<std::string>> run_agent(std::span<const provider::Message> messages,
                                                 std::optional<std::string_view> system) const;
  asio::awaitable<Result<std::string>> run_antigravity(std::span<const provider::Message> messages,
                                                       std::optional<std::string_view> system) const;

  const shared::cli_agent::CliAgent* agent_;
  std::optional<std::string> cli_path_;
  std::optional<std::string> model_;
  std::optional<mcp::McpConnection> mcp_;
  std::optional<AgentPaths> paths_;
};

}  // namespace vrem::providers::cli_exec
