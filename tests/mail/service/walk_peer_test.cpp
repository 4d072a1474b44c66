// A seeded walk against real servers: another client appends, expunges
// (one, runs, both ends, everything), flags, moves, and replaces or renames
// a folder, while this client lists pages through the cache, opens, flags
// and deletes messages, counts the folders, lists the unified inbox, checks
// for new mail, searches and reads offline. After each step the answers are
// compared with a second, independent session of the server. A walk that
// fails is cut down to the shortest sequence of steps that still fails,
// which the failure prints.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "mail/cache/cache.hpp"
#include "mail/cache/offline.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/news.hpp"
#include "mail/imap/ops.hpp"
#include "mail/imap/session_cache.hpp"
#include "mail/service/service.hpp"
#include "mail/service/unified.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test {
namespace {

namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
namespace offline = vrem::mail::offline;
namespace service = vrem::mail::service;
namespace news = vrem::mail::news;
using vrem::mail::cache::MailCache;
using vrem::platform::block_on;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailPage;
using vrem::shared::mail::MailSecurity;

constexpr std::uint32_t kPage = 20;

// A server of the walk: where it listens, and how a user is made.
struct Target {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::function<void(const std::string& user)> add_user;
  std::function<std::string()> log;
};

// How long this client's kept selection goes unused before a listing
// confirms it (a Dovecot process that had a mailbox selected keeps
// answering from its old index once another client replaced it, and says
// so only in a NOOP's answer). The other client's replacing steps end by
// waiting past it: the user looks at the folder a moment later.
constexpr auto kRecheck = std::chrono::milliseconds(200);

imap::ConnectOptions walk_connect() {
  imap::ConnectOptions o;
  o.selection_recheck = kRecheck;
  return o;
}

MailAccount account_on(const std::string& host, std::uint16_t port, const std::string& user) {
  MailAccount a;
  a.id = "id-" + user;
  a.email = user + "@example.com";
  a.username = user;
  a.imap = {host, port, MailSecurity::Plain};
  a.smtp = {"127.0.0.1", 587, MailSecurity::StartTls};
  return a;
}

imap::Session login(const Target& t, const std::string& user) {
  auto s = block_on(imap::login_once(account_on(t.host, t.port, user),
                                     vrem::mail::auth::PasswordCredential{"pw-" + user}, imap::ConnectOptions{}));
  if (!s) throw std::runtime_error("login: " + s.error().text() + "\n" + (t.log ? t.log() : std::string()));
  return std::move(*s);
}

std::string marks(bool seen, bool flagged) { return std::string(seen ? "S" : "") + (flagged ? "F" : ""); }

bool has(const std::vector<std::string>& flags, std::string_view f) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& x) { return x == f; });
}

// One message as listed: UID and flags.
struct Line {
  std::uint32_t uid = 0;
  std::string marks;
  bool operator==(const Line&) const = default;
};

std::string show(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) out += fmt::format(" {}{}", l.uid, l.marks.empty() ? "" : ":" + l.marks);
  return out;
}

// A folder as the second session sees it, in message-number order, with
// each message's INTERNALDATE (seconds) and subject.
struct Truth {
  bool exists = false;
  std::uint32_t uidvalidity = 0;
  std::vector<Line> lines;
  std::map<std::uint32_t, std::int64_t> dates;
  std::map<std::uint32_t, std::string> subjects;
  std::uint32_t unseen() const {
    return static_cast<std::uint32_t>(
        std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.marks.find('S') == std::string::npos; }));
  }
  std::set<std::uint32_t> uids() const {
    std::set<std::uint32_t> out;
    for (const auto& l : lines) out.insert(l.uid);
    return out;
  }
  const Line* line(std::uint32_t uid) const {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.uid == uid; });
    return it == lines.end() ? nullptr : &*it;
  }
  // The page at `offset`, newest first: the server's, by message number.
  std::vector<Line> page(std::uint32_t offset) const {
    std::vector<Line> out;
    const auto n = static_cast<std::uint32_t>(lines.size());
    for (std::uint32_t i = offset; i < n && i < offset + kPage; ++i) out.push_back(lines[n - 1 - i]);
    return out;
  }
  // Lines newest first by INTERNALDATE, then UID: the order of the local
  // copy's pages, of the unified inbox and of the new-mail check. It is the
  // server's order only while the dates grow with the UIDs: a message moved
  // in keeps its date (RFC 6851), and so stands lower.
  std::vector<Line> by_date(std::vector<Line> of) const {
    std::sort(of.begin(), of.end(), [&](const Line& a, const Line& b) {
      const auto da = dates.at(a.uid), db = dates.at(b.uid);
      return da != db ? da > db : a.uid > b.uid;
    });
    return of;
  }
  // The page at `offset` of the local copy, which holds the folder whole.
  std::vector<Line> cached_page(std::uint32_t offset) const {
    const std::vector<Line> all = by_date(lines);
    std::vector<Line> out;
    for (std::size_t i = offset; i < all.size() && i < offset + kPage; ++i) out.push_back(all[i]);
    return out;
  }
};

