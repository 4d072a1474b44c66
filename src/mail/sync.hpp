#pragma once
// What a listing learnt of a folder's changes on a server that keeps
// mod-sequences (RFC 7162), handed from the transport to the local cache:
// the flags changed, the UIDs gone, and the mod-sequence up to which the
// cache holds the server's state once they are written.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/mail_message.hpp"

namespace vrem::mail {

// What the cache knows of a folder: the flags of every summary it holds of
// UIDVALIDITY `uidvalidity` are the server's as of mod-sequence `modseq`
// or later.
struct FolderState {
  std::uint32_t uidvalidity = 0;
  std::uint64_t modseq = 0;
  // The server's UIDNEXT when it said `modseq` (a selection's, read with
  // its HIGHESTMODSEQ), when known: mail that came since has a higher
  // mod-sequence (RFC 7162 3.1.1).
  std::optional<std::uint32_t> uidnext = std::nullopt;
  bool operator==(const FolderState&) const = default;
};

// The flags of one message as the server holds them now.
struct FlagChange {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool operator==(const FlagChange&) const = default;
};

// A run of UIDs, both ends included.
struct UidRun {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct FolderSync {
  std::uint32_t uidvalidity = 0;
  std::vector<FlagChange> changed;  // flags of cached messages to write
  std::vector<UidRun> vanished;     // UIDs the server no longer holds
  // `changed` lists every message of the folder: cached UIDs it does not
  // name are gone too.
  bool complete = false;
  // Every UID the folder holds on the server, sorted, when the listing read
  // them all (a UID search of the whole folder): cached UIDs it does not
  // name are gone, also those between two pages.
  std::optional<std::vector<std::uint32_t>> held;
  // The cached summaries of the folder are of unknown content (the
  // server's mod-sequences went back: a mailbox restored from a copy, whose
  // new mail may reuse the UIDs of mail lost): they all go before the page
  // is written.
  bool renew = false;
  // The state the cache holds once the above is written: absent keeps what
  // it had (or none), `forget` drops it (another UIDVALIDITY, a folder
  // without mod-sequences).
  std::optional<std::uint64_t> modseq;
  // The UIDNEXT said with `modseq`, when both come from one selection's
  // answer; absent, the state's goes when its mod-sequence moves.
  std::optional<std::uint32_t> uidnext;
  bool forget = false;
  // Summaries of the messages the pages after this one list (older mail,
  // newest first, next to the page's own), read with the page for the
  // cache alone and not handed over while the fetch went on (see
  // KnownFolder::keep_ahead): written with the page as the run it continues.
  std::vector<shared::mail::MailSummary> ahead;
  // Every row of the page was read from the cache, its flags as `changed`
  // leaves them: only what the page shows gone is written of it.
  bool page_cached = false;
};

// A page of a folder as the server listed it, with what the listing learnt
// for the cache (absent: a listing as on a server without mod-sequences).
struct SyncedPage {
  shared::mail::MailPage page;
  std::optional<FolderSync> sync;
};

// The state of a folder's copy and the summaries it holds of some UIDs,
// read together.
struct KnownRows {
  std::optional<FolderState> state;
  std::vector<shared::mail::MailSummary> rows;
};

// The local copy of one folder, as a listing reads it while it talks to the
// server. A read that fails answers what costs a fuller listing, never a
// wrong one: no state, rows held, nothing cached.
class KnownFolder {
 public:
  virtual ~KnownFolder() = default;
  virtual asio::awaitable<std::optional<FolderState>> state() = 0;
  // Whether the copy holds any summary of this UIDVALIDITY.
  virtual asio::awaitable<bool> holds_rows(std::uint32_t uidvalidity) = 0;
  // The summaries it holds of these UIDs.
  virtual asio::awaitable<std::vector<shared::mail::MailSummary>> cached(std::uint32_t uidvalidity,
                                                                        std::vector<std::uint32_t> uids) = 0;
  // The state and the summaries held of these UIDs, for a listing that
  // knows its page's UIDs before it asks the server: a copy that can read
  // both in one go does so.
  virtual asio::awaitable<KnownRows> state_and_cached(std::uint32_t uidvalidity, std::vector<std::uint32_t> uids) {
    KnownRows read;
    read.state = co_await state();
    read.rows = co_await cached(uidvalidity, std::move(uids));
    co_return read;
  }
  // Summaries a listing read ahead of its page (FolderSync::ahead), handed
  // over while its fetch goes on: written to the copy before anything the
  // listing writes or reads there after this call, with nobody waiting for
  // them. A copy that cannot leaves them to the listing's own write.
  virtual bool keep_ahead(std::vector<shared::mail::MailSummary>& rows) {
    (void)rows;
    return false;
  }
};

}  // namespace vrem::mail
