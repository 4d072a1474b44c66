/*
 * Drives one run of a command-line agent from its name to a trimmed answer or an error text for
 * the user. The run takes place in a temporary folder, with the prompt on standard input and the
 * reply taken from a file or from standard output. Three agents leave the common path: Gemini gets
 * a prepared session that is synced back, Codex first runs once more to list its models, and
 * Antigravity has its own input line and reply reader. Both Codex runs draw on one time limit, and
 * a failure at any step ends the rest.
 */
#include "providers/cli_text.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/async.hpp"
#include "platform/paths.hpp"
#include "providers/agent_files.hpp"
#include "providers/antigravity.hpp"
#include "providers/binary_resolver.hpp"
#include "providers/codex_config.hpp"
#include "providers/gemini.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::cli_text {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Command;

std::string lossy(std::string_view s) { return shared::text::utf8_lossy(s); }

// Cut, not rounded: 90.9 s is shown as 90.
long whole_seconds(platform::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What a run that failed says: one line that says why, never the input
// (the e-mail) the agent echoed; Codex's advice where it has one.
std::string failure_text(const std::string& label, bool codex, const platform::process::Output& out,
                         std::string_view input, std::optional<std::string_view> model) {
  std::string err = lossy(out.err);
  std::string detail = agent_files::failure_line(err, lossy(out.out), input);
  // The advice is searched for in the whole standard error, because the one line kept in `detail`
  // may not hold the phrase. When there is advice, the exit code is left out of the text.
  if (codex)
    if (auto advice = codex_advice(err, detail, model)) return std::move(*advice);
  return fmt::format("O {} falhou (saída {}): {}", label, out.status.code, detail);
}

// Runs `cmd` with `input` on its standard input until it ends, for at most
// `limit` (then it is killed): how it ended, or the user's text of why it
// did not start or could not be waited for, or of the limit.
asio::awaitable<Result<agent_files::Finished>> run_once(const std::string& label, const Command& cmd,
                                                        std::string input, platform::Duration limit,
                                                        platform::Duration whole_limit) {
  auto child = Child::spawn(cmd);
  if (!child) co_return fail(fmt::format("Não consegui executar o {} ({}).", label, child.error()));
  // Two limits apply at once: `limit` bounds the whole wait here, and the stall time goes down to
  // feed_and_collect, which reports it through `stalled`. An empty outer result means `limit` ran
  // out; an error in the inner one means the wait itself failed.
  auto run = co_await platform::within(limit, agent_files::feed_and_collect(*child, std::move(input),
                                                                            agent_files::timings().stall));
  if (!run) {
    child->kill();
    // The text names the caller's whole limit, not what was left of it: with 60 s in all and 12 s
    // spent on the catalog, the second run is stopped after 48 s but the user reads 60.
    co_return fail(fmt::format("O {} não respondeu em {} s.", label, whole_seconds(whole_limit)));
  }
  if (!*run) co_return fail(fmt::format("Erro aguardando o {} ({}).", label, run->error()));
  // A non-zero exit or a stall still counts as a finished run here, so each caller must check
  // `stalled` and the status itself.
  co_return std::move(**run);
}

// The "-c" pair that hands a Codex text run its own model catalog with no
// model's tools (codex_config::toolless_catalog), written into the run's
// folder `dir`. The catalog comes from the same executable, so the models,
// their instructions and the default stay those of the installed version.
asio::awaitable<Result<std::vector<std::string>>> codex_catalog_args(const std::string& label, const Command& run,
                                                                     const fs::path& dir,
                                                                     std::optional<std::string_view> model,
                                                                     platform::Duration limit) {
  // Same program, folder and environment as the real run but its own arguments, so both runs ask
  // the same installation. The caller adds the endpoint's variables later, so they are not set
  // here.
  Command cmd;
  cmd.program = run.program;
  cmd.cwd = run.cwd;
  cmd.env = run.env;
  cmd.args = {"debug", "models", "--bundled"};
  auto done = co_await run_once(label, cmd, "", limit, limit);
  if (!done) co_return fail(std::move(done.error()));
  if (done->stalled) co_return fail(agent_files::stalled_message(label, agent_files::timings().stall));
  const auto& out = done->output;
  // The empty input is right: this run was fed nothing that it could echo.
  if (!out.status.success()) co_return fail(failure_text(label, true, out, "", model));
  auto catalog = codex_config::toolless_catalog(out.out);
  if (!catalog) co_return fail(fmt::format("Não consegui ler os modelos do {} ({}).", label, catalog.error()));
  // The real run reads this file, so `dir` has to outlive that run; the TempDir in complete sees
  // to it.
  fs::path file = dir / "models.json";
  if (auto written = platform::paths::write_atomic(file, *catalog); !written)
    co_return fail(fmt::format("Não consegui preparar a pasta do {} ({}).", label, written.error()));
  // The path goes as a quoted JSON string, since "-c" reads its value as TOML and a backslash or
  // quote must be escaped: C:\a\models.json becomes "C:\\a\\models.json".
  co_return std::vector<std::string>{"-c", "model_catalog_json=" + shared::json::dump(nlohmann::json(lossy(file.string())))};
}

}  // namespace

