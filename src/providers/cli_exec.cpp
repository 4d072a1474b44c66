/*
 * Answers a chat turn by running a command-line agent once as a child process and handing back its
 * final text. `send_message` picks one of two routes by agent id: Antigravity has its MCP setup
 * ensured and then runs through `cli_text::complete`, while the others go through `run_agent`,
 * which builds the prompt, arguments and environment itself and collects the output. On that
 * second route the answer comes from an output file when the agent wrote one, else from standard
 * output. Both routes return a plain string with the connection's secrets redacted, which is then
 * wrapped as a finished response.
 */
#include "providers/cli_exec.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "providers/agent_files.hpp"
#include "providers/antigravity.hpp"
#include "providers/binary_resolver.hpp"
#include "providers/cli_text.hpp"
#include "providers/codex_config.hpp"
#include "providers/gemini.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::cli_exec {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Command;
using platform::process::Stdio;

std::string lossy(std::string_view s) { return shared::text::utf8_lossy(s); }

// Antigravity answers within this bound.
constexpr auto kAntigravityLimit = std::chrono::seconds(600);

// The output file outside a work folder: "vrem-{binary}-{pid}-{nanos}.txt".
Result<fs::path> loose_output_file(std::string_view binary) {
  auto root = platform::paths::temp_root();
  if (!root) return fail(root.error());
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; it becomes 0, so the name never carries a
  // minus sign.
  long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return *root / fmt::format("vrem-{}-{}-{}.txt", binary, ::getpid(), nanos);
}


provider::LlmResponse response_of(std::string text) {
  provider::LlmResponse r;
  r.text = std::move(text);
  r.stop_reason = "end_turn";
  return r;
}

}  // namespace

// A lone message is passed on bare. With more, all but the last become a JSON array and the last
// follows as the current message: user "a", assistant "b", user "c" gives
// [{"content":"a","role":"user"},{"content":"b","role":"assistant"}] and then "c". An empty list
// is an error, which also keeps `size() - 1` and `back()` valid.
Result<std::string> conversation_text(std::span<const provider::Message> messages) {
  if (messages.empty()) return fail("No messages");
  if (messages.size() == 1) return messages.front().content.as_text();
  nlohmann::json history = nlohmann::json::array();
  for (const auto& m : messages.first(messages.size() - 1)) {
    // Other roles are left out of the history. The last message is not filtered: it is presented
    // as the user's whatever its role says.
    if (m.role != "user" && m.role != "assistant") continue;
    history.push_back({{"content", m.content.as_text()}, {"role", m.role}});
  }
  return fmt::format("Histórico da conversa (JSON):\n{}\n\nMensagem atual do usuário:\n{}",
                     shared::json::dump(history), messages.back().content.as_text());
}

// Only an argument that is exactly "{out}" is replaced: with the path "/t/r.txt", {"-o", "{out}"}
// becomes {"-o", "/t/r.txt"}, but "--o={out}" would stay as written. No argument list gives an
// empty result.
std::vector<std::string> build_args(std::optional<std::span<const std::string_view>> args, std::string_view out_path) {
  std::vector<std::string> out;
  if (!args) return out;
  for (auto a : *args) out.emplace_back(a == "{out}" ? out_path : a);
  return out;
}

// The agent is kept as a pointer, not copied, so it must outlive the provider.
CliExecProvider::CliExecProvider(const shared::cli_agent::CliAgent& agent, std::optional<std::string> cli_path,
                                 std::optional<std::string> model, std::optional<mcp::McpConnection> mcp,
                                 std::optional<AgentPaths> paths)
    : agent_(&agent),
      cli_path_(std::move(cli_path)),
      model_(std::move(model)),
      mcp_(std::move(mcp)),
      paths_(std::move(paths)) {}

