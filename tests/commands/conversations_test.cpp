// The conversation store and its eight commands through the router, on real
// store files in a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/conversations.hpp"
#include "commands/identity.hpp"
#include "commands/session_fixture.hpp"

namespace vrem::test {
namespace {

using nlohmann::json;
namespace conv = commands::conversations;

// The clock that fake_now hands to the commands, moved by at(). It is global, so SetUp puts it
// back to 1000 ms; otherwise a test would start at the time the previous one left.
std::chrono::system_clock::time_point g_now{std::chrono::milliseconds(1000)};
std::chrono::system_clock::time_point fake_now() { return g_now; }

// Each test gets its own app on its own data folder. Most checks read the store file itself
// besides the command's answer, so a change that stays in memory would be noticed.
class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    // set_clock returns the clock it replaces, which TearDown needs to put back. The fake one goes
    // in before the app starts.
    previous_ = conv::set_clock(&fake_now);
    g_now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
    ASSERT_TRUE(env.start());
  }
  void TearDown() override { conv::set_clock(previous_); }

  // The store files lie beside the session file, so their folder is taken from its path.
  std::filesystem::path file(const std::string& name) const { return env.session_path().parent_path() / name; }
  // The stored "all", or null when the file does not exist.
  json stored(const std::string& name = "conversations.json") {
    // Null lets a test tell a store that was never written from one written as an empty array. A
    // file without "all" gives null too, because operator[] on a non-const object inserts one.
    if (!std::filesystem::exists(file(name))) return nullptr;
    return json::parse(read_file(file(name)))["all"];
  }
  // Writes a store file as another process would have left it, and restarts.
  void write_store(const json& all, const std::string& name = "conversations.json") {
    // The folder may not be there yet, and write_file comes before the app has had a chance to
    // make it.
    std::filesystem::create_directories(file(name).parent_path());
    write_file(file(name), json{{"all", all}}.dump());
    // The running app may already have read the old file, so it is started again. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(env.start());
  }
  // The answer comes back as text: the JSON result, or "ERR: " followed by the message when the
  // command fails.
  std::string call(const std::string& name, const json& args) { return env.text(name, args.dump()); }
  std::string save(const json& c) { return call("save_conversation", {{"conversation", c}}); }
  void at(std::int64_t ms) { g_now = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); }
  // The ids keep the order of the answer, so one comparison checks both the filter and the
  // sorting.
  std::vector<std::string> listed(bool archived) {
    std::vector<std::string> ids;
    for (auto& s : json::parse(call("list_conversations", {{"archived", archived}}))) ids.push_back(s["id"]);
    return ids;
  }
  // Puts a second identity straight into the app's state, without any login. The lock is held
  // until the function returns, so the next command finds the finished state.
  void secondary(std::optional<std::string> user_id, bool active) {
    auto s = env.app().state<commands::identity::DualState>().lock();
    commands::identity::Secondary sec;
    sec.info.user_id = std::move(user_id);
    s->secondary = sec;
    s->active = active;
  }

  ErpApp env;
  conv::Clock previous_ = nullptr;
};

// Keys in extra win over the defaults, so a test can pass its own messages. Without that a
// conversation has one message, hence the message_count of 1 for "b" in the first test.
json conversation(const std::string& id, json extra = json::object()) {
  json c{{"id", id}, {"messages", json::array({{{"role", "user"}, {"content", "oi"}}})}};
  c.update(extra);
  return c;
}

