#pragma once
// The fake command-line agents: tests/fakes/agent.py installed as claude,
// codex, copilot, gemini and agy in a private bin folder, its scenario and log
// in the same test folder, and environment changes undone at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "support/tmpdir.hpp"

namespace vrem::providers::testing {

// Sets (or with nothing, removes) a variable until the object goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What is left in this process's private temporary root besides the two
// kept work folders.
inline std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(*platform::paths::temp_root())) {
    auto name = e.path().filename().string();
    if (name != "vrem-client-mail-ai" && name != "vrem-client-claude-code-session") out.push_back(name);
  }
  return out;
}

inline std::filesystem::path fakes_dir() { return std::filesystem::path(VREM_SOURCE_DIR) / "tests/fakes"; }

class FakeAgents {
 public:
  FakeAgents() {
    bin_ = tmp_.make_dir("bin");
    for (const char* name : {"claude", "codex", "copilot", "gemini", "agy"})
      std::filesystem::create_symlink(fakes_dir() / "agent.py", bin_ / name);
    env_.set("VREM_FAKE_AGENT_DIR", tmp_.path().string());
    scenario(nlohmann::json::object());
  }

  // The path of the fake under `name`.
  std::string path(const std::string& name) const { return (bin_ / name).string(); }
  const std::filesystem::path& bin() const { return bin_; }
  const test::TempDir& dir() const { return tmp_; }
  ScopedEnv& env() { return env_; }

  // The scenario object by agent name ("*": all).
  void scenario(const nlohmann::json& s) const { tmp_.write("scenario.json", s.dump()); }

  // Every run so far, oldest first.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    auto log = tmp_.path() / "log.jsonl";
    if (!std::filesystem::exists(log)) return out;
    std::string text = test::read_file(log);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
  nlohmann::json last() const {
    auto all = runs();
    return all.empty() ? nlohmann::json() : all.back();
  }
  std::vector<std::string> last_argv() const { return last().at("argv").get<std::vector<std::string>>(); }

 private:
  test::TempDir tmp_{"agents"};
  std::filesystem::path bin_;
  ScopedEnv env_;
};

}  // namespace vrem::providers::testing