// The tool definitions, the event callback and the resume id are ignored: nothing is streamed, and
// earlier turns reach the agent only as far as the prompt text repeats them.
asio::awaitable<Result<provider::LlmResponse>> CliExecProvider::send_message(
    std::span<const provider::Message> messages, std::optional<std::string_view> system,
    std::optional<std::span<const provider::ToolDef>>, const provider::EventCallback*,
    std::optional<std::string_view>) const {
  auto answer = agent_->id == "antigravity" ? co_await run_antigravity(messages, system)
                                            : co_await run_agent(messages, system);
  if (!answer) co_return fail(answer.error());
  co_return response_of(std::move(*answer));
}

asio::awaitable<Result<std::string>> CliExecProvider::run_antigravity(std::span<const provider::Message> messages,
                                                                      std::optional<std::string_view> system) const {
  const std::string label(agent_->label);
  if (!mcp_) co_return fail(fmt::format("Conecte-se a uma empresa da Vrem antes de usar o {} no chat.", label));
  std::optional<std::string_view> override_path;
  if (cli_path_) override_path = *cli_path_;
  auto exe = co_await binary_resolver::resolve_binary_path(agent_->executable, override_path);
  if (!exe) co_return fail(fmt::format("{} nao encontrado. Configure o caminho em Settings > Provedor de IA.", label));
  AgentPaths paths;
  // Paths given to the constructor replace both lookups below, so neither HOME nor the installed
  // program is consulted then.
  if (paths_) {
    paths = *paths_;
  } else {
    const char* home = std::getenv("HOME");
    if (!home) co_return fail("Não achei a pasta do usuário.");
    paths.home = home;
    // The installed program: after an update /proc/self/exe names the
    // replaced file, which no longer exists.
    auto program = platform::paths::installed_program();
    if (!program) co_return fail(fmt::format("Não consegui localizar o app para a ponte MCP ({}).", program.error()));
    paths.bridge_exe = *program;
  }
  // This has to succeed before the run starts; a failure ends the turn without starting the chat
  // run.
  if (auto s = co_await antigravity::ensure_mcp(*exe, paths.home, paths.bridge_exe); !s) co_return fail(s.error());
  cli_text::Env env{{"VREM_AGY_MCP_URL", mcp_->url}, {"VREM_AGY_MCP_TOKEN", mcp_->token}};
  auto user = conversation_text(messages);
  if (!user) co_return fail(user.error());
  std::optional<std::string_view> model;
  if (model_) model = *model_;
  // The path already resolved is handed on as the program, so the run uses the same executable
  // that `ensure_mcp` was given.
  auto answer = co_await cli_text::complete(*agent_, system.value_or(""), *user, std::move(env), *exe, model,
                                            kAntigravityLimit, mcp_);
  // Error text is redacted as well as the answer, since it may quote what the agent printed.
  if (!answer) co_return fail(mcp_->redact(answer.error()));
  co_return mcp_->redact(*answer);
}

