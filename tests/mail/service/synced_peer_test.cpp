// A folder listed through the local cache against Dovecot, behind a relay
// that records the wire: on a server that keeps mod-sequences, a warm
// listing asks only for what changed, and every listing is the server's
// state all the same; without them, the listing is as it always was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "mail/cache/cache.hpp"
#include "mail/cache/offline.hpp"
#include "mail/service/dovecot_fixture.hpp"
#include "mail/service/service.hpp"
#include "support/recording_relay.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test::mailsvc {
namespace {

namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;
using vrem::mail::cache::MailCache;
using vrem::shared::mail::MailPage;
using vrem::shared::mail::MailSecurity;

// UID -> "S", "F", "A" in that order, as the server or the cache holds them.
using FolderView = std::map<std::uint32_t, std::string>;

std::string marks(bool seen, bool flagged, bool answered) {
  return std::string(seen ? "S" : "") + (flagged ? "F" : "") + (answered ? "A" : "");
}

FolderView server_view(DovecotPeer& peer, const std::string& user, const std::string& folder) {
  auto s = login(peer, user);
  FolderView out;
  if (!block_on(s.examine(ops::wire(folder)))) return out;
  auto f = block_on(s.uid_fetch("1:*", "(UID FLAGS)"));
  if (!f) return out;
  for (const auto& m : *f) {
    if (!m.uid || !m.flags) continue;
    out[*m.uid] = marks(has(*m.flags, "\\Seen"), has(*m.flags, "\\Flagged"), has(*m.flags, "\\Answered"));
  }
  return out;
}

FolderView cache_view(const MailCache& cache, const std::string& account_id, const std::string& folder) {
  FolderView out;
  auto page = cache.page(account_id, folder, 0, 100000);
  if (page && *page)
    for (const auto& m : (*page)->messages) out[m.uid] = marks(m.seen, m.flagged, m.answered);
  return out;
}

FolderView page_view(const std::vector<MailPage>& pages) {
  FolderView out;
  for (const auto& p : pages)
    for (const auto& m : p.messages) out[m.uid] = marks(m.seen, m.flagged, m.answered);
  return out;
}

// One account behind a recording relay, with a cache file of its own.
struct Client {
  Client(DovecotPeer& peer, const std::string& user)
      : peer(peer), user(user), relay(peer.plain_host(), peer.plain_port()) {
    a = account(peer, user);
    a.imap = {"127.0.0.1", relay.port(), MailSecurity::Plain};
    auto opened = MailCache::open(dir.path() / "mail-cache.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    cache.emplace(std::move(*opened));
  }

  // A page as mail_list_messages answers it, on the session cache given
  // (a new one is a new connection).
  MailPage page(imap::SessionCache& sessions, const std::string& folder, std::uint32_t offset,
                std::uint32_t limit = 50) {
    auto got = block_on(offline::list_synced(
        cache, a.id, folder, offset, limit, [&](std::shared_ptr<vrem::mail::KnownFolder> known) {
          return service::list_messages_synced(sessions, a, password(user), folder, offset, limit, std::move(known));
        }));
    if (!got) throw std::runtime_error(got.error());
    EXPECT_FALSE(got->offline);
    return std::move(*got);
  }
  // Every page of the folder, newest first.
  std::vector<MailPage> whole(imap::SessionCache& sessions, const std::string& folder) {
    std::vector<MailPage> pages;
    for (std::uint32_t offset = 0;; offset += 50) {
      pages.push_back(page(sessions, folder, offset));
      if (offset + 50 >= pages.back().total) break;
    }
    return pages;
  }
  // The client lines sent from `from` on.
  std::vector<std::string> sent(std::size_t from) const {
    auto lines = relay.client_lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  static std::size_t with(const std::vector<std::string>& lines, std::string_view word) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(word) != std::string::npos;
    }));
  }

  DovecotPeer& peer;
  std::string user;
  RecordingRelay relay;
  MailAccount a;
  TempDir dir{"synced"};
  std::optional<MailCache> cache;
};

// What one view holds differently from the other, for a failure's message.
std::string differ(const FolderView& got, const FolderView& want) {
  std::string out;
  for (const auto& [uid, f] : got)
    if (auto w = want.find(uid); w == want.end() || w->second != f) out += fmt::format(" got {}:{}", uid, f);
  for (const auto& [uid, f] : want)
    if (!got.contains(uid)) out += fmt::format(" lacks {}:{}", uid, f);
  return out;
}