TEST_F(Conversations, SaveStampsAppendsAndReplacesInPlace) {
  at(5000);
  // The caller's created_at 1 and updated_at 2 are not kept: the command stamps both with the
  // clock, 5000 here.
  EXPECT_EQ(save(conversation("a", {{"created_at", 1}, {"updated_at", 2}, {"name", "A"}})), "null");
  at(6000);
  EXPECT_EQ(save(conversation("b")), "null");
  at(7000);
  EXPECT_EQ(save(conversation("a", {{"domain_context", "vendas"}, {"messages", json::array()}})), "null");
  json all = stored();
  ASSERT_EQ(all.size(), 2u);
  // The second save of "a" kept its place and creation time, replaced the rest.
  EXPECT_EQ(all[0].dump(), R"({"created_at":5000,"domain_context":"vendas","id":"a","is_archived":false,"is_trash":false,"messages":[],"updated_at":7000})");
  EXPECT_EQ(all[1]["created_at"], 6000);
  // The same conversation as in the file, but in another key order: a dumped json object sorts its
  // keys, while the command writes its fields in a fixed order of its own. The name "A" is gone
  // from both, since the second save did not carry one.
  EXPECT_EQ(call("get_conversation", {{"id", "a"}}),
            R"({"id":"a","domain_context":"vendas","messages":[],"created_at":5000,"updated_at":7000,"is_archived":false,"is_trash":false})");
  EXPECT_EQ(call("get_conversation", {{"id", "zz"}}), "null");
  // Newest first.
  EXPECT_EQ(listed(false), (std::vector<std::string>{"a", "b"}));
  // The list gives a message count in place of the messages. "a" counts 0 because its second save
  // replaced them with an empty array.
  EXPECT_EQ(call("list_conversations", {{"archived", false}}),
            R"([{"id":"a","domain_context":"vendas","updated_at":7000,"is_archived":false,"is_trash":false,"message_count":0},)"
            R"({"id":"b","domain_context":"","updated_at":6000,"is_archived":false,"is_trash":false,"message_count":1}])");
}

// Expected order by updated_at: y (7), then x and z (both 5, as stored), then v (-3), so a
// negative time is accepted and sorts last. "t" has the newest time, 9, but is in neither list
// because trash outranks the archive flag. "w" is archived through the older key "archived".
TEST_F(Conversations, ListsByArchiveAndTrashWithTiesInStoredOrder) {
  write_store(json::array({conversation("t", {{"is_trash", true}, {"is_archived", true}, {"updated_at", 9}}),
                           conversation("x", {{"updated_at", 5}}), conversation("y", {{"updated_at", 7}}),
                           conversation("z", {{"updated_at", 5}}), conversation("w", {{"archived", true}, {"updated_at", 1}}),
                           conversation("v", {{"updated_at", -3}})}));
  EXPECT_EQ(listed(false), (std::vector<std::string>{"y", "x", "z", "v"}));
  EXPECT_EQ(listed(true), (std::vector<std::string>{"w"}));
  // Trash hides a conversation from the lists only; asking for it by id still finds it.
  EXPECT_NE(call("get_conversation", {{"id", "t"}}), "null");
}

TEST_F(Conversations, WhichCommandsWriteForAnUnknownId) {
  // Renaming and recording a session id write nothing: no file appears.
  EXPECT_EQ(call("set_conversation_name", {{"id", "nope"}, {"name", "x"}}), "null");
  EXPECT_EQ(call("set_conversation_session_id", {{"id", "nope"}, {"chatSessionId", "s"}}), "null");
  EXPECT_EQ(stored(), nullptr);
  EXPECT_EQ(call("list_conversations", {{"archived", false}}), "[]");
  // Archiving writes the list back even so.
  EXPECT_EQ(call("archive_conversation", {{"id", "nope"}}), "null");
  // An empty array and not null: the file exists now, although no conversation matched.
  EXPECT_EQ(stored(), json::array());
}