std::string prompt(std::string_view system, std::string_view user) {
  // Trimming serves the test alone; a system text that is not blank goes in with its own spaces
  // and line breaks.
  if (shared::text::trim(system).empty()) return std::string(user);
  return fmt::format("{}\n\n---\n\n{}", system, user);
}

std::vector<std::string> text_args(const shared::cli_agent::CliAgent& agent, std::optional<std::string_view> model,
                                   std::string_view out_path, std::optional<std::string_view> policy_path) {
  std::vector<std::string> args;
  if (!agent.text_args) return args;
  // An argument is replaced when it is exactly "{out}"; one that merely contains it stays as
  // written. Each fixed argument yields exactly one entry, which complete relies on when it
  // inserts Codex's options by count.
  for (auto a : *agent.text_args) args.emplace_back(a == "{out}" ? out_path : a);
  if (policy_path) {
    args.emplace_back("--policy");
    args.emplace_back(*policy_path);
  }
  if (model) {
    auto m = shared::text::trim(*model);
    if (!m.empty()) {
      args.emplace_back("--model");
      args.emplace_back(m);
    }
  }
  // The prompt itself is never an argument: it travels on standard input, so the flag gets an
  // empty value, and without a flag "-" closes the list.
  if (agent.text_prompt_flag) {
    args.emplace_back(*agent.text_prompt_flag);
    args.emplace_back();
  } else {
    args.emplace_back("-");
  }
  return args;
}

std::string model_refused_message(std::optional<std::string_view> model) {
  return fmt::format(
      "O modelo \"{}\" não é aceito pela sua conta do Codex. Em Configurações › Provedor de IA, clique em \"Testar "
      "provider\" para atualizar a lista de modelos ou deixe o campo Modelo vazio para usar o padrão do Codex.",
      model.value_or(""));
}

std::optional<std::string> codex_advice(std::string_view err, std::string_view detail,
                                        std::optional<std::string_view> model) {
  // The update advice is tested first, so it wins when both kinds of phrase appear, and it alone
  // quotes `detail`.
  if (err.find("unexpected argument") != std::string_view::npos ||
      err.find("unrecognized subcommand") != std::string_view::npos)
    return "Atualize o Codex CLI para conectar as ferramentas da Vrem com segurança. " + std::string(detail);
  if (err.find("model is not supported") != std::string_view::npos) return model_refused_message(model);
  return std::nullopt;
}

Result<std::string> antigravity_reply(const platform::process::Output& finished,
                                      const std::optional<mcp::McpConnection>& connection) {
  auto reply = antigravity::parse_stream(lossy(finished.out), connection);
  // Done before the outcome is judged, so a failed run leaves no conversation behind to forget
  // later.
  if (reply.conversation_id) antigravity::forget(*reply.conversation_id);
  // The exit status decides only when the stream gave neither an answer nor a result. A run that
  // answered and then exited with 1 still returns its answer.
  if (!reply.answer && !reply.result_seen && !finished.status.success())
    return fail(antigravity::failure_message(lossy(finished.err), connection));
  return reply.answer;
}

