#include "mail/imap/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "mail/imap/folders.hpp"
#include "mail/imap/parse.hpp"
#include "mail/mime/parse.hpp"
#include "mail/sync.hpp"
#include "platform/diag.hpp"
#include "shared/text.hpp"

namespace vrem::mail::ops {

namespace {

constexpr std::string_view summary_items = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE)";
constexpr std::string_view full_items = "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])";
// The most summaries one listing fetches: its page's and those read ahead.
constexpr std::uint32_t kMostFetched = 1000;
// How many summaries read ahead go to the cache together while the fetch
// goes on.
constexpr std::size_t kAheadBatch = 200;

template <class T>
std::unexpected<MailError> from_engine(const imap::ImapResult<T>& r) {
  return std::unexpected(MailError::from(r.error()));
}

// The server's NO or BAD to a command, as opposed to a broken connection,
// or to a refusal that says the connection's own view went wrong
// (imap::breaks_session): the latter is no answer about the mailbox, and
// goes up for the session to be dropped and the operation asked once more.
bool refused(const imap::ImapError& e) {
  return (e.kind == imap::ImapError::Kind::No || e.kind == imap::ImapError::Kind::Bad) && !imap::breaks_session(e.text);
}

MailError gone() { return MailError::final_("A mensagem não existe mais nesta pasta."); }
MailError past_bounds() {
  return MailError::final_("A mensagem não pôde ser lida: o servidor a descreve em mais bytes do que o limite de leitura.");
}

// The messages of a page's range as the server numbers them while it
// answers. RFC 3501 7.4.1 forbids EXPUNGE during a FETCH, yet a server may
// send one: after "* n EXPUNGE", a later number k >= n names the message
// that had k + 1. Held in the range's size, however many the server sends.
class RangeNumbers {
 public:
  RangeNumbers(std::uint32_t first, std::uint32_t last) : before_(first - 1), kept_(last - first + 1) {
    std::iota(kept_.begin(), kept_.end(), first);
  }
  // The number as asked of the message the server now calls `seq`; none for
  // one outside the range.
  std::optional<std::uint32_t> asked(std::uint32_t seq) const {
    if (seq <= before_ || seq - before_ > kept_.size()) return std::nullopt;
    return kept_[seq - before_ - 1];
  }
  // "* seq EXPUNGE": the number as asked of the message it removed, when
  // that one is in the range.
  std::optional<std::uint32_t> expunge(std::uint32_t seq) {
    if (seq == 0) return std::nullopt;
    if (seq <= before_) {
      --before_;
      return std::nullopt;
    }
    if (seq - before_ > kept_.size()) return std::nullopt;
    auto at = kept_.begin() + (seq - before_ - 1);
    std::uint32_t gone = *at;
    kept_.erase(at);
    return gone;
  }

 private:
  std::uint32_t before_;               // messages before the range, still there
  std::vector<std::uint32_t> kept_;    // numbers as asked of the range's messages still there, in order
};

}  // namespace

std::string wire(std::string_view path) { return imap::encode_mailbox(path); }

asio::awaitable<MailResult<imap::Namespaces>> namespaces(imap::Session& session) {
  auto caps = co_await session.capabilities();
  if (!caps) co_return from_engine(caps);
  imap::Namespaces every{{imap::Namespace{"", std::nullopt}}, {}, {}};
  if (!session.offers("NAMESPACE")) co_return every;
  auto got = co_await session.namespaces();
  if (got) co_return std::move(*got);
  if (refused(got.error())) co_return every;
  co_return from_engine(got);
}

asio::awaitable<MailResult<std::vector<shared::mail::MailFolder>>> list_folders(imap::Session& session,
                                                                                bool count_unread) {
  auto ns = co_await namespaces(session);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  // The marks of special-use folders, asked for where the server offers
  // them (RFC 6154); a plain LIST carries them only if the server will.
  const bool special_use = session.offers("SPECIAL-USE");
  if (!count_unread) {
    const bool extended = special_use && session.offers("LIST-EXTENDED");
    auto listed = co_await session.list("", "*", extended ? "SPECIAL-USE" : "");
    if (!listed) co_return from_engine(listed);
    co_return folders::from_listing(*listed, *ns);
  }
  // NOOP first: the session's view of the selected mailbox takes in what
  // other clients changed before the SEARCH below reads it, and a selection
  // the server refuses it on, or warns about (Dovecot keeps a replaced
  // mailbox's old index there, and answers its STATUS from it), is closed
  // on the server too, by selecting the name anew, so that the STATUS reads
  // what the name holds now.
  if (session.selection()) {
    auto synced = co_await session.noop();
    if (!synced && !refused(synced.error())) co_return from_engine(synced);
    if ((!synced || session.selection_doubted()) && session.selected()) {
      const std::string name = *session.selected();
      session.drop_selection();
      auto again = co_await session.examine(name);
      if (!again && !refused(again.error())) co_return from_engine(again);
    }
  }
  // A STATUS on the selected mailbox may answer what the session saw when
  // it selected it, not what the mailbox holds now (RFC 3501 6.3.10): the
  // selected one is counted with a SEARCH, and stays selected for the next
  // page or message of it. The server's STATUS of its name is asked all the
  // same: a selection whose UIDVALIDITY the name no longer has (the mailbox
  // replaced under it elsewhere), or whose name has none, is dropped, and a
  // count read on a selection that failed never replaces the server's.
  const std::optional<std::string> selected = session.selected();
  std::vector<imap::ListEntry> entries;
  std::unordered_map<std::string, std::uint32_t> unseen;  // by wire name
  std::optional<std::uint32_t> named_validity;            // the STATUS of the selected name
  bool named = false;                                     // the server answered a STATUS for it
  if (session.offers("LIST-STATUS")) {
    auto listed = co_await session.list_status("", "*", selected ? "(UNSEEN UIDVALIDITY)" : "(UNSEEN)",
                                               special_use ? "SPECIAL-USE" : "");
    if (!listed) co_return from_engine(listed);
    entries = std::move(listed->entries);
    for (auto& st : listed->statuses) {
      if (st.mailbox == selected) {
        named = true;
        named_validity = st.uidvalidity;
      }
      if (st.unseen) unseen.insert_or_assign(std::move(st.mailbox), *st.unseen);
    }
  } else {
    const bool extended = special_use && session.offers("LIST-EXTENDED");
    auto listed = co_await session.list("", "*", extended ? "SPECIAL-USE" : "");
    if (!listed) co_return from_engine(listed);
    entries = std::move(*listed);
    std::vector<std::string> asked;
    bool listed_selected = false;
    for (const auto& e : entries) {
      if (!folders::from_list(e).selectable) continue;
      if (e.name == selected)
        listed_selected = true;
      else
        asked.push_back(e.name);
    }
    auto counted = co_await session.status_each(asked, "(UNSEEN)");
    if (!counted) co_return from_engine(counted);
    for (std::size_t i = 0; i < asked.size(); ++i)
      if ((*counted)[i] && (*counted)[i]->unseen) unseen.insert_or_assign(asked[i], *(*counted)[i]->unseen);
    if (listed_selected) {
      auto own = co_await session.status_each({*selected}, "(UNSEEN UIDVALIDITY)");
      if (!own) co_return from_engine(own);
      if (const auto& st = own->front()) {
        named = true;
        named_validity = st->uidvalidity;
        if (st->unseen) unseen.insert_or_assign(*selected, *st->unseen);
      }
    }
  }
  auto replaced = [&]() {
    const auto* box = session.selection();
    return !box || session.selected() != selected || !named ||
           (named_validity && box->uidvalidity && *box->uidvalidity != *named_validity);
  };
  bool failed = false;  // the selection refused the SEARCH
  if (selected && !replaced()) {
    auto found = co_await session.uid_search("UNSEEN");
    if (found)
      unseen.insert_or_assign(*selected, static_cast<std::uint32_t>(found->size()));
    else if (!refused(found.error()))
      co_return from_engine(found);
    failed = !found;
  }
  if (selected && session.selected() == selected && (failed || replaced())) session.drop_selection();
  co_return folders::from_listing(entries, *ns, &unseen);
}

