/*
 * Finds out whether the configured provider is ready and which models it offers, by asking local
 * servers and vendor APIs over HTTP or by running agent programs. Both commands choose a route
 * from the config's type string; HTTP routes go through probe and program routes through
 * run_bounded, which cut the wait off at a bound taken from the mutex-guarded timings. A check
 * that turns out badly is still a successful Result holding a failing verdict, and only a type
 * that cannot be checked is a Result error. Listings report a failed request or run as an error.
 */
#include "commands/provider.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/rows.hpp"
#include "platform/async.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "providers/antigravity.hpp"
#include "providers/binary_resolver.hpp"
#include "providers/exchange.hpp"
#include "providers/install_hint.hpp"
#include "providers/providers.hpp"
#include "shared/agents.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::commands::provider {

namespace http = platform::http;
using shared::ProviderCheckKind;

namespace {

std::mutex g_timings_mu;
Timings g_timings;

// Hands out a copy, so the lock is released before a caller suspends and is not held across a
// co_await.
Timings timings() {
  std::lock_guard lock(g_timings_mu);
  return g_timings;
}

// The result is a view into the argument, which has to outlive it; callers copy it into a
// std::string while their base is still alive. A text made only of slashes becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An absent key and an empty one count the same. Code that dereferences api_key relies on this
// test having come first.
bool key_missing(const providers::ProviderConfig& c) { return !c.api_key || c.api_key->empty(); }

ProviderCheck ok_check(std::string message) { return ProviderCheck{true, ProviderCheckKind::Ok, std::move(message), std::nullopt}; }

// Whether a probe goes on where a redirect points. A request that carries an
// API key follows none: libcurl would hand "x-api-key" to any host a vendor
// address points at, and the 3xx answer reads as any other status.
enum class Redirects { follow, none };

// One request on a client of its own under `limit`; a request that runs out
// of time fails like one that could not be sent.
asio::awaitable<Result<http::Response>> probe(http::Request req, platform::Duration limit,
                                              Redirects redirects = Redirects::follow) {
  // The limit is set on the request and again around the whole send, so the coroutine stops
  // waiting even if the client's own timeout does not fire.
  req.timeout = limit;
  auto client = http::Client::create(http::ClientOptions{.follow_redirects = redirects == Redirects::follow});
  if (!client) co_return fail(std::move(client.error()));
  // Copied now because req is moved into send, and the timeout text below still needs the address.
  std::string url = req.url;
  auto r = co_await platform::within(limit, client->send(std::move(req)));
  // An empty outer value means the time ran out. A send that failed within the limit goes out
  // through the next line with its own error text.
  if (!r) co_return fail(fmt::format("error sending request for url ({})", url));
  co_return std::move(*r);
}

// The base addresses of the local servers.
std::string ollama_base(const providers::ProviderConfig& c, const providers::Endpoints& e) {
  // A configured address wins over the endpoint default, and one set to an empty string still
  // counts as configured.
  return c.ollama_url ? *c.ollama_url : e.ollama_url;
}
std::string lm_studio_base(const providers::ProviderConfig& c, const providers::Endpoints& e) {
  return c.lm_studio_url ? *c.lm_studio_url : e.lm_studio_url;
}

// ---- checks ------------------------------------------------------------------

asio::awaitable<ProviderCheck> check_ollama(const providers::ProviderConfig& c, const providers::Endpoints& e) {
  std::string base = ollama_base(c, e);
  auto r = co_await probe(http::Request{.method = "GET", .url = base + "/api/tags"}, timings().local_server);
  // Any HTTP answer proves that something is listening, so a bad status is ExecFailed and not
  // NotRunning.
  if (r) {
    if (r->is_success()) co_return ok_check(fmt::format("Ollama disponivel em {}", base));
    co_return ProviderCheck::fail(ProviderCheckKind::ExecFailed, fmt::format("Ollama retornou {}", r->status()));
  }
  // The program is looked up only once the server has stayed silent, to tell "installed but not
  // started" from "not installed", which carry different hints.
  if (co_await providers::binary_resolver::resolve_binary_path("ollama", std::nullopt))
    co_return ProviderCheck::fail(ProviderCheckKind::NotRunning,
                                  fmt::format("Ollama esta instalado, mas nao respondeu em {}", base),
                                  providers::install_hint::not_running("ollama"));
  co_return ProviderCheck::fail(ProviderCheckKind::NotInstalled,
                                fmt::format("Ollama nao respondeu em {} e nao foi encontrado", base),
                                providers::install_hint::not_installed("ollama"));
}

// Runs `program args` with no input under `limit`: its output, the start
// failure's text, or nothing when the time ran out (the child is killed).
struct Run {
  std::optional<Result<platform::process::Output>> output;  // none: out of time
};
asio::awaitable<Run> run_bounded(std::string program, std::vector<std::string> args, platform::Duration limit,
                                 std::optional<std::filesystem::path> cwd = std::nullopt) {
  platform::process::Command cmd{.program = std::move(program), .args = std::move(args)};
  cmd.cwd = std::move(cwd);
  // An agent that stops to ask something gets end of input at once and does not sit waiting until
  // the limit.
  cmd.in = platform::process::Stdio::null;
  co_return Run{co_await platform::within(limit, platform::process::run(std::move(cmd)))};
}

// Decoding comes first so that stray bytes in a program's output cannot put invalid UTF-8 into a
// reply; trimming then drops the line end, as in "1.2.3\n" giving "1.2.3".
std::string trimmed_text(std::string_view bytes) {
  return std::string(shared::text::trim_unicode(shared::text::utf8_lossy(bytes)));
}

// Goes through four gates in order: a configured path must exist, the program must resolve,
// "--version" must finish in time, and its exit status must be success. The first gate that fails
// decides the verdict, so a wrong configured path is Misconfigured and is not reported as a
// missing program.
asio::awaitable<ProviderCheck> check_cli(const shared::cli_agent::CliAgent& agent, const providers::ProviderConfig& c) {
  auto override_path = c.cli_path(agent.id);
  // A path that cannot be examined (too long, a loop of links, no
  // permission) is one that is not there.
  if (override_path && !providers::binary_resolver::override_target(*override_path))
    co_return ProviderCheck::fail(
        ProviderCheckKind::Misconfigured,
        fmt::format("O caminho configurado para {} nao existe: {}", agent.label, *override_path));
  auto path = co_await providers::binary_resolver::resolve_binary_path(agent.executable, override_path);
  if (!path)
    co_return ProviderCheck::fail(ProviderCheckKind::NotInstalled,
                                  fmt::format("{} nao encontrado neste computador", agent.label),
                                  providers::install_hint::not_installed(agent.id));
  auto run = co_await run_bounded(*path, {"--version"}, timings().agent_version);
  // The outer test is for the timeout and the inner one for a program that could not be started.
  // The order matters, since the inner Result exists only when the time did not run out.
  if (!run.output || !*run.output) {
    std::string why = run.output ? run.output->error() : "tempo esgotado";
    co_return ProviderCheck::fail(ProviderCheckKind::ExecFailed,
                                  fmt::format("{} em {} nao respondeu: {}", agent.label, *path, why),
                                  providers::install_hint::not_installed(agent.id));
  }
  const auto& out = **run.output;
  // A failed run is explained by its error stream; a successful one shows its standard output as
  // the version.
  if (!out.status.success())
    co_return ProviderCheck::fail(ProviderCheckKind::ExecFailed,
                                  fmt::format("{} erro: {}", agent.label, trimmed_text(out.err)),
                                  providers::install_hint::not_installed(agent.id));
  co_return ok_check(fmt::format("{} disponivel ({}) — {}", agent.label, *path, trimmed_text(out.out)));
}

// The model catalog an agent prints: Codex "debug models", Antigravity "models".
asio::awaitable<Result<ModelList>> list_agent_models(const providers::ProviderConfig& c, bool codex) {
  std::string_view label = codex ? "Codex" : "Antigravity";
  // Antigravity is known by two names: "agy" is the executable searched for, "antigravity" the id
  // under which its path is configured. Codex uses one name for both.
  auto path = co_await providers::binary_resolver::resolve_binary_path(
      codex ? "codex" : "agy", c.cli_path(codex ? "codex" : "antigravity"));
  if (!path) co_return fail(fmt::format("{} nao encontrado", label));
  // The agent is started in the temp root, so its listing does not depend on the directory the
  // application happens to run in.
  auto dir = platform::paths::temp_root();
  if (!dir) co_return fail(fmt::format("Falha ao listar modelos do {}: {}", label, dir.error()));
  std::vector<std::string> args = codex ? std::vector<std::string>{"debug", "models"} : std::vector<std::string>{"models"};
  auto run = co_await run_bounded(*path, std::move(args), timings().agent_models, *dir);
  // The 30 in this text is written out and does not follow agent_models; a change to that bound
  // has to be made here too.
  if (!run.output) co_return fail(fmt::format("{} nao listou os modelos em 30 s", label));
  if (!*run.output) co_return fail(fmt::format("Falha ao listar modelos do {}: {}", label, run.output->error()));
  const auto& out = **run.output;
  if (!out.status.success()) co_return fail(fmt::format("{} nao listou os modelos: {}", label, trimmed_text(out.err)));
  std::string text = shared::text::utf8_lossy(out.out);
  if (codex) co_return parse_codex_catalog(text);
  co_return providers::antigravity::parse_models(text);
}

asio::awaitable<ProviderCheck> check_lm_studio(const providers::ProviderConfig& c, const providers::Endpoints& e) {
  std::string base = lm_studio_base(c, e);
  // Slashes at the end are cut before the join, so a base ending in "/v1//" asks for "/v1/models".
  // The messages below still show the address as configured.
  auto r = co_await probe(
      http::Request{.method = "GET", .url = std::string(trim_trailing_slashes(base)) + "/models"},
      timings().local_server);
  // Unlike the Ollama check, no program is looked up here, so silence reads as NotRunning whether
  // or not LM Studio is installed.
  if (!r)
    co_return ProviderCheck::fail(ProviderCheckKind::NotRunning, fmt::format("LM Studio nao respondeu em {}", base),
                                  providers::install_hint::not_running("lm_studio"));
  if (r->is_success()) co_return ok_check(fmt::format("LM Studio disponivel em {}", base));
  co_return ProviderCheck::fail(ProviderCheckKind::ExecFailed, fmt::format("LM Studio retornou {}", r->status()));
}

asio::awaitable<ProviderCheck> check_key(const providers::ProviderConfig& c, const providers::Endpoints& e) {
  // Anything but "openai_api" is treated as Anthropic, so callers must have narrowed the type to
  // these two first.
  bool openai = c.type == "openai_api";
  if (key_missing(c))
    co_return ProviderCheck::fail(ProviderCheckKind::BadCredentials, "API key nao configurada. Insira sua key abaixo.",
                                  providers::install_hint::credentials(c.type));
  // A reference into the caller's config, used again after the suspensions below; check_provider
  // keeps that config in its own frame until this check is done.
  const std::string& key = *c.api_key;
  http::Request req;
  if (openai) {
    req = http::Request{.method = "GET", .url = e.openai_url + "/v1/models"};
    req.header("Authorization", "Bearer " + key);
  } else {
    // The Anthropic key is tried with a real message capped at one token, so a 200 shows that the
    // key may create messages. The OpenAI key is tried only by listing models.
    req = http::Request{.method = "POST", .url = e.anthropic_url + "/v1/messages"};
    req.header("x-api-key", key).header("anthropic-version", "2023-06-01").header("content-type", "application/json");
    req.body = http::Body::bytes(
        R"({"model":"claude-haiku-4-5","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  }
  auto limit = timings().api_key;
  auto r = co_await probe(std::move(req), limit, Redirects::none);
  if (!r) co_return ProviderCheck::fail(ProviderCheckKind::ExecFailed, "Falha na conexao: " + r.error());
  std::string body;
  // These four statuses have fixed wording in api_key_verdict and need no body. A status given a
  // case there, or losing one, should change here as well.
  if (r->status() != 200 && r->status() != 401 && r->status() != 403 && r->status() != 429) {
    // Reading the body gets a fresh limit, so with the default of 10 s the whole check can take
    // about 20 s.
    auto text = co_await platform::within(limit, r->text());
    // The key is hidden before the text can reach the user, since an error body may quote it. If
    // reading fails the body stays empty and the verdict shows the status alone.
    if (text && *text) body = providers::detail::redact(std::move(**text), key);
  }
  co_return api_key_verdict(r->status(), body, openai ? "OpenAI" : "Anthropic", c.type);
}

// ---- model lists -----------------------------------------------------------------

struct ListSpec {
  std::string_view label;      // "OpenAI", "Ollama", ...
  std::string_view list_key;   // "data" or "models"
  std::string_view id_key;     // "id" or "name"
  bool labelled = false;       // label from "display_name"
};

// Takes spec by reference across suspensions. Callers pass a temporary, which lives until the full
// co_await expression ends, so the returned awaitable must be awaited in that same expression and
// not stored.
asio::awaitable<Result<ModelList>> http_list(http::Request req, platform::Duration limit, const ListSpec& spec,
                                             std::string unreachable, Redirects redirects = Redirects::follow) {
  auto r = co_await probe(std::move(req), limit, redirects);
  // An empty unreachable text selects the transport error, as the vendor APIs want; the local
  // servers pass a sentence naming their address.
  if (!r) co_return fail(unreachable.empty() ? "Falha na conexao: " + r.error() : std::move(unreachable));
  if (!r->is_success()) co_return fail(fmt::format("{} retornou {}", spec.label, r->status()));
  auto body = co_await platform::within(limit, r->bytes());
  if (!body || !*body) co_return fail(providers::detail::decode_error(*r));
  auto value = shared::json::parse(**body);
  if (!value) co_return fail(providers::detail::decode_error(*r));
  ModelList out;
  // For a value that is not an object, end() is only a placeholder that the next test discards.
  // Valid JSON of another shape, such as {"data":null}, gives an empty list and no error.
  auto list = value->is_object() ? value->find(spec.list_key) : value->end();
  if (!value->is_object() || list == value->end() || !list->is_array()) co_return out;
  for (const auto& m : *list) {
    const std::string* id = m.is_object() ? providers::detail::string_member(m, spec.id_key) : nullptr;
    // One entry without a usable id is passed over, so it does not cost the user the rest of the
    // list.
    if (!id) continue;
    const std::string* label = spec.labelled ? providers::detail::string_member(m, "display_name") : nullptr;
    out.emplace_back(*id, label ? *label : *id);
  }
  co_return out;
}

// An id needs a chat prefix and none of the listed words. "o3-mini" passes because a digit follows
// the "o", "omni-x" fails on that same digit test, and "gpt-4o-audio-preview" has the prefix but
// is dropped for "audio".
bool is_openai_chat_id(std::string_view id) {
  bool kept = id.starts_with("gpt-") || id.starts_with("chatgpt") ||
              (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9');
  if (!kept) return false;
  for (std::string_view bad : {"embed", "audio", "realtime", "image", "tts", "transcribe"})
    if (id.find(bad) != std::string_view::npos) return false;
  return true;
}

}  // namespace

Timings set_timings(Timings t) {
  std::lock_guard lock(g_timings_mu);
  // The swap is one step under the lock, so no reader sees half-changed bounds. A probe already
  // waiting keeps the limit it was started with.
  return std::exchange(g_timings, t);
}

ProviderCheck api_key_verdict(int status, std::string_view body, std::string_view label, std::string_view type) {
  switch (status) {
    case 200: return ok_check(fmt::format("{} API autenticada", label));
    case 401:
      return ProviderCheck::fail(ProviderCheckKind::BadCredentials, "API key invalida",
                                 providers::install_hint::credentials(type));
    case 403:
      return ProviderCheck::fail(ProviderCheckKind::BadCredentials, "API key sem permissao",
                                 providers::install_hint::credentials(type));
    // Being rate limited counts as success: the service answered about usage and did not reject
    // the key.
    case 429: return ok_check(fmt::format("{} API autenticada (rate limited, mas key valida)", label));
    default: return ProviderCheck::fail(ProviderCheckKind::ExecFailed, fmt::format("{} retornou {}: {}", label, status, body));
  }
}

// Agents are matched first, through the shared agent table, then the fixed type names. The outer
// error is kept for "none" and unknown types.
asio::awaitable<Result<ProviderCheck>> check_provider(const providers::Endpoints& endpoints,
                                                      providers::ProviderConfig c, std::optional<bool> force_refresh) {
  // Refers into c, which the coroutine frame owns because it is taken by value; the checks awaited
  // below borrow the same object.
  const std::string& type = c.type;
  // A refresh drops the remembered location of every agent, not just the selected one, and must
  // come before the check so that the lookup starts afresh. An absent flag means no refresh.
  if (force_refresh.value_or(false))
    for (const auto& agent : shared::cli_agent::all()) co_await providers::binary_resolver::forget(agent.executable);
  if (const auto* agent = shared::cli_agent::cli_agent(type)) co_return co_await check_cli(*agent, c);
  if (type == "none") co_return fail("Nenhum provider selecionado");
  if (type == "ollama") co_return co_await check_ollama(c, endpoints);
  if (type == "lm_studio") co_return co_await check_lm_studio(c, endpoints);
  if (type == "openai_api" || type == "anthropic_api") co_return co_await check_key(c, endpoints);
  co_return fail(fmt::format("Provider desconhecido: {}", type));
}

// Sorting is by character in descending order, so "gpt-4", "o3", "gpt-4o" comes out as "o3",
// "gpt-4o", "gpt-4". Each id also serves as its own label.
ModelList openai_chat_models(const std::vector<std::string>& ids) {
  ModelList out;
  for (const auto& id : ids)
    if (is_openai_chat_id(id)) out.emplace_back(id, id);
  // Equal ids are equal pairs, so no tie needs its order kept.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

Result<ModelList> parse_codex_catalog(std::string_view text) {
  auto value = shared::json::parse(text);
  if (!value) return fail("Catalogo do Codex ilegivel: " + value.error());
  ModelList out;
  // Only unreadable JSON is an error; a readable catalog without a "models" array is an empty
  // list.
  if (!value->is_object()) return out;
  auto models = value->find("models");
  if (models == value->end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    const std::string* visibility = providers::detail::string_member(m, "visibility");
    const std::string* slug = providers::detail::string_member(m, "slug");
    // Both members are required: {"slug":"a","visibility":"list"} becomes ("a", "a"), while an
    // entry with no visibility is left out like a hidden one.
    if (!visibility || *visibility != "list" || !slug) continue;
    const std::string* label = providers::detail::string_member(m, "display_name");
    out.emplace_back(*slug, label ? *label : *slug);
  }
  return out;
}

asio::awaitable<Result<ModelList>> list_provider_models(const providers::Endpoints& e, providers::ProviderConfig c) {
  const std::string& type = c.type;
  // One copy serves the whole call, so a set_timings in between cannot mix old and new bounds.
  Timings t = timings();
  if (type == "openai_api" || type == "anthropic_api") {
    if (key_missing(c)) co_return fail("API key nao configurada");
    bool openai = type == "openai_api";
    // One request is made and no further page is followed, so the Anthropic list holds only what
    // this first answer contains.
    http::Request req{.method = "GET", .url = openai ? e.openai_url + "/v1/models" : e.anthropic_url + "/v1/models?limit=100"};
    if (openai) req.header("Authorization", "Bearer " + *c.api_key);
    else req.header("x-api-key", *c.api_key).header("anthropic-version", "2023-06-01");
    auto list = co_await http_list(std::move(req), t.api_models,
                                   ListSpec{openai ? "OpenAI" : "Anthropic", "data", "id", !openai}, {},
                                   Redirects::none);
    // Anthropic's list keeps the server's order and display names. OpenAI's goes on to be filtered
    // and sorted, as that account listing also names models that do not chat.
    if (!list || !openai) co_return list;
    std::vector<std::string> ids;
    // The ids are moved out, which is fine because the list is not read again.
    for (auto& [id, label] : *list) ids.push_back(std::move(id));
    co_return openai_chat_models(ids);
  }
  if (type == "ollama") {
    std::string base = ollama_base(c, e);
    co_return co_await http_list(http::Request{.method = "GET", .url = base + "/api/tags"}, t.local_server,
                                 ListSpec{"Ollama", "models", "name"}, fmt::format("Ollama nao respondeu em {}", base));
  }
  if (type == "lm_studio") {
    std::string base = lm_studio_base(c, e);
    co_return co_await http_list(
        http::Request{.method = "GET", .url = std::string(trim_trailing_slashes(base)) + "/models"}, t.local_server,
        ListSpec{"LM Studio", "data", "id"}, fmt::format("LM Studio nao respondeu em {}", base));
  }
  if (type == "codex" || type == "antigravity") co_return co_await list_agent_models(c, type == "codex");
  // A type with no listing, "none" and unknown ones included, gives an empty list where
  // check_provider would answer with an error.
  co_return ModelList{};
}

Status open_external(platform::shell::App& app, std::string url) {
  if (!url.starts_with("https://")) return fail("URL nao permitida: " + url);
  return app.open_url(url);
}

// ---- router rows -----------------------------------------------------------

namespace {
// Keys name only the by-value parameters, in their order; the endpoints and the application are
// shared objects and get none. The binder refuses to compile a row whose key count differs.
constexpr rows::Command kRows[] = {
    rows::task<&open_external>("open_external", "url"),
    rows::task<&list_provider_models>("list_provider_models", "providerConfig"),
    rows::task<&check_provider>("check_provider", "providerConfig", "forceRefresh"),
};
}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::provider