std::uint32_t nth_uid(const FolderView& v, std::size_t i) { return std::next(v.begin(), static_cast<std::ptrdiff_t>(i))->first; }

struct Server {
  const char* name;
  std::string capability;  // empty: Dovecot's own (CONDSTORE and QRESYNC)
  bool modseq;             // the client may use mod-sequences
};

// Dovecot with QRESYNC, with CONDSTORE alone (and plain UID SEARCH), and
// with neither.
const Server kServers[] = {
    {"QRESYNC", "", true},
    {"CONDSTORE", "IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE UNSELECT CONDSTORE",
     true},
    {"neither", "IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE UNSELECT ESEARCH",
     false},
};

// The server's peer (the shared one for Dovecot's own capabilities, else
// one started in `own`) and a new user on it, named after the server.
std::pair<DovecotPeer*, std::string> peer_and_user(const Server& server, std::optional<DovecotPeer>& own,
                                                   const std::string& prefix) {
  DovecotOptions o;
  o.capability = server.capability;
  if (!server.capability.empty()) own.emplace(o);
  DovecotPeer& peer = own ? *own : shared_peer<DovecotPeer>();
  std::string name = server.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return {&peer, new_user(peer, prefix + name)};
}

// The same listings against a server with QRESYNC, with CONDSTORE alone
// (and plain UID SEARCH), and with neither: a whole folder page by page
// costs one EXAMINE; a warm listing on a new connection with nothing
// changed fetches no summary where mod-sequences serve; a flag changed, an
// expunge in the middle and at both ends and a message appended by another
// client meanwhile are all seen, and the cache then holds the server's
// UIDs and flags exactly.
TEST(SyncedListing, WarmListingsAskOnlyForChangesAndStayExact) {
  for (const auto& server : kServers) {
    SCOPED_TRACE(server.name);
    std::optional<DovecotPeer> own;
    auto [where, user] = peer_and_user(server, own, "warm-");
    DovecotPeer& peer = *where;
    {
      auto s = login(peer, user);
      for (int n = 1; n <= 130; ++n) ASSERT_TRUE(block_on(ops::append(s, "INBOX", n % 3 ? "" : "(\\Seen)", message(n))));
    }
    Client c(peer, user);

    // Cold: the whole folder, one EXAMINE.
    {
      imap::SessionCache sessions(options(peer));
      auto pages = c.whole(sessions, "INBOX");
      EXPECT_EQ(page_view(pages), server_view(peer, user, "INBOX"));
      EXPECT_EQ(c.relay.commands("EXAMINE"), 1u);
      EXPECT_EQ(c.relay.commands("SELECT"), 0u);
      EXPECT_EQ(cache_view(*c.cache, c.a.id, "INBOX"), server_view(peer, user, "INBOX"));
    }
    // Warm, nothing changed: a new connection, no summary fetched.
    {
      imap::SessionCache sessions(options(peer));
      const std::size_t mark = c.relay.client_lines().size();
      auto pages = c.whole(sessions, "INBOX");
      EXPECT_EQ(page_view(pages), server_view(peer, user, "INBOX"));
      EXPECT_EQ(Client::with(c.sent(mark), "ENVELOPE") == 0, server.modseq);
      EXPECT_EQ(c.relay.commands("EXAMINE"), 2u);
    }

    // Another client: a flag, an expunge in the middle and at both ends, a new message.
    const FolderView before = server_view(peer, user, "INBOX");
    const std::uint32_t oldest = nth_uid(before, 0), middle = nth_uid(before, 64), newest = nth_uid(before, 129);
    const std::uint32_t flagged = nth_uid(before, 100), unseen = nth_uid(before, 2);
    {
      auto other = login(peer, user);
      ASSERT_TRUE(block_on(other.select("INBOX")));
      ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Flagged)", flagged))));
      ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} -FLAGS.SILENT (\\Seen)", unseen))));
      ASSERT_TRUE(block_on(
          other.command(fmt::format("UID STORE {},{},{} +FLAGS.SILENT (\\Deleted)", oldest, middle, newest))));
      ASSERT_TRUE(block_on(other.command("EXPUNGE")));
      ASSERT_TRUE(block_on(ops::append(other, "INBOX", "", message(131))));
    }
    const FolderView after = server_view(peer, user, "INBOX");
    ASSERT_EQ(after.size(), 128u);
    {
      imap::SessionCache sessions(options(peer));
      const std::size_t mark = c.relay.client_lines().size();
      auto pages = c.whole(sessions, "INBOX");
      EXPECT_EQ(pages.front().total, 128u);
      EXPECT_EQ(page_view(pages), after);
      EXPECT_EQ(pages.front().messages.front().subject, "m131");
      EXPECT_EQ(cache_view(*c.cache, c.a.id, "INBOX"), after);
      // Nor is an expunged message's row read any other way.
      const std::uint32_t v = pages.front().messages.front().uidvalidity;
      const std::vector<std::uint32_t> expunged{oldest, middle, newest};
      for (std::uint32_t uid : expunged) EXPECT_FALSE(c.cache->listed({c.a.id, "INBOX", v, uid}).value_or(true)) << uid;
      auto read = c.cache->summaries(c.a.id, "INBOX", v, expunged);
      ASSERT_TRUE(read);
      EXPECT_TRUE(read->empty());
      if (server.modseq) {
        // The new message alone is fetched whole.
        const auto sent = c.sent(mark);
        EXPECT_EQ(Client::with(sent, "ENVELOPE"), 1u) << fmt::format("{}", fmt::join(sent, "\n"));
      }

      // Once more on the same connection (the selection kept): a flag taken
      // off and a message expunged meanwhile.
      {
        auto other = login(peer, user);
        ASSERT_TRUE(block_on(other.select("INBOX")));
        ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} -FLAGS.SILENT (\\Flagged)", flagged))));
        ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", nth_uid(after, 10)))));
        ASSERT_TRUE(block_on(other.command("EXPUNGE")));
      }
      const std::size_t examined = c.relay.commands("EXAMINE");
      auto again = c.whole(sessions, "INBOX");
      const FolderView now = server_view(peer, user, "INBOX");
      EXPECT_TRUE(page_view(again) == now) << differ(page_view(again), now);
      EXPECT_TRUE(cache_view(*c.cache, c.a.id, "INBOX") == now) << differ(cache_view(*c.cache, c.a.id, "INBOX"), now);
      EXPECT_EQ(c.relay.commands("EXAMINE"), examined);
    }
    auto state = c.cache->folder_state(c.a.id, "INBOX");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->has_value(), server.modseq);
  }
}