asio::awaitable<MailResult<void>> enable_resync(imap::Session& session) {
  if (session.enable_asked() || session.ever_selected() || !session.offers("QRESYNC")) co_return MailResult<void>{};
  auto r = co_await session.enable("QRESYNC");
  // A refusal leaves the session as it was: CONDSTORE alone, or nothing.
  if (!r && !refused(r.error())) co_return from_engine(r);
  co_return MailResult<void>{};
}

asio::awaitable<MailResult<imap::SelectedMailbox>> open_folder(imap::Session& session, std::string path, bool write) {
  const std::string name = wire(path);
  if (auto enabled = co_await enable_resync(session); !enabled) co_return std::unexpected(std::move(enabled.error()));
  if (const auto* kept = session.selection(); kept && session.selected() == name && (!write || !kept->read_only)) {
    auto synced = co_await session.noop();
    if (!synced && !refused(synced.error())) co_return from_engine(synced);
    // The selection now holds what the NOOP's answer brought. One the
    // server refuses a NOOP on, or warns about in its answer (its mailbox
    // gone or replaced), is dropped and the folder opened anew.
    if (!synced || session.selection_doubted()) session.drop_selection();
    if (const auto* now = session.selection(); now && session.selected() == name) co_return *now;
  }
  auto box = write ? co_await session.select(name) : co_await session.examine(name);
  if (!box) co_return from_engine(box);
  co_return std::move(*box);
}

namespace {

asio::awaitable<MailResult<imap::SelectedMailbox>> checked(imap::Session& session, std::string path,
                                                           std::uint32_t uidvalidity, bool write) {
  auto sel = co_await open_folder(session, std::move(path), write);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  if (sel->uidvalidity.value_or(0) != uidvalidity)
    co_return std::unexpected(MailError::final_("A pasta mudou no servidor; recarregue a lista."));
  co_return std::move(*sel);
}

}  // namespace

asio::awaitable<MailResult<imap::SelectedMailbox>> select_checked(imap::Session& session, std::string path,
                                                                  std::uint32_t uidvalidity) {
  co_return co_await checked(session, std::move(path), uidvalidity, true);
}

bool keeps_selection(const imap::Session& session, std::string_view path, bool write) {
  const auto* kept = session.selection();
  return kept && session.selected() == wire(path) && (!write || !kept->read_only);
}

