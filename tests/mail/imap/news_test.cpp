// The new-mail check's rules that a real server will not show (missing
// UIDNEXT, stray SEARCH answers), the selection of the newest UIDs and the
// stored marks.
#include "mail/imap/news.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mail/imap/login.hpp"
#include "platform/runtime.hpp"
#include "platform/store.hpp"
#include "support/scripted_server.hpp"
#include "support/tmpdir.hpp"

namespace imap = vrem::mail::imap;
namespace news = vrem::mail::news;
namespace auth = vrem::mail::auth;
using vrem::mail::MailErrorKind;
using vrem::test::expect;
using vrem::test::ScriptedImapServer;
using vrem::test::send;
using vrem::test::Step;

namespace {

// Greeting and LOGIN, then the given steps.
std::vector<Step> logged_in(std::vector<Step> rest) {
  // Each expect() takes one client command and each send() answers it. LOGIN uses up tag A0001, so
  // the replies in `rest` must be tagged from A0002 on, in the order in which the check sends its
  // commands.
  std::vector<Step> s{send("* OK ready\r\n"), expect(), send("A0001 OK logged in\r\n")};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// A failed login or check comes back as a value instead of an exception, because several tests
// look at the error itself.
std::expected<news::CheckResult, vrem::mail::MailError> check(ScriptedImapServer& server,
                                                              std::optional<news::Mark> mark) {
  vrem::shared::mail::MailAccount a;
  a.id = "acc";
  a.username = "alice";
  a.imap = {"127.0.0.1", server.port(), vrem::shared::mail::MailSecurity::Plain};
  // The account and the mark are parameters of the coroutine, not captures: parameters are copied
  // into its frame, while captures would live in the temporary lambda object. The session is a
  // local there too, so it lasts until the check is done.
  return vrem::platform::block_on([](vrem::shared::mail::MailAccount a, std::optional<news::Mark> mark)
                                      -> asio::awaitable<std::expected<news::CheckResult, vrem::mail::MailError>> {
    auto s = co_await imap::login_once(a, auth::PasswordCredential{"pw"});
    if (!s) co_return std::unexpected(s.error());
    co_return co_await news::check_inbox(*s, a.id, mark);
  }(a, mark));
}

}  // namespace

// STATUS tells whether INBOX moved, without changing the session's
// selection; only new mail has INBOX examined, for its SEARCH. A folder
// renumbered between the two is told as a new mark.
TEST(NewsCheck, StatusFirstAndExamineOnlyForNewMail) {
  {
    // Without a mark the STATUS numbers become the new one at once. The two lines compared below
    // show that no folder was opened for it.
    ScriptedImapServer server({logged_in({expect(), send("* STATUS INBOX (UIDNEXT 130 UIDVALIDITY 99)\r\nA0002 OK done\r\n")})});
    auto r = check(server, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->summaries.empty());
    EXPECT_EQ(r->new_mark, (news::Mark{99, 130}));
    EXPECT_EQ(server.lines(), (std::vector<std::string>{"A0001 LOGIN \"alice\" \"pw\"",
                                                        "A0002 STATUS \"INBOX\" (UIDNEXT UIDVALIDITY)"}));
  }
  {
    // The mark equals what STATUS tells, so there is nothing to store, and an empty new_mark says
    // so.
    ScriptedImapServer server({logged_in({expect(), send("* STATUS INBOX (UIDNEXT 130 UIDVALIDITY 99)\r\nA0002 OK done\r\n")})});
    auto r = check(server, news::Mark{99, 130});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->new_mark, std::nullopt);
    EXPECT_EQ(server.lines().size(), 2u);
  }
  {
    // STATUS still matches the mark's UIDVALIDITY, 99, and 130 is past 120, so INBOX is examined.
    // By then it has UIDVALIDITY 7 and UIDNEXT 4, as after being deleted and created again.
    ScriptedImapServer server({logged_in({
        expect(), send("* STATUS INBOX (UIDNEXT 130 UIDVALIDITY 99)\r\nA0002 OK done\r\n"),
        expect(), send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 4] ok\r\nA0003 OK [READ-ONLY] done\r\n")})});
    auto r = check(server, news::Mark{99, 120});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->summaries.empty());
    // The numbers from EXAMINE win over those from STATUS, being the later ones.
    EXPECT_EQ(r->new_mark, (news::Mark{7, 4}));
    // EXAMINE is the last command: a search from UID 120 would mean nothing in the new numbering.
    EXPECT_EQ(server.lines().back(), "A0003 EXAMINE \"INBOX\"");
  }
}

TEST(NewsCheck, NoUidnextAnywhereIsAFinalError) {
  struct Case {
    const char* name;
    std::string status;
  } cases[] = {
      {"STATUS without it", "* STATUS INBOX (UIDVALIDITY 7)\r\nA0002 OK done\r\n"},
      {"STATUS with 0", "* STATUS INBOX (UIDNEXT 0)\r\nA0002 OK done\r\n"},
      {"OK without the STATUS line", "A0002 OK done\r\n"},
  };
  for (const auto& c : cases) {
    // The script ends after the STATUS answer, so the check has to fail on that alone, without
    // trying EXAMINE for the missing number. A UIDNEXT of 0 counts as missing, as UIDs start at 1.
    ScriptedImapServer server({logged_in({expect(), send(c.status)})});
    auto r = check(server, news::Mark{7, 120});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "IMAP (entrada): o servidor não informou o UIDNEXT da Caixa de Entrada.") << c.name;
    EXPECT_EQ(r.error().kind, MailErrorKind::Final) << c.name;
  }
}

TEST(NewsCheck, SearchAnswersOutsideTheRangeAreIgnored) {
  // The range asked for is 120 to 124. Of the answer, 5 and 119 lie below it, 125 and 900 above
  // it, and 121 comes twice, so a single 121 is left to fetch.
  ScriptedImapServer server({logged_in({
      expect(), send("* STATUS INBOX (UIDNEXT 125 UIDVALIDITY 7)\r\nA0002 OK done\r\n"),
      expect(), send("* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 125] ok\r\nA0003 OK done\r\n"),
      expect(), send("* SEARCH 5 119 121 125 900 121\r\nA0004 OK done\r\n"),
      expect(), send("A0005 OK done\r\n")})});
  auto r = check(server, news::Mark{7, 120});
  ASSERT_TRUE(r) << r.error().text();
  // The FETCH is answered with OK and no message, as when the message has gone in between. The
  // mark moves to 125 all the same.
  EXPECT_EQ(r->new_mark, (news::Mark{7, 125}));
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "A0004 UID SEARCH UID 120:124 UNSEEN");
  EXPECT_EQ(lines[4], "A0005 UID FETCH 121 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)");
}