Truth truth(imap::Session& s, const std::string& folder) {
  Truth t;
  auto box = block_on(s.examine(ops::wire(folder)));
  if (!box) throw std::runtime_error("truth: " + box.error().description());
  t.exists = true;
  t.uidvalidity = box->uidvalidity.value_or(0);
  if (box->exists == 0) return t;
  auto f = block_on(s.fetch("1:*", "(UID FLAGS INTERNALDATE ENVELOPE)"));
  if (!f) throw std::runtime_error("truth: " + f.error().description());
  std::sort(f->begin(), f->end(), [](const imap::Fetch& a, const imap::Fetch& b) { return a.seq < b.seq; });
  for (const auto& m : *f) {
    if (!m.uid || !m.flags || !m.internal_date) continue;
    t.lines.push_back({*m.uid, marks(has(*m.flags, "\\Seen"), has(*m.flags, "\\Flagged"))});
    t.dates[*m.uid] = imap::internal_date_seconds(*m.internal_date).value_or(0);
    if (m.envelope && m.envelope->subject) t.subjects[*m.uid] = std::string(*m.envelope->subject);
  }
  return t;
}

std::vector<Line> lines_of(const MailPage& p) {
  std::vector<Line> out;
  for (const auto& m : p.messages) out.push_back({m.uid, marks(m.seen, m.flagged)});
  return out;
}

std::string message(int n) {
  return fmt::format(
      "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: w{} passeio\r\n"
      "Date: Wed, 01 May 2024 10:00:00 +0000\r\nMessage-ID: <w{}@example.com>\r\n\r\ncorpo {}\r\n",
      n, n, n);
}

enum class Op {
  Append,       // another client appends `count` messages
  ExpungeOne,   // ... expunges the message at `at`
  ExpungeRun,   // ... `count` messages from `at`
  ExpungeEnds,  // ... the oldest and the newest
  ExpungeAll,   // ... every message
  Flag,         // ... toggles \Seen (even `count`) or \Flagged at `at`
  Move,         // ... moves the message at `at` to the other folder
  Replace,      // ... deletes the folder and makes it again with `count` messages
  Rename,       // ... renames the folder away and makes it again with `count` messages
  ListAll,      // this client lists every page
  ListPage,     // ... the page at `at` (of the pages there are)
  Folders,      // ... the folder list with counts
  Offline,      // ... every page with the server unreachable (the INBOX: and the unified inbox)
  Open,         // ... opens a message it lists (even `count`: one it may list still, odd: one there)
  FlagHere,     // ... toggles \Seen (even `count`) or \Flagged of a message it lists
  DeleteHere,   // ... deletes a message it lists (to Trash)
  Unified,      // ... lists the unified inbox
  News,         // ... checks for new mail
  UnifiedOffline,  // ... lists the unified inbox with the server unreachable
};

struct Step {
  Op op;
  int folder = 0;  // 0: INBOX, 1: "Projetos"
  std::uint32_t at = 0;
  std::uint32_t count = 0;
};

const char* const kFolders[] = {"INBOX", "Projetos"};

std::string show(const Step& s) {
  static const char* const names[] = {"Append",   "ExpungeOne", "ExpungeRun", "ExpungeEnds", "ExpungeAll",
                                      "Flag",     "Move",       "Replace",    "Rename",      "ListAll",
                                      "ListPage", "Folders",    "Offline",    "Open",        "FlagHere",
                                      "DeleteHere", "Unified",  "News",        "UnifiedOffline"};
  return fmt::format("{}({}, at={}, count={})", names[static_cast<int>(s.op)], kFolders[s.folder], s.at, s.count);
}