bool stale_selection(bool kept, const imap::ImapError& e) { return kept && refused(e); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> page_range(std::uint32_t exists, std::uint32_t offset,
                                                                  std::uint32_t limit) {
  if (offset >= exists || limit == 0) return std::nullopt;
  std::uint32_t end = exists - offset;
  std::uint32_t start = end > limit - 1 ? end - (limit - 1) : 1;
  return std::pair{start, end};
}

namespace {

// The page of the folder selected on the session (`box`: what its selection
// says), by message numbers.
asio::awaitable<MailResult<shared::mail::MailPage>> page_by_numbers(imap::Session& session,
                                                                    const std::string& account_id,
                                                                    const std::string& path,
                                                                    const imap::SelectedMailbox* box,
                                                                    std::uint32_t offset, std::uint32_t limit) {
  shared::mail::MailPage page;
  const std::uint32_t exists = box ? box->exists : 0;
  page.total = exists;
  page.offset = offset;
  const std::uint32_t uidvalidity = box ? box->uidvalidity.value_or(0) : 0;
  auto range = page_range(exists, offset, limit);
  if (!range) co_return page;
  const std::uint32_t first = range->first, last = range->second;
  // One summary per message of the range and one per UID, made as its
  // response arrives. A server may send FETCH responses of its own at any
  // time (RFC 3501 7.4.2: flag updates, also in the middle of this answer)
  // and may send one twice: a later response for a message already listed
  // brings its flags; one for a message outside the range, or one without
  // an envelope for a message not listed yet, is no line of this page. A
  // UID named at a second number with an envelope moves its line there (one
  // of the two is false; the first may have taken the number of another
  // message that comes later). A flag update without UID goes by its number,
  // renumbered after an EXPUNGE; the expunged message leaves the page.
  std::vector<std::optional<shared::mail::MailSummary>> slots(last - first + 1);
  std::unordered_map<std::uint32_t, std::size_t> line_of_uid;  // one per listed line
  RangeNumbers numbers(first, last);
  auto drop = [&](std::size_t i) {
    if (!slots[i]) return;
    line_of_uid.erase(slots[i]->uid);
    slots[i].reset();
  };
  auto fetched = co_await session.fetch_each(
      fmt::format("{}:{}", first, last), summary_items,
      [&](imap::Fetch&& f) {
        auto asked = numbers.asked(f.seq);
        if (!asked) return;
        const std::size_t i = *asked - first;
        auto& slot = slots[i];
        if (slot) {
          if (!f.uid || *f.uid == slot->uid) parse::merge_fetch(*slot, f);
          return;
        }
        if (!f.uid || (!f.envelope && !f.unreadable)) return;
        if (auto listed = line_of_uid.find(*f.uid); listed != line_of_uid.end()) drop(listed->second);
        slot = parse::summary_from_fetch(f, account_id, path, uidvalidity);
        line_of_uid.emplace(*f.uid, i);
      },
      [&](std::uint32_t seq) {
        if (auto gone = numbers.expunge(seq)) drop(*gone - first);
      });
  if (!fetched) co_return from_engine(fetched);
  page.messages.reserve(slots.size());
  for (auto it = slots.rbegin(); it != slots.rend(); ++it)  // newest first
    if (*it) page.messages.push_back(std::move(**it));
  co_return page;
}

}  // namespace

asio::awaitable<MailResult<shared::mail::MailPage>> list_messages(imap::Session& session, std::string account_id,
                                                                  std::string path, std::uint32_t offset,
                                                                  std::uint32_t limit) {
  auto box = co_await open_folder(session, path, false);
  if (!box) co_return std::unexpected(std::move(box.error()));
  co_return co_await page_by_numbers(session, account_id, path, &*box, offset, limit);
}

namespace {

mail::FlagChange flags_of(std::uint32_t uid, const std::vector<std::string>& flags) {
  mail::FlagChange c{uid};
  for (const auto& f : flags) {
    if (shared::text::ascii_iequals(f, "\\Seen")) c.seen = true;
    if (shared::text::ascii_iequals(f, "\\Flagged")) c.flagged = true;
    if (shared::text::ascii_iequals(f, "\\Answered")) c.answered = true;
  }
  return c;
}

}  // namespace

namespace {

// The UID above every message named in `changed`.
std::uint32_t above(const std::unordered_map<std::uint32_t, mail::FlagChange>& changed) {
  std::uint32_t top = 0;
  for (const auto& [uid, c] : changed) top = std::max(top, uid);
  return top + 1;
}

void add_spans(std::vector<mail::UidRun>& to, const std::vector<imap::UidSpan>& spans) {
  for (const auto& span : spans) to.push_back({span.first, span.last});
}

// What the session learnt of the selected mailbox's UIDs, for the cache:
// the UIDs that EXPUNGE and VANISHED removed since, when the selection is
// still the folder's under `uidvalidity`, and the whole set of its UIDs
// when this listing read it (`learnt`) and it names every message.
void take_known(imap::Session& session, const std::string& name, std::uint32_t uidvalidity, bool learnt,
                mail::FolderSync& sync) {
  const auto* box = session.selection();
  if (!box || session.selected() != name || box->uidvalidity.value_or(0) != uidvalidity) return;
  add_spans(sync.vanished, session.take_gone());
  if (const auto* uids = session.known_uids(); learnt && uids && uids->size() == box->exists) sync.held = *uids;
}

// The UIDs of the selected mailbox, asked once per selection and again when
// mail arrived since: a refusal leaves them unknown.
asio::awaitable<MailResult<bool>> learn_uids_of(imap::Session& session) {
  const auto* box = session.selection();
  if (const auto* uids = session.known_uids(); !box || (uids && uids->size() >= box->exists)) co_return false;
  auto learnt = co_await session.learn_uids();
  if (!learnt && !refused(learnt.error())) co_return from_engine(learnt);
  co_return static_cast<bool>(learnt) && session.known_uids() != nullptr;
}

}  // namespace

asio::awaitable<MailResult<mail::SyncedPage>> list_messages_synced(imap::Session& session, std::string account_id,
                                                                   std::string path, std::uint32_t offset,
                                                                   std::uint32_t limit,
                                                                   std::shared_ptr<mail::KnownFolder> known) {
  if (!known) {
    auto page = co_await list_messages(session, std::move(account_id), std::move(path), offset, limit);
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return mail::SyncedPage{std::move(*page), std::nullopt};
  }
  const std::string name = wire(path);
  // What the login's answer said the server offers: a server that said
  // nothing is asked nothing more, and lists by numbers as it always did.
  // The cache is told what the session learnt of the folder's UIDs all the
  // same: those expunged while the selection was kept, and the folder's
  // whole set once per selection, so that no deletion escapes it between
  // two pages.
  if (!session.offers("CONDSTORE") && !session.offers("QRESYNC")) {
    auto box = co_await open_folder(session, path, false);
    if (!box) co_return std::unexpected(std::move(box.error()));
    const std::uint32_t v = box->uidvalidity.value_or(0);
    bool learnt = false;
    if (page_range(box->exists, offset, limit)) {
      auto got = co_await learn_uids_of(session);
      if (!got) co_return std::unexpected(std::move(got.error()));
      learnt = *got;
    }
    mail::FolderSync sync;
    sync.uidvalidity = v;
    take_known(session, name, v, learnt, sync);
    auto page = co_await page_by_numbers(session, account_id, path, session.selection(), offset, limit);
    if (!page) co_return std::unexpected(std::move(page.error()));
    take_known(session, name, v, false, sync);
    // An empty folder holds none of the cached rows.
    if (page->total == 0 && offset == 0) sync.held.emplace();
    co_return mail::SyncedPage{std::move(*page), std::move(sync)};
  }
  if (auto enabled = co_await enable_resync(session); !enabled) co_return std::unexpected(std::move(enabled.error()));
  const bool qresync = session.enabled("QRESYNC");
  // The page's UIDs, where the kept selection knows them already (pages
  // asked one after another): the cache's rows of them are read with the
  // state, and used when the page still lists the same UIDs.
  std::optional<std::vector<std::uint32_t>> expected;
  std::uint32_t expected_validity = 0;
  std::vector<shared::mail::MailSummary> expected_rows;
  if (const auto* box = session.selection(); box && session.selected() == name && box->uidvalidity) {
    const auto* uids = session.known_uids();
    if (auto range = page_range(box->exists, offset, limit); range && uids && uids->size() >= range->second) {
      expected.emplace(uids->begin() + (range->first - 1), uids->begin() + range->second);
      expected_validity = *box->uidvalidity;
    }
  }
  std::optional<mail::FolderState> state;
  if (expected) {
    auto read = co_await known->state_and_cached(expected_validity, *expected);
    state = read.state;
    expected_rows = std::move(read.rows);
  } else {
    state = co_await known->state();
  }

  // What the server says changed: the flags of each message named (the
  // last word for a UID counts), the UIDs gone, the highest MODSEQ seen.
  std::unordered_map<std::uint32_t, mail::FlagChange> changed;
  std::vector<mail::UidRun> vanished;
  std::uint64_t top_modseq = 0;
  // A FETCH without UID (an update the server sent of its own; only QRESYNC
  // makes it name the UID) is read by its number, where the session knows
  // the selection's UIDs; one that cannot be read so holds the state back
  // and has the page's flags read again.
  bool unattributed = false;
  auto uid_of = [&](const imap::Fetch& f) -> std::optional<std::uint32_t> {
    if (f.uid) return f.uid;
    const auto* uids = session.known_uids();
    if (uids && f.seq >= 1 && f.seq <= uids->size()) return (*uids)[f.seq - 1];
    if (f.flags) unattributed = true;
    return std::nullopt;
  };
  const std::function<void(imap::Fetch&&)> on_fetch = [&](imap::Fetch&& f) {
    auto uid = uid_of(f);
    if (!uid) return;
    if (f.modseq) top_modseq = std::max(top_modseq, *f.modseq);
    if (f.flags) changed.insert_or_assign(*uid, flags_of(*uid, *f.flags));
  };
  const std::function<void(imap::Vanished&&)> on_vanished = [&](imap::Vanished&& v) {
    for (const auto& span : v.uids) vanished.push_back({span.first, span.last});
  };
  auto changes_since = [&](std::uint64_t modseq, bool with_vanished) {
    return session.uid_fetch_changed(
        "1:*", "(UID FLAGS)",
        qresync && with_vanished ? fmt::format("(CHANGEDSINCE {} VANISHED)", modseq)
                                 : fmt::format("(CHANGEDSINCE {})", modseq),
        on_fetch, on_vanished);
  };

  // The folder opened: a kept selection is brought up to date by the
  // changes since the state (which carry what a NOOP would) or a NOOP; a
  // new one is examined with the state to resynchronise from (QRESYNC) or
  // with CONDSTORE, so that it reports its HIGHESTMODSEQ. A kept selection
  // the server refuses to list changes of is dropped and the folder
  // examined anew: the refusal may say that the mailbox is gone or was
  // replaced under its name, and a new selection is a current view in any
  // case.
  bool synced = false;  // the changes since `state` are all in
  bool fresh = false;   // the selection was made now
  // The UIDs the kept selection saw go, under its UIDVALIDITY.
  std::vector<mail::UidRun> kept_gone;
  std::uint32_t kept_validity = 0;
  // The UIDs below this were in the view the changes since the state are
  // read on (mail told of in their answer may come after it): those of the
  // kept selection known before it, or all a new selection counted.
  std::uint32_t viewed_below = 0;
  const imap::SelectedMailbox* kept = session.selection();
  if (kept && session.selected() == name) {
    if (state && kept->uidvalidity.value_or(0) == state->uidvalidity && !kept->no_modseq) {
      if (const auto* uids = session.known_uids(); uids && !uids->empty()) viewed_below = uids->back() + 1;
      // The UIDs gone since the state were all read on this selection
      // already (its EXAMINE or an earlier page): only the flags are asked;
      // what went since came as the selection's own VANISHED. Without it a
      // state that no change moves (expunges carry no mod-sequence the
      // client sees) would have every page read the same VANISHED again.
      const bool gone_read = session.gone_read_since() == state->modseq;
      // A selection unused for a while is confirmed first: a NOOP's answer
      // is where a server that kept a replaced mailbox's old view says so
      // (a warning), and a change listing says nothing of it. Pages asked
      // one after another go without.
      imap::ImapResult<void> r;
      if (session.selection_recheck_due() || session.selection_doubted()) {
        r = co_await session.noop();
        // A warning is taken as a refusal: the selection goes.
        if (r && session.selection_doubted())
          r = std::unexpected(imap::ImapError{imap::ImapError::Kind::No, "a warning on the selection"});
      }
      if (r) r = co_await changes_since(state->modseq, !gone_read);
      if (!r && !refused(r.error())) co_return from_engine(r);
      synced = static_cast<bool>(r);
      if (r && qresync) session.set_gone_read_since(state->modseq);
      if (!r) {
        session.drop_selection();
        changed.clear();
        vanished.clear();
        unattributed = false;
        top_modseq = 0;
      }
    } else if (auto r = co_await session.noop(); !r) {
      if (!refused(r.error())) co_return from_engine(r);
      session.drop_selection();
    } else if (session.selection_doubted()) {
      session.drop_selection();
    }
    kept = session.selected() == name ? session.selection() : nullptr;
    if (kept) {
      kept_validity = kept->uidvalidity.value_or(0);
      add_spans(kept_gone, session.take_gone());
    }
  } else {
    kept = nullptr;
  }
  if (!kept) {
    const bool resync = qresync && state;
    const std::string params = resync ? fmt::format("(QRESYNC ({} {}))", state->uidvalidity, state->modseq)
                                      : std::string("(CONDSTORE)");
    auto opened = co_await session.examine_with(name, params, on_fetch, on_vanished);
    if (!opened) co_return from_engine(opened);
    fresh = true;
    viewed_below = opened->uidnext.value_or(0);
    synced = resync && opened->uidvalidity.value_or(0) == state->uidvalidity;
    if (synced && !(opened->highest_modseq && *opened->highest_modseq < state->modseq))
      session.set_gone_read_since(state->modseq);
  }
  const imap::SelectedMailbox box = *session.selection();
  const std::uint32_t v = box.uidvalidity.value_or(0);
  mail::FolderSync sync;
  sync.uidvalidity = v;
  if (kept_validity == v) sync.vanished = std::move(kept_gone);
  // Another UIDVALIDITY is another folder: nothing known of it. A server
  // whose mod-sequences went below the state (a mailbox restored from a
  // copy) cannot say what changed since, nor whether a cached UID still
  // names the message the cache holds under it: the folder's cached rows
  // are read anew.
  const bool restored = state && state->uidvalidity == v && fresh && box.highest_modseq &&
                        *box.highest_modseq < state->modseq;
  // Mail that came since the state has a higher mod-sequence (RFC 7162
  // 3.1.1): a server whose HIGHESTMODSEQ stayed while its UIDNEXT grew lost
  // track of its mod-sequences meanwhile (Dovecot, rebuilding an index it
  // found corrupted after the mailbox was replaced, starts them again), and
  // its changes since the state say nothing. The UIDs still name the same
  // mail: the flags of the whole folder are read again, as with no state.
  const bool unmoved = state && state->uidvalidity == v && fresh && !restored && box.highest_modseq &&
                       *box.highest_modseq == state->modseq && state->uidnext && box.uidnext &&
                       *box.uidnext > *state->uidnext;
  if (state && (state->uidvalidity != v || restored || unmoved)) {
    state.reset();
    synced = false;
    changed.clear();
    vanished.clear();
    sync.vanished.clear();
    unattributed = false;
  }
  sync.renew = restored;
  // The answer when the folder is listed by its numbers: on a current view
  // of the folder, the state dropped.
  auto by_numbers = [&]() -> asio::awaitable<MailResult<mail::SyncedPage>> {
    if (auto r = co_await session.noop(); !r) co_return from_engine(r);
    if (session.selected() != name || !session.selection())
      co_return std::unexpected(MailError::final_("A pasta mudou no servidor; recarregue a lista."));
    sync.vanished.insert(sync.vanished.end(), vanished.begin(), vanished.end());
    take_known(session, name, v, false, sync);
    auto page = co_await page_by_numbers(session, account_id, path, session.selection(), offset, limit);
    if (!page) co_return std::unexpected(std::move(page.error()));
    take_known(session, name, v, false, sync);
    sync.forget = true;
    sync.changed.clear();
    sync.modseq.reset();
    co_return mail::SyncedPage{std::move(*page), std::move(sync)};
  };
  if (box.no_modseq) co_return co_await by_numbers();
  if (state) {
    // Synced already, or nothing changed since the state: no listing of changes.
    if (!synced && !(fresh && box.highest_modseq && *box.highest_modseq == state->modseq)) {
      auto r = co_await changes_since(state->modseq, true);
      if (!r && !refused(r.error())) co_return from_engine(r);
      if (!r) co_return co_await by_numbers();
      if (qresync) session.set_gone_read_since(state->modseq);
    }
    sync.modseq = fresh && box.highest_modseq ? *box.highest_modseq : std::max(state->modseq, top_modseq);
    if (fresh && box.highest_modseq) sync.uidnext = box.uidnext;
  } else {
    // No state: the cached rows of the folder are of an unknown age. When
    // there are none (or they all go), what this listing writes is the
    // server's as of the selection; else the flags of every message are
    // read once.
    if (box.exists == 0) {
      sync.complete = true;
    } else if (!restored && co_await known->holds_rows(v)) {
      changed.clear();
      auto r = co_await session.uid_fetch_each("1:*", "(UID FLAGS MODSEQ)", on_fetch);
      if (!r) co_return from_engine(r);
      sync.complete = true;
    }
    if (box.highest_modseq) {
      sync.modseq = *box.highest_modseq;
      sync.uidnext = box.uidnext;
    }
  }

  const imap::SelectedMailbox now = *session.selection();
  bool learnt = false;  // this listing read the folder's UIDs
  mail::SyncedPage out;
  out.page.total = now.exists;
  out.page.offset = offset;
  auto finish = [&]() {
    // The state moves no further than what was read of it: an update not
    // read is later than the selection's HIGHESTMODSEQ.
    if (unattributed && sync.modseq) {
      sync.modseq = state ? std::optional<std::uint64_t>(state->modseq) : box.highest_modseq;
      sync.uidnext = state ? state->uidnext : box.uidnext;
    }
    sync.vanished.insert(sync.vanished.end(), vanished.begin(), vanished.end());
    take_known(session, name, v, learnt, sync);
    sync.changed.reserve(changed.size());
    for (auto& [uid, c] : changed) sync.changed.push_back(c);
    std::sort(sync.changed.begin(), sync.changed.end(),
              [](const mail::FlagChange& a, const mail::FlagChange& b) { return a.uid < b.uid; });
    out.sync = std::move(sync);
    return std::move(out);
  };
  // An empty folder holds none of the cached rows, whatever the state says
  // (under CONDSTORE alone, no change listing names what went).
  if (now.exists == 0) {
    changed.clear();
    sync.complete = true;
  }
  auto range = page_range(now.exists, offset, limit);
  if (!range) co_return finish();
  const std::uint32_t first = range->first, last = range->second;
  // The UIDs of the range, known to the session once learnt; where they
  // cannot be (an expunge in the middle of the search), the page goes by
  // its numbers.
  if (const auto* uids = session.known_uids(); !uids || uids->size() < last) {
    auto r = co_await session.learn_uids();
    if (!r) co_return from_engine(r);
    learnt = session.known_uids() != nullptr;
  }
  const std::vector<std::uint32_t>* uids = session.known_uids();
  // Every message that came since the state has a higher mod-sequence
  // (RFC 7162 3.1.1), so the changes since it name each one of their view
  // above the state's UIDNEXT. One they leave out says that the server's
  // mod-sequences started again meanwhile (Dovecot rebuilding the index of
  // a mailbox replaced under a process that had it open), even where its
  // HIGHESTMODSEQ went past the state: the flags of the whole folder are
  // read again. The UIDs still name the same mail. (The session's UIDs are
  // in ascending order, as the numbers.)
  const bool left_out = state && state->uidnext && !unattributed && uids && viewed_below > *state->uidnext &&
                        std::any_of(std::lower_bound(uids->begin(), uids->end(), *state->uidnext),
                                    std::lower_bound(uids->begin(), uids->end(), viewed_below),
                                    [&](std::uint32_t uid) { return !changed.contains(uid); });
  if (left_out) {
    changed.clear();
    top_modseq = 0;
    auto r = co_await session.uid_fetch_each("1:*", "(UID FLAGS MODSEQ)", on_fetch);
    if (!r) co_return from_engine(r);
    sync.complete = true;
    if (fresh && box.highest_modseq) {
      sync.modseq = *box.highest_modseq;
      sync.uidnext = box.uidnext;
    } else if (top_modseq > 0) {
      sync.modseq = top_modseq;
    } else {
      // Nothing says where the server's mod-sequences stand now.
      sync.modseq.reset();
      sync.uidnext.reset();
      sync.forget = true;
    }
    state.reset();
    uids = session.known_uids();
  }
  const imap::SelectedMailbox* current = session.selection();
  // A kept selection's state keeps a UIDNEXT above every message the
  // session knows, when it knows them all: mail told of after an answer
  // may have come before it with a lower mod-sequence (Dovecot tells new
  // mail at the end of a command whose view did not hold it), but what the
  // session does not know yet came after the changes were read, with a
  // higher one.
  if (!fresh && sync.modseq && uids && current && uids->size() == current->exists)
    sync.uidnext = std::max({state && state->uidnext ? *state->uidnext : 1u, above(changed),
                             uids->empty() ? 1u : uids->back() + 1});
  if (!uids || !current || current->exists != now.exists || uids->size() < last) {
    auto page = co_await page_by_numbers(session, account_id, path, current, offset, limit);
    if (!page) co_return std::unexpected(std::move(page.error()));
    out.page = std::move(*page);
    co_return finish();
  }
  const std::vector<std::uint32_t> wanted(uids->begin() + (first - 1), uids->begin() + last);
  std::unordered_map<std::uint32_t, shared::mail::MailSummary> rows;
  // A folder read anew answers nothing from its cached rows.
  std::vector<shared::mail::MailSummary> cached;
  if (!restored && expected && expected_validity == v && *expected == wanted)
    cached = std::move(expected_rows);
  else if (!restored)
    cached = co_await known->cached(v, wanted);
  for (auto& s : cached) {
    if (auto c = changed.find(s.uid); c != changed.end()) {
      s.seen = c->second.seen;
      s.flagged = c->second.flagged;
      s.answered = c->second.answered;
    }
    rows.insert_or_assign(s.uid, std::move(s));
  }
  std::vector<std::uint32_t> missing;
  for (std::uint32_t uid : wanted)
    if (!rows.contains(uid)) missing.push_back(uid);
  // A page none of whose rows are cached is read with the older mail that
  // the pages after it list, for the cache only: a folder listed cold page
  // after page is fetched in reads that grow with the depth reached (as
  // many ahead as the page's offset), up to kMostFetched summaries, and its
  // next pages are answered from the cache as a warm listing's are, their
  // flags brought up to date by the changes since the state. The newest
  // page is read alone, so that a folder opens as fast as before.
  std::vector<std::uint32_t> ahead;
  if (rows.empty() && first > 1) {
    const std::uint32_t size = last - first + 1;
    const std::uint32_t n = std::min({offset, size < kMostFetched ? kMostFetched - size : 0u, first - 1});
    ahead.assign(uids->begin() + (first - 1 - n), uids->begin() + (first - 1));
  }
  if (!missing.empty()) {
    // One summary per asked UID, made as its response arrives; a later
    // response for it, or one for another message, brings flags.
    std::vector<std::uint32_t> asked = ahead;  // sorted: UIDs grow with the numbers
    asked.insert(asked.end(), missing.begin(), missing.end());
    // Summaries read ahead go to the cache in batches while the answer
    // goes on, so that they are written as the rest is read; the last ones,
    // fewer than a batch, go with the page. A later response for one handed
    // over brings its flags through the sync, written after it. A folder
    // read anew has its rows dropped before the page is written: there
    // they all go with the page.
    std::vector<std::uint32_t> pending;  // read ahead, not handed over
    std::unordered_set<std::uint32_t> handed;
    auto hand_over = [&] {
      std::vector<shared::mail::MailSummary> batch;
      batch.reserve(pending.size());
      for (std::uint32_t uid : pending) {
        auto row = rows.find(uid);
        batch.push_back(std::move(row->second));
        rows.erase(row);
      }
      if (!restored && known->keep_ahead(batch)) {
        handed.insert(pending.begin(), pending.end());
      } else {
        for (auto& s : batch) rows.emplace(s.uid, std::move(s));
      }
      pending.clear();
    };
    auto fetched = co_await session.uid_fetch_each(uid_set(asked), summary_items, [&](imap::Fetch&& f) {
      auto uid = uid_of(f);
      if (!uid) return;
      const bool ask = std::binary_search(asked.begin(), asked.end(), *uid);
      if (ask && handed.contains(*uid)) {
        if (f.flags) changed.insert_or_assign(*uid, flags_of(*uid, *f.flags));
        return;
      }
      auto row = rows.find(*uid);
      if (ask && row == rows.end()) {
        if (!f.uid || (!f.envelope && !f.unreadable)) return;
        auto summary = parse::summary_from_fetch(f, account_id, path, v);
        if (!summary) return;
        // Its flags are later than those the changes named before.
        if (auto c = changed.find(*uid); c != changed.end()) {
          c->second.seen = summary->seen;
          c->second.flagged = summary->flagged;
          c->second.answered = summary->answered;
        }
        rows.emplace(*uid, std::move(*summary));
        if (std::binary_search(ahead.begin(), ahead.end(), *uid)) {
          pending.push_back(*uid);
          if (pending.size() >= kAheadBatch) hand_over();
        }
        return;
      }
      if (!f.flags) return;
      if (row != rows.end()) parse::merge_fetch(row->second, f);
      if (!ask) changed.insert_or_assign(*uid, flags_of(*uid, *f.flags));
    });
    if (!fetched) co_return from_engine(fetched);
  }
  // A page answered from the cache alone is written as the changes leave
  // its rows.
  sync.page_cached = missing.empty() && !restored && !unattributed;
  if (unattributed && !rows.empty()) {
    // A flag update whose message is not known: the page's own flags are
    // read again, so that the page is the server's all the same.
    std::vector<std::uint32_t> listed;
    for (const auto& [uid, row] : rows) listed.push_back(uid);
    auto reread = co_await session.uid_fetch_each(uid_set(std::move(listed)), "(UID FLAGS)", [&](imap::Fetch&& f) {
      if (!f.uid || !f.flags) return;
      if (auto row = rows.find(*f.uid); row != rows.end()) parse::merge_fetch(row->second, f);
      changed.insert_or_assign(*f.uid, flags_of(*f.uid, *f.flags));
    });
    if (!reread) co_return from_engine(reread);
  }

  out.page.messages.reserve(wanted.size());
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)  // newest first
    if (auto row = rows.find(*it); row != rows.end()) out.page.messages.push_back(std::move(row->second));
  sync.ahead.reserve(ahead.size());
  for (auto it = ahead.rbegin(); it != ahead.rend(); ++it)
    if (auto row = rows.find(*it); row != rows.end()) sync.ahead.push_back(std::move(row->second));
  co_return finish();
}

