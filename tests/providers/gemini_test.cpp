// Gemini CLI sessions: the files of a run folder byte for byte, the sign-in
// copies and their way back, and the reading of output and error output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agents_fixture.hpp"
#include "providers/gemini.hpp"
#include "shared/json.hpp"

namespace vrem::providers::gemini {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The wildcard rule at priority 100 refuses tools by default in both policies. The chat policy
// adds a second rule at 900 that allows finance_dre of vrem-api, and its higher number is what
// lets it win over the refusal.
TEST(Gemini, PoliciesByteForByte) {
  EXPECT_EQ(text_policy(),
            "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 100\n"
            "denyMessage = \"Sem ferramentas na IA do e-mail.\"\n");
  EXPECT_EQ(text_policy().size(), 106u);
  EXPECT_EQ(chat_policy(),
            "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 100\n"
            "denyMessage = \"Ferramenta não liberada no chat da Vrem.\"\n\n"
            "[[rule]]\nmcpName = \"vrem-api\"\ntoolName = \"finance_dre\"\ndecision = \"allow\"\npriority = 900\n");
  // The size counts bytes, not letters: the "ã" of "não" takes two in UTF-8. The deny rule with
  // its blank line makes 116 and the allow rule 89, together 205.
  EXPECT_EQ(chat_policy().size(), 205u);
}

TEST(Gemini, TextSessionLayoutAndSignInCopies) {
  test::TempDir tmp("gemini");
  ScopedEnv env;
  // GEMINI_CLI_HOME must win over HOME. Each points to a folder with sign-in files of its own, so
  // a copy taken from "ignored" would show up in the count of copies below.
  env.set("GEMINI_CLI_HOME", (tmp / "user").string());
  env.set("HOME", (tmp / "ignored").string());
  tmp.write("user/.gemini/oauth_creds.json", "creds-1");
  tmp.write("user/.gemini/.env", "GEMINI_API_KEY=k");
  tmp.write("user/.gemini/settings.json", R"({"security":{"auth":{"selectedType":""}}})");
  tmp.write("ignored/.gemini/google_accounts.json", "not this one");
  auto run = tmp.make_dir("run");

  auto s = prepare_text(run);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->work_dir, run / "work");
  EXPECT_TRUE(fs::is_directory(run / "work"));
  EXPECT_EQ(test::read_file(run / "policy.toml"), text_policy());
  // The settings are compared as one string, so key order counts: names are sorted at each level,
  // from "context" to "tools". The run gets its own settings text, with the selectedType found in
  // the user's file.
  EXPECT_EQ(test::read_file(run / "home/.gemini/settings.json"),
            R"({"context":{"fileName":"VREM_SEM_CONTEXTO.md","includeDirectoryTree":false,"memoryBoundaryMarkers":[]},)"
            R"("general":{"enableAutoUpdate":false,"enableAutoUpdateNotification":false,"maxAttempts":3},)"
            R"("hooksConfig":{"enabled":false},"privacy":{"usageStatisticsEnabled":false},)"
            R"("security":{"auth":{"selectedType":""}},"skills":{"enabled":false},"tools":{"core":[]}})");
  EXPECT_FALSE(fs::exists(run / "system-settings.json"));
  // This must be an ASSERT, because the next lines index into the list. The order is fixed too:
  // oauth_creds.json comes first and .env second.
  ASSERT_EQ(s->copies.size(), 2u);
  EXPECT_EQ(s->copies[0].copy, run / "home/.gemini/oauth_creds.json");
  EXPECT_EQ(s->copies[1].source, tmp / "user/.gemini/.env");
  EXPECT_EQ(test::read_file(s->copies[0].copy), "creds-1");
  struct stat st {};
  ASSERT_EQ(::stat(s->copies[0].copy.c_str(), &st), 0);
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions. A copied
  // credential must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The variables are a list of pairs, so their order is part of the comparison. GEMINI_CLI_HOME
  // now names the run's own home, which keeps the agent working on the copies instead of the
  // user's folder.
  EXPECT_EQ(s->env, (std::vector<std::pair<std::string, std::string>>{{"GEMINI_CLI_HOME", (run / "home").string()},
                                                                      {"NO_BROWSER", "true"},
                                                                      {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                                                                      {"GEMINI_CLI_NO_RELAUNCH", "true"},
                                                                      {"NO_COLOR", "1"}}));

  // A refreshed file goes back, through a link to where it really lives;
  // an unchanged or emptied one does not.
  fs::create_directories(tmp / "vault");
  // The source changes shape after prepare_text has recorded its path: the real file moves to the
  // vault and a link takes its place. sync_back therefore meets a link it did not see when it made
  // the copy.
  fs::rename(tmp / "user/.gemini/oauth_creds.json", tmp / "vault/creds");
  ::chmod((tmp / "vault/creds").c_str(), 0640);
  fs::create_symlink(tmp / "vault/creds", tmp / "user/.gemini/oauth_creds.json");
  // Copy 0 goes from "creds-1" to "creds-2" and must be written back. Copy 1 is cut to nothing, as
  // an interrupted write could leave it, and must not wipe the user's .env.
  test::write_file(s->copies[0].copy, "creds-2");
  test::write_file(s->copies[1].copy, "");
  s->sync_back();
  // Renaming a new file onto the source path would replace the link itself and leave the vault at
  // "creds-1", so the link and its target are both checked.
  EXPECT_TRUE(fs::is_symlink(tmp / "user/.gemini/oauth_creds.json"));
  EXPECT_EQ(test::read_file(tmp / "vault/creds"), "creds-2");
  ASSERT_EQ(::stat((tmp / "vault/creds").c_str(), &st), 0);
  // The target keeps its own 0640, although the copy it was refreshed from was made with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(test::read_file(tmp / "user/.gemini/.env"), "GEMINI_API_KEY=k");
}

// A folder in the place of a sign-in file or of the settings is a file that
// is not there: nothing is copied for it and the run is prepared.
TEST(Gemini, FoldersWhereSignInFilesShouldBeAreMissing) {
  test::TempDir tmp("gemini");
  ScopedEnv env;
  env.set("GEMINI_CLI_HOME", (tmp / "user").string());
  fs::create_directories(tmp / "user/.gemini/oauth_creds.json");
  fs::create_directories(tmp / "user/.gemini/settings.json");
  tmp.write("user/.gemini/.env", "GEMINI_API_KEY=k");
  auto run = tmp.make_dir("run");
  auto s = prepare_text(run);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->copies.size(), 1u);
  EXPECT_EQ(s->copies[0].source, tmp / "user/.gemini/.env");
  EXPECT_FALSE(fs::exists(run / "home/.gemini/oauth_creds.json"));
  // Writing back walks the one copy that was made, and the folder named oauth_creds.json has to
  // come through it untouched.
  s->sync_back();
  EXPECT_TRUE(fs::is_directory(tmp / "user/.gemini/oauth_creds.json"));
}