TEST_F(Conversations, RenameSessionIdArchiveAndDelete) {
  at(100);
  save(conversation("a"));
  save(conversation("a2"));
  at(200);
  // Trimming also takes U+3000, the ideographic space, and not just ASCII blanks.
  EXPECT_EQ(call("set_conversation_name", {{"id", "a"}, {"name", "  Vendas\u3000 "}}), "null");
  EXPECT_EQ(stored()[0]["name"], "Vendas");
  EXPECT_EQ(stored()[0]["updated_at"], 200);
  at(300);
  // A name that is blank after trimming removes the key instead of storing an empty string, and
  // the change is still stamped with the clock. A null name, tried below, removes it as well.
  EXPECT_EQ(call("set_conversation_name", {{"id", "a"}, {"name", "   "}}), "null");
  EXPECT_FALSE(stored()[0].contains("name"));
  EXPECT_EQ(stored()[0]["updated_at"], 300);
  save(conversation("a", {{"name", "N"}}));
  EXPECT_EQ(call("set_conversation_name", {{"id", "a"}, {"name", nullptr}}), "null");
  EXPECT_FALSE(stored()[0].contains("name"));

  at(400);
  // This is 300, from the last rename, while the clock now says 400. If recording a session id or
  // archiving stamped the conversation, the comparison below would see 400.
  std::int64_t before = stored()[0]["updated_at"];
  EXPECT_EQ(call("set_conversation_session_id", {{"id", "a"}, {"chatSessionId", ""}}), "null");
  // Unlike a blank name, an empty session id is stored as it is and does not remove the key.
  EXPECT_EQ(stored()[0]["chat_session_id"], "");
  EXPECT_EQ(call("archive_conversation", {{"id", "a"}}), "null");
  EXPECT_EQ(stored()[0]["is_archived"], true);
  EXPECT_EQ(stored()[0]["updated_at"], before);
  EXPECT_EQ(listed(true), (std::vector<std::string>{"a"}));
  EXPECT_EQ(call("unarchive_conversation", {{"id", "a"}}), "null");
  EXPECT_EQ(stored()[0]["is_archived"], false);

  // Deleting removes every conversation with the id.
  write_store(json::array({conversation("d"), conversation("e"), conversation("d")}));
  EXPECT_EQ(call("delete_conversation", {{"id", "d"}}), "null");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["id"], "e");
}

// A time before the epoch cannot be used as a stamp. A new conversation then gets 0 for both
// times, while a rename of an existing one goes through and leaves its updated_at at 500.
TEST_F(Conversations, ClockBeforeTheEpoch) {
  at(500);
  save(conversation("a"));
  at(-5);
  EXPECT_EQ(save(conversation("b")), "null");
  EXPECT_EQ(stored()[1]["created_at"], 0);
  EXPECT_EQ(stored()[1]["updated_at"], 0);
  EXPECT_EQ(call("set_conversation_name", {{"id", "a"}, {"name", "x"}}), "null");
  EXPECT_EQ(stored()[0]["updated_at"], 500);
  EXPECT_EQ(stored()[0]["name"], "x");
}

// The entries cover missing fields, older key names, both names at once, blank names, and an entry
// written as an array. In the array, position takes the place of the key: the id comes first and
// the messages fourth, and each message is a pair of role and content.
TEST_F(Conversations, OlderKeysAndFormsAreReadAndRewritten) {
  write_store(json::array({
      json{{"id", "only"}, {"messages", json::array()}, {"unknown", 1}},
      json{{"id", "old"}, {"messages", json::array()}, {"domain", "compras"}, {"archived", true}, {"title", "Titulo"}},
      json{{"id", "named"}, {"messages", json::array()}, {"name", "Meu"}, {"title", "Outro"}},
      json{{"id", "blank"}, {"messages", json::array()}, {"name", " "}, {"title", " "}},
      json::array({"arr", nullptr, "d", json::array({json::array({"user", "oi"})})}),
  }));
  // Three older keys are read into current ones: "domain" into domain_context, "archived" into
  // is_archived and "title" into name.
  json got = json::parse(call("get_conversation", {{"id", "old"}}));
  EXPECT_EQ(got["domain_context"], "compras");
  EXPECT_EQ(got["is_archived"], true);
  EXPECT_EQ(got["name"], "Titulo");
  // The title only fills in for a missing name, so "Meu" stays and "Outro" is ignored.
  EXPECT_EQ(json::parse(call("get_conversation", {{"id", "named"}}))["name"], "Meu");
  // Reading does not trim: the blank name comes back as one space, where set_conversation_name
  // would have removed it.
  EXPECT_EQ(json::parse(call("get_conversation", {{"id", "blank"}}))["name"], " ");
  // Absent fields read as an empty string, 0 or false, and the key "unknown" is dropped without an
  // error.
  EXPECT_EQ(call("get_conversation", {{"id", "only"}}),
            R"({"id":"only","domain_context":"","messages":[],"created_at":0,"updated_at":0,"is_archived":false,"is_trash":false})");
  EXPECT_EQ(json::parse(call("get_conversation", {{"id", "arr"}}))["messages"][0]["content"], "oi");

  // The next save rewrites every entry with the current keys only.
  EXPECT_EQ(call("archive_conversation", {{"id", "none"}}), "null");
  json all = stored();
  EXPECT_EQ(all[0].dump(), R"({"created_at":0,"domain_context":"","id":"only","is_archived":false,"is_trash":false,"messages":[],"updated_at":0})");
  EXPECT_EQ(all[1]["domain_context"], "compras");
  EXPECT_FALSE(all[1].contains("domain") || all[1].contains("archived") || all[1].contains("title"));
  EXPECT_EQ(all[1]["name"], "Titulo");
}

