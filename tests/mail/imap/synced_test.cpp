// The listing by mod-sequence against a scripted server, for the answers no
// real server here gives: a folder without mod-sequences, a refused change
// listing, mod-sequences gone back, a kept selection whose mailbox is gone,
// and what a server names gone reaching the cache's sync.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/sync.hpp"
#include "platform/runtime.hpp"
#include "support/scripted_server.hpp"

namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
namespace auth = vrem::mail::auth;
using vrem::mail::FolderState;
using vrem::mail::FolderSync;
using vrem::mail::KnownFolder;
using vrem::mail::SyncedPage;
using vrem::platform::block_on;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::shared::mail::MailSummary;
using vrem::test::expect;
using vrem::test::ScriptedImapServer;
using vrem::test::send;
using vrem::test::Step;

namespace {

// Greeting and a login whose answer names what the server offers.
std::vector<Step> offering(std::string_view caps, std::vector<Step> rest) {
  std::vector<Step> s{send("* OK ready\r\n"), expect(),
                      send(fmt::format("A0001 OK [CAPABILITY IMAP4rev1 {}] in\r\n", caps))};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

imap::Session session(ScriptedImapServer& server, imap::ConnectOptions options = {}) {
  MailAccount a;
  a.id = "acc";
  a.username = "alice";
  a.imap = {"127.0.0.1", server.port(), MailSecurity::Plain};
  auto s = block_on(imap::login_once(a, auth::PasswordCredential{"pw"}, options));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

std::string summary_line(std::uint32_t seq, std::uint32_t uid, std::string_view subject) {
  return fmt::format(
      "* {} FETCH (UID {} FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE (NIL \"{}\" NIL NIL NIL NIL "
      "NIL NIL NIL NIL) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1))\r\n",
      seq, uid, subject);
}

// The cache's copy of a folder, as the listing reads it.
class Known final : public KnownFolder {
 public:
  Known(std::optional<FolderState> state, std::uint32_t uidvalidity, std::vector<std::uint32_t> uids)
      : state_(state) {
    for (auto uid : uids) {
      MailSummary s;
      s.account_id = "acc";
      s.folder = "INBOX";
      s.uidvalidity = uidvalidity;
      s.uid = uid;
      s.subject = fmt::format("cached {}", uid);
      rows_.emplace(uid, s);
    }
  }
  asio::awaitable<std::optional<FolderState>> state() override { co_return state_; }
  asio::awaitable<bool> holds_rows(std::uint32_t uidvalidity) override {
    for (const auto& [uid, s] : rows_)
      if (s.uidvalidity == uidvalidity) co_return true;
    co_return false;
  }
  asio::awaitable<std::vector<MailSummary>> cached(std::uint32_t uidvalidity, std::vector<std::uint32_t> uids) override {
    std::vector<MailSummary> out;
    for (auto uid : uids)
      if (auto r = rows_.find(uid); r != rows_.end() && r->second.uidvalidity == uidvalidity) out.push_back(r->second);
    co_return out;
  }
  // Summaries read ahead taken while the fetch goes on, when `keep` says
  // so, batch by batch.
  bool keep_ahead(std::vector<MailSummary>& rows) override {
    if (!keep) return false;
    kept.push_back(std::move(rows));
    return true;
  }
  std::optional<FolderState> state_;
  bool keep = false;
  std::vector<std::vector<MailSummary>> kept;

 private:
  std::map<std::uint32_t, MailSummary> rows_;
};

SyncedPage listed(imap::Session& s, const std::shared_ptr<Known>& known, std::uint32_t limit = 50,
                  std::uint32_t offset = 0) {
  auto r = block_on(ops::list_messages_synced(s, "acc", "INBOX", offset, limit, known));
  if (!r) throw std::runtime_error(r.error().text());
  // What the cache would write: the state moves as the sync says.
  if (r->sync && r->sync->forget) known->state_.reset();
  if (r->sync && r->sync->modseq) {
    // The UIDNEXT goes with a mod-sequence that moved, and is set where the
    // sync names one.
    const auto& old = known->state_;
    const bool moved = !old || old->uidvalidity != r->sync->uidvalidity || old->modseq != *r->sync->modseq;
    known->state_ = FolderState{r->sync->uidvalidity, *r->sync->modseq,
                                moved || r->sync->uidnext ? r->sync->uidnext : old->uidnext};
  }
  return std::move(*r);
}

std::vector<std::string> subjects(const SyncedPage& p) {
  std::vector<std::string> out;
  for (const auto& m : p.page.messages) out.push_back(m.subject);
  return out;
}

std::string runs(const FolderSync& sync) {
  std::string out;
  for (const auto& r : sync.vanished) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", r.first, r.last);
  return out;
}

std::vector<std::string> since(ScriptedImapServer& server, std::size_t from) {
  auto lines = server.lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

const std::string examined_3 = "* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [HIGHESTMODSEQ 10] m\r\n";

}  // namespace

// A kept selection the server refuses to list the changes of is dropped and
// the folder examined anew, whatever the refusal: a mailbox deleted and made
// again elsewhere is then listed under its new UIDVALIDITY, none of the old
// folder's rows answered; a refusal of CHANGEDSINCE itself reads a current
// view, the state dropped.
TEST(SyncedListingScripted, ARefusalOnTheKeptSelectionExaminesTheFolderAnew) {
  struct Row {
    const char* name;
    std::string refusal;
    std::string reexamined;
    std::vector<Step> then;
    std::vector<std::string> lines;
    std::vector<std::string> subjects;
    std::uint32_t total;
    bool forget;
  };
  Row rows[] = {
      {"replaced",
       "A0005 NO [NONEXISTENT] Mailbox does not exist\r\n",
       "* 2 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [HIGHESTMODSEQ 3] m\r\nA0006 OK [READ-ONLY] done\r\n",
       {expect(), send("* SEARCH 1 2\r\nA0007 OK\r\n"), expect(),
        send(summary_line(1, 1, "new 1") + summary_line(2, 2, "new 2") + "A0008 OK\r\n")},
       {"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0006 EXAMINE \"INBOX\" (CONDSTORE)",
        "A0007 UID SEARCH ALL", "A0008 UID FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"},
       {"new 2", "new 1"},
       2,
       false},
      // The same UIDs as the kept selection's, under another UIDVALIDITY:
      // none of them is the copy's.
      {"replaced, the same UIDs",
       "A0005 NO [NONEXISTENT] Mailbox does not exist\r\n",
       "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [HIGHESTMODSEQ 3] m\r\nA0006 OK [READ-ONLY] done\r\n",
       {expect(), send("* SEARCH 1 2 3\r\nA0007 OK\r\n"), expect(),
        send(summary_line(1, 1, "new 1") + summary_line(2, 2, "new 2") + summary_line(3, 3, "new 3") +
             "A0008 OK\r\n")},
       {"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0006 EXAMINE \"INBOX\" (CONDSTORE)",
        "A0007 UID SEARCH ALL", "A0008 UID FETCH 1:3 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"},
       {"new 3", "new 2", "new 1"},
       3,
       false},
      {"refused",
       "A0005 BAD CHANGEDSINCE not supported here\r\n",
       "* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [HIGHESTMODSEQ 12] m\r\nA0006 OK [READ-ONLY] done\r\n",
       {expect(), send("A0007 BAD no\r\n"), expect(), send("* 1 EXPUNGE\r\nA0008 OK\r\n"), expect(),
        send(summary_line(1, 3, "three") + "A0009 OK\r\n")},
       {"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0006 EXAMINE \"INBOX\" (CONDSTORE)",
        "A0007 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0008 NOOP",
        "A0009 FETCH 1:1 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"},
       {"three"},
       1,
       true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedImapServer server({offering("CONDSTORE", std::vector<Step>{
                                                         expect(), send(examined_3 + "A0002 OK [READ-ONLY] done\r\n"),
                                                         expect(), send("* SEARCH 1 2 3\r\nA0003 OK\r\n"),
                                                         expect(), send("A0004 OK\r\n"),
                                                         expect(), send(row.refusal),
                                                         expect(), send(row.reexamined),
                                                     } + row.then)});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{1, 2, 3});
    auto first = listed(s, known);
    EXPECT_EQ(subjects(first), (std::vector<std::string>{"cached 3", "cached 2", "cached 1"}));
    ASSERT_TRUE(first.sync && first.sync->held);
    EXPECT_EQ(*first.sync->held, (std::vector<std::uint32_t>{1, 2, 3}));
    // The kept selection, and a NOOP the list of folders would send.
    ASSERT_TRUE(block_on(s.noop()));
    const std::size_t mark = server.lines().size();
    auto again = listed(s, known);
    EXPECT_EQ(since(server, mark), row.lines);
    EXPECT_EQ(subjects(again), row.subjects);
    EXPECT_EQ(again.page.total, row.total);
    ASSERT_TRUE(again.sync);
    EXPECT_EQ(again.sync->forget, row.forget);
  }
}

// A kept selection unused for its recheck time is confirmed with a NOOP
// before its changes are asked. A NOOP answered with a warning (Dovecot's
// "Internal error" on a selection whose mailbox another client deleted or
// renamed and made again, which it keeps answering from the old index) or
// refused drops it, and the folder is examined anew; pages asked one after
// another send no NOOP.
TEST(SyncedListingScripted, AKeptSelectionUnusedForAWhileIsConfirmedFirst) {
  const std::string changes = "A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)";
  // The folder made again: examined, its UIDs learnt, its summaries read.
  const std::vector<Step> new_folder = {
      expect(), send("* OK [CLOSED] closed\r\n* 2 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* OK [HIGHESTMODSEQ 3] m\r\n"
                     "A0005 OK [READ-ONLY] done\r\n"),
      expect(), send("* SEARCH 1 2\r\nA0006 OK\r\n"),
      expect(), send(summary_line(1, 1, "new 1") + summary_line(2, 2, "new 2") + "A0007 OK\r\n")};
  struct Row {
    const char* name;
    std::chrono::steady_clock::duration recheck;
    std::vector<Step> then;
    std::vector<std::string> lines;
    std::vector<std::string> subjects;
  };
  Row rows[] = {
      {"asked right after", std::chrono::hours(1), {expect(), send("A0004 OK\r\n")},
       {"A0004 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)"}, {"cached 3", "cached 2", "cached 1"}},
      {"confirmed", std::chrono::seconds(0),
       {expect(), send("A0004 OK\r\n"), expect(), send("A0005 OK\r\n")},
       {"A0004 NOOP", changes}, {"cached 3", "cached 2", "cached 1"}},
      {"warned", std::chrono::seconds(0),
       std::vector<Step>{expect(), send("* NO Internal error occurred. Refer to server log for more information.\r\n"
                                        "A0004 OK NOOP completed\r\n")} + new_folder,
       {"A0004 NOOP", "A0005 EXAMINE \"INBOX\" (CONDSTORE)", "A0006 UID SEARCH ALL",
        "A0007 UID FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"},
       {"new 2", "new 1"}},
      {"refused", std::chrono::seconds(0),
       std::vector<Step>{expect(), send("A0004 NO [NONEXISTENT] Mailbox does not exist\r\n")} + new_folder,
       {"A0004 NOOP", "A0005 EXAMINE \"INBOX\" (CONDSTORE)", "A0006 UID SEARCH ALL",
        "A0007 UID FETCH 1:2 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"},
       {"new 2", "new 1"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedImapServer server({offering("CONDSTORE", std::vector<Step>{
                                                         expect(), send(examined_3 + "A0002 OK [READ-ONLY] done\r\n"),
                                                         expect(), send("* SEARCH 1 2 3\r\nA0003 OK\r\n"),
                                                     } + row.then)});
    imap::ConnectOptions options;
    options.selection_recheck = row.recheck;
    auto s = session(server, options);
    auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{1, 2, 3});
    auto first = listed(s, known);
    EXPECT_EQ(subjects(first), (std::vector<std::string>{"cached 3", "cached 2", "cached 1"}));
    const std::size_t mark = server.lines().size();
    auto again = listed(s, known);
    EXPECT_EQ(since(server, mark), row.lines);
    EXPECT_EQ(subjects(again), row.subjects);
    ASSERT_TRUE(again.sync);
    EXPECT_EQ(again.sync->uidvalidity, row.subjects.front() == "new 2" ? 9u : 5u);
  }
}

// NOMODSEQ on a fresh selection, and a refused CHANGEDSINCE right after one:
// the page is read by numbers on a current view (a NOOP first), with a sync
// that drops the state.
TEST(SyncedListingScripted, AFolderWithoutModSequencesIsReadByNumbersOnACurrentView) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } rows[] = {
      {"NOMODSEQ",
       {expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [NOMODSEQ] none\r\nA0002 OK [READ-ONLY] done\r\n"),
        expect(), send("* 2 EXPUNGE\r\nA0003 OK\r\n"), expect(), send(summary_line(1, 4, "four") + "A0004 OK\r\n")},
       {"A0002 EXAMINE \"INBOX\" (CONDSTORE)", "A0003 NOOP",
        "A0004 FETCH 1:1 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"}},
      {"refused",
       {expect(), send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [HIGHESTMODSEQ 12] m\r\nA0002 OK done\r\n"),
        expect(), send("A0003 NO not now\r\n"), expect(), send("* 2 EXPUNGE\r\nA0004 OK\r\n"), expect(),
        send(summary_line(1, 4, "four") + "A0005 OK\r\n")},
       {"A0002 EXAMINE \"INBOX\" (CONDSTORE)", "A0003 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0004 NOOP",
        "A0005 FETCH 1:1 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedImapServer server({offering("CONDSTORE", row.steps)});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{4, 5});
    auto page = listed(s, known);
    EXPECT_EQ(since(server, 1), row.lines);
    EXPECT_EQ(page.page.total, 1u);
    EXPECT_EQ(subjects(page), std::vector<std::string>{"four"});
    ASSERT_TRUE(page.sync);
    EXPECT_TRUE(page.sync->forget);
    EXPECT_TRUE(page.sync->changed.empty());
  }
}

// HIGHESTMODSEQ below the state under the same UIDVALIDITY (a mailbox
// restored from a copy): the UIDs may now name other mail, so nothing is
// answered from the cached rows and the sync renews the folder.
TEST(SyncedListingScripted, ModSequencesGoneBackReadTheFolderAnew) {
  ScriptedImapServer server({offering(
      "ENABLE CONDSTORE QRESYNC",
      {expect(), send("* ENABLED QRESYNC\r\nA0002 OK\r\n"), expect(),
       send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [HIGHESTMODSEQ 40] m\r\nA0003 OK [READ-ONLY] done\r\n"),
       expect(), send("* SEARCH 7 8\r\nA0004 OK\r\n"), expect(),
       send(summary_line(1, 7, "restored 7") + summary_line(2, 8, "restored 8") + "A0005 OK\r\n")})});
  auto s = session(server);
  auto known = std::make_shared<Known>(FolderState{5, 100}, 5, std::vector<std::uint32_t>{7, 8});
  auto page = listed(s, known);
  EXPECT_EQ(since(server, 1),
            (std::vector<std::string>{"A0002 ENABLE QRESYNC", "A0003 EXAMINE \"INBOX\" (QRESYNC (5 100))",
                                      "A0004 UID SEARCH ALL",
                                      "A0005 UID FETCH 7:8 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)"}));
  EXPECT_EQ(subjects(page), (std::vector<std::string>{"restored 8", "restored 7"}));
  ASSERT_TRUE(page.sync);
  EXPECT_TRUE(page.sync->renew);
  EXPECT_EQ(page.sync->modseq, 40u);
}

// Mail came (UIDNEXT grew since the state) while HIGHESTMODSEQ stayed: the
// server's mod-sequences started again (Dovecot after rebuilding the index
// of a replaced mailbox), so its changes since say nothing and the flags of
// the whole folder are read again; the cached rows still answer. Where no
// mail came, or the state does not know its UIDNEXT, nothing more is read.
TEST(SyncedListingScripted, MailThatCameWithoutAModSequenceReadsEveryFlagAgain) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> state_uidnext;
    bool reread;
  } rows[] = {{"mail came", 4, true}, {"nothing came", 6, false}, {"UIDNEXT not known", std::nullopt, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Step> steps{expect(),
                            send("* 5 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 6] n\r\n"
                                 "* OK [HIGHESTMODSEQ 10] m\r\nA0002 OK [READ-ONLY] done\r\n")};
    if (r.reread)
      steps.insert(steps.end(), {expect(), send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (3))\r\n"
                                                "* 2 FETCH (UID 2 FLAGS () MODSEQ (3))\r\n"
                                                "* 3 FETCH (UID 3 FLAGS (\\Flagged) MODSEQ (3))\r\n"
                                                "* 4 FETCH (UID 4 FLAGS () MODSEQ (3))\r\n"
                                                "* 5 FETCH (UID 5 FLAGS () MODSEQ (3))\r\nA0003 OK\r\n")});
    const std::string n = r.reread ? "4" : "3";
    steps.insert(steps.end(), {expect(), send("* SEARCH 1 2 3 4 5\r\nA000" + n + " OK\r\n"), expect(),
                               send(summary_line(4, 4, "new 4") + summary_line(5, 5, "new 5") + "A000" +
                                    std::to_string(std::stoi(n) + 1) + " OK\r\n")});
    ScriptedImapServer server({offering("CONDSTORE", steps)});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10, r.state_uidnext}, 5, std::vector<std::uint32_t>{1, 2, 3});
    auto page = listed(s, known);
    std::vector<std::string> lines{"A0002 EXAMINE \"INBOX\" (CONDSTORE)"};
    if (r.reread) lines.push_back("A0003 UID FETCH 1:* (UID FLAGS MODSEQ)");
    lines.push_back("A000" + n + " UID SEARCH ALL");
    lines.push_back("A000" + std::to_string(std::stoi(n) + 1) +
                    " UID FETCH 4:5 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)");
    EXPECT_EQ(since(server, 1), lines);
    EXPECT_EQ(subjects(page), (std::vector<std::string>{"new 5", "new 4", "cached 3", "cached 2", "cached 1"}));
    ASSERT_TRUE(page.sync);
    EXPECT_FALSE(page.sync->renew);
    EXPECT_EQ(page.sync->complete, r.reread);
    if (r.reread) {
      ASSERT_EQ(page.page.messages.size(), 5u);
      EXPECT_TRUE(page.page.messages[4].seen);
      EXPECT_TRUE(page.page.messages[2].flagged);
      EXPECT_EQ(page.sync->changed.size(), 5u);
    }
    EXPECT_EQ(page.sync->modseq, 10u);
    EXPECT_EQ(page.sync->uidnext, 6u);
    // The state now holds the UIDNEXT said with its mod-sequence.
    EXPECT_EQ(known->state_, (FolderState{5, 10, 6}));
  }
}

