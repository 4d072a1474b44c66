#pragma once
// The IPC command router: exact name matching over the command table and
// the two ways a command runs (at once on the receiving thread, or as a task
// on the runtime). The rows themselves, their argument decoding with the
// "invalid args" texts and the reply forms are commands/rows.hpp; each
// command area exports its rows and command_table.cpp gathers them.
#include <span>
#include <string_view>

#include "commands/rows.hpp"
#include "platform/shell.hpp"

namespace vrem::app::router {

using commands::rows::at_once;
using commands::rows::AtOnceFn;
using commands::rows::Body;
using commands::rows::Command;
using commands::rows::Ctx;
using commands::rows::reply;
using commands::rows::reply_json;
using commands::rows::reply_null;
using commands::rows::reply_value;
using commands::rows::Reply;
using commands::rows::Runs;
using commands::rows::task;
using commands::rows::TaskFn;

// Every registered command (command_table.cpp).
std::span<const Command> command_table();

// The rows whose bodies are the router's own: `ping`, `spike_emit`,
// `toggle_devtools`.
std::span<const Command> command_rows();

// The command of that exact name, or null. Allocates nothing.
const Command* find(std::string_view name);

// Runs one matched command as its row says (at once, or as a task).
void run_command(const Command& cmd, platform::shell::App& app, platform::shell::Call& call);

// The router the shell calls: handles the call when its name is registered.
bool route(platform::shell::App& app, platform::shell::Call& call);

// The greeting of `ping`.
inline constexpr std::string_view kPingGreeting = "Ponte OK — o processo nativo responde";
// The payload of "spike_event", as JSON text.
inline constexpr std::string_view kSpikePayload = "\"Bridge OK — evento recebido via listen()\"";

}  // namespace vrem::app::router