// The list is read as a whole before a command acts on it, so a bad entry also fails commands that
// are aimed at the good one, "fine".
TEST_F(Conversations, OneBadEntryFailsEveryCommand) {
  struct Case {
    json entry;
    std::string error;
  };
  // An older key and its current name count as the same field. Either may appear alone, but
  // "domain" next to "domain_context" is a duplicate, reported under the current name.
  const std::vector<Case> cases = {
      {json{{"id", "x"}}, "missing field `messages`"},
      {json{{"id", "x"}, {"messages", json::array()}, {"domain", "a"}, {"domain_context", "b"}},
       "duplicate field `domain_context`"},
      {json{{"id", "x"}, {"messages", json::array()}, {"archived", true}, {"is_archived", true}},
       "duplicate field `is_archived`"},
      {json{{"id", "x"}, {"messages", {{{"role", "user"}}}}}, "missing field `content`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    write_store(json::array({conversation("fine"), c.entry}));
    // The file is written once per case and the eight commands run on it in turn. The later
    // failures therefore also show that no earlier command dropped the bad entry while saving or
    // deleting.
    for (auto [name, args] : std::vector<std::pair<std::string, json>>{
             {"list_conversations", {{"archived", false}}},
             {"get_conversation", {{"id", "fine"}}},
             {"save_conversation", {{"conversation", conversation("n")}}},
             {"set_conversation_name", {{"id", "fine"}, {"name", "x"}}},
             {"set_conversation_session_id", {{"id", "fine"}, {"chatSessionId", "s"}}},
             {"archive_conversation", {{"id", "fine"}}},
             {"unarchive_conversation", {{"id", "fine"}}},
             {"delete_conversation", {{"id", "fine"}}}}) {
      std::string r = call(name, args);
      EXPECT_TRUE(r.starts_with("ERR: ") && r.find(c.error) != std::string::npos) << name << ": " << r;
    }
  }
  // "all" that is not an array reads as empty; the next save makes it one.
  write_store(json{{"a", 1}});
  EXPECT_EQ(call("list_conversations", {{"archived", false}}), "[]");
  save(conversation("k"));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Conversations, TheFileFollowsTheIdentityInUse) {
  struct Case {
    const char* what;
    json session_user_id;  // null: no "session.json" key
    std::optional<std::optional<std::string>> second;  // absent: none; inner absent: no user_id
    bool second_active;
    std::string file;
  };
  // The user id goes into the file name unchanged, so " u1 " keeps its spaces. An id that is not a
  // string, is blank or holds a slash or backslash gives the plain name; "a/b" would otherwise
  // point into another folder.
  const std::vector<Case> cases = {
      {"no user at all", nullptr, std::nullopt, false, "conversations.json"},
      {"the primary user", "u1", std::nullopt, false, "conversations-u1.json"},
      {"spaces kept", " u1 ", std::nullopt, false, "conversations- u1 .json"},
      {"a number", 5, std::nullopt, false, "conversations.json"},
      {"blank", "  ", std::nullopt, false, "conversations.json"},
      {"a slash", "a/b", std::nullopt, false, "conversations.json"},
      {"a backslash", "a\\b", std::nullopt, false, "conversations.json"},
      {"active second identity", "u1", std::optional<std::string>("u2"), true, "conversations-u2.json"},
      {"inactive second identity", "u1", std::optional<std::string>("u2"), false, "conversations-u1.json"},
      {"active second identity without id", "u1", std::optional<std::string>(), true, "conversations.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same file name, so a file left by an earlier case would let the
    // existence check pass without a save.
    std::filesystem::remove_all(env.session_path().parent_path());
    if (!c.session_user_id.is_null()) env.write_session_file(json{{"user_id", c.session_user_id}});
    ASSERT_TRUE(env.start());
    // This must follow the start, as it changes the state of the running app. An active identity
    // without an id gets the plain file and does not fall back to the primary user's.
    if (c.second) secondary(*c.second, c.second_active);
    EXPECT_EQ(conv::store_filename(env.app()), c.file);
    save(conversation("a"));
    // The name check alone would not show that the save command really uses that file.
    EXPECT_TRUE(std::filesystem::exists(file(c.file)));
  }
}

TEST_F(Conversations, ArgumentsAreReadByTheSameRules) {
  // A conversation passed as an argument needs its messages just like a stored one, and the error
  // names both the argument and the command.
  std::string r = save(json{{"id", "a"}, {"title", "T"}});
  EXPECT_TRUE(r.starts_with("ERR: invalid args `conversation` for command `save_conversation`: missing field `messages`")) << r;
  EXPECT_EQ(save(conversation("a", {{"title", "T"}, {"domain", "d"}, {"archived", true}})), "null");
  // Here the argument differs from a stored entry: "title" does not become the name, though
  // "domain" and "archived" are still taken.
  EXPECT_FALSE(stored()[0].contains("name"));
  EXPECT_EQ(stored()[0]["domain_context"], "d");
  EXPECT_EQ(stored()[0]["is_archived"], true);
}

// The calls are all sent before the first answer is awaited, so saves can overlap. The ids differ,
// so none replaces another, and two saves starting from the same old list would leave fewer than
// 50.
TEST_F(Conversations, FiftyConcurrentSavesAreAllKept) {
  std::vector<std::future<platform::shell::Reply>> answers;
  for (int i = 0; i < 50; ++i)
    answers.push_back(env.call_async("save_conversation", json{{"conversation", conversation("c" + std::to_string(i))}}.dump()));
  for (auto& a : answers) EXPECT_EQ(ErpApp::text_of(ErpApp::wait(std::move(a))), "null");
  EXPECT_EQ(stored().size(), 50u);
  EXPECT_EQ(json::parse(call("list_conversations", {{"archived", false}})).size(), 50u);
}


// The commands keep what they read of a file between them; a change of the
// store by anyone else (the page's own store commands) is seen by the next
// command, and a save touches only the file's bytes of what changed.
TEST_F(Conversations, OtherWritersOfTheStoreAreSeenByTheNextCommand) {
  ASSERT_EQ(save(conversation("a")), "null");
  ASSERT_EQ(save(conversation("b")), "null");
  EXPECT_EQ(listed(false), (std::vector<std::string>{"a", "b"}));
  // No user is signed in, so this is the file the commands use. Writing through the store instead
  // of the file changes it under the running app, without a restart.
  auto store = platform::store::open("conversations.json");
  ASSERT_TRUE(store) << store.error();
  json all = (*store)->get("all").value();
  ASSERT_EQ(all.size(), 2u);
  all.push_back(conversation("c", {{"updated_at", 5000}}));
  (*store)->set("all", all);
  // "c" leads with 5000. "a" and "b" were both saved at 1000, so they keep their stored order.
  EXPECT_EQ(listed(false), (std::vector<std::string>{"c", "a", "b"}));
  // Had this save started from the list as it was before the outside change, "c" would be lost
  // here.
  ASSERT_EQ(save(conversation("a", {{"name", "Primeira"}})), "null");
  auto kept = stored();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["name"], "Primeira");
  EXPECT_EQ(kept[2]["id"], "c");
  // After a restart the file reads back the same.
  ASSERT_TRUE(env.start());
  EXPECT_EQ(json::parse(call("get_conversation", {{"id", "a"}}))["name"], "Primeira");
  EXPECT_EQ(listed(false).size(), 3u);
}

}  // namespace
}  // namespace vrem::test