// Mail that came since the state has a higher mod-sequence, so the changes
// since it name every message of their view above the state's UIDNEXT. One
// left out says the server's mod-sequences started again, even where its
// HIGHESTMODSEQ went past the state (Dovecot rebuilding a replaced
// mailbox's index, then taking more mail): the flags of the whole folder
// are read again. A kept selection's state keeps a UIDNEXT that the changes
// read on it bear out, so that the next listing can tell; mail told of
// after an answer's view is not held against it.
TEST(SyncedListingScripted, MailLeftOutOfTheChangesReadsEveryFlagAgain) {
  const std::string summaries = "UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE";
  {
    SCOPED_TRACE("a new selection past the state");
    ScriptedImapServer server({offering(
        "CONDSTORE",
        {expect(),
         send("* 5 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 6] n\r\n* OK [HIGHESTMODSEQ 12] m\r\n"
              "A0002 OK [READ-ONLY] done\r\n"),
         expect(), send("* 5 FETCH (UID 5 FLAGS () MODSEQ (12))\r\nA0003 OK\r\n"), expect(),
         send("* SEARCH 1 2 3 4 5\r\nA0004 OK\r\n"), expect(),
         send("* 1 FETCH (UID 1 FLAGS (\\Seen) MODSEQ (1))\r\n* 2 FETCH (UID 2 FLAGS () MODSEQ (1))\r\n"
              "* 3 FETCH (UID 3 FLAGS (\\Flagged) MODSEQ (1))\r\n* 4 FETCH (UID 4 FLAGS () MODSEQ (2))\r\n"
              "* 5 FETCH (UID 5 FLAGS () MODSEQ (12))\r\nA0005 OK\r\n"),
         expect(), send(summary_line(4, 4, "new 4") + "A0006 OK\r\n")})});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10, 4}, 5, std::vector<std::uint32_t>{1, 2, 3, 5});
    auto page = listed(s, known);
    EXPECT_EQ(since(server, 1),
              (std::vector<std::string>{"A0002 EXAMINE \"INBOX\" (CONDSTORE)",
                                        "A0003 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)", "A0004 UID SEARCH ALL",
                                        "A0005 UID FETCH 1:* (UID FLAGS MODSEQ)",
                                        "A0006 UID FETCH 4 (" + summaries + ")"}));
    EXPECT_EQ(subjects(page), (std::vector<std::string>{"cached 5", "new 4", "cached 3", "cached 2", "cached 1"}));
    ASSERT_EQ(page.page.messages.size(), 5u);
    EXPECT_TRUE(page.page.messages[4].seen);
    EXPECT_TRUE(page.page.messages[2].flagged);
    ASSERT_TRUE(page.sync);
    EXPECT_TRUE(page.sync->complete);
    EXPECT_FALSE(page.sync->renew);
    EXPECT_EQ(page.sync->changed.size(), 5u);
    EXPECT_EQ(known->state_, (FolderState{5, 12, 6}));
  }
  {
    SCOPED_TRACE("a kept selection, then a new one");
    const std::string full_read =
        "* 1 FETCH (UID 1 FLAGS () MODSEQ (1))\r\n* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (2))\r\n"
        "* 3 FETCH (UID 3 FLAGS () MODSEQ (1))\r\n* 4 FETCH (UID 4 FLAGS () MODSEQ (1))\r\n"
        "* 5 FETCH (UID 5 FLAGS () MODSEQ (1))\r\n* 6 FETCH (UID 6 FLAGS () MODSEQ (1))\r\n"
        "* 7 FETCH (UID 7 FLAGS () MODSEQ (1))\r\n* 8 FETCH (UID 8 FLAGS () MODSEQ (3))\r\n"
        "* 9 FETCH (UID 9 FLAGS () MODSEQ (12))\r\n";
    ScriptedImapServer server(
        {offering("CONDSTORE",
                  {expect(),
                   send("* 5 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 6] n\r\n* OK [HIGHESTMODSEQ 10] m\r\n"
                        "A0002 OK [READ-ONLY] done\r\n"),
                   expect(), send("* SEARCH 1 2 3 4 5\r\nA0003 OK\r\n"),
                   // Mail comes to the kept selection, with its mod-sequence.
                   expect(), send("* 6 EXISTS\r\n* 6 FETCH (UID 6 FLAGS () MODSEQ (11))\r\nA0004 OK\r\n"), expect(),
                   send(summary_line(6, 6, "new 6") + "A0005 OK\r\n"),
                   // More, told of after the answer's view (as Dovecot does).
                   expect(), send("* 7 EXISTS\r\nA0006 OK\r\n"), expect(),
                   send("* SEARCH 1 2 3 4 5 6 7\r\nA0007 OK\r\n"), expect(),
                   send(summary_line(6, 6, "new 6") + summary_line(7, 7, "new 7") + "A0008 OK\r\n")}),
         // The server's mod-sequences started again; mail came, UID 8 with
         // a mod-sequence below the state's.
         offering("CONDSTORE",
                  {expect(),
                   send("* 9 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 10] n\r\n* OK [HIGHESTMODSEQ 12] m\r\n"
                        "A0002 OK [READ-ONLY] done\r\n"),
                   expect(), send("* 9 FETCH (UID 9 FLAGS () MODSEQ (12))\r\nA0003 OK\r\n"), expect(),
                   send("* SEARCH 1 2 3 4 5 6 7 8 9\r\nA0004 OK\r\n"), expect(), send(full_read + "A0005 OK\r\n"),
                   expect(),
                   send(summary_line(6, 6, "new 6") + summary_line(7, 7, "new 7") + summary_line(8, 8, "new 8") +
                        summary_line(9, 9, "new 9") + "A0006 OK\r\n")})});
    auto known = std::make_shared<Known>(FolderState{5, 10, 6}, 5, std::vector<std::uint32_t>{1, 2, 3, 4, 5});
    {
      auto s = session(server);
      listed(s, known);
      listed(s, known);
      EXPECT_EQ(known->state_, (FolderState{5, 11, 7}));
      auto told = listed(s, known);
      ASSERT_TRUE(told.sync);
      EXPECT_FALSE(told.sync->complete);
      EXPECT_EQ(since(server, 1),
                (std::vector<std::string>{"A0002 EXAMINE \"INBOX\" (CONDSTORE)", "A0003 UID SEARCH ALL",
                                          "A0004 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)",
                                          "A0005 UID FETCH 6 (" + summaries + ")",
                                          "A0006 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 11)", "A0007 UID SEARCH ALL",
                                          "A0008 UID FETCH 6:7 (" + summaries + ")"}));
      EXPECT_EQ(known->state_, (FolderState{5, 11, 8}));
    }
    auto s = session(server);
    auto page = listed(s, known);
    const auto lines = server.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"A0002 EXAMINE \"INBOX\" (CONDSTORE)",
                                        "A0003 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 11)", "A0004 UID SEARCH ALL",
                                        "A0005 UID FETCH 1:* (UID FLAGS MODSEQ)",
                                        "A0006 UID FETCH 6:9 (" + summaries + ")"}));
    ASSERT_EQ(page.page.messages.size(), 9u);
    EXPECT_TRUE(page.page.messages[7].seen);
    ASSERT_TRUE(page.sync);
    EXPECT_TRUE(page.sync->complete);
    EXPECT_EQ(known->state_, (FolderState{5, 12, 10}));
  }
}