TEST(Gemini, AuthTypeAndRealFolder) {
  test::TempDir tmp("gemini");
  ScopedEnv env;
  // With neither variable there is no real folder. auth_type then falls back to "oauth-personal",
  // and prepare_text still succeeds, with an empty list of copies.
  env.set("GEMINI_CLI_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(real_gemini_dir(), std::nullopt);
  EXPECT_EQ(auth_type(std::nullopt), "oauth-personal");
  auto run = tmp.make_dir("run");
  auto s = prepare_text(run);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->copies.empty());

  // HOME alone is enough: ".gemini" is appended to it, as it is to GEMINI_CLI_HOME.
  env.set("HOME", tmp.path().string());
  EXPECT_EQ(real_gemini_dir(), tmp / ".gemini");
  // Only a string found at security.auth.selectedType is taken. A number there, a missing "auth"
  // object and JSON that does not parse lead to the same default and not to an error.
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})", "gemini-api-key"},
      {R"({"security":{"auth":{"selectedType":3}}})", "oauth-personal"},
      {R"({"security":{}})", "oauth-personal"},
      {"{broken", "oauth-personal"},
  };
  for (const auto& c : cases) {
    tmp.write(".gemini/settings.json", c.settings);
    EXPECT_EQ(auth_type(tmp / ".gemini"), c.want) << c.settings;
  }
}

TEST(Gemini, OutputAndErrorTexts) {
  // The reply is trimmed, so "  oi  " gives "oi" and a reply of blanks counts as empty. An "error"
  // object wins over a "response" beside it. Output that is not JSON is reported by its last line
  // that is no stack frame: "TypeError: boom", not "at run (x.js:1)".
  struct Out {
    const char* out;
    Result<std::string> want;
  } outs[] = {
      {"  {\"response\":\"  oi  \"}\n", std::string("oi")},
      {R"({"response":"   "})", fail("Gemini retornou resposta vazia")},
      {R"({"error":{"message":"cota"},"response":"x"})", fail("Gemini erro: cota")},
      {"Loaded\nTypeError: boom\n    at run (x.js:1)\n", fail("Gemini devolveu saída ilegível: TypeError: boom")},
  };
  for (const auto& c : outs) EXPECT_EQ(parse_output(c.out), c.want) << c.out;

  const std::string login =
      "Entre no Gemini pelo terminal: rode `gemini`, faça login e tente de novo (ou configure GEMINI_API_KEY).";
  // Exit code 41 or a known phrase about signing in gives the login text, even without an exit
  // code. Otherwise the last readable [ERROR] JSON is used: "last" beats "first", and "ok"
  // survives the unreadable line after it. With no such JSON, the last plain line is used.
  struct Err {
    std::optional<int> code;
    const char* err;
    std::string want;
  } errs[] = {
      {41, "anything", login},
      {1, "x Manual authorization is required y", login},
      {std::nullopt, "Please set an Auth method", login},
      {1, "[ERROR] {\"error\":{\"message\":\"first\"}}\r\n[ERROR] {\"error\":{\"message\":\"last\"}}\r\n  at z\n",
       "Gemini erro: last"},
      {1, "[ERROR] {\"error\":{\"message\":\"ok\"}}\n[ERROR] not json\n", "Gemini erro: ok"},
      {1, "plain failure\n  at a.js\n\n", "Gemini erro: plain failure"},
      {1, "", "Gemini erro: "},
  };
  for (const auto& c : errs) EXPECT_EQ(error_message(c.code, c.err), c.want) << c.err;
  // Exit 41 with credentials is a refusal of them, told in the agent's words.
  EXPECT_EQ(error_message(41, "Loaded cached credentials.\nInvalid auth method selected.\n", true),
            "Gemini erro: Invalid auth method selected.");
  // Lines that begin with "at " once trimmed are taken for stack frames, indented or not, so both
  // are passed over and "a" is left.
  EXPECT_EQ(last_line("a\nat b\n  at c \n"), "a");
}

}  // namespace
}  // namespace vrem::providers::gemini