// The UIDs a summary fetch names ("A0009 UID FETCH 2751:2900 (UID FLAGS
// ENVELOPE ...)"), one entry per UID named.
std::vector<std::uint32_t> fetched_uids(const std::vector<std::string>& lines) {
  std::vector<std::uint32_t> out;
  for (const auto& line : lines) {
    const auto at = line.find(" UID FETCH ");
    if (at == std::string::npos || line.find("ENVELOPE") == std::string::npos) continue;
    const auto from = at + 11;
    const std::string set = line.substr(from, line.find(' ', from) - from);
    for (std::size_t i = 0; i < set.size();) {
      const auto end = std::min(set.find(',', i), set.size());
      const std::string run = set.substr(i, end - i);
      const auto colon = run.find(':');
      const auto low = static_cast<std::uint32_t>(std::stoul(run.substr(0, colon)));
      const auto high = colon == std::string::npos ? low : static_cast<std::uint32_t>(std::stoul(run.substr(colon + 1)));
      for (std::uint32_t uid = low; uid <= high; ++uid) out.push_back(uid);
      i = end + 1;
    }
  }
  return out;
}

// A folder listed cold page by page: where mod-sequences serve, the
// summaries are read ahead of the pages asked, each once, in fewer fetches
// than pages. Another client's changes to mail read ahead and not listed
// yet (a flag set, one taken off, an expunge) and new mail are in the pages
// all the same, and the cache then holds the server's UIDs and flags.
TEST(SyncedListing, AColdListingReadAheadIsTheServersState) {
  constexpr int kMessages = 800;
  for (const auto& server : kServers) {
    SCOPED_TRACE(server.name);
    std::optional<DovecotPeer> own;
    auto [where, user] = peer_and_user(server, own, "ahead-");
    DovecotPeer& peer = *where;
    {
      auto s = login(peer, user);
      for (int n = 1; n <= kMessages; ++n)
        ASSERT_TRUE(block_on(ops::append(s, "INBOX", n % 3 ? "" : "(\\Seen)", message(n))));
    }
    Client c(peer, user);
    imap::SessionCache sessions(options(peer));
    std::vector<MailPage> pages{c.page(sessions, "INBOX", 0), c.page(sessions, "INBOX", 50)};

    // Newest first: the messages at 110, 120 and 140 of the listing were
    // read ahead with the page at 50 and are not listed yet.
    const FolderView before = server_view(peer, user, "INBOX");
    auto at = [&](std::size_t offset) { return nth_uid(before, before.size() - 1 - offset); };
    const std::uint32_t expunged = at(110), flagged = at(120), unseen = at(140);
    ASSERT_EQ(before.at(unseen), "S");
    {
      auto other = login(peer, user);
      ASSERT_TRUE(block_on(other.select("INBOX")));
      ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Flagged)", flagged))));
      ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} -FLAGS.SILENT (\\Seen)", unseen))));
      ASSERT_TRUE(block_on(other.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", expunged))));
      ASSERT_TRUE(block_on(other.command("EXPUNGE")));
      ASSERT_TRUE(block_on(ops::append(other, "INBOX", "", message(kMessages + 1))));
    }
    for (std::uint32_t offset = 100;; offset += 50) {
      pages.push_back(c.page(sessions, "INBOX", offset));
      if (offset + 50 >= pages.back().total) break;
    }
    pages.push_back(c.page(sessions, "INBOX", 0));  // the new message
    const FolderView now = server_view(peer, user, "INBOX");
    ASSERT_EQ(now.size(), static_cast<std::size_t>(kMessages));
    EXPECT_NE(now.at(flagged).find('F'), std::string::npos);
    EXPECT_EQ(now.at(unseen), "");
    EXPECT_TRUE(page_view(pages) == now) << differ(page_view(pages), now);
    EXPECT_TRUE(cache_view(*c.cache, c.a.id, "INBOX") == now) << differ(cache_view(*c.cache, c.a.id, "INBOX"), now);
    EXPECT_EQ(c.relay.commands("EXAMINE"), 1u);
    if (server.modseq) {
      const auto sent = c.sent(0);
      auto uids = fetched_uids(sent);
      const std::size_t named = uids.size();
      std::sort(uids.begin(), uids.end());
      uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
      EXPECT_EQ(uids.size(), named) << "a summary fetched twice";
      EXPECT_EQ(named, static_cast<std::size_t>(kMessages + 1));
      // The newest page; the page at 50 with 50 more, at 150 with 150 more,
      // at 350 with 350 more (a batch of 200 written while the fetch went
      // on), at 750 with the rest; the new message: 6 fetches for 19 pages.
      EXPECT_EQ(Client::with(sent, "ENVELOPE"), 6u) << fmt::format("{}", fmt::join(sent, "\n"));
    }
  }
}