// What the server names gone reaches the sync: VANISHED (EARLIER) of a
// QRESYNC selection, VANISHED and EXPUNGE read on the kept selection, and the
// whole set of UIDs of a selection read once; a flag update without UID
// under CONDSTORE goes to the message its number names.
TEST(SyncedListingScripted, EveryUidNamedGoneReachesTheSync) {
  {
    SCOPED_TRACE("QRESYNC");
    ScriptedImapServer server({offering(
        "ENABLE CONDSTORE QRESYNC",
        {expect(), send("* ENABLED QRESYNC\r\nA0002 OK\r\n"), expect(),
         send("* OK [UIDVALIDITY 5] v\r\n* 3 EXISTS\r\n* VANISHED (EARLIER) 3:4,9\r\n* OK [HIGHESTMODSEQ 12] m\r\n"
              "A0003 OK [READ-ONLY] done\r\n"),
         expect(), send("* SEARCH 1 2 5\r\nA0004 OK\r\n"), expect(),
         send("* VANISHED 2\r\n* 2 FETCH (UID 5 FLAGS (\\Seen) MODSEQ (14))\r\nA0005 OK\r\n")})});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{1, 2, 3, 4, 5, 9});
    auto first = listed(s, known);
    ASSERT_TRUE(first.sync);
    EXPECT_EQ(runs(*first.sync), "3:4,9:9");
    ASSERT_TRUE(first.sync->held);
    EXPECT_EQ(*first.sync->held, (std::vector<std::uint32_t>{1, 2, 5}));
    auto again = listed(s, known);
    EXPECT_EQ(since(server, 4), std::vector<std::string>{"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 12 VANISHED)"});
    ASSERT_TRUE(again.sync);
    EXPECT_EQ(runs(*again.sync), "2:2");
    EXPECT_FALSE(again.sync->held);
    EXPECT_EQ(again.page.total, 2u);
    EXPECT_EQ(subjects(again), (std::vector<std::string>{"cached 5", "cached 1"}));
    EXPECT_TRUE(again.page.messages.front().seen);
  }
  {
    SCOPED_TRACE("CONDSTORE");
    ScriptedImapServer server({offering(
        "CONDSTORE",
        {expect(), send(examined_3 + "A0002 OK [READ-ONLY] done\r\n"), expect(),
         send("* SEARCH 1 2 3\r\nA0003 OK\r\n"), expect(),
         send("* 1 FETCH (FLAGS (\\Flagged) MODSEQ (11))\r\n* 2 EXPUNGE\r\nA0004 OK\r\n")})});
    auto s = session(server);
    auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{1, 2, 3});
    listed(s, known);
    auto again = listed(s, known);
    EXPECT_EQ(since(server, 3), std::vector<std::string>{"A0004 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)"});
    ASSERT_TRUE(again.sync);
    EXPECT_EQ(runs(*again.sync), "2:2");
    EXPECT_EQ(subjects(again), (std::vector<std::string>{"cached 3", "cached 1"}));
    EXPECT_TRUE(again.page.messages.back().flagged);
    EXPECT_EQ(again.sync->modseq, 11u);
  }
}