std::vector<Step> steps_of(std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t below) { return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng); };
  // Weights: the client's answers are looked at about as often as the
  // server changes.
  const std::vector<std::pair<Op, int>> weights = {
      {Op::Append, 10}, {Op::ExpungeOne, 8}, {Op::ExpungeRun, 5}, {Op::ExpungeEnds, 3}, {Op::ExpungeAll, 1},
      {Op::Flag, 8},    {Op::Move, 3},       {Op::Replace, 1},    {Op::Rename, 1},     {Op::ListAll, 12},
      {Op::ListPage, 12}, {Op::Folders, 5},  {Op::Offline, 3},    {Op::Open, 5},       {Op::FlagHere, 4},
      {Op::DeleteHere, 3}, {Op::Unified, 4}, {Op::News, 4},      {Op::UnifiedOffline, 2}};
  int total = 0;
  for (const auto& [op, w] : weights) total += w;
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    int r = static_cast<int>(pick(static_cast<std::uint32_t>(total)));
    Op op = Op::Append;
    for (const auto& [o, w] : weights) {
      if (r < w) {
        op = o;
        break;
      }
      r -= w;
    }
    Step s{op, static_cast<int>(pick(2)), pick(1000), 1 + pick(op == Op::Append ? 25 : 8)};
    out.push_back(s);
  }
  return out;
}

// One walk on a fresh user: the first step whose answers differ from the
// server's, with what differed; none when all matched.
struct Failure {
  std::size_t step;
  std::string what;
};

class Walk {
 public:
  Walk(const Target& t, const std::string& user) : t_(t), user_(user), other_(login(t, user)) {
    a_ = account_on(t.host, t.port, user);
    auto opened = MailCache::open(dir_.path() / "mail-cache.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    cache_.emplace(std::move(*opened));
    // A port where nothing listens: the server is unreachable from there.
    gone_ = a_;
    gone_.imap.port = free_port("127.0.0.1");
    other(-1, "CREATE", [&] { return command("CREATE \"Projetos\""); });
  }

  std::optional<Failure> run(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::string what = apply(steps[i]);
      if (!what.empty()) return Failure{i, std::move(what)};
    }
    return std::nullopt;
  }

 private:
  static std::string text_of(const imap::ImapError& e) { return e.description(); }
  static std::string text_of(const vrem::mail::MailError& e) { return e.text(); }
  vrem::mail::auth::Auth password() const { return vrem::mail::auth::Auth::password("pw-" + user_); }


  // What the server holds, read on a session of its own that examines the
  // folder anew each time.
  Truth now(int folder) {
    if (!truth_) truth_.emplace(login(t_, user_));
    try {
      return truth(*truth_, kFolders[folder]);
    } catch (const std::exception&) {
      truth_.emplace(login(t_, user_));
      return truth(*truth_, kFolders[folder]);
    }
  }