// A folder deleted and made again under the same name has a new
// UIDVALIDITY: the listing drops what the cache knew of the old one and
// lists the new one whole.
TEST(SyncedListing, AFolderMadeAgainIsListedAnew) {
  auto& peer = shared_peer<DovecotPeer>();
  auto user = new_user(peer, "remade");
  peer.create_mailbox(user, "Projetos");
  for (int n = 1; n <= 60; ++n) peer.append(user, "Projetos", message(n));
  Client c(peer, user);
  imap::SessionCache sessions(options(peer));
  auto first = c.whole(sessions, "Projetos");
  const std::uint32_t old_validity = first.front().messages.front().uidvalidity;
  ASSERT_TRUE(c.cache->folder_state(c.a.id, "Projetos")->has_value()) << fmt::format("{}", fmt::join(c.sent(0), "\n"));

  ASSERT_EQ(peer.doveadm({"mailbox", "delete", "-u", user, "Projetos"}).exit_code, 0);
  peer.create_mailbox(user, "Projetos");
  for (int n = 200; n < 205; ++n) peer.append(user, "Projetos", message(n));
  imap::SessionCache fresh(options(peer));
  const std::size_t mark = c.relay.client_lines().size();
  auto pages = c.whole(fresh, "Projetos");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.front().total, 5u);
  EXPECT_EQ(page_view(pages), server_view(peer, user, "Projetos"));
  EXPECT_NE(pages.front().messages.front().uidvalidity, old_validity);
  EXPECT_EQ(pages.front().messages.front().subject, "m204");
  EXPECT_EQ(cache_view(*c.cache, c.a.id, "Projetos"), server_view(peer, user, "Projetos"));
  EXPECT_EQ(Client::with(c.sent(mark), "ENVELOPE"), 1u);
  EXPECT_EQ(c.cache->folder_state(c.a.id, "Projetos")->value().uidvalidity, pages.front().messages.front().uidvalidity);
}

}  // namespace
}  // namespace vrem::test::mailsvc