namespace {

// What the opening by sections reads of the parts' contents at most,
// together: the texts and the small inline parts.
constexpr std::uint64_t kSectionBudget = 16ull << 20;

// One step of a message rebuilt from its sections: bytes written as they
// stand, or the section to fetch (`mime`: a part's MIME header, which gets
// the mark of a part left empty when `left` names it).
struct Piece {
  std::string text;
  std::string section;
  std::string left;
  std::uint64_t size = 0;  // of the part left empty, decoded
};

bool is_attachment(const imap::BodyStructure& b) {
  return b.disposition && shared::text::ascii_iequals(b.disposition->type, "attachment");
}

// The decoded size of a part from the encoded octets of its structure:
// base64 carries three bytes in four characters, on lines of 76 and a line
// break (the usual length); the other encodings about one to one.
std::uint64_t decoded_size(const imap::BodyStructure& b) {
  if (!shared::text::ascii_iequals(b.encoding, "base64")) return b.octets;
  const std::uint64_t chars = b.octets - 2 * (b.octets / 78);
  return std::max<std::uint64_t>(chars / 4 * 3, b.octets > 0 ? 1 : 0);
}

std::string boundary_of(const imap::BodyStructure& b) {
  for (const auto& [k, v] : b.params)
    if (shared::text::ascii_iequals(k, "boundary")) return std::string(v);
  return {};
}

// Whether a leaf part is read with the message: a text, or an inline part,
// that is no attachment and fits what is left of the budget.
bool shown_whole(const imap::BodyStructure& b, std::uint64_t budget) {
  return !is_attachment(b) && (b.kind == imap::BodyStructure::Kind::Text || b.disposition) && b.octets <= budget;
}

// The pieces of a part: its header (the message's at the top, else its MIME
// header), then a multipart's children between its boundaries, or a leaf's
// content when it is shown. A leaf left on the server is its header alone,
// with the marks of its section and its size.
void plan_body(const imap::BodyStructure& b, const std::string& sec, std::uint64_t& budget,
               std::vector<Piece>& out) {
  const std::string header = sec.empty() ? "HEADER" : sec + ".MIME";
  if (b.kind == imap::BodyStructure::Kind::Multipart) {
    out.push_back({{}, header, {}});
    const std::string boundary = boundary_of(b);
    for (std::size_t i = 0; i < b.parts.size(); ++i) {
      out.push_back({fmt::format("--{}\r\n", boundary), {}, {}});
      plan_body(b.parts[i], sec.empty() ? std::to_string(i + 1) : fmt::format("{}.{}", sec, i + 1), budget, out);
      out.push_back({"\r\n", {}, {}});
    }
    out.push_back({fmt::format("--{}--\r\n", boundary), {}, {}});
    return;
  }
  if (!shown_whole(b, budget)) {
    // A message of one part has that part as its section 1.
    out.push_back({{}, header, sec.empty() ? "1" : sec, decoded_size(b)});
    return;
  }
  budget -= b.octets;
  out.push_back({{}, header, {}});
  // A message of one part: its content is its TEXT.
  out.push_back({{}, sec.empty() ? "TEXT" : sec, {}});
}

// A header as the server sent it, without any field of the names of the
// client's own marks (with its folded lines): a message cannot set them.
std::string without_marks(std::string header) {
  auto is_mark = [](std::string_view line) {
    for (std::string_view name : {parse::kLeftSizeHeader, kLeftPartHeader}) {
      if (line.size() <= name.size() || !shared::text::ascii_iequals(line.substr(0, name.size()), name)) continue;
      auto rest = line.substr(name.size());
      auto colon = rest.find_first_not_of(" \t");
      if (colon != std::string_view::npos && rest[colon] == ':') return true;
    }
    return false;
  };
  std::string out;
  out.reserve(header.size());
  bool dropping = false;
  std::size_t at = 0;
  while (at < header.size()) {
    auto end = header.find('\n', at);
    end = end == std::string::npos ? header.size() : end + 1;
    std::string_view line(header.data() + at, end - at);
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!folded) dropping = is_mark(line);
    if (!dropping) out.append(line);
    at = end;
  }
  return out;
}