  // The other client's changes, on its own session, the folder selected
  // first (`folder` >= 0). Dovecot answers a process that had a mailbox
  // open before it was deleted and made again with one "[SERVERBUG]" (its
  // index, which it then rebuilds), or, on a busy machine, refuses to
  // delete or rename a mailbox made again meanwhile as "[NONEXISTENT]
  // Mailbox was deleted under us": tried once more on a new session.
  template <class F>
  void other(int folder, std::string_view what, F&& commands) {
    for (int attempt = 0;; ++attempt) {
      std::string failure;
      if (folder >= 0)
        if (auto r = block_on(other_.select(ops::wire(kFolders[folder]))); !r) failure = text_of(r.error());
      if (failure.empty()) failure = commands();
      if (failure.empty()) return;
      if (attempt == 0 && (failure.find("[SERVERBUG]") != std::string::npos ||
                           failure.find("[NONEXISTENT]") != std::string::npos)) {
        other_ = login(t_, user_);
        continue;
      }
      // Cyrus keeps a deleted mailbox under a name stamped to the second
      // (its delayed delete): a second DELETE of one name within that
      // second is refused as existing.
      if (attempt == 0 && failure.find("already exists") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        continue;
      }
      throw std::runtime_error(fmt::format("{}: {}\n{}", what, failure, t_.log()));
    }
  }
  std::string command(const std::string& line) {
    auto r = block_on(other_.command(line));
    return r ? std::string() : text_of(r.error());
  }
  void expunge(int folder, std::vector<std::uint32_t> uids) {
    if (uids.empty()) return;
    std::string set;
    for (auto u : uids) set += (set.empty() ? "" : ",") + std::to_string(u);
    other(folder, "EXPUNGE", [&] {
      std::string failure = command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", set));
      return failure.empty() ? command("EXPUNGE") : failure;
    });
  }
  void append(int folder, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string text = message(++made_);
      other(-1, "APPEND", [&] {
        auto r = block_on(ops::append(other_, kFolders[folder], "", text));
        return r ? std::string() : text_of(r.error());
      });
    }
  }

  // A page as the folder's command lists it.
  MailPage page(int folder, std::uint32_t offset, const MailAccount& a, imap::SessionCache& sessions) {
    const std::string f = kFolders[folder];
    auto got = block_on(offline::list_synced(cache_, a.id, f, offset, kPage, [&](std::shared_ptr<vrem::mail::KnownFolder> known) {
      return service::list_messages_synced(sessions, a, password(), f, offset, kPage, std::move(known));
    }));
    if (!got) {
      MailPage failed;
      failed.offline = got.error();
      return failed;
    }
    return std::move(*got);
  }

  // What the cache holds of the folder, and what its search finds there.
  std::string cache_within(int folder, const Truth& t) {
    const std::string f = kFolders[folder];
    auto all = cache_->page(a_.id, f, 0, 1000000);
    const auto uids = t.uids();
    std::string out;
    if (all && *all)
      for (const auto& m : (*all)->messages)
        if (m.uidvalidity != t.uidvalidity || !uids.contains(m.uid))
          out += fmt::format(" cached {}/{}", m.uidvalidity, m.uid);
    auto found = cache_->search("passeio", {a_.id});
    if (!found) return " search failed: " + found.error();
    for (const auto& m : *found)
      if (m.folder == f && (m.uidvalidity != t.uidvalidity || !uids.contains(m.uid)))
        out += fmt::format(" found {}/{}", m.uidvalidity, m.uid);
    return out;
  }

  std::string list_all(int folder, bool reachable) {
    const Truth t = now(folder);
    std::string out;
    for (std::uint32_t offset = 0;; offset += kPage) {
      MailPage p = reachable ? page(folder, offset, a_, sessions_) : [&] {
        imap::SessionCache unreachable{imap::ConnectOptions{}};
        return page(folder, offset, gone_, unreachable);
      }();
      if (reachable && p.offline) return fmt::format("page {} offline: {}", offset, *p.offline);
      if (!reachable && !p.offline && !p.messages.empty()) return fmt::format("page {} online while unreachable", offset);
      if (p.total != t.lines.size()) out += fmt::format(" page {}: total {} want {}", offset, p.total, t.lines.size());
      // Online, the server's order; offline, the local copy's.
      const std::vector<Line> want = reachable ? t.page(offset) : t.cached_page(offset);
      if (lines_of(p) != want) out += fmt::format(" page {}:{} want{}", offset, show(lines_of(p)), show(want));
      if (offset + kPage >= t.lines.size()) break;
    }
    if (reachable) out += cache_within(folder, t);
    return out;
  }

  std::string apply(const Step& s) {
    const int f = s.folder;
    switch (s.op) {
      case Op::Append:
        append(f, s.count);
        return {};
      case Op::ExpungeOne:
      case Op::ExpungeRun:
      case Op::ExpungeEnds:
      case Op::ExpungeAll: {
        const Truth t = now(f);
        if (t.lines.empty()) return {};
        const auto n = static_cast<std::uint32_t>(t.lines.size());
        std::vector<std::uint32_t> uids;
        if (s.op == Op::ExpungeOne) uids.push_back(t.lines[s.at % n].uid);
        if (s.op == Op::ExpungeRun)
          for (std::uint32_t i = s.at % n; i < n && i < s.at % n + s.count; ++i) uids.push_back(t.lines[i].uid);
        if (s.op == Op::ExpungeEnds) uids = {t.lines.front().uid, t.lines.back().uid};
        if (s.op == Op::ExpungeAll)
          for (const auto& l : t.lines) uids.push_back(l.uid);
        expunge(f, uids);
        return {};
      }
      case Op::Flag: {
        const Truth t = now(f);
        if (t.lines.empty()) return {};
        const Line& l = t.lines[s.at % t.lines.size()];
        const char* flag = s.count % 2 ? "\\Flagged" : "\\Seen";
        const bool on = l.marks.find(flag[1]) != std::string::npos;
        other(f, "STORE", [&] { return command(fmt::format("UID STORE {} {}FLAGS.SILENT ({})", l.uid, on ? "-" : "+", flag)); });
        return {};
      }
      case Op::Move: {
        const Truth t = now(f);
        if (t.lines.empty()) return {};
        const std::uint32_t uid = t.lines[s.at % t.lines.size()].uid;
        other(f, "MOVE", [&] { return command(fmt::format("UID MOVE {} \"{}\"", uid, kFolders[1 - f])); });
        return {};
      }
      case Op::Replace:
      case Op::Rename: {
        if (f == 0) return {};  // INBOX stays
        (void)command("UNSELECT");  // none may be selected
        const std::string away = s.op == Op::Replace ? std::string("DELETE \"Projetos\"")
                                                     : fmt::format("RENAME \"Projetos\" \"Arquivo{}\"", ++renamed_);
        other(-1, "DELETE or RENAME", [&] { return command(away); });
        other(-1, "CREATE", [&] { return command("CREATE \"Projetos\""); });
        // A session that had the old mailbox open may keep what it knew of
        // it (Dovecot keeps its index): the other client starts anew.
        other_ = login(t_, user_);
        append(f, s.count);
        std::this_thread::sleep_for(kRecheck + std::chrono::milliseconds(50));
        return {};
      }
      case Op::ListAll:
        return list_all(f, true);
      case Op::ListPage: {
        const Truth t = now(f);
        const auto pages = static_cast<std::uint32_t>((t.lines.size() + kPage - 1) / kPage);
        const std::uint32_t offset = pages ? (s.at % pages) * kPage : 0;
        MailPage p = page(f, offset, a_, sessions_);
        if (p.offline) return fmt::format("page {} offline: {}", offset, *p.offline);
        std::string out;
        if (p.total != t.lines.size()) out += fmt::format(" total {} want {}", p.total, t.lines.size());
        if (lines_of(p) != t.page(offset))
          out += fmt::format(" page {}:{} want{}", offset, show(lines_of(p)), show(t.page(offset)));
        return out + cache_within(f, t);
      }
      case Op::Folders: {
        auto listed = block_on(offline::list_folders(cache_, a_.id, service::list_folders(sessions_, a_, password())));
        if (!listed) return "folders: " + listed.error();
        std::string out;
        for (int i = 0; i < 2; ++i) {
          const Truth t = now(i);
          auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& x) { return x.path == kFolders[i]; });
          if (it == listed->end()) {
            out += fmt::format(" {} not listed", kFolders[i]);
            continue;
          }
          if (it->offline) out += fmt::format(" {} offline", kFolders[i]);
          if (it->unread != t.unseen()) out += fmt::format(" {} unread {} want {}", kFolders[i], it->unread, t.unseen());
        }
        return out;
      }
      case Op::Offline: {
        // Listed online first, so that the cache holds the folder whole.
        if (auto online = list_all(f, true); !online.empty()) return online;
        if (auto pages = list_all(f, false); !pages.empty() || f != 0) return pages;
        // The unified inbox answers the same local copy of the INBOX.
        return unified_offline(false);
      }
      case Op::Open:
        return open(f, s);
      case Op::FlagHere:
        return flag_here(f, s);
      case Op::DeleteHere:
        return delete_here(f, s);
      case Op::Unified:
        return unified();
      case Op::News:
        return check_news();
      case Op::UnifiedOffline:
        return unified_offline(true);
    }
    return {};
  }

  // A message of the folder as this client lists it: one of the local
  // copy's (which may be gone from the server by now), or, for an odd
  // `count` and where the server holds any, one the server holds.
  std::optional<vrem::shared::mail::MailSummary> chosen(int folder, const Step& s, const Truth& t) {
    auto all = cache_->page(a_.id, kFolders[folder], 0, 1000000);
    if (!all || !*all || (*all)->messages.empty()) return std::nullopt;
    const auto& listed = (*all)->messages;
    if (s.count % 2 == 1)
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& m = listed[(s.at + i) % listed.size()];
        if (m.uidvalidity == t.uidvalidity && t.line(m.uid)) return m;
      }
    return listed[s.at % listed.size()];
  }
  bool held_here(const vrem::shared::mail::MailSummary& m) {
    const std::uint32_t uid = m.uid;
    auto rows = cache_->summaries(a_.id, m.folder, m.uidvalidity, std::span(&uid, 1));
    return rows && !rows->empty();
  }
  static bool on_server(const vrem::shared::mail::MailSummary& m, const Truth& t) {
    return m.uidvalidity == t.uidvalidity && t.line(m.uid);
  }

  // Opened as the reading command does: the server's message marked seen,
  // the cache's copy when the server fails, none when the server says the
  // message or the folder is gone.
  std::string open(int folder, const Step& s) {
    const Truth before = now(folder);
    auto m = chosen(folder, s, before);
    if (!m) return {};
    const bool there = on_server(*m, before);
    auto got = block_on(offline::get_message(
        cache_, offline::Key{a_.id, m->folder, m->uidvalidity, m->uid}, false,
        service::get_message(sessions_, a_, password(), m->folder, m->uidvalidity, m->uid, false)));
    if (!there) {
      if (got) return fmt::format("opened {}/{}, gone from the server{}", m->uidvalidity, m->uid,
                                  got->offline ? " (offline: " + *got->offline + ")" : "");
      if (!offline::is_gone(got.error())) return fmt::format("opening {} gone: {}", m->uid, got.error());
      return held_here(*m) ? fmt::format(" {} gone and still cached", m->uid) : std::string();
    }
    if (!got) return fmt::format("opening {}: {}", m->uid, got.error());
    if (got->offline) return fmt::format("opening {} offline: {}", m->uid, *got->offline);
    std::string out;
    if (got->summary.uid != m->uid || got->summary.subject != before.subjects.at(m->uid))
      out += fmt::format(" opened {} {:?} want {:?}", got->summary.uid, got->summary.subject, before.subjects.at(m->uid));
    if (!got->summary.seen) out += " opened unseen";
    const Truth after = now(folder);
    if (const Line* l = after.line(m->uid); !l || l->marks.find('S') == std::string::npos)
      out += fmt::format(" {} not seen on the server", m->uid);
    return out;
  }

  // As the flag command does: the server's flag, then the cache's.
  std::string flag_here(int folder, const Step& s) {
    const Truth before = now(folder);
    auto m = chosen(folder, s, before);
    if (!m) return {};
    const bool flagged = s.count % 2 == 1;
    std::optional<bool> seen_to, flagged_to;
    if (flagged) flagged_to = !m->flagged;
    else seen_to = !m->seen;
    auto changed = block_on(sessions_.run(a_, password(), std::chrono::seconds(30), [&](imap::Session& session) {
      return ops::set_flags(session, m->folder, m->uidvalidity, m->uid, seen_to, flagged_to);
    }));
    if (changed)
      block_on(offline::flags_changed(cache_, offline::Key{a_.id, m->folder, m->uidvalidity, m->uid}, seen_to,
                                      flagged_to));
    if (!on_server(*m, before)) return {};  // a STORE of a UID gone changes nothing
    if (!changed) return fmt::format("flagging {}: {}", m->uid, changed.error().text());
    const Truth after = now(folder);
    const Line* l = after.line(m->uid);
    if (!l) return {};
    const bool now_on = l->marks.find(flagged ? 'F' : 'S') != std::string::npos;
    if (now_on != (flagged ? *flagged_to : *seen_to)) return fmt::format(" {} flag {} not changed", m->uid, l->marks);
    return {};
  }

  // As the deletion command does: to Trash on the server, then out of the cache.
  std::string delete_here(int folder, const Step& s) {
    const Truth before = now(folder);
    auto m = chosen(folder, s, before);
    if (!m) return {};
    auto deleted = block_on(service::delete_message(sessions_, a_, password(), m->folder, m->uidvalidity, m->uid));
    if (deleted) block_on(offline::removed(cache_, offline::Key{a_.id, m->folder, m->uidvalidity, m->uid}));
    if (!on_server(*m, before)) return {};
    if (!deleted) return fmt::format("deleting {}: {}", m->uid, deleted.error());
    std::string out;
    if (now(folder).line(m->uid)) out += fmt::format(" {} deleted and still on the server", m->uid);
    if (held_here(*m)) out += fmt::format(" {} deleted and still cached", m->uid);
    return out;
  }

  // As the unified inbox's command does, with this one account: its INBOX
  // page as the server lists it, merged by date.
  std::string unified() {
    const Truth t = now(0);
    std::vector<service::AccountPair> pairs;
    pairs.push_back({a_, password()});
    auto outcomes = block_on(service::list_unified(sessions_, std::move(pairs), kPage));
    if (outcomes.size() != 1 || !outcomes[0].result)
      return "unified: " + (outcomes.empty() ? std::string("no answer") : outcomes[0].result.error());
    std::vector<std::pair<std::string, MailPage>> answered{{a_.id, *outcomes[0].result}};
    auto contributed = block_on(offline::list_unified(cache_, std::move(answered), {}, kPage));
    if (!contributed.empty()) return "unified: cached mail merged for an account that answered";
    std::vector<std::vector<vrem::shared::mail::MailSummary>> lists{std::move(outcomes[0].result->messages)};
    MailPage merged;
    merged.messages = service::merge_unified(std::move(lists), kPage);
    if (lines_of(merged) != t.by_date(t.page(0)))
      return fmt::format("unified:{} want{}", show(lines_of(merged)), show(t.by_date(t.page(0))));
    return {};
  }

  // As the unified inbox's command does when the server cannot be reached:
  // the cache's INBOX, newest first by date. Listed whole online first
  // (unless it just was), so that the cache holds the folder whole.
  std::string unified_offline(bool list_first) {
    if (list_first)
      if (auto online = list_all(0, true); !online.empty()) return online;
    const Truth t = now(0);
    imap::SessionCache unreachable{imap::ConnectOptions{}};
    std::vector<service::AccountPair> pairs;
    pairs.push_back({gone_, password()});
    auto outcomes = block_on(service::list_unified(unreachable, std::move(pairs), kPage));
    if (outcomes.size() != 1) return "unified offline: no answer";
    if (outcomes[0].result) return "unified offline: answered while unreachable";
    auto contributed = block_on(offline::list_unified(cache_, {}, {a_.id}, kPage));
    std::vector<std::vector<vrem::shared::mail::MailSummary>> lists;
    for (auto& [id, summaries] : contributed) lists.push_back(std::move(summaries));
    MailPage merged;
    merged.messages = service::merge_unified(std::move(lists), kPage);
    if (lines_of(merged) != t.cached_page(0))
      return fmt::format("unified offline:{} want{}", show(lines_of(merged)), show(t.cached_page(0)));
    return {};
  }

  // As the new-mail command does: the INBOX checked against the mark the
  // last check left. Its news are the unseen messages that came since (the
  // newest 50), newest first by date.
  std::string check_news() {
    const Truth t = now(0);
    news::Marks marks;
    if (mark_) marks[a_.id] = *mark_;
    std::vector<service::AccountPair> pairs;
    pairs.push_back({a_, password()});
    auto outcomes = block_on(service::check_new(sessions_, std::move(pairs), marks));
    if (outcomes.size() != 1 || !outcomes[0].result)
      return "news: " + (outcomes.empty() ? std::string("no answer") : outcomes[0].result.error());
    auto& got = *outcomes[0].result;
    std::vector<Line> want;
    if (mark_)
      for (auto it = t.lines.rbegin(); it != t.lines.rend() && want.size() < news::kMostSummaries; ++it)
        if (it->uid >= mark_->uidnext && it->marks.find('S') == std::string::npos) want.push_back(*it);
    MailPage found;
    found.messages = service::merge_unified({std::move(got.summaries)}, service::kUncut);
    if (got.new_mark) mark_ = *got.new_mark;
    if (!mark_) return "news: no mark left";
    if (lines_of(found) != t.by_date(want)) return fmt::format("news:{} want{}", show(lines_of(found)), show(t.by_date(want)));
    return {};
  }

  const Target& t_;
  std::string user_;
  imap::Session other_;
  std::optional<imap::Session> truth_;
  MailAccount a_, gone_;
  TempDir dir_{"walk"};
  std::optional<MailCache> cache_;
  imap::SessionCache sessions_{walk_connect()};
  std::optional<news::Mark> mark_;  // where the last new-mail check stopped
  int made_ = 0;
  int renamed_ = 0;
};

