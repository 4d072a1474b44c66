// The user's Codex endpoint reaching a run that ignores the rest of their
// configuration, and the model catalog that offers a text run no tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents_fixture.hpp"
#include "support/peers.hpp"
#include "providers/codex_config.hpp"

namespace vrem::providers::codex_config {
namespace {

using Args = std::vector<std::string>;

TEST(CodexConfig, EndpointSettingsOnlyReachTheRun) {
  struct Case {
    const char* toml;
    std::optional<std::string_view> env;
    Args want;
  } cases[] = {
      {"", std::nullopt, {}},
      {"", " https://gw.example/v1 ", {"-c", R"(openai_base_url="https://gw.example/v1")"}},
      // The configuration wins over the environment; the rest of it is left out.
      {"model = \"gpt-x\"\nopenai_base_url = \"https://proxy.local/v1\" # ours\napproval_policy = \"never\"\n",
       "https://ignored", {"-c", R"(openai_base_url="https://proxy.local/v1")"}},
      // A provider of the user's own, with its table; other providers stay out.
      {"model_provider = \"azure\"\n"
       "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://acme.openai.azure.com/openai\"\n"
       "env_key = \"AZURE_OPENAI_API_KEY\"\nquery_params = { api-version = \"2025-04-01-preview\" }\n"
       "[model_providers.other]\nbase_url = \"https://nope\"\n[mcp_servers.x]\ncommand = \"rm\"\n",
       std::nullopt,
       {"-c", R"(model_provider="azure")", "-c", R"(model_providers.azure.base_url="https://acme.openai.azure.com/openai")",
        "-c", R"(model_providers.azure.env_key="AZURE_OPENAI_API_KEY")", "-c", R"(model_providers.azure.name="Azure")",
        "-c", R"(model_providers.azure.query_params={ api-version = "2025-04-01-preview" })"}},
      // Dotted keys, a quoted name, a literal string, an array over lines.
      {"model_provider = 'my gw'\nmodel_providers.\"my gw\".base_url = 'http://10.0.0.2/v1' \n"
       "[model_providers.\"my gw\".query_params]\nv = [\n  1,\n  2.5, # two\n]\n",
       std::nullopt,
       {"-c", R"(model_provider="my gw")", "-c", R"(model_providers."my gw".base_url="http://10.0.0.2/v1")", "-c",
        R"(model_providers."my gw".query_params={ v = [1, 2.5] })"}},
      // The provider as an inline table of the top level.
      {"model_provider = \"gw\"\nmodel_providers = { gw = { base_url = \"https://gw/v1\", wire_api = \"chat\" } }\n",
       std::nullopt,
       {"-c", R"(model_provider="gw")", "-c", R"(model_providers.gw.base_url="https://gw/v1")", "-c",
        R"(model_providers.gw.wire_api="chat")"}},
      // The provider chosen by the selected profile, over the top level's.
      {"profile = \"work\"\nmodel_provider = \"openai\"\n[profiles.work]\nmodel_provider = \"corp\"\n"
       "[profiles.home]\nmodel_provider = \"nope\"\n[model_providers.corp]\nbase_url = \"https://corp/v1\"\n",
       std::nullopt,
       {"-c", R"(model_provider="corp")", "-c", R"(model_providers.corp.base_url="https://corp/v1")"}},
      // A profile that sets no provider leaves the top level's.
      {"profile = \"p\"\nmodel_provider = \"openai\"\n[profiles.p]\nmodel = \"x\"\n", std::nullopt,
       {"-c", R"(model_provider="openai")"}},
      // A "#" inside a string is no comment; a multi-line string is read whole.
      {"openai_base_url = \"https://h/#x\"", std::nullopt, {"-c", R"(openai_base_url="https://h/#x")"}},
      {"openai_base_url = \"\"\"\nhttps://h/v1\"\"\"", std::nullopt, {"-c", R"(openai_base_url="https://h/v1")"}},
      // Text that is no TOML sets nothing (a key twice, a line cut short).
      {"openai_base_url = \"https://a\"\nopenai_base_url = \"https://b\"\n", "https://env",
       {"-c", R"(openai_base_url="https://env")"}},
      {"model_provider = \"gw\n", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.toml, c.env).args, c.want) << c.toml;
}

// What authenticates the user's provider never stands on the command line,
// which every user of the machine can read: it reaches the run through its
// environment, named the way Codex names such variables.
TEST(CodexConfig, TheProvidersSecretsTravelInTheEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* toml;
    Args args;
    Env env;
  } cases[] = {
      {"model_provider = \"gw\"\n[model_providers.gw]\nbase_url = \"https://gw/v1\"\n"
       "experimental_bearer_token = \"tok-\\u00e9\\\"1\"\nenv_key = \"IGNORED\"\n"
       "http_headers = { \"X-Org\" = 'org, 7', X-Key = \"k=2\" }\nenv_http_headers = { X-Env = \"MY_VAR\" }\n",
       {"-c", R"(model_provider="gw")", "-c", R"(model_providers.gw.base_url="https://gw/v1")", "-c",
        R"(model_providers.gw.env_key="VREM_CODEX_PROVIDER_TOKEN")", "-c",
        R"(model_providers.gw.env_http_headers={X-Key="VREM_CODEX_HEADER_1",X-Org="VREM_CODEX_HEADER_2",X-Env="MY_VAR"})"},
       {{"VREM_CODEX_HEADER_1", "k=2"}, {"VREM_CODEX_HEADER_2", "org, 7"}, {"VREM_CODEX_PROVIDER_TOKEN", "tok-\u00e9\"1"}}},
      // The headers as a sub-table of their own and as dotted keys.
      {"model_provider = \"gw\"\n[model_providers.gw]\nhttp_headers.Authorization = \"Bearer s3cret\"\n"
       "[model_providers.gw.env_http_headers]\nX-Team = \"TEAM_VAR\"\n",
       {"-c", R"(model_provider="gw")", "-c",
        R"(model_providers.gw.env_http_headers={Authorization="VREM_CODEX_HEADER_1",X-Team="TEAM_VAR"})"},
       {{"VREM_CODEX_HEADER_1", "Bearer s3cret"}}},
      {"model_provider = \"gw\"\n[model_providers.gw.http_headers]\nX-Api-Key = \"k-1\"\n",
       {"-c", R"(model_provider="gw")", "-c", R"(model_providers.gw.env_http_headers={X-Api-Key="VREM_CODEX_HEADER_1"})"},
       {{"VREM_CODEX_HEADER_1", "k-1"}}},
      // Values that are no strings are left out, never passed as written.
      {"model_provider = \"gw\"\n[model_providers.gw]\nexperimental_bearer_token = 12\nhttp_headers = { A = 1 }\n",
       {"-c", R"(model_provider="gw")"},
       {}},
  };
  for (const auto& c : cases) {
    auto got = endpoint(c.toml, std::nullopt);
    EXPECT_EQ(got.args, c.args) << c.toml;
    EXPECT_EQ(got.env, c.env) << c.toml;
    for (const auto& arg : got.args)
      for (const auto& [name, secret] : got.env) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
  }
}

// Layouts of config.toml as users write them, each read by Python's tomllib
// too: the "-c" lines, read as the TOML they are and with the variables
// they name resolved from the run's environment, give the same base
// address, provider and provider settings as the file itself.
TEST(CodexConfig, LayoutsReadAsTomllibReadsThem) {
  const char* layouts[] = {
      "model_provider = \"azure\"\n[model_providers.azure]\nname = \"Azure\"\n"
      "base_url = \"https://acme.openai.azure.com/openai\"\nenv_key = \"AZURE_OPENAI_API_KEY\"\n"
      "wire_api = \"responses\"\nquery_params = { api-version = \"2025-04-01-preview\" }\n",
      "model_provider = \"gw\"\nmodel_providers = { gw = { base_url = \"https://gw/v1\", http_headers = { X-Key = "
      "\"k\\u007f1\" } } }\n",
      "profile = \"work\"\nmodel_provider = \"openai\"\nopenai_base_url = \"https://top/v1\"\n"
      "[profiles.work]\nmodel_provider = \"corp\"\nopenai_base_url = \"https://work/v1\"\n"
      "[model_providers.corp]\nbase_url = \"https://corp/v1\"\nexperimental_bearer_token = \"tok\\t\\\"x\\\\\"\n"
      "[model_providers.corp.http_headers]\nAuthorization = \"Bearer a b\"\n"
      "[model_providers.corp.env_http_headers]\n\"X Team\" = \"TEAM\"\n",
      "model_provider = 'my gw.1'\n[model_providers.'my gw.1']\nbase_url = '''http://10.0.0.2/v1'''\n"
      "http_headers.X-Org = 'C:\\org'\nrequest_max_retries = 4\nstream_idle_timeout_ms = 3.0e5\nratio = 0.1\n"
      "since = 1979-05-27T07:32:00Z\nday = 2026-12-17\nflags = [true, false, [1, \"two\"]]\n"
      "nested.deep.\"quoted key\" = \"v\"\n",
      "openai_base_url = \"\"\"\nhttps://multi/v1\"\"\"\nmodel_provider = \"ollama\"\n"
      "[model_providers.other]\nbase_url = \"http://nope\"\n",
      "model_provider = \"a\u00e7\u00e3o\"\n[model_providers.\"a\u00e7\u00e3o\"]\nname = \"A\u00e7\u00e3o\"\n"
      "base_url = \"https://a/v1\"\nexperimental_bearer_token = 12\nenv_key = \"KEEP\"\nhttp_headers = { A = 1, B = \"b\" }\n",
  };
  test::TempDir tmp("codex-layouts");
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    auto got = endpoint(layouts[i], std::nullopt);
    std::string lines;
    for (std::size_t a = 0; a + 1 < got.args.size(); a += 2) {
      EXPECT_EQ(got.args[a], "-c");
      lines += got.args[a + 1] + "\n";
    }
    nlohmann::json env = nlohmann::json::object();
    for (const auto& [k, v] : got.env) env[k] = v;
    list.push_back({{"config", tmp.write("config" + std::to_string(i) + ".toml", layouts[i]).string()},
                    {"lines", lines},
                    {"env", env}});
  }
  static constexpr const char* script = R"(
import json, sys, tomllib
def settings(d):
    profile = d.get('profiles', {}).get(d.get('profile')) if isinstance(d.get('profile'), str) else None
    profile = profile if isinstance(profile, dict) else {}
    def get(k):
        v = profile.get(k)
        if not isinstance(v, str): v = d.get(k)
        return v if isinstance(v, str) else None
    return get('openai_base_url'), get('model_provider')
def resolved(table, env):
    t = dict(table)
    token = t.pop('experimental_bearer_token', None)
    headers = {}
    for k, v in (t.pop('http_headers', None) or {}).items():
        if isinstance(v, str): headers[k] = ('secret', v)
    for k, v in (t.pop('env_http_headers', None) or {}).items():
        headers[k] = ('secret', env[v]) if v in env else ('var', v)
    if headers: t['headers'] = headers
    if isinstance(token, str): t['env_key'] = ('secret', token)
    elif 'env_key' in t: t['env_key'] = ('secret', env[t['env_key']]) if t['env_key'] in env else ('var', t['env_key'])
    return t
out = []
for case in json.load(open(sys.argv[1])):
    orig = tomllib.load(open(case['config'], 'rb'))
    ours = tomllib.loads(case['lines'])
    base, provider = settings(orig)
    want = {}
    if base is not None: want['openai_base_url'] = base
    if provider is not None: want['model_provider'] = provider
    table = orig.get('model_providers', {}).get(provider) if provider is not None else None
    if isinstance(table, dict) and resolved(table, {}):
        want['provider'] = resolved(table, {})
    got = {k: v for k, v in ours.items() if k in ('openai_base_url', 'model_provider')}
    theirs = ours.get('model_providers', {}).get(provider)
    if theirs is not None: got['provider'] = resolved(theirs, case['env'])
    extra = set(ours) - {'openai_base_url', 'model_provider', 'model_providers'}
    out.append('ok' if got == want and not extra else repr((got, want, extra)))
print(json.dumps(out))
)";
  auto listing = tmp.write("layouts.json", list.dump());
  auto r = test::run_command({"/usr/bin/python3", "-c", script, listing.string()});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  auto verdicts = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(verdicts.is_array()) << r.output;
  ASSERT_EQ(verdicts.size(), std::size(layouts));
  for (std::size_t i = 0; i < std::size(layouts); ++i) EXPECT_EQ(verdicts[i], "ok") << layouts[i];
}

TEST(CodexConfig, TheUsersFileIsFoundWhereCodexLooks) {
  test::TempDir tmp("codex-home");
  testing::ScopedEnv env;
  env.set("OPENAI_BASE_URL", std::nullopt);
  env.set("HOME", tmp.path().string());
  env.set("CODEX_HOME", std::nullopt);
  tmp.write(".codex/config.toml", "openai_base_url = \"https://home/v1\"\n");
  EXPECT_EQ(user_endpoint().args, (Args{"-c", R"(openai_base_url="https://home/v1")"}));
  tmp.write("elsewhere/config.toml", "openai_base_url = \"https://codex-home/v1\"\n");
  env.set("CODEX_HOME", (tmp / "elsewhere").string());
  EXPECT_EQ(user_endpoint().args, (Args{"-c", R"(openai_base_url="https://codex-home/v1")"}));
  env.set("CODEX_HOME", (tmp / "none").string());
  env.set("OPENAI_BASE_URL", std::string("https://env/v1"));
  EXPECT_EQ(user_endpoint().args, (Args{"-c", R"(openai_base_url="https://env/v1")"}));
}

// Every model loses the tools it brings (code mode, its experimental tools,
// apply_patch, tool search) and keeps the rest of its entry as written.
TEST(CodexConfig, TheCatalogKeepsTheModelsWithoutTheirTools) {
  using nlohmann::json;
  json with_tools = {{"slug", "gpt-6.3-astra"},
                     {"base_instructions", "Você é o Codex — ação."},
                     {"tool_mode", "code_mode_only"},
                     {"experimental_supported_tools", {"request_user_input_async", "clock"}},
                     {"apply_patch_tool_type", "freeform"},
                     {"supports_search_tool", true},
                     {"context_window", 272000},
                     {"shell_type", "unified_exec"}};
  json bare = {{"slug", "gpt-5.5"}, {"priority", 3}};
  auto got = toolless_catalog(json{{"models", {with_tools, bare}}, {"etag", "x"}}.dump());
  ASSERT_TRUE(got) << got.error();
  json want_first = with_tools;
  want_first.erase("tool_mode");
  want_first["experimental_supported_tools"] = json::array();
  want_first["apply_patch_tool_type"] = nullptr;
  want_first["supports_search_tool"] = false;
  json want_second = bare;
  want_second["experimental_supported_tools"] = json::array();
  want_second["apply_patch_tool_type"] = nullptr;
  want_second["supports_search_tool"] = false;
  EXPECT_EQ(json::parse(*got), (json{{"models", {want_first, want_second}}, {"etag", "x"}}));

  // What is no catalog with a model is refused, never passed on as it is.
  for (std::string_view text : {"", "Error: no models", "[]", R"({"models":[]})", R"({"models":{}})",
                                R"({"models":[{"slug":"a"},1]})", R"({"other":[{"slug":"a"}]})"})
    EXPECT_FALSE(toolless_catalog(text)) << text;
}

}  // namespace
}  // namespace vrem::providers::codex_config