// A MIME header with the marks of a part left empty (its size, then its
// section), before its blank line.
std::string marked(std::string header, const std::string& section, std::uint64_t size) {
  std::size_t end = header.size();
  if (header.ends_with("\r\n\r\n"))
    end -= 2;
  else if (header.ends_with("\n\n"))
    end -= 1;
  else if (!header.empty() && !header.ends_with("\n"))
    header += "\r\n", end = header.size();
  header.insert(end, fmt::format("{}: {}\r\n{}: {}\r\n", parse::kLeftSizeHeader, size, kLeftPartHeader, section));
  if (!header.ends_with("\r\n\r\n") && !header.ends_with("\n\n")) header += "\r\n";
  return header;
}

MailError section_past_bounds() {
  return MailError::final_("Esta parte da mensagem passa do limite de leitura e não pode ser baixada.");
}

asio::awaitable<MailResult<std::string>> section_of(imap::Session& session, std::uint32_t uid,
                                                    std::string section) {
  std::optional<std::string> got;
  bool unreadable = false;
  auto fetched = co_await session.uid_fetch_each(
      std::to_string(uid), fmt::format("(UID BODY.PEEK[{}])", section), [&](imap::Fetch&& f) {
        if (f.uid != uid) return;
        if (f.unreadable) unreadable = true;
        if (!got && f.body) got = std::move(*f.body);
      });
  if (!fetched) co_return from_engine(fetched);
  if (unreadable) co_return std::unexpected(section_past_bounds());
  if (!got) co_return std::unexpected(gone());
  co_return std::move(*got);
}

