// The user's Codex endpoint reaching a run that ignores the rest of their
// configuration, and the model catalog that offers a text run no tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents_fixture.hpp"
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
       {"-c", R"(model_provider="azure")", "-c", R"(model_providers.azure.name="Azure")", "-c",
        R"(model_providers.azure.base_url="https://acme.openai.azure.com/openai")", "-c",
        R"(model_providers.azure.env_key="AZURE_OPENAI_API_KEY")", "-c",
        R"(model_providers.azure.query_params={ api-version = "2025-04-01-preview" })"}},
      // Dotted keys, a quoted name, and a value that spans lines (passed over).
      {"model_provider = 'my gw'\nmodel_providers.\"my gw\".base_url = \"http://10.0.0.2/v1\" \n"
       "[model_providers.\"my gw\"]\nhttp_headers = [\n  \"x\"\n]\nwire_api = \"responses\"\n",
       std::nullopt,
       {"-c", "model_provider='my gw'", "-c", R"(model_providers."my gw".base_url="http://10.0.0.2/v1")", "-c",
        R"(model_providers."my gw".wire_api="responses")"}},
      // A "#" inside a string is no comment.
      {"openai_base_url = \"https://h/#x\"", std::nullopt, {"-c", R"(openai_base_url="https://h/#x")"}},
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
        R"(model_providers.gw.env_http_headers={X-Org="VREM_CODEX_HEADER_1",X-Key="VREM_CODEX_HEADER_2",X-Env="MY_VAR"})"},
       {{"VREM_CODEX_HEADER_1", "org, 7"}, {"VREM_CODEX_HEADER_2", "k=2"}, {"VREM_CODEX_PROVIDER_TOKEN", "tok-\u00e9\"1"}}},
      // Values that are no strings are left out, never passed as written.
      {"model_provider = \"gw\"\n[model_providers.gw]\nexperimental_bearer_token = 12\nhttp_headers = { A = 1 }\n",
       {"-c", R"(model_provider="gw")"},
       {}},
  };
  for (const auto& c : cases) {
    auto got = endpoint(c.toml, std::nullopt);
    EXPECT_EQ(got.args, c.args) << c.toml;
    EXPECT_EQ(got.env, c.env) << c.toml;
  }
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
