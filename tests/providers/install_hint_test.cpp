// Install hints: which kinds get one from which function, and the agents'
// command lines byte for byte.
#include <gtest/gtest.h>

#include "providers/install_hint.hpp"
#include "shared/codec.hpp"

namespace vrem::providers::install_hint {
namespace {

TEST(InstallHint, CodexHintAsJson) {
  auto h = not_installed("codex");
  ASSERT_TRUE(h);
  // The hint is compared as one JSON text, which pins the order of its fields and the escaped
  // quotes inside the shell command.
  EXPECT_EQ(shared::to_json_text(*h),
            R"({"shell":"Terminal","command":"npm install -g @openai/codex; export PATH=\"$HOME/.npm-global/bin:$PATH\"; )"
            R"(rc=\"$HOME/.zshrc\"; [ -n \"$BASH_VERSION\" ] && rc=\"$HOME/.bashrc\"; grep -qs '$HOME/.npm-global/bin' )"
            R"(\"$rc\" || echo 'export PATH=\"$HOME/.npm-global/bin:$PATH\"' >> \"$rc\"; codex --version",)"
            R"("docsUrl":"https://developers.openai.com/codex/cli","docsLabel":"settings.provider.open_docs",)"
            R"("note":"settings.provider.note_needs_node"})");
}

TEST(InstallHint, AgentCommandsUseTheirInstallLineFolderAndExecutable) {
  // A command is checked in three parts: it starts with the install line, contains the path fix
  // for its folder and ends with a version call. The executable need not be named like the kind:
  // "antigravity" is started as agy.
  struct Case {
    const char* kind;
    const char* starts;
    const char* folder;
    const char* ends;
    const char* note;
  } cases[] = {
      {"claude_code", "curl -fsSL https://claude.ai/install.sh | bash; ", "$HOME/.local/bin", "; claude --version",
       "settings.provider.note_after_install"},
      {"copilot", "npm install -g @github/copilot; ", "$HOME/.npm-global/bin", "; copilot --version",
       "settings.provider.note_copilot"},
      {"gemini", "npm install -g @google/gemini-cli; ", "$HOME/.npm-global/bin", "; gemini --version",
       "settings.provider.note_needs_node"},
      {"antigravity", "curl -fsSL https://antigravity.google/cli/install.sh | bash; ", "$HOME/.local/bin",
       "; agy --version", "settings.provider.note_antigravity"},
  };
  for (const auto& c : cases) {
    auto h = not_installed(c.kind);
    // Both the hint and its command are optional, and both are dereferenced below, so the test
    // stops here if either is missing.
    ASSERT_TRUE(h && h->command) << c.kind;
    EXPECT_TRUE(h->command->starts_with(c.starts)) << *h->command;
    EXPECT_TRUE(h->command->ends_with(c.ends)) << *h->command;
    // The expected middle part comes from path_fix itself; its exact text is pinned in the next
    // test.
    EXPECT_NE(h->command->find(path_fix(c.folder)), std::string::npos) << *h->command;
    EXPECT_EQ(h->note, c.note);
    EXPECT_EQ(h->shell, "Terminal");
  }
}

// The folder stands in the export for this shell, in the grep and in the line appended to the rc
// file. Single quotes keep $HOME unexpanded in the last two, so grep looks for the same characters
// that echo writes. A second run then finds them and appends nothing. The rc file is .zshrc unless
// BASH_VERSION is set.
TEST(InstallHint, PathFixNamesTheFolderLiterallyThreeTimes) {
  auto fix = path_fix("$HOME/.local/bin");
  EXPECT_EQ(fix,
            R"(export PATH="$HOME/.local/bin:$PATH"; rc="$HOME/.zshrc"; [ -n "$BASH_VERSION" ] && rc="$HOME/.bashrc"; )"
            R"(grep -qs '$HOME/.local/bin' "$rc" || echo 'export PATH="$HOME/.local/bin:$PATH"' >> "$rc")");
}

// The three functions answer different troubles. The API kinds get hints about credentials, while
// the local servers get one for not running and another for not installed. A kind outside a
// function's set gives no hint, and that is no error.
TEST(InstallHint, OnlyTheirKindsGetAHint) {
  EXPECT_TRUE(credentials("openai_api"));
  EXPECT_TRUE(credentials("anthropic_api"));
  EXPECT_FALSE(credentials("ollama"));
  EXPECT_TRUE(not_running("ollama"));
  EXPECT_TRUE(not_running("lm_studio"));
  EXPECT_FALSE(not_running("openai_api"));
  EXPECT_FALSE(not_running("codex"));
  EXPECT_TRUE(not_installed("ollama"));
  EXPECT_TRUE(not_installed("lm_studio"));
  EXPECT_FALSE(not_installed("openai_api"));
  EXPECT_FALSE(not_installed("none"));

  auto ollama = not_running("ollama");
  EXPECT_EQ(ollama->command, "ollama serve");
  EXPECT_EQ(ollama->note, "settings.provider.note_keep_running");
  // The install command ends with the same "ollama serve" that the not_running hint gives, so one
  // paste installs and starts the server.
  EXPECT_EQ(not_installed("ollama")->command, "brew install ollama; ollama serve");
  // A hint without a command writes null, not nothing.
  auto key = credentials("anthropic_api");
  EXPECT_NE(shared::to_json_text(*key).find(R"("command":null)"), std::string::npos);
  EXPECT_EQ(key->docs_label, "settings.provider.open_console");
  EXPECT_EQ(not_running("lm_studio")->note, "settings.provider.note_lmstudio_server");
  EXPECT_EQ(not_installed("lm_studio")->docs_label, "settings.provider.open_download");
}

}  // namespace
}  // namespace vrem::providers::install_hint