// Takes from one response for `uid` what `taken` still lacks: the body
// from the first with a body, the envelope, date, size and structure from
// the first with each, the flags from the last with flags. What is taken is
// copied out of the response's arena, which goes with it; the body is a text
// of its own and moves.
void take_items(std::optional<imap::Fetch>& taken, bool& unreadable, std::uint32_t uid, imap::Fetch&& f) {
  if (f.uid != uid) return;
  if (f.unreadable) unreadable = true;
  if (!taken) {
    taken.emplace();
    taken->seq = f.seq;
    taken->uid = f.uid;
  }
  if (f.flags) taken->flags = std::move(f.flags);
  if (!taken->body && f.body) taken->body = std::move(f.body);
  if (!taken->envelope && f.envelope) taken->envelope = f.envelope;
  if (!taken->internal_date && f.internal_date) taken->internal_date.emplace(*f.internal_date);
  if (!taken->rfc822_size) taken->rfc822_size = f.rfc822_size;
  if (!taken->body_structure && f.body_structure) taken->body_structure = f.body_structure;
}

// The message rebuilt from its sections, after its whole text passed the
// bounds: the structure and the summary items first, then the header, and
// the pieces of the plan one command each, so that no answer is larger than
// the header, a MIME header or a shown part.
asio::awaitable<MailResult<FullMessage>> fetch_by_sections(imap::Session& session, const std::string& account_id,
                                                           const std::string& path, std::uint32_t uidvalidity,
                                                           std::uint32_t uid) {
  std::optional<imap::Fetch> taken;
  bool unreadable = false;
  auto fetched = co_await session.uid_fetch_each(std::to_string(uid), summary_items, [&](imap::Fetch&& f) {
    take_items(taken, unreadable, uid, std::move(f));
  });
  if (!fetched) co_return from_engine(fetched);
  if (unreadable) co_return std::unexpected(past_bounds());
  if (!taken || !taken->body_structure) co_return std::unexpected(gone());
  auto summary = parse::summary_from_fetch(*taken, account_id, path, uidvalidity);
  if (!summary) co_return std::unexpected(gone());

  std::vector<Piece> plan;
  std::uint64_t budget = kSectionBudget;
  plan_body(*taken->body_structure, "", budget, plan);
  taken.reset();

  std::string raw;
  for (auto& piece : plan) {
    if (piece.section.empty()) {
      raw += piece.text;
      continue;
    }
    auto got = co_await section_of(session, uid, piece.section);
    if (!got) co_return std::unexpected(std::move(got.error()));
    const bool header = piece.section == "HEADER" || piece.section.ends_with(".MIME");
    if (header) *got = without_marks(std::move(*got));
    if (!piece.left.empty()) {
      raw += marked(std::move(*got), piece.left, piece.size);
    } else {
      raw += *got;
      // A header ends with its blank line, whatever the server sent.
      if (header && !raw.ends_with("\r\n\r\n") && !raw.ends_with("\n\n"))
        raw += raw.ends_with("\n") ? "\r\n" : "\r\n\r\n";
    }
  }
  co_return FullMessage{std::move(*summary), std::move(raw), true};
}

}  // namespace