asio::awaitable<Result<std::string>> CliExecProvider::run_agent(std::span<const provider::Message> messages,
                                                                std::optional<std::string_view> system) const {
  const auto& agent = *agent_;
  const std::string label(agent.label);
  const bool needs_mcp = agent.needs_mcp;

  // 1-2. The prompt and the input text.
  std::string prompt;
  // Agents that need MCP get the whole conversation, later sent over standard input. The others
  // get only the last message, which travels as an argument.
  if (needs_mcp) {
    if (!mcp_) co_return fail(fmt::format("Conecte-se a uma empresa da Vrem antes de usar o {} no chat.", label));
    auto text = conversation_text(messages);
    if (!text) co_return fail(text.error());
    prompt = std::move(*text);
  } else {
    if (messages.empty()) co_return fail("No messages");
    prompt = messages.back().content.as_text();
  }
  // System text "S" and prompt "P" give "S", a "---" line and "P", parted by blank lines. A
  // missing or empty system text leaves the prompt alone, without a separator.
  std::string input = system && !system->empty() ? fmt::format("{}\n\n---\n\n{}", *system, prompt) : prompt;

  // 3-5. The work folder (removed with everything in it when this frame
  // goes), the output file and the Gemini session.
  std::optional<platform::paths::TempDir> work;
  if (needs_mcp) {
    auto dir = platform::paths::TempDir::create(agent.executable);
    if (!dir) co_return fail(fmt::format("Falha ao preparar sessão do {}: {}", label, dir.error()));
    work = std::move(*dir);
  }
  agent_files::RemoveFile out_file;
  // Inside a work folder of its own the file can have a fixed name; in the shared temporary root
  // the process id and the time keep runs apart.
  if (work) {
    out_file.path = work->path() / "response.txt";
  } else {
    auto loose = loose_output_file(agent.executable);
    if (!loose) co_return fail(fmt::format("Falha ao preparar sessão do {}: {}", label, loose.error()));
    out_file.path = *loose;
  }
  // Declared after `work`, so it is destroyed before the folder it was prepared in. Whether it is
  // set decides the policy argument, working folder, environment and output parsing further down.
  std::optional<gemini::Session> session;
  if (work && mcp_ && agent.id == "gemini") {
    auto s = gemini::prepare(work->path(), *mcp_);
    if (!s) co_return fail(fmt::format("Falha ao preparar sessão do {}: {}", label, s.error()));
    session = std::move(*s);
  }

  // 6. Arguments.
  codex_config::Endpoint endpoint;  // Codex: the user's own, its secrets for the environment
  auto args = build_args(agent.chat_args, lossy(out_file.path.string()));
  if (agent.id == "codex") {
    // Each setting needs its own "-c". The value is read as TOML, which is why "disabled" carries
    // inner quotes while false and 0 do not.
    for (const char* c : {"project_doc_max_bytes=0", "features.shell_tool=false", "features.apps=false",
                          "features.plugins=false", "features.remote_plugin=false", "features.hooks=false",
                          "features.codex_hooks=false", "features.plugin_hooks=false",
                          "features.skip_host_skill_discovery=true", "web_search=\"disabled\""}) {
      args.emplace_back("-c");
      args.emplace_back(c);
    }
    if (mcp_) {
      args.emplace_back("-c");
      args.push_back(mcp_->codex_config());
    }
    // The user's own endpoint, the one part of their configuration kept.
    endpoint = codex_config::user_endpoint();
    // Only the arguments are moved out here; `endpoint.env` is still needed when the child's
    // environment is filled.
    for (auto& a : endpoint.args) args.push_back(std::move(a));
  }
  if (session) {
    args.emplace_back("--policy");
    args.push_back(lossy(session->policy_path.string()));
  }
  if (model_ && !model_->empty()) {
    args.emplace_back("--model");
    args.push_back(*model_);
  }
  // The prompt goes last, after the model option. When the text travels over standard input, the
  // flag gets an empty value, or "-" stands in the prompt's place if the agent has no flag.
  if (agent.chat_prompt_flag) {
    args.emplace_back(*agent.chat_prompt_flag);
    args.push_back(needs_mcp ? std::string() : input);
  } else {
    args.push_back(needs_mcp ? std::string("-") : input);
  }

  // 7-8. Executable and process settings.
  std::optional<std::string_view> override_path;
  if (cli_path_) override_path = *cli_path_;
  auto exe = co_await binary_resolver::resolve_binary_path(agent.executable, override_path);
  if (!exe) co_return fail(fmt::format("{} nao encontrado. Configure o caminho em Settings > Provedor de IA.", label));
  Command cmd;
  cmd.program = *exe;
  cmd.args = std::move(args);
  if (session)
    cmd.cwd = session->work_dir;
  else if (work)
    cmd.cwd = work->path();
  if (agent.id == "codex" && work && mcp_) cmd.env["VREM_CODEX_MCP_TOKEN"] = mcp_->token;
  // Set after the MCP token, so a variable of the same name from the endpoint would win.
  for (auto& [k, v] : endpoint.env) cmd.env[k] = std::move(v);
  if (session) {
    for (const auto& [k, v] : session->env) cmd.env[k] = v;
    // These two follow the session's own variables, so they override entries of the same name
    // there.
    cmd.env["GEMINI_SYSTEM_MD"] = std::nullopt;
    cmd.env["GEMINI_MODEL"] = std::nullopt;
  }
  // Copilot gets its prompt as an argument; the application's own input is
  // not its to read.
  if (!needs_mcp) cmd.in = Stdio::null;

  // 9-10. Run.
  auto failed_start = [&](std::string_view why) {
    return fmt::format("Falha ao executar {}: {}. Verifique se o {} esta instalado.", agent.executable, why, label);
  };
  auto child = Child::spawn(cmd);
  if (!child) co_return fail(failed_start(child.error()));
  const auto stall = agent_files::timings().stall;
  auto run = co_await agent_files::feed_and_collect(*child, needs_mcp ? input : std::string(), stall);
  if (!run) co_return fail(failed_start(run.error()));
  if (run->stalled) {
    // A stalled run returns early, so the session is synced here as well as on the normal path
    // below.
    if (session) session->sync_back();
    co_return fail(agent_files::stalled_message(label, stall));
  }
  const auto& out = run->output;
  // An agent that exits well without having taken all its input may have answered a cut-off
  // prompt, so that answer is refused. If it exited with an error, the failure branch below
  // reports that instead.
  if (needs_mcp && out.status.success() && !run->written)
    co_return fail(fmt::format("Falha ao enviar mensagem ao {}: {}", label, run->written.error()));

  // 11. The answer file.
  std::optional<std::string> file_answer;
  if (auto file = agent_files::read_file(out_file.path); file) {
    std::string text = lossy(*file);
    auto trimmed = shared::text::trim(text);
    // A file holding only whitespace counts as no answer, which lets standard output be used
    // instead.
    if (!trimmed.empty()) file_answer = std::string(trimmed);
  }
  {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing; a file the agent never wrote
    // is no error.
    fs::remove(out_file.path, ec);
  }
  // Done before the exit status is looked at, so a failed run syncs too.
  if (session) session->sync_back();

  // 12. Failure.
  if (!out.status.success()) {
    if (session) {
      std::optional<int> code;
      // A child ended by a signal has no exit code of its own, so the code stays empty.
      if (!out.status.signal) code = out.status.code;
      co_return fail(mcp::redact(mcp_, gemini::error_message(code, lossy(out.err), session->has_credentials)));
    }
    std::string err = lossy(out.err);
    // One line that says why: the agent's banner and its echo of the input
    // (the system prompt, the conversation) stay out of the message.
    std::string detail = mcp::redact(mcp_, agent_files::failure_line(err, lossy(out.out), input));
    if (agent.id == "codex") {
      std::optional<std::string_view> model;
      if (model_) model = *model_;
      if (auto advice = cli_text::codex_advice(err, detail, model)) co_return fail(std::move(*advice));
    }
    co_return fail(fmt::format("{} erro: {}", label, detail));
  }

  // 13. Success.
  std::string answer;
  // The answer file wins over standard output. Without it, a Gemini session's output has to be
  // parsed, while any other agent's is taken as plain text.
  if (file_answer) {
    answer = std::move(*file_answer);
  } else if (session) {
    auto parsed = gemini::parse_output(lossy(out.out));
    if (!parsed) co_return fail(mcp::redact(mcp_, parsed.error()));
    answer = std::move(*parsed);
  } else {
    // The string is copied within this one expression, while the temporary that `trim` reads from
    // is still alive.
    answer = std::string(shared::text::trim(lossy(out.out)));
  }
  // A successful exit with nothing to show is reported as an error rather than as an empty reply.
  if (answer.empty()) co_return fail(fmt::format("{} retornou resposta vazia", label));
  co_return mcp::redact(mcp_, answer);
}

}  // namespace vrem::providers::cli_exec
