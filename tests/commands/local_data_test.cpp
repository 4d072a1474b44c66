// The store files under failing file systems, through the commands that use
// them: a file that cannot be read this time is a failed command (never an
// empty store), a save that fails leaves the file and the memory as they
// were, and the next try, once the fault is gone, works.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/session_fixture.hpp"
#include "platform/paths.hpp"

using nlohmann::json;
using vrem::platform::paths::FileStep;
using vrem::test::ErpApp;

namespace {

namespace fs = std::filesystem;

// Makes every step `step` on files of store `file` (the file itself, or a
// temporary file of its save) fail with `err` while it lives.
struct Fault {
  Fault(std::string file, FileStep step, int err) {
    vrem::platform::paths::set_fault_hook([file, step, err](FileStep s, const fs::path& p) {
      return s == step && p.filename().string().find(file) != std::string::npos ? err : 0;
    });
  }
  ~Fault() { vrem::platform::paths::set_fault_hook({}); }
};

std::string login_payload() { return json{{"username", "ana"}, {"password", "pw-ana"}, {"databaseName", "acme"}}.dump(); }

json conversation(const std::string& id, const std::string& text) {
  return json{{"id", id}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
}

json account_input() {
  json account = {{"id", ""},
                  {"label", "Trabalho"},
                  {"display_name", ""},
                  {"email", "ana@example.com"},
                  {"username", "ana"},
                  {"imap", {{"host", "127.0.0.1"}, {"port", 1143}, {"security", "plain"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", 1025}, {"security", "plain"}}},
                  {"signature", ""},
                  {"auth", "password"},
                  {"notify", true}};
  return json{{"input", {{"account", account}, {"password", "senha"}}}};
}

// One store and the commands that read and change it.
struct StoreCase {
  std::string file;
  // Puts a first state on disk through the commands.
  std::function<void(ErpApp&)> seed;
  // A command that reads the store, and what it answers from the seeded state.
  std::string read_cmd, read_args;
  std::function<void(const std::string&)> check_seeded;
  // A command that changes the store.
  std::string change_cmd, change_args;
};

std::vector<StoreCase> store_cases() {
  return {
      {"conversations.json",
       [](ErpApp& env) {
         ASSERT_EQ(env.text("save_conversation", json{{"conversation", conversation("c1", "oi")}}.dump()), "null");
       },
       "list_conversations", R"({"archived":false})",
       [](const std::string& listed) {
         auto v = json::parse(listed);
         ASSERT_EQ(v.size(), 1u) << listed;
         EXPECT_EQ(v[0]["id"], "c1");
       },
       "save_conversation", json{{"conversation", conversation("c2", "outra")}}.dump()},
      {"mail.json",
       [](ErpApp& env) {
         auto saved = env.text("mail_save_account", account_input().dump());
         ASSERT_FALSE(saved.starts_with("ERR")) << saved;
       },
       "mail_list_accounts", "{}",
       [](const std::string& listed) {
         auto v = json::parse(listed);
         ASSERT_EQ(v.size(), 1u) << listed;
         EXPECT_EQ(v[0]["email"], "ana@example.com");
       },
       "mail_save_account", account_input().dump()},
  };
}

struct ErrorCase {
  int err;
  FileStep save_step;  // where a save meets it
};

const ErrorCase kErrors[] = {
    {EMFILE, FileStep::create},
    {EACCES, FileStep::create},
    {ENOSPC, FileStep::write},
    {EIO, FileStep::sync},
};

fs::path data_file(ErpApp& env, const std::string& name) { return env.tmp().path() / "data" / "com.vrem.client" / name; }

std::vector<std::string> folder_files(ErpApp& env) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data_file(env, "").parent_path())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh application with the store's first state on disk, and what the
// data folder held then.
struct Seeded {
  ErpApp env;
  std::string before;               // the store file's bytes
  std::vector<std::string> files;  // the folder's names
  explicit Seeded(const StoreCase& store) {
    if (!env.start()) return;
    store.seed(env);
    before = vrem::test::read_file(data_file(env, store.file));
    files = folder_files(env);
  }
  // The file's bytes and the folder's names are still those.
  void expect_unchanged(const StoreCase& store) {
    EXPECT_EQ(vrem::test::read_file(data_file(env, store.file)), before);
    EXPECT_EQ(folder_files(env), files);  // nothing set aside, no temporary file left
  }
};

// The command failed with the reason of the fault.
void expect_failed_with(const std::string& answer, int err) {
  EXPECT_TRUE(answer.starts_with("ERR: ")) << answer;
  EXPECT_NE(answer.find(std::strerror(err)), std::string::npos) << answer;
}

}  // namespace

// Opening: an error of the file system fails the command with its reason;
// the file is neither set aside nor replaced, and the next command reads it.
TEST(LocalData, AFileThatCannotBeReadFailsTheCommandOnly) {
  for (const auto& store : store_cases()) {
    for (const auto& e : kErrors) {
      SCOPED_TRACE(store.file + " / " + std::strerror(e.err));
      Seeded seeded(store);
      auto& env = seeded.env;
      ASSERT_TRUE(env.start());  // a new process: nothing of the file in memory
      {
        Fault fault(store.file, FileStep::open, e.err);
        expect_failed_with(env.text(store.read_cmd, store.read_args), e.err);
        expect_failed_with(env.text(store.change_cmd, store.change_args), e.err);
      }
      seeded.expect_unchanged(store);
      auto again = env.text(store.read_cmd, store.read_args);
      ASSERT_FALSE(again.starts_with("ERR")) << again;
      store.check_seeded(again);
    }
  }
}

// Saving: the file keeps its bytes, the command answers the reason, the
// process goes on seeing what the file holds, and a retry saves.
TEST(LocalData, AFailedSaveLeavesFileAndMemoryAsTheyWere) {
  for (const auto& store : store_cases()) {
    for (const auto& e : kErrors) {
      SCOPED_TRACE(store.file + " / " + std::strerror(e.err));
      Seeded seeded(store);
      auto& env = seeded.env;
      {
        Fault fault(store.file, e.save_step, e.err);
        expect_failed_with(env.text(store.change_cmd, store.change_args), e.err);
      }
      seeded.expect_unchanged(store);
      store.check_seeded(env.text(store.read_cmd, store.read_args));
      auto retried = env.text(store.change_cmd, store.change_args);
      EXPECT_FALSE(retried.starts_with("ERR")) << retried;
      EXPECT_NE(vrem::test::read_file(data_file(env, store.file)), seeded.before);
    }
  }
}

// "session.json": a start that cannot read it stops (no command runs on an
// empty session), and a sign-in whose save fails leaves nothing: no token in
// use or in the keychain, the session in memory as on disk.
TEST(LocalData, SessionFileUnderFaults) {
  for (const auto& e : kErrors) {
    SCOPED_TRACE(std::strerror(e.err));
    ErpApp env;
    ASSERT_TRUE(env.start());
    ASSERT_FALSE(env.text("login", login_payload()).starts_with("ERR"));
    const std::string before = vrem::test::read_file(env.session_path());
    {
      Fault fault("session.json", FileStep::open, e.err);
      auto started = env.start();
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find(std::strerror(e.err)), std::string::npos) << started.error();
    }
    EXPECT_EQ(vrem::test::read_file(env.session_path()), before);
    ASSERT_TRUE(env.start());
    EXPECT_EQ(json::parse(env.text("check_auth"))["username"], "ana");

    // Signed out, then a sign-in that cannot be saved.
    ASSERT_EQ(env.text("logout"), "null");
    const std::string signed_out = vrem::test::read_file(env.session_path());
    {
      Fault fault("session.json", e.save_step, e.err);
      expect_failed_with(env.text("login", login_payload()), e.err);
    }
    EXPECT_EQ(vrem::test::read_file(env.session_path()), signed_out);
    EXPECT_FALSE(env.token());
    EXPECT_FALSE(env.session_secret());
    EXPECT_EQ(env.text("check_auth"), "null");
    ASSERT_TRUE(env.start());  // and after a restart
    EXPECT_FALSE(env.token());
    EXPECT_EQ(env.text("check_auth"), "null");

    // The retry signs in.
    EXPECT_EQ(json::parse(env.text("login", login_payload()))["username"], "ana");
    EXPECT_TRUE(env.token());
    EXPECT_EQ(env.session_file()["username"], "ana");
  }
}