asio::awaitable<MailResult<std::string>> fetch_section(imap::Session& session, std::string path,
                                                       std::uint32_t uidvalidity, std::uint32_t uid,
                                                       std::string section) {
  auto sel = co_await checked(session, std::move(path), uidvalidity, false);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  co_return co_await section_of(session, uid, std::move(section));
}

namespace {

// The \\Seen STORE of an opened message: true once stored, false when the
// folder refuses it with NO (opened read-only, or no write right: the
// message can still be read, it just stays unread).
asio::awaitable<MailResult<bool>> mark_read(imap::Session& session, const std::string& path, std::uint32_t uid) {
  auto stored = co_await session.uid_store(std::to_string(uid), "+FLAGS.SILENT (\\Seen)");
  if (stored) co_return true;
  if (stored.error().kind != imap::ImapError::Kind::No || !refused(stored.error())) co_return from_engine(stored);
  platform::diag("mail", "mensagem {} de \"{}\" aberta sem marcar como lida ({})", uid, path,
                 stored.error().description());
  co_return false;
}

}  // namespace

asio::awaitable<MailResult<FullMessage>> fetch_full(imap::Session& session, std::string account_id, std::string path,
                                                    std::uint32_t uidvalidity, std::uint32_t uid, bool mark_seen) {
  const bool kept = keeps_selection(session, path, mark_seen);
  auto sel = co_await checked(session, path, uidvalidity, mark_seen);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  // A server may split the message's items over several responses, send
  // flag updates or a bare envelope beside the whole one (RFC 3501 7.4.2),
  // and any number of responses for other messages, which go as they
  // arrive: `take_items` keeps what each response for the UID adds.
  std::optional<imap::Fetch> taken;
  bool unreadable = false;
  const std::string id = std::to_string(uid);
  const std::function<void(imap::Fetch&&)> take = [&](imap::Fetch&& f) { take_items(taken, unreadable, uid, std::move(f)); };
  auto fetch = [&] {  // what it hands the engine outlives the command
    taken.reset();
    unreadable = false;
    return session.uid_fetch_each(id, full_items, take);
  };
  auto fetched = co_await fetch();
  if (!fetched && stale_selection(kept, fetched.error())) {
    // A kept selection the server no longer reads from (its mailbox deleted,
    // or replaced under its name): the folder is opened and checked anew.
    session.drop_selection();
    sel = co_await checked(session, path, uidvalidity, mark_seen);
    if (!sel) co_return std::unexpected(std::move(sel.error()));
    fetched = co_await fetch();
  }
  if (!fetched) co_return from_engine(fetched);
  FullMessage out;
  if (unreadable) {
    // Too large to be read whole: read by its sections.
    taken.reset();
    auto rebuilt = co_await fetch_by_sections(session, account_id, path, uidvalidity, uid);
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
    out = std::move(*rebuilt);
  } else {
    if (!taken) co_return std::unexpected(gone());
    auto summary = parse::summary_from_fetch(*taken, account_id, path, uidvalidity);
    if (!summary) co_return std::unexpected(gone());
    out = FullMessage{std::move(*summary), taken->body ? std::move(*taken->body) : std::string()};
    taken.reset();
  }
  if (mark_seen && !out.summary.seen) {
    auto marked = co_await mark_read(session, path, uid);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    out.summary.seen = *marked;
  }
  co_return out;
}