// A VANISHED on the kept selection takes exactly the UIDs it names out of
// the session's UIDs, however they come (out of order, runs and single UIDs,
// the last known one among them): the next page is read by the UIDs that stay,
// with no new search.
TEST(SyncedListingScripted, AVanishedOnTheKeptSelectionLeavesTheOtherUidsInPlace) {
  ScriptedImapServer server({offering(
      "ENABLE CONDSTORE QRESYNC",
      {expect(), send("* ENABLED QRESYNC\r\nA0002 OK\r\n"), expect(),
       send("* OK [UIDVALIDITY 5] v\r\n* 12 EXISTS\r\n* OK [HIGHESTMODSEQ 10] m\r\nA0003 OK [READ-ONLY] done\r\n"),
       expect(), send("* SEARCH 1 2 3 4 5 6 7 8 9 10 11 13\r\nA0004 OK\r\n"), expect(),
       send("* VANISHED 9,2,4:5,13\r\nA0005 OK\r\n")})});
  auto s = session(server);
  std::vector<std::uint32_t> cached{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  auto known = std::make_shared<Known>(FolderState{5, 10}, 5, cached);
  auto first = listed(s, known);
  EXPECT_EQ(first.page.total, 12u);
  auto again = listed(s, known);
  EXPECT_EQ(since(server, 4), std::vector<std::string>{"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)"});
  ASSERT_TRUE(again.sync);
  EXPECT_EQ(runs(*again.sync), "9:9,2:2,4:5,13:13");
  EXPECT_EQ(again.page.total, 7u);
  EXPECT_EQ(subjects(again), (std::vector<std::string>{"cached 11", "cached 10", "cached 8", "cached 7", "cached 6",
                                                       "cached 3", "cached 1"}));
}

// Under CONDSTORE alone a run of EXPUNGE responses, each numbered after the
// ones before it (the last message, the middle, one number twice in a row,
// the first), takes exactly those messages out of the session's UIDs, and a
// flag update by number read among them goes to the message that number
// names at that point.
TEST(SyncedListingScripted, ARunOfExpungesLeavesTheOtherUidsInPlace) {
  ScriptedImapServer server({offering(
      "CONDSTORE",
      {expect(), send("* 12 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [HIGHESTMODSEQ 10] m\r\nA0002 OK [READ-ONLY] done\r\n"),
       expect(), send("* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12\r\nA0003 OK\r\n"), expect(),
       send("* 12 EXPUNGE\r\n* 9 EXPUNGE\r\n* 2 EXPUNGE\r\n* 3 EXPUNGE\r\n"
            "* 4 FETCH (FLAGS (\\Flagged) MODSEQ (11))\r\n* 3 EXPUNGE\r\n* 1 EXPUNGE\r\nA0004 OK\r\n"),
       expect(), send("A0005 OK\r\n")})});
  auto s = session(server);
  std::vector<std::uint32_t> cached{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto known = std::make_shared<Known>(FolderState{5, 10}, 5, cached);
  auto first = listed(s, known);
  EXPECT_EQ(first.page.total, 12u);
  auto again = listed(s, known);
  ASSERT_TRUE(again.sync);
  EXPECT_EQ(runs(*again.sync), "12:12,9:9,2:2,4:5,1:1");
  EXPECT_EQ(again.page.total, 6u);
  EXPECT_EQ(subjects(again), (std::vector<std::string>{"cached 11", "cached 10", "cached 8", "cached 7", "cached 6",
                                                       "cached 3"}));
  for (const auto& m : again.page.messages) EXPECT_EQ(m.flagged, m.subject == "cached 6") << m.subject;
  // The next page is read by the UIDs that stay, with no new search.
  auto third = listed(s, known);
  EXPECT_EQ(since(server, 3), (std::vector<std::string>{"A0004 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)",
                                                        "A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 11)"}));
  EXPECT_EQ(subjects(third), subjects(again));
}

// Under QRESYNC, a kept selection whose state no change moves (only
// expunges came, which carry no mod-sequence the client sees) asks for the
// flags changed since the state without VANISHED once the UIDs gone since it
// were read on that selection: what goes later still reaches the sync as
// the selection's own VANISHED, and a new selection asks for them again.
TEST(SyncedListingScripted, AKeptSelectionReadsTheUidsGoneSinceTheStateOnce) {
  ScriptedImapServer server({offering(
      "ENABLE CONDSTORE QRESYNC",
      {expect(), send("* ENABLED QRESYNC\r\nA0002 OK\r\n"), expect(),
       send("* OK [UIDVALIDITY 5] v\r\n* 4 EXISTS\r\n* VANISHED (EARLIER) 3\r\n* OK [HIGHESTMODSEQ 10] m\r\n"
            "A0003 OK [READ-ONLY] done\r\n"),
       expect(), send("* SEARCH 1 2 5 6\r\nA0004 OK\r\n"), expect(), send("* VANISHED 2\r\nA0005 OK\r\n"),
       expect(), send("A0006 OK\r\n"), expect(), send("A0007 OK\r\n"), expect(),
       send("* OK [UIDVALIDITY 5] v\r\n* 3 EXISTS\r\n* OK [HIGHESTMODSEQ 10] m\r\nA0008 OK [READ-ONLY] done\r\n"),
       expect(), send("* SEARCH 1 5 6\r\nA0009 OK\r\n")})});
  auto s = session(server);
  auto known = std::make_shared<Known>(FolderState{5, 10}, 5, std::vector<std::uint32_t>{1, 2, 3, 5, 6});
  auto first = listed(s, known);
  ASSERT_TRUE(first.sync);
  EXPECT_EQ(runs(*first.sync), "3:3");
  EXPECT_EQ(first.sync->modseq, 10u);
  auto second = listed(s, known);
  auto third = listed(s, known);
  EXPECT_EQ(since(server, 4), (std::vector<std::string>{"A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)",
                                                        "A0006 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)"}));
  ASSERT_TRUE(second.sync);
  EXPECT_EQ(runs(*second.sync), "2:2");
  EXPECT_EQ(subjects(second), (std::vector<std::string>{"cached 6", "cached 5", "cached 1"}));
  ASSERT_TRUE(third.sync);
  EXPECT_EQ(runs(*third.sync), "");
  EXPECT_EQ(third.page.total, 3u);
  // Another folder selected in between: the next selection of this one
  // resynchronises from the state again.
  ASSERT_TRUE(block_on(s.unselect()));
  auto fourth = listed(s, known);
  EXPECT_EQ(since(server, 6), (std::vector<std::string>{"A0007 UNSELECT", "A0008 EXAMINE \"INBOX\" (QRESYNC (5 10))",
                                                        "A0009 UID SEARCH ALL"}));
  EXPECT_EQ(subjects(fourth), (std::vector<std::string>{"cached 6", "cached 5", "cached 1"}));
}

namespace {

std::vector<std::uint32_t> uids_of(const std::vector<MailSummary>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& m : rows) out.push_back(m.uid);
  return out;
}

// The EXAMINE answer and the UID SEARCH answer of a folder of `n` messages
// whose UIDs are their numbers, under UIDVALIDITY 5 and HIGHESTMODSEQ 10.
std::string examined_n(std::uint32_t n) {
  return fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT {}] n\r\n"
                     "* OK [HIGHESTMODSEQ 10] m\r\nA0002 OK [READ-ONLY] done\r\n",
                     n, n + 1);
}
std::string search_all(std::uint32_t n) {
  std::string out = "* SEARCH";
  for (std::uint32_t uid = 1; uid <= n; ++uid) out += fmt::format(" {}", uid);
  return out + "\r\nA0003 OK\r\n";
}