// The agent, the connection and the text views are read after the task has been suspended, so the
// caller must keep them alive until it ends.
asio::awaitable<Result<std::string>> complete(const shared::cli_agent::CliAgent& agent, std::string_view system,
                                              std::string_view user, Env env,
                                              std::optional<std::string_view> override_path,
                                              std::optional<std::string_view> model, platform::Duration limit,
                                              const std::optional<mcp::McpConnection>& connection) {
  const std::string label(agent.label);
  auto exe = co_await binary_resolver::resolve_binary_path(agent.executable, override_path);
  if (!exe) co_return fail(fmt::format("{} não encontrado. Configure o caminho em Configurações › Provedor de IA.", label));

  // Removed with everything in it when this frame goes, whatever the outcome.
  auto dir = platform::paths::TempDir::create(fmt::format("text-{}", agent.executable));
  if (!dir) co_return fail(fmt::format("Não consegui preparar a pasta do {} ({}).", label, dir.error()));

  std::optional<gemini::Session> session;
  if (agent.id == "gemini") {
    auto s = gemini::prepare_text(dir->path());
    if (!s) co_return fail(fmt::format("Não consegui preparar a sessão do {} ({}).", label, s.error()));
    session = std::move(*s);
  }

  fs::path out_file = dir->path() / "response.txt";
  std::optional<std::string> policy;
  if (session) policy = lossy(session->policy_path.string());
  Command cmd;
  cmd.program = *exe;
  cmd.cwd = session ? session->work_dir : dir->path();
  cmd.args = text_args(agent, model, lossy(out_file.string()), policy);
  // Later writes win: the caller's values first, then the session's, and last the two Gemini
  // variables, whose values from either source are dropped.
  for (auto& [k, v] : env) cmd.env[k] = v;
  if (session) {
    for (const auto& [k, v] : session->env) cmd.env[k] = v;
    cmd.env["GEMINI_SYSTEM_MD"] = std::nullopt;
    cmd.env["GEMINI_MODEL"] = std::nullopt;
  }
  // The clock starts before the catalog run, so the time that run takes is deducted from the real
  // one.
  const auto started = std::chrono::steady_clock::now();
  if (agent.id == "codex") {
    // The user's own endpoint, the catalog of models without tools and the
    // last tool switched off, after the agent's fixed options.
    auto catalog = co_await codex_catalog_args(label, cmd, dir->path(), model, limit);
    if (!catalog) co_return fail(std::move(catalog.error()));
    auto endpoint = codex_config::user_endpoint();
    for (auto& [k, v] : endpoint.env) cmd.env[k] = std::move(v);
    auto extra = std::move(endpoint.args);
    extra.insert(extra.end(), catalog->begin(), catalog->end());
    // The Plan-mode question, which this release offers whatever its
    // features and its catalog say, goes only with its own switch.
    extra.insert(extra.end(), {"-c", std::string(kNoUserInputTool)});
    // The extra options go right behind the fixed ones, before the model and the closing "-". With
    // 6 fixed arguments they start at index 6, and "-" stays last.
    auto fixed = static_cast<std::ptrdiff_t>(agent.text_args ? agent.text_args->size() : 0);
    cmd.args.insert(cmd.args.begin() + fixed, extra.begin(), extra.end());
  }

  std::string input = prompt(system, user);
  if (agent.id == "antigravity") input = antigravity::stdin_line(input);

  // Negative when the catalog run used up the limit, hence the floor of zero below.
  auto left = limit - (std::chrono::steady_clock::now() - started);
  // `input` is copied, not moved, because failure_text needs it afterwards to keep the echoed
  // prompt out of the message.
  auto run = co_await run_once(label, cmd, input, std::max(left, platform::Duration::zero()), limit);
  if (!run) co_return fail(std::move(run.error()));
  auto& finished = *run;
  const auto& out = finished.output;

  // Before the checks that follow, so a run that stalled or exited with an error is synced back
  // too.
  if (session) session->sync_back();
  if (finished.stalled) co_return fail(agent_files::stalled_message(label, agent_files::timings().stall));
  // Ahead of the status check, since antigravity_reply weighs the exit status against the stream
  // itself.
  if (agent.id == "antigravity") co_return antigravity_reply(out, connection);

  if (!out.status.success()) {
    if (session) {
      // Stays empty when a signal ended the run, as there is no exit code to report then.
      std::optional<int> code;
      if (!out.status.signal) code = out.status.code;
      co_return fail(gemini::error_message(code, lossy(out.err), session->has_credentials));
    }
    co_return fail(failure_text(label, agent.id == "codex", out, input, model));
  }
  // Checked after the status, so an agent's own failure text comes first. An exit of 0 is not
  // enough: the agent may have answered a prompt it received only in part.
  if (!finished.written)
    co_return fail(fmt::format("Não consegui enviar o texto ao {} ({}).", label, finished.written.error()));
  if (session) co_return gemini::parse_output(lossy(out.out));

  std::string answer;
  // A missing or blank file falls back to standard output, which also serves an agent whose
  // arguments never name the file. If both are blank the answer is empty, and that is no error.
  if (auto file = agent_files::read_file(out_file); file && !shared::text::trim(lossy(*file)).empty())
    answer = lossy(*file);
  else
    answer = lossy(out.out);
  co_return std::string(shared::text::trim(answer));
}

}  // namespace vrem::providers::cli_text