// 200,000 unseen arrivals past the mark: the answer to the first window is
// one line of 200,000 UIDs (more than a server should send for it, and over a
// megabyte); the newest 50 are reported and the mark passes them all. A
// range that long is searched by message numbers from the top, so a server
// that keeps to the question answers with at most 10,000 UIDs.
TEST(NewsCheck, TwoHundredThousandUnseenOnOneSearchLine) {
  std::string search = "* SEARCH";
  // UIDs 1000 to 200999 are 200,000 numbers. With their spaces they take 45,000 bytes for the
  // four-digit ones, 540,000 for the five-digit ones and 707,000 for the six-digit ones, about
  // 1.29 million in all.
  for (std::uint32_t uid = 1000; uid < 201000; ++uid) search += " " + std::to_string(uid);
  search += "\r\nA0004 OK done\r\n";
  ASSERT_GT(search.size(), 1u << 20);
  std::string fetched;
  // Answers for the fifty highest UIDs, 200999 down to 200950. Message number 200000 belongs to
  // UID 200999, so the number is always the UID less 999.
  for (std::uint32_t uid = 200999, seq = 200000; uid > 200949; --uid, --seq)
    fetched += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
               " FLAGS () ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n";
  ScriptedImapServer server({logged_in({
      expect(), send("* STATUS INBOX (UIDNEXT 201000 UIDVALIDITY 7)\r\nA0002 OK done\r\n"),
      expect(), send("* 200000 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 201000] ok\r\nA0003 OK done\r\n"),
      expect(), send(search),
      expect(), send(fetched + "A0005 OK done\r\n")})});
  auto r = check(server, news::Mark{7, 1000});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->new_mark, (news::Mark{7, 201000}));
  ASSERT_EQ(r->summaries.size(), 50u);
  EXPECT_EQ(r->summaries.front().uid, 200999u);
  EXPECT_EQ(r->summaries.back().uid, 200950u);
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 5u);
  // The top window is the last 10,000 of 200,000 messages: 200000 - 10000 + 1 = 190001. It already
  // gives fifty UIDs, so no second window is searched.
  EXPECT_EQ(lines[3], "A0004 UID SEARCH 190001:200000 UID 1000:200999 UNSEEN");
  EXPECT_TRUE(lines[4].starts_with("A0005 UID FETCH 200999,200998,")) << lines[4].substr(0, 80);
}