// UIDs high down to low.
std::vector<std::uint32_t> down(std::uint32_t high, std::uint32_t low) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t uid = high; uid >= low; --uid) out.push_back(uid);
  return out;
}

}  // namespace

// A page none of whose summaries are cached is fetched with the mail the
// pages after it list, as many messages ahead as its offset and at most a
// thousand summaries in all, down to the folder's first message; the newest
// page, and a page of which the cache holds a row, are fetched alone. What
// is read ahead goes to the cache, never into the page.
TEST(SyncedListingScripted, APageWithNothingCachedIsReadWithTheMailAfterIt) {
  constexpr std::uint32_t kMessages = 3000;
  const std::string summaries = "UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE";
  auto answer = [](std::uint32_t low, std::uint32_t high, std::string_view tag) {
    std::string out;
    for (std::uint32_t uid = low; uid <= high; ++uid) out += summary_line(uid, uid, fmt::format("m{}", uid));
    return send(out + fmt::format("{} OK\r\n", tag));
  };
  const std::string unchanged = " OK\r\n";
  ScriptedImapServer server({offering(
      "CONDSTORE",
      {expect(), send(examined_n(kMessages)), expect(), send(search_all(kMessages)), expect(), answer(2951, 3000, "A0004"),
       // One row of the next page cached.
       expect(), send("A0005" + unchanged), expect(), answer(2901, 2949, "A0006"),
       // Nothing of the page at 100 cached: 100 more read with it.
       expect(), send("* 2760 FETCH (UID 2760 FLAGS (\\Seen) MODSEQ (11))\r\nA0007" + unchanged), expect(),
       answer(2751, 2900, "A0008"),
       // Deep in the folder: a thousand in all.
       expect(), send("A0009" + unchanged), expect(), answer(501, 1500, "A0010"),
       // The oldest page: nothing below it.
       expect(), send("A0011" + unchanged), expect(), answer(1, 10, "A0012")})});
  auto s = session(server);
  auto known = std::make_shared<Known>(FolderState{5, 10, kMessages + 1}, 5, std::vector<std::uint32_t>{2950});
  const auto newest = listed(s, known, 50, 0);
  EXPECT_EQ(uids_of(newest.page.messages), down(3000, 2951));
  ASSERT_TRUE(newest.sync);
  EXPECT_TRUE(newest.sync->ahead.empty());
  const auto one_cached = listed(s, known, 50, 50);
  EXPECT_EQ(uids_of(one_cached.page.messages), down(2950, 2901));
  EXPECT_EQ(one_cached.page.messages.front().subject, "cached 2950");
  ASSERT_TRUE(one_cached.sync);
  EXPECT_TRUE(one_cached.sync->ahead.empty());
  const auto cold = listed(s, known, 50, 100);
  EXPECT_EQ(uids_of(cold.page.messages), down(2900, 2851));
  EXPECT_EQ(cold.page.total, kMessages);
  ASSERT_TRUE(cold.sync);
  EXPECT_EQ(uids_of(cold.sync->ahead), down(2850, 2751));
  EXPECT_EQ(cold.sync->ahead.front().subject, "m2850");
  // The change named before the fetch reaches the sync; the row read ahead
  // carries the flags read after it.
  ASSERT_EQ(cold.sync->changed.size(), 1u);
  EXPECT_EQ(cold.sync->changed.front().uid, 2760u);
  const auto deep = listed(s, known, 50, 1500);
  EXPECT_EQ(uids_of(deep.page.messages), down(1500, 1451));
  ASSERT_TRUE(deep.sync);
  EXPECT_EQ(uids_of(deep.sync->ahead), down(1450, 501));
  const auto oldest = listed(s, known, 50, 2990);
  EXPECT_EQ(uids_of(oldest.page.messages), down(10, 1));
  ASSERT_TRUE(oldest.sync);
  EXPECT_TRUE(oldest.sync->ahead.empty());
  EXPECT_EQ(since(server, 1),
            (std::vector<std::string>{"A0002 EXAMINE \"INBOX\" (CONDSTORE)", "A0003 UID SEARCH ALL",
                                      "A0004 UID FETCH 2951:3000 (" + summaries + ")",
                                      "A0005 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)",
                                      "A0006 UID FETCH 2901:2949 (" + summaries + ")",
                                      "A0007 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 10)",
                                      "A0008 UID FETCH 2751:2900 (" + summaries + ")",
                                      "A0009 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 11)",
                                      "A0010 UID FETCH 501:1500 (" + summaries + ")",
                                      "A0011 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 11)",
                                      "A0012 UID FETCH 1:10 (" + summaries + ")"}));
}

