/*
 * Exercises named JSON stores against real files: opening them, sharing one store between handles,
 * saving, reverting, and setting aside content that cannot be used. The fixture sends the data
 * directory into a temporary folder and drops cached stores; tests repeat that reset to play a
 * process restart, since a plain second open would answer from memory. Failures come either from a
 * fault hook that returns an errno for a chosen file step, or from real conditions such as a file
 * standing where the folder should be. The hook outlives the call it is meant for, so it is
 * cleared straight after that call.
 */
#include "platform/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/tmpdir.hpp"

namespace vrem::platform::store {
namespace {

using nlohmann::json;

// Points the data directory at a fresh folder and forgets cached stores.
class StoreTest : public vrem::test::TempDirTest {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
    // saved_ empty, so TearDown can tell it from one that was set to an empty string.
    if (old) saved_ = old;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // Has to follow the setenv: a store cached under the same name by an earlier test would
    // otherwise answer with that test's contents.
    reset_for_tests();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    reset_for_tests();
  }
  // The fixture does not create this folder. Tests that plant files before the first open make it
  // themselves, the others leave that to the store.
  std::filesystem::path dir() const { return tmp.path() / "com.vrem.client"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }
  std::optional<std::string> saved_;
};

TEST_F(StoreTest, MissingFileOpensEmptyAndSavesPrivately) {
  auto s = open("session.json");
  ASSERT_TRUE(s) << s.error();
  // A missing file is not an error: the result holds a usable store, and an absent key reads as an
  // empty optional.
  EXPECT_FALSE((*s)->get("username"));
  (*s)->set("username", "ana");
  (*s)->set("accessible_tenants", json::array({{{"z", 1}, {"a", 2}}}));
  (*s)->remove("missing");
  ASSERT_TRUE((*s)->save());
  struct stat st {};
  ASSERT_EQ(::stat(file("session.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner alone here, and the same plus search for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = json::parse(vrem::test::read_file(file("session.json")));
  EXPECT_EQ(saved, json({{"username", "ana"}, {"accessible_tenants", json::array({{{"a", 2}, {"z", 1}}})}}));
  EXPECT_EQ(saved["accessible_tenants"][0].begin().key(), "a");  // members in byte order
}

// Two handles of one name see each other's changes at once, with no save in between, while another
// name keeps its own state.
TEST_F(StoreTest, OpensOfOneNameShareState) {
  auto a = open("session.json");
  auto b = open("session.json");
  auto other = open("other.json");
  ASSERT_TRUE(a && b && other);
  (*a)->set("k", 1);
  EXPECT_EQ((*b)->get("k"), json(1));
  EXPECT_FALSE((*other)->get("k"));
  // The callback gets a null pointer for an absent key, recorded as "none". The second read starts
  // with 1 still in `seen`, so a callback that was not called would show up as a stale 1.
  std::optional<json> seen;
  (*b)->read("k", [&](const json* v) { seen = v ? *v : json("none"); });
  EXPECT_EQ(seen, json(1));
  (*b)->remove("k");
  EXPECT_FALSE((*a)->get("k"));
  (*a)->read("k", [&](const json* v) { seen = v ? *v : json("none"); });
  EXPECT_EQ(seen, json("none"));
}

TEST_F(StoreTest, ReopenReadsWhatWasSaved) {
  {
    auto s = open("session.json");
    (*s)->set("api_url", "https://erp.example");
    (*s)->set("jwt", nullptr);
    ASSERT_TRUE((*s)->save());
  }
  // Without the reset the second open would return the store still in memory and prove nothing
  // about the file.
  reset_for_tests();
  auto s = open("session.json");
  EXPECT_EQ((*s)->get("api_url"), json("https://erp.example"));
  // An optional holding a JSON null differs from an empty optional, so a key saved as null must
  // not come back as missing.
  EXPECT_EQ((*s)->get("jwt"), json(nullptr));  // present, null
}

// Content that is no JSON, or whose top level is no object, still gives a working empty store. The
// file is moved aside byte for byte first, so a later save cannot destroy what it held.
TEST_F(StoreTest, UnreadableFileIsKeptAsideAndOpensEmpty) {
  // A value nested past the reader's depth limit is no JSON either: saving it
  // back would overflow the stack.
  const std::string deep = "{\"username\":\"ana\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // An existing file of zero bytes belongs here too: it is set aside like the others, unlike a
  // file that is missing.
  struct Case {
    std::string content;
  } cases[] = {{"{not json"}, {"[1,2]"}, {"\"text\""}, {""}, {deep}};
  std::filesystem::create_directories(dir());
  for (const auto& c : cases) {
    reset_for_tests();
    // The previous case left this copy behind. If it stayed, the number 1 would be taken and the
    // file of this case could not land there.
    std::filesystem::remove(file("session.json.bad.1"));
    vrem::test::write_file(file("session.json"), c.content);
    vrem::test::write_file(file("session.json.bad"), "older bad file");
    auto s = open("session.json");
    ASSERT_TRUE(s) << s.error();
    // The nested case is over 200,000 characters long, so the failure message is cut to the first
    // 40.
    EXPECT_FALSE((*s)->get("username")) << c.content.substr(0, 40);
    // The earlier copy stays; this one takes the next number.
    EXPECT_EQ(vrem::test::read_file(file("session.json.bad")), "older bad file");
    EXPECT_EQ(vrem::test::read_file(file("session.json.bad.1")), c.content);
    // The bad file was moved and not copied, so the name is free for the next save.
    EXPECT_FALSE(std::filesystem::exists(file("session.json")));
  }
}

// Failing to read a file says nothing about its content. If such a failure opened an empty store,
// the next save could replace the accounts on disk, so open must report it and neither touch nor
// rename the file.
TEST_F(StoreTest, AReadErrorIsNoEmptyStore) {
  std::filesystem::create_directories(dir());
  vrem::test::write_file(file("mail.json"), R"({"accounts":[1]})");
  for (int err : {EMFILE, EACCES, EIO}) {
    reset_for_tests();
    // Both steps are tried with each errno, giving six failing opens: the file cannot be opened,
    // or it opens and then cannot be read.
    for (auto step : {paths::FileStep::open, paths::FileStep::read}) {
      // Returning 0 lets a step go on, so other files and other steps work as usual.
      paths::set_fault_hook([&](paths::FileStep s, const std::filesystem::path& p) {
        return s == step && p.filename() == "mail.json" ? err : 0;
      });
      auto s = open("mail.json");
      // The hook refers to the loop variables `err` and `step`, so it must be gone before they
      // are, and before the file is opened again below.
      paths::set_fault_hook({});
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().find(std::strerror(err)), std::string::npos) << s.error();
      EXPECT_EQ(vrem::test::read_file(file("mail.json")), R"({"accounts":[1]})");
      EXPECT_FALSE(std::filesystem::exists(file("mail.json.bad")));
    }
    // The next open reads the file.
    auto s = open("mail.json");
    // No reset lies between the last failing open and this one, so a failed open must not be
    // remembered as the state of that name.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->get("accounts"), json::array({1}));
  }
}

// One failed save has to undo every kind of change made here. "a" was set twice and must return to
// 1, the value in the file, not to 10; the added "n" must vanish and the removed "c" must come
// back.
TEST_F(StoreTest, SaveOrRevertPutsBackWhatTheFileHolds) {
  std::filesystem::create_directories(dir());
  vrem::test::write_file(file("s.json"), R"({"a":1,"b":{"y":1,"x":2},"c":3})");
  auto s = open("s.json");
  ASSERT_TRUE(s) << s.error();
  (*s)->set("a", 10);
  (*s)->set("a", 11);
  (*s)->set_ordered("n", nlohmann::ordered_json::parse(R"({"z":1,"a":2})"));
  (*s)->remove("c");
  // Fails the write step for whatever path the save uses, as a full disk would.
  paths::set_fault_hook([](paths::FileStep step, const std::filesystem::path&) {
    return step == paths::FileStep::write ? ENOSPC : 0;
  });
  auto failed = (*s)->save_or_revert();
  paths::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
  EXPECT_EQ((*s)->snapshot(), json::parse(R"({"a":1,"b":{"y":1,"x":2},"c":3})"));
  // What is saved next is only what changes next; the members of "b" keep
  // the order the file gave them.
  (*s)->set("d", 4);
  ASSERT_TRUE((*s)->save_or_revert());
  // Compared on the raw text, because parsing into json sorts the members and would hide their
  // order. The file gave "y" before "x", and reverting must not have sorted them.
  EXPECT_EQ(vrem::test::read_file(file("s.json")).find("\"y\"") < vrem::test::read_file(file("s.json")).find("\"x\""),
            true);
  reset_for_tests();
  auto again = open("s.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->snapshot(), json::parse(R"({"a":1,"b":{"y":1,"x":2},"c":3,"d":4})"));
}

// An array can be handed over as ready JSON texts, one for each element. They reach the file
// unchanged, joined by commas, while get and snapshot still present them as parsed values.
TEST_F(StoreTest, ElementTextsAreWrittenAsTheyStand) {
  auto s = open("c.json");
  ASSERT_TRUE(s) << s.error();
  auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  (*s)->set("other", json{{"k", "v"}});
  (*s)->set_texts("all", {text(R"({"id":"a","n":1})"), text(R"({"id":"b","n":[2]})")});
  ASSERT_TRUE((*s)->save_or_revert());
  const auto file_text = vrem::test::read_file(file("c.json"));
  // Searched in the raw text: a comparison of parsed values would also pass if the elements had
  // been formatted anew.
  EXPECT_NE(file_text.find(R"([{"id":"a","n":1},{"id":"b","n":[2]}])"), std::string::npos) << file_text;
  EXPECT_EQ(json::parse(file_text), json::parse(R"({"all":[{"id":"a","n":1},{"id":"b","n":[2]}],"other":{"k":"v"}})"));
  EXPECT_EQ((*s)->get("all"), json::parse(R"([{"id":"a","n":1},{"id":"b","n":[2]}])"));
  EXPECT_EQ((*s)->snapshot()["all"][1]["id"], "b");

  // A failed save of new texts puts the saved ones back, and the generation
  // tells a user that kept a view of them.
  const auto generation = (*s)->generation();
  (*s)->set_texts("all", {text(R"({"id":"c"})")});
  // Here the save fails at its sync step instead of at the write, and the target must still hold
  // the earlier text.
  paths::set_fault_hook([](paths::FileStep step, const std::filesystem::path&) {
    return step == paths::FileStep::sync ? EIO : 0;
  });
  auto failed = (*s)->save_or_revert();
  paths::set_fault_hook({});
  ASSERT_FALSE(failed);
  // The first number was read before set_texts, so the difference covers the change and the revert
  // together. The values are equal again by now, so comparing them would not show that the texts
  // were replaced.
  EXPECT_NE((*s)->generation(), generation);
  EXPECT_EQ((*s)->get("all"), json::parse(R"([{"id":"a","n":1},{"id":"b","n":[2]}])"));
  EXPECT_EQ(vrem::test::read_file(file("c.json")), file_text);
  reset_for_tests();
  auto again = open("c.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("all"), json::parse(R"([{"id":"a","n":1},{"id":"b","n":[2]}])"));
}

TEST_F(StoreTest, CannotBePlacedIsAnError) {
  // A store name must be one plain file name: empty, the parent folder, or a path with a folder in
  // it is refused.
  for (const char* name : {"", "..", "a/b.json"}) EXPECT_FALSE(open(name)) << name;
  vrem::test::write_file(tmp.path() / "blocker", "a file, not a folder");
  ::setenv("XDG_DATA_HOME", (tmp.path() / "blocker").c_str(), 1);
  // The data directory now names a regular file, so no folder can be made below it. TearDown puts
  // the variable back.
  auto s = open("session.json");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
}

// Unlike save_or_revert, a failed save leaves the changes in memory. The second save below
// succeeds with no new set, so the value it writes can come only from there.
TEST_F(StoreTest, FailedSaveKeepsChangesForTheNextSave) {
  auto s = open("session.json");
  (*s)->set("username", "ana");
  // The store is already open when its folder disappears, so the failure arises in save and not in
  // open.
  std::filesystem::remove_all(dir());
  vrem::test::write_file(dir(), "");  // the folder is now a file
  auto saved = (*s)->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("session.json"), std::string::npos);
  std::filesystem::remove(dir());
  std::filesystem::create_directory(dir());
  ASSERT_TRUE((*s)->save());
  EXPECT_EQ(json::parse(vrem::test::read_file(file("session.json")))["username"], "ana");
}

// Dying in the middle of a save must not damage the earlier one: the partial bytes sit in a
// temporary file beside session.json, which keeps its old content.
TEST_F(StoreTest, SaveKilledMidWriteLeavesThePreviousFileWhole) {
  auto s = open("session.json");
  (*s)->set("username", "ana");
  ASSERT_TRUE((*s)->save());
  std::string before = vrem::test::read_file(file("session.json"));

  (*s)->set("big", std::string(1 << 20, 'x'));
  // The child gets a copy of the store's memory, including the unsaved "big", and the limits it
  // sets hold for itself alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The write passes the file size limit halfway: SIGXFSZ ends the child
    // in the middle of the save.
    struct rlimit core {0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    // "big" has 1 << 20 characters, 1,048,576 bytes, so the output passes 4096 bytes long before
    // it is complete.
    struct rlimit fsize {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    (void)(*s)->save();
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // A child that came through its save would leave by _exit with status 0 and not by a signal,
  // which would mean that the test had interrupted nothing.
  ASSERT_TRUE(WIFSIGNALED(st)) << "the child finished its save";
  EXPECT_EQ(WTERMSIG(st), SIGXFSZ);

  EXPECT_EQ(vrem::test::read_file(file("session.json")), before);
  // Reads the folder anew at each call, as it is needed both before and after the store is opened
  // again.
  auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  };
  ASSERT_EQ(temps().size(), 1u) << "the interrupted save left its temporary file";
  // The next start opens the store again: the left-over file goes.
  reset_for_tests();
  auto again = open("session.json");
  EXPECT_EQ((*again)->get("username"), json("ana"));
  // The unsaved value was lost with the cached store, and the partial file is deleted, not used
  // for recovery.
  EXPECT_FALSE((*again)->get("big"));
  EXPECT_TRUE(temps().empty());
}

// A left-over is a regular file named "vrem-", the store's name, a dash, exactly 12 lowercase hex
// digits and ".tmp". A looser match could delete files of other stores or of the user.
TEST_F(StoreTest, FirstOpenRemovesOnlyItsOwnLeftOverSaveFiles) {
  std::filesystem::create_directories(dir());
  vrem::test::write_file(file("session.json"), R"({"username":"ana"})");
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"vrem-session.json-0123456789ab.tmp", true},
      {"vrem-session.json-ffffffffffff.tmp", true},
      {"vrem-session.json-0123456789AB.tmp", false},   // not how saves name them
      {"vrem-session.json-0123456789a.tmp", false},    // 11 digits
      {"vrem-session.json-0123456789abc.tmp", false},  // 13 digits
      {"vrem-session.json-0123456789ab.tmp.keep", false},
      {"vrem-session.jsonx-0123456789ab.tmp", false},
      {"vrem-mail.json-0123456789ab.tmp", false},  // another store's: its own first open removes it
      {"session.json-0123456789ab.tmp", false},
      {"vrem-0123456789ab.tmp", false},
  };
  for (const auto& c : cases) vrem::test::write_file(file(c.name), "{");
  std::filesystem::create_directory(file("vrem-session.json-aaaaaaaaaaaa.tmp"));  // a folder stays

  auto s = open("session.json");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->get("username"), json("ana"));
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(file(c.name)), c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(file("vrem-session.json-aaaaaaaaaaaa.tmp")));

  // Only the first open of a name in a process looks: a save in flight is never touched.
  vrem::test::write_file(file("vrem-session.json-0123456789ab.tmp"), "{");
  // There was no reset, so this open is not the first of its name. The planted file has the same
  // name as the first case, which was removed above, and now it has to stay.
  ASSERT_TRUE(open("session.json"));
  EXPECT_TRUE(std::filesystem::exists(file("vrem-session.json-0123456789ab.tmp")));
}

}  // namespace
}  // namespace vrem::platform::store