// The steps a folder replaced under an open selection takes, in the order
// that reaches the server's oddest answers: this client holds the folder
// open while another deletes or renames it and makes it again.
const std::vector<Step> kReplaced = {
    {Op::Append, 1, 0, 6},   {Op::ListAll, 1},        {Op::Replace, 1, 0, 3}, {Op::ListAll, 1},
    {Op::Open, 1, 1, 1},     {Op::Rename, 1, 0, 4},   {Op::ListPage, 1, 0},   {Op::Folders, 1},
    {Op::FlagHere, 1, 2, 1}, {Op::Replace, 1, 0, 2},  {Op::Open, 1, 0, 0},    {Op::Folders, 0},
    {Op::Rename, 1, 0, 5},   {Op::DeleteHere, 1, 1, 0}, {Op::Offline, 1},     {Op::Replace, 1, 0, 0},
    {Op::ListAll, 1},        {Op::Append, 1, 0, 2},   {Op::ListPage, 1, 0},   {Op::Replace, 1, 0, 1},
    {Op::Folders, 1},        {Op::ListPage, 1, 0},    {Op::UnifiedOffline, 0},
};

// Runs the walk of kReplaced and those of `seeds` on the target; a failing
// one is cut down to its shortest failing sequence (one step left out at a
// time, each try on a new user), which the failure shows.
void walk(const Target& t, const std::vector<std::uint32_t>& seeds, int steps) {
  int users = 0;
  auto attempt = [&](const std::vector<Step>& seq) {
    const std::string user = fmt::format("walk{}", ++users);
    t.add_user(user);
    Walk w(t, user);
    return w.run(seq);
  };
  std::vector<std::pair<std::string, std::vector<Step>>> walks;
  walks.emplace_back("the replaced folder", kReplaced);
  for (std::uint32_t seed : seeds) walks.emplace_back(fmt::format("seed {}", seed), steps_of(seed, steps));
  for (auto& [name, seq] : walks) {
    SCOPED_TRACE(fmt::format("{} {}", t.name, name));
    auto failed = attempt(seq);
    if (!failed) continue;
    seq.resize(failed->step + 1);
    for (std::size_t i = 0; i + 1 < seq.size() && users < 60;) {
      std::vector<Step> shorter = seq;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
      if (auto f = attempt(shorter)) {
        shorter.resize(f->step + 1);
        seq = std::move(shorter);
        failed = f;
      } else {
        ++i;
      }
    }
    std::string shown;
    for (const auto& s : seq) shown += "\n  " + show(s);
    ADD_FAILURE() << "the answers differ from the server's after" << shown << "\n:" << failed->what;
  }
}