asio::awaitable<MailResult<mail::FlagChange>> opened_again(imap::Session& session, std::string path,
                                                          std::uint32_t uidvalidity, std::uint32_t uid) {
  const bool kept = keeps_selection(session, path, true);
  auto sel = co_await checked(session, path, uidvalidity, true);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  // As for the whole message: the last flags sent for the UID are its own.
  std::optional<mail::FlagChange> flags;
  const std::string id = std::to_string(uid);
  const std::function<void(imap::Fetch&&)> take = [&](imap::Fetch&& f) {
    if (f.uid != uid) return;
    if (f.flags) flags = flags_of(uid, *f.flags);
    else if (!flags) flags.emplace(mail::FlagChange{uid});
  };
  auto fetched = co_await session.uid_fetch_each(id, "(UID FLAGS)", take);
  if (!fetched && stale_selection(kept, fetched.error())) {
    // As fetch_full: a kept selection refused is opened and checked anew.
    session.drop_selection();
    sel = co_await checked(session, path, uidvalidity, true);
    if (!sel) co_return std::unexpected(std::move(sel.error()));
    flags.reset();
    fetched = co_await session.uid_fetch_each(id, "(UID FLAGS)", take);
  }
  if (!fetched) co_return from_engine(fetched);
  if (!flags) co_return std::unexpected(gone());
  if (!flags->seen) {
    auto marked = co_await mark_read(session, path, uid);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    flags->seen = *marked;
  }
  co_return *flags;
}

asio::awaitable<MailResult<void>> store(imap::Session& session, std::uint32_t uid, std::string change) {
  auto r = co_await session.uid_store(std::to_string(uid), change);
  if (!r) co_return from_engine(r);
  co_return MailResult<void>{};
}

asio::awaitable<MailResult<void>> set_flags(imap::Session& session, std::string path, std::uint32_t uidvalidity,
                                            std::uint32_t uid, std::optional<bool> seen, std::optional<bool> flagged) {
  bool kept = keeps_selection(session, path, true);
  auto sel = co_await select_checked(session, path, uidvalidity);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  const std::pair<std::string_view, std::optional<bool>> changes[] = {{"\\Seen", seen}, {"\\Flagged", flagged}};
  for (const auto& [flag, value] : changes) {
    if (!value) continue;
    const std::string change = fmt::format("{}FLAGS.SILENT ({})", *value ? "+" : "-", flag);
    const std::string id = std::to_string(uid);
    auto r = co_await session.uid_store(id, change);
    if (!r && stale_selection(kept, r.error())) {
      // As fetch_full: a kept selection refused is opened and checked anew.
      session.drop_selection();
      sel = co_await select_checked(session, path, uidvalidity);
      if (!sel) co_return std::unexpected(std::move(sel.error()));
      r = co_await session.uid_store(id, change);
    }
    if (!r) co_return from_engine(r);
    kept = false;  // what was changed stays changed
  }
  co_return MailResult<void>{};
}

std::string uid_set(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? std::to_string(uids[i]) : fmt::format("{}:{}", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

asio::awaitable<MailResult<void>> expunge_uid(imap::Session& session, std::uint32_t uid, bool uidplus) {
  // A plain EXPUNGE removes every message marked \Deleted, also those that
  // another client marked and did not mean to lose yet: their mark is taken
  // off for the EXPUNGE and put back afterwards.
  std::string others;
  if (!uidplus) {
    auto marked = co_await session.uid_search("DELETED");
    if (!marked) co_return from_engine(marked);
    std::erase(*marked, uid);
    others = uid_set(std::move(*marked));
    if (!others.empty()) {
      if (auto r = co_await session.uid_store(others, "-FLAGS.SILENT (\\Deleted)"); !r) co_return from_engine(r);
    }
  }
  auto flagged = co_await store(session, uid, "+FLAGS.SILENT (\\Deleted)");
  if (!flagged) co_return flagged;
  auto r = uidplus ? co_await session.uid_expunge(std::to_string(uid)) : co_await session.expunge();
  if (!others.empty()) {
    if (auto back = co_await session.uid_store(others, "+FLAGS.SILENT (\\Deleted)"); !back)
      platform::diag("mail", "marca \\Deleted de outras mensagens não reposta: {}", back.error().description());
  }
  if (!r) co_return from_engine(r);
  co_return MailResult<void>{};
}

asio::awaitable<MailResult<std::string>> create_special(imap::Session& session, std::string_view use,
                                                        std::string_view name) {
  auto ns = co_await namespaces(session);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  // Made in the user's own namespace, under its prefix ("INBOX." on many
  // servers).
  std::string path = std::string(name);
  if (!ns->personal.empty()) path = imap::decode_mailbox(ns->personal.front().prefix) + path;
  auto quoted = imap::quote(wire(path));
  if (!quoted) co_return from_engine(quoted);
  imap::ImapResult<std::vector<imap::Response>> r;
  bool plain = true;
  if (session.offers("CREATE-SPECIAL-USE")) {
    r = co_await session.command(fmt::format("CREATE {} (USE ({}))", *quoted, use));
    // A server that cannot give this folder the mark still makes it plain.
    plain = !r && r.error().kind == imap::ImapError::Kind::No &&
            shared::text::ascii_istarts_with(r.error().text, "[USEATTR]");
  }
  if (plain) r = co_await session.command(fmt::format("CREATE {}", *quoted));
  if (!r && !(r.error().kind == imap::ImapError::Kind::No &&
              shared::text::ascii_istarts_with(r.error().text, "[ALREADYEXISTS]")))
    co_return from_engine(r);
  // Shown by clients that list subscribed folders only; its outcome changes nothing here.
  (void)co_await session.command(fmt::format("SUBSCRIBE {}", *quoted));
  co_return path;
}

asio::awaitable<MailResult<void>> append(imap::Session& session, std::string mailbox, std::string flags,
                                         std::string_view message) {
  auto r = co_await session.append(mailbox, flags, message);
  if (!r) co_return from_engine(r);
  co_return MailResult<void>{};
}

}  // namespace vrem::mail::ops