// Few unseen among many new: the windows go down until the newest 50 are
// found, and never below the messages that can be past the mark.
TEST(NewsCheck, LongRangesAreSearchedInWindowsFromTheTop) {
  std::string fetched;
  // Both answers carry message number 1 and are still counted as two messages, as the UID is what
  // tells them apart.
  for (std::uint32_t uid : {30005u, 20005u}) fetched += "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS () ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n";
  // UIDs 15001 to 40000 are 25,000 values, so at most the top 25,000 of the 40,000 messages can be
  // past the mark. That makes message 15001 the lowest worth searching. The three answers bring
  // two UIDs, fewer than fifty, so every window is used.
  ScriptedImapServer server({logged_in({
      expect(), send("* STATUS INBOX (UIDNEXT 40001 UIDVALIDITY 7)\r\nA0002 OK done\r\n"),
      expect(), send("* 40000 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 40001] ok\r\nA0003 OK done\r\n"),
      expect(), send("* SEARCH 30005\r\nA0004 OK done\r\n"),
      expect(), send("* SEARCH 20005\r\nA0005 OK done\r\n"),
      expect(), send("* SEARCH\r\nA0006 OK done\r\n"),
      expect(), send(fetched + "A0007 OK done\r\n")})});
  auto r = check(server, news::Mark{7, 15001});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->summaries.size(), 2u);
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 7u);
  // The UID range stays in each search next to the message numbers, because a window by number
  // alone could take in messages from before the mark.
  EXPECT_EQ(lines[3], "A0004 UID SEARCH 30001:40000 UID 15001:40000 UNSEEN");
  EXPECT_EQ(lines[4], "A0005 UID SEARCH 20001:30000 UID 15001:40000 UNSEEN");
  // The last window is cut to 5,000 messages, from 20000 down to the limit of 15001, instead of
  // going on to 10001.
  EXPECT_EQ(lines[5], "A0006 UID SEARCH 15001:20000 UID 15001:40000 UNSEEN");
  // What the windows found is gathered first and fetched with one command, highest UID first.
  EXPECT_EQ(lines[6], "A0007 UID FETCH 30005,20005 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)");
}

TEST(NewsCheck, ServerRefusalBecomesTheMailError) {
  ScriptedImapServer server({logged_in({expect(), send("A0002 NO [NONEXISTENT] no inbox\r\n")})});
  auto r = check(server, std::nullopt);
  ASSERT_FALSE(r);
  // Only the server's own words are looked for, so the text around them may change.
  EXPECT_NE(r.error().text().find("no inbox"), std::string::npos) << r.error().text();
}