const std::vector<std::uint32_t> kSeeds = {11, 12, 13};
constexpr int kSteps = 120;

Target dovecot_target(DovecotPeer& peer, const std::string& name) {
  return {name,
          peer.plain_host(),
          peer.plain_port(),
          [&peer](const std::string& user) { peer.add_user({user, "pw-" + user}); },
          [&peer] { return peer.log(); }};
}

// The walk's sessions come and go by the hundred.
DovecotOptions walk_options(std::string capability) {
  DovecotOptions o;
  o.capability = std::move(capability);
  o.extra_config = "protocol imap {\n  mail_max_userip_connections = 1000\n}\n";
  return o;
}

TEST(SyncedWalk, DovecotWithQresync) {
  DovecotPeer peer(walk_options(""));
  walk(dovecot_target(peer, "dovecot QRESYNC"), kSeeds, kSteps);
}

TEST(SyncedWalk, DovecotWithCondstoreAlone) {
  DovecotPeer peer(
      walk_options("IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE UNSELECT CONDSTORE"));
  walk(dovecot_target(peer, "dovecot CONDSTORE"), kSeeds, kSteps);
}

TEST(SyncedWalk, DovecotWithoutModSequences) {
  DovecotPeer peer(
      walk_options("IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE UIDPLUS MOVE SPECIAL-USE UNSELECT ESEARCH"));
  walk(dovecot_target(peer, "dovecot neither"), kSeeds, kSteps);
}

TEST(SyncedWalk, Cyrus) {
  // scripts/install-deps provides Cyrus beside Dovecot: a Cyrus that does not
  // start is a failure here, not a reason to skip the walk.
  CyrusPeer peer(std::vector<PeerUser>{});
  walk({"cyrus", peer.host(), peer.port(), [&peer](const std::string& user) { peer.add_user({user, "pw-" + user}); },
        [&peer] { return peer.log(); }},
       kSeeds, kSteps);
}

}  // namespace
}  // namespace vrem::test