// Where the cache takes them while the fetch goes on, what is read ahead
// is handed over in batches of 200 in the order it comes, the rest going
// with the page; flags the changes named before the fetch give way to the
// fetched ones, and a flag update for a row handed over reaches the sync.
TEST(SyncedListingScripted, SummariesReadAheadAreHandedOverAsTheyCome) {
  constexpr std::uint32_t kMessages = 1000;
  std::string fetched;
  for (std::uint32_t uid = 351; uid <= 700; ++uid) {
    if (uid == 400) {
      fetched += "* 400 FETCH (UID 400 FLAGS (\\Seen \\Flagged) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE "
                 "(NIL \"m400\" NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 1))\r\n";
      continue;
    }
    fetched += summary_line(uid, uid, fmt::format("m{}", uid));
    if (uid == 600) fetched += "* 360 FETCH (UID 360 FLAGS (\\Answered) MODSEQ (12))\r\n";
  }
  ScriptedImapServer server({offering(
      "CONDSTORE",
      {expect(), send(examined_n(kMessages)), expect(), send(search_all(kMessages)), expect(), send(summary_line(1000, 1000, "m1000") + "A0004 OK\r\n"),
       expect(), send("* 400 FETCH (UID 400 FLAGS (\\Seen) MODSEQ (11))\r\nA0005 OK\r\n"), expect(),
       send(fetched + "A0006 OK\r\n")})});
  auto s = session(server);
  auto known = std::make_shared<Known>(FolderState{5, 10, kMessages + 1}, 5, std::vector<std::uint32_t>{});
  known->keep = true;
  listed(s, known, 1, 0);
  const auto page = listed(s, known, 50, 300);
  EXPECT_EQ(since(server, 5), (std::vector<std::string>{"A0006 UID FETCH 351:700 (UID FLAGS ENVELOPE INTERNALDATE "
                                                        "BODYSTRUCTURE)"}));
  EXPECT_EQ(uids_of(page.page.messages), down(700, 651));
  ASSERT_EQ(known->kept.size(), 1u);
  auto batch = uids_of(known->kept.front());
  std::sort(batch.begin(), batch.end());
  std::vector<std::uint32_t> first_200 = down(550, 351);
  std::reverse(first_200.begin(), first_200.end());
  EXPECT_EQ(batch, first_200);
  ASSERT_TRUE(page.sync);
  EXPECT_EQ(uids_of(page.sync->ahead), down(650, 551));
  std::map<std::uint32_t, std::string> changed;
  for (const auto& c : page.sync->changed)
    changed[c.uid] = std::string(c.seen ? "S" : "") + (c.flagged ? "F" : "") + (c.answered ? "A" : "");
  EXPECT_EQ(changed, (std::map<std::uint32_t, std::string>{{360, "A"}, {400, "SF"}}));
}