// Repeats are dropped before the limit is applied: with limit 2, the input 3, 9, 1, 9, 3 gives 9
// and 3, not 9 twice. An empty input and a limit of 0 both give an empty list.
TEST(NewsPick, HighestFirstWithoutRepeatsUpToTheLimit) {
  struct Case {
    std::vector<std::uint32_t> in;
    std::size_t limit;
    std::vector<std::uint32_t> out;
  } cases[] = {
      {{}, 50, {}},
      {{3, 9, 1, 9, 3}, 50, {9, 3, 1}},
      {{3, 9, 1, 9, 3}, 2, {9, 3}},
      {{7}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(news::pick_recent(c.in, c.limit), c.out);
}

TEST(NewsMarks, StoredValuesAndWhatTheyReadAs) {
  using M = news::Marks;
  // A mark may be an object with its members in either order and with extra ones, or an array of
  // exactly two numbers. Both numbers must be whole and fit 32 bits without sign: 4294967295 is
  // read, 4294967296 and -1 are not. Zero is accepted.
  struct Case {
    const char* json;
    M marks;
  } cases[] = {
      {R"({"a": {"uidvalidity": 7, "uidnext": 120}})", M{{"a", {7, 120}}}},
      {R"({"a": {"uidnext": 120, "uidvalidity": 7}, "b": {"uidvalidity": 0, "uidnext": 1}})",
       M{{"a", {7, 120}}, {"b", {0, 1}}}},
      {R"({"a": {"uidvalidity": 7, "uidnext": 120, "extra": "x"}})", M{{"a", {7, 120}}}},
      {R"({"a": [7, 120]})", M{{"a", {7, 120}}}},
      {R"({"a": {"uidvalidity": 4294967295, "uidnext": 4294967295}})", M{{"a", {4294967295u, 4294967295u}}}},
      {R"({})", M{}},
      // Any invalid member and nothing at all reads.
      {R"({"a": {"uidvalidity": 7}, "b": {"uidvalidity": 7, "uidnext": 8}})", M{}},
      {R"({"a": {"uidvalidity": 4294967296, "uidnext": 1}})", M{}},
      {R"({"a": {"uidvalidity": 7, "uidnext": "120"}})", M{}},
      {R"({"a": {"uidvalidity": -1, "uidnext": 120}})", M{}},
      {R"({"a": {"uidvalidity": 7, "uidnext": 1.5}})", M{}},
      {R"({"a": [7]})", M{}},
      {R"({"a": [7, 120, 1]})", M{}},
      {R"({"a": 7})", M{}},
      {R"([{"uidvalidity": 7, "uidnext": 120}])", M{}},
      {R"("marks")", M{}},
  };
  for (const auto& c : cases) {
    // A refused value is turned into an empty map here, so the table does not tell a refusal from
    // a valid empty object.
    auto read = news::marks_from_json(nlohmann::json::parse(c.json)).value_or(M{});
    EXPECT_EQ(read, c.marks) << c.json;
  }
}

// Points the store at a temporary directory for each test, so that the user's own mail.json is
// neither read nor written.
class StoredMarks : public vrem::test::TempDirTest {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    // The variable is set before the store is reset, so the first open after it already finds the
    // temporary directory.
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    vrem::platform::store::reset_for_tests();
  }
  void TearDown() override {
    vrem::platform::store::reset_for_tests();
    // A variable that was set to an empty string is put back as empty, and one that was unset is
    // removed again.
    if (saved_)
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path file() const { return tmp.path() / "com.vrem.client" / "mail.json"; }
  // Reads the file itself, not the store, so it shows what was really written. A missing or broken
  // file throws and fails the test.
  nlohmann::json on_disk() const { return nlohmann::json::parse(tmp.read(file())); }
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(StoredMarks, SaveThenLoadKeepsTheAccountsBesideThem) {
  // The stored marks are a string here, which is no valid form. Loading takes that as no marks
  // instead of an error, and the accounts in the same file must survive the save that follows.
  tmp.write("com.vrem.client/mail.json", R"({"accounts": [{"id": "x"}], "inbox_marks": "junk"})");
  auto empty = vrem::platform::block_on(news::load_marks());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  news::Marks marks{{"a", {7, 120}}, {"b", {9, 3}}};
  ASSERT_TRUE(vrem::platform::block_on(news::save_marks(marks)));
  auto disk = on_disk();
  EXPECT_EQ(disk["accounts"], nlohmann::json::parse(R"([{"id": "x"}])"));
  EXPECT_EQ(disk["inbox_marks"], nlohmann::json::parse(R"({"a": {"uidvalidity": 7, "uidnext": 120},
                                                           "b": {"uidvalidity": 9, "uidnext": 3}})"));
  // Each mark is written uidvalidity first, also after the file was opened
  // again and saved for another key.
  auto text = tmp.read(file());
  // The order has to be looked up in the text: comparing parsed JSON objects ignores it, and a
  // plain nlohmann::json object would sort "uidnext" before "uidvalidity".
  EXPECT_LT(text.find("\"uidvalidity\": 7"), text.find("\"uidnext\": 120")) << text;
  // Without this reset the next open could go on with the marks still in memory instead of those
  // read back from the file.
  vrem::platform::store::reset_for_tests();
  {
    auto st = vrem::platform::store::open("mail.json");
    ASSERT_TRUE(st);
    (*st)->set("accounts", nlohmann::json::parse(R"([{"id": "x"}])"));
    // This save is for the accounts only, but it writes the whole file, and so also the marks that
    // were just read from it.
    ASSERT_TRUE((*st)->save());
  }
  text = tmp.read(file());
  EXPECT_LT(text.find("\"uidvalidity\": 9"), text.find("\"uidnext\": 3")) << text;
  vrem::platform::store::reset_for_tests();
  auto back = vrem::platform::block_on(news::load_marks());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, marks);

  ASSERT_TRUE(vrem::platform::block_on(news::forget_mark("a")));
  // The reset makes the load below read the file, so it proves that the removal was saved and that
  // "b" was kept.
  vrem::platform::store::reset_for_tests();
  EXPECT_EQ(*vrem::platform::block_on(news::load_marks()), (news::Marks{{"b", {9, 3}}}));
}

// With no file at all, forgetting a mark succeeds and creates none. With a file, the array form
// serves as the witness: saved marks are written as objects, so an array still on disk means that
// nothing was saved.
TEST_F(StoredMarks, ForgettingAnAbsentMarkWritesNothing) {
  ASSERT_TRUE(vrem::platform::block_on(news::forget_mark("a")));
  EXPECT_FALSE(std::filesystem::exists(file()));
  tmp.write("com.vrem.client/mail.json", R"({"inbox_marks": {"b": [1, 2]}})");
  vrem::platform::store::reset_for_tests();
  ASSERT_TRUE(vrem::platform::block_on(news::forget_mark("a")));
  // The array form is left as it was: no save happened.
  EXPECT_EQ(on_disk()["inbox_marks"]["b"], nlohmann::json::parse("[1, 2]"));
}
