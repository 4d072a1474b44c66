#pragma once
// The IMAP client engine.
//
// `Connection` runs one command at a time over one owned stream (plain TCP or
// TLS). It frames and parses the server's responses within `Limits`, hands
// each command the responses that answer it one by one as they are read,
// so that a command keeps only what it asked for, and keeps every other
// untagged response (EXISTS, RECENT, EXPUNGE, flag updates, ...) in a
// bounded queue that IDLE and the operations read. Failures are `ImapError` values; `MailError::from`
// turns them into the user's text. LOGIN and AUTHENTICATE lines carry
// secrets and are never written anywhere but to the server.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/error.hpp"
#include "mail/imap/parse.hpp"
#include "mail/imap/types.hpp"
#include "platform/net.hpp"
#include "shared/encoding.hpp"

namespace vrem::mail::imap {

struct ImapError {
  enum class Kind {
    Io,             // read or write failure, or the stream ended inside a response
    Closed,         // the server closed the connection between responses
    Bad,            // tagged BAD; text is "[code] text" as the server sent it
    No,             // tagged NO; text likewise
    Parse,          // a response the engine cannot read, or one over the bounds
    InvalidString,  // a command argument that cannot be sent as a quoted string
    Append,         // the server did not take the APPEND literal
  };
  Kind kind = Kind::Parse;
  std::string text;
  // Io and Closed: the text of the untagged BYE the server sent before the
  // connection ended, when it sent one.
  std::optional<std::string> bye = std::nullopt;

  // The engine's own wording, e.g. "NO: [ALERT] go away" or "parse error: ...".
  std::string description() const;
};

template <class T>
using ImapResult = std::expected<T, ImapError>;

// Whether a refusal ("[code] text" as the server sent it) says that this
// connection's own state went wrong while the server and the mailbox are
// fine: RFC 5530's SERVERBUG, and Dovecot's "Mailbox was deleted under us"
// (with [NONEXISTENT] or no code), which a Dovecot process answers from the
// index it still holds of a mailbox deleted since, also once the name was
// made again (a new connection opens the new mailbox). A mailbox that is
// really gone is refused in other words ("Mailbox doesn't exist").
bool breaks_session(std::string_view code_and_text);

// The SASL XOAUTH2 authenticator: hands its initial response out at most once.
class XOAuth2 {
 public:
  XOAuth2(std::string_view user, std::string_view token);
  // "user=U\x01auth=Bearer T\x01\x01".
  const std::string& initial_response() const { return initial_; }
  // The initial response the first time, then nothing.
  std::optional<std::string> take();

 private:
  std::string initial_;
  bool taken_ = false;
};

// The XOAUTH2 exchange's Base64 (the strict standard form).
using shared::encoding::base64_decode;
using shared::encoding::base64_encode;
// The argument as an IMAP quoted string; refuses CR, LF and NUL.
ImapResult<std::string> quote(std::string_view text);

class Connection {
 public:
  Connection();
  explicit Connection(platform::net::Stream stream, Limits limits = {});
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  platform::net::Stream& stream() { return stream_; }
  bool is_open() const { return stream_.is_open(); }

  // One response of any kind (the greeting).
  asio::awaitable<ImapResult<Response>> read_response();

  // Sends STARTTLS and reads to its tagged answer, passing over untagged
  // responses. On OK, bytes already read beyond the answer are dropped; the
  // caller then runs the TLS handshake on stream().
  asio::awaitable<ImapResult<void>> starttls();
  asio::awaitable<ImapResult<void>> login(std::string_view user, std::string_view password);
  // AUTHENTICATE XOAUTH2 with the initial response on the command line.
  asio::awaitable<ImapResult<void>> authenticate_xoauth2(XOAuth2& auth);

  asio::awaitable<ImapResult<std::vector<std::string>>> capability();
  // What the server offers on this session: the names the login's answer
  // or the last CAPABILITY carried, asked with CAPABILITY when none did.
  asio::awaitable<ImapResult<std::vector<std::string>>> capabilities();
  // Whether the names known on this session hold `name` (ASCII case
  // ignored); false while none are known.
  bool offers(std::string_view name) const;
  // NAMESPACE (RFC 2342), asked once per session; an answer without a
  // readable NAMESPACE response gives one personal namespace "" holding
  // every name. Only where the server offers NAMESPACE.
  asio::awaitable<ImapResult<Namespaces>> namespaces();
  asio::awaitable<ImapResult<void>> noop();
  // ENABLE (RFC 5161) of `names` ("QRESYNC"): what the server says it
  // enabled. Only before the first SELECT or EXAMINE of the session.
  asio::awaitable<ImapResult<std::vector<std::string>>> enable(std::string_view names);
  // Whether ENABLE was sent on this session, and whether its answer
  // enabled `name` (ASCII case ignored).
  bool enable_asked() const { return enable_asked_; }
  bool enabled(std::string_view name) const;
  // Whether a SELECT or EXAMINE was ever sent on this session.
  bool ever_selected() const { return ever_selected_; }
  asio::awaitable<ImapResult<void>> logout();

  // Mailbox names are given as sent (modified UTF-7, see encode_mailbox).
  asio::awaitable<ImapResult<SelectedMailbox>> select(std::string_view mailbox);
  asio::awaitable<ImapResult<SelectedMailbox>> examine(std::string_view mailbox);
  // EXAMINE with select parameters (RFC 4466), e.g. "(CONDSTORE)" or
  // "(QRESYNC (uidvalidity modseq))"; the FETCH and VANISHED responses of
  // its answer go to the sinks as they are read (none is queued).
  asio::awaitable<ImapResult<SelectedMailbox>> examine_with(std::string_view mailbox, std::string_view params,
                                                            const std::function<void(Fetch&&)>& fetched,
                                                            const std::function<void(Vanished&&)>& vanished);
  // `returns`: LIST return options (RFC 5258), e.g. "SPECIAL-USE"; none when empty.
  // A LIST response that cannot be read leaves that mailbox out, with a
  // line of diagnostics; the others are listed.
  asio::awaitable<ImapResult<std::vector<ListEntry>>> list(std::string_view reference, std::string_view pattern,
                                                           std::string_view returns = {});
  asio::awaitable<ImapResult<MailboxStatus>> status(std::string_view mailbox, std::string_view items);
  // STATUS of many mailboxes, the commands sent in batches without waiting
  // for each answer (one round trip per batch). Each entry is the mailbox's
  // answer, or absent when the server refused it (NO, BAD) or named none. A
  // refusal that breaks_session() fails the call, once its batch is read.
  asio::awaitable<ImapResult<std::vector<std::optional<MailboxStatus>>>> status_each(
      const std::vector<std::string>& mailboxes, std::string_view items);
  struct ListStatus {
    std::vector<ListEntry> entries;
    std::vector<MailboxStatus> statuses;
  };
  // LIST with RETURN (returns STATUS items) (RFC 5819): the folders and
  // their counts in one command. A server that cannot count a folder sends
  // an untagged NO in place of its STATUS: one that breaks_session() fails
  // the call once the answer is read (the folder would otherwise count 0).
  asio::awaitable<ImapResult<ListStatus>> list_status(std::string_view reference, std::string_view pattern,
                                                      std::string_view items, std::string_view returns = {});
  // UNSELECT (RFC 3691): no mailbox is selected afterwards.
  asio::awaitable<ImapResult<void>> unselect();
  // The mailbox the last SELECT or EXAMINE opened (as sent), absent when none is.
  const std::optional<std::string>& selected() const { return selected_; }
  // What that SELECT or EXAMINE answered, kept up to date with what the
  // server said since: `exists` follows every EXISTS and EXPUNGE read on
  // this connection. Null when no mailbox is selected.
  const SelectedMailbox* selection() const { return box_ ? &*box_ : nullptr; }
  // The UIDs of the selected mailbox's first messages, by message number
  // (the first is number 1), once learnt with learn_uids: kept up to date
  // with every EXPUNGE, VANISHED and FETCH read, and dropped when something
  // read does not fit it. Messages past its end (`selection()->exists` may
  // be larger) arrived since and are not known yet. Null when not known.
  const std::vector<std::uint32_t>* known_uids() const {
    settle_expunges();
    return uids_ ? &*uids_ : nullptr;
  }
  // Learns the UIDs of every message of the selected mailbox: UID SEARCH
  // RETURN (ALL) ALL where the server offers ESEARCH (RFC 4731), else UID
  // SEARCH ALL. An answer that names more messages than the mailbox holds
  // is refused.
  asio::awaitable<ImapResult<void>> learn_uids();
  // The UIDs that EXPUNGE and VANISHED responses removed from the selected
  // mailbox since the last call (those read before learn_uids only by
  // VANISHED), as the server named them; emptied by the call.
  std::vector<UidSpan> take_gone();
  // The mod-sequence since which every UID gone from the selected mailbox
  // was read on this connection (a VANISHED (EARLIER) asked since it, RFC
  // 7162): while the selection lasts, what goes later comes as its own
  // EXPUNGE or VANISHED. Set by the caller; forgotten with the selection.
  std::optional<std::uint64_t> gone_read_since() const { return gone_read_since_; }
  void set_gone_read_since(std::uint64_t modseq) {
    if (box_) gone_read_since_ = modseq;
  }
  // Forgets the selection here without a command, for one the server can no
  // longer answer for (its mailbox gone or replaced): the next use of the
  // mailbox selects it anew.
  void drop_selection() {
    forget_selection();
    exists_.reset();
  }
  // Whether the server sent an untagged NO (a warning, RFC 3501 7.1.2)
  // while the selection lasted. Dovecot answers a NOOP or CHECK so, and OK
  // otherwise, on a selection whose mailbox another client deleted or
  // renamed and made again, and keeps answering from the old mailbox's
  // index until it is selected anew: such a selection is no view of the
  // mailbox its name now holds.
  bool selection_doubted() const { return box_ && doubted_; }
  // How long a selection may go unused before its next listing confirms it
  // with a NOOP (whose answer may carry that warning), and whether it has.
  void set_selection_recheck(std::chrono::steady_clock::duration after) { recheck_after_ = after; }
  bool selection_recheck_due() const {
    return box_ && std::chrono::steady_clock::now() - last_answer_ >= recheck_after_;
  }
  // `expected`: how many answers the set asks for, when the caller knows;
  // the list is sized for them once.
  asio::awaitable<ImapResult<std::vector<Fetch>>> fetch(std::string_view set, std::string_view items,
                                                        std::size_t expected = 0);
  asio::awaitable<ImapResult<std::vector<Fetch>>> uid_fetch(std::string_view set, std::string_view items);
  // FETCH of `set`, each FETCH response of the answer handed to `sink` as it
  // is read; other untagged responses are queued. A response the sink does
  // not keep gives its memory back before the next one is read, so that the
  // answer costs what the sink keeps, however much the server sends.
  // `expunged`, when given, is also told the number of each EXPUNGE of the
  // answer where it comes among the FETCH responses (it is queued as well).
  asio::awaitable<ImapResult<void>> fetch_each(std::string_view set, std::string_view items,
                                               std::function<void(Fetch&&)> sink,
                                               std::function<void(std::uint32_t)> expunged = {});
  // The same by UID.
  asio::awaitable<ImapResult<void>> uid_fetch_each(std::string_view set, std::string_view items,
                                                   std::function<void(Fetch&&)> sink);
  // UID FETCH with fetch modifiers (RFC 4466), e.g. "(CHANGEDSINCE 5
  // VANISHED)": FETCH responses to `sink`, VANISHED ones to `vanished`.
  asio::awaitable<ImapResult<void>> uid_fetch_changed(std::string_view set, std::string_view items,
                                                      std::string modifiers,
                                                      const std::function<void(Fetch&&)>& sink,
                                                      const std::function<void(Vanished&&)>& vanished);
  asio::awaitable<ImapResult<std::vector<std::uint32_t>>> uid_search(std::string_view criteria);
  // FETCH responses in the answer are dropped.
  asio::awaitable<ImapResult<void>> uid_store(std::string_view set, std::string_view change);
  asio::awaitable<ImapResult<void>> expunge();
  asio::awaitable<ImapResult<void>> uid_expunge(std::string_view set);
  asio::awaitable<ImapResult<void>> uid_copy(std::string_view set, std::string_view mailbox);
  asio::awaitable<ImapResult<void>> uid_move(std::string_view set, std::string_view mailbox);
  // APPEND with a synchronising literal; flags like "(\Seen)" or empty.
  asio::awaitable<ImapResult<void>> append(std::string_view mailbox, std::string_view flags, std::string_view message);

  // IDLE: enter (command and continuation), wait for one response other than
  // a keep-alive OK (absent on time-out or cancellation), leave with DONE.
  asio::awaitable<ImapResult<void>> idle_start();
  asio::awaitable<ImapResult<std::optional<Response>>> idle_wait(std::chrono::steady_clock::duration timeout);
  asio::awaitable<ImapResult<void>> idle_done();

  // The queue of unsolicited responses, oldest first. It holds at most
  // 10,000 responses and 4 MiB; past either bound the oldest are dropped,
  // and a response larger than the whole queue is dropped as it arrives.
  std::optional<Response> take_unsolicited();
  std::size_t unsolicited_count() const { return unsolicited_.size(); }
  // What the queued responses hold, about: a body counts at its size.
  std::size_t unsolicited_bytes() const { return queued_bytes_; }
  void discard_unsolicited();

  // A command of the caller's own: "TAG " + line + CRLF, then every response
  // up to the tagged one; untagged ones are all handed back, not queued.
  // The engine cannot tell what the line changed: the selection is
  // forgotten (selected() is absent afterwards, though the server may still
  // have one).
  asio::awaitable<ImapResult<std::vector<Response>>> command(std::string_view line);

 private:
  asio::awaitable<ImapResult<Response>> next();
  // One response out of the buffer, or absent when more bytes are needed.
  std::optional<ImapResult<Response>> try_next();
  // Reads more bytes into the buffer, or into the large literal being read.
  asio::awaitable<ImapResult<void>> fill();
  // Moves the buffered start of the pending literal into a text of its own.
  void set_literal_apart(const Framer::Literal& literal);
  // Reads past a FETCH response too large to keep, as bytes arrive; once it
  // has ended, that response is answered as unreadable.
  std::optional<ImapResult<Response>> skip_more();
  // Reads more of the literal set apart; once whole, the scan goes on.
  asio::awaitable<ImapResult<void>> fill_literal();
  asio::awaitable<ImapResult<void>> write(std::string_view bytes);
  std::string next_tag();
  // Collects every untagged response: for command() alone.
  asio::awaitable<ImapResult<std::vector<Response>>> run(std::string_view line);
  // Hands each untagged response to sink as it is read; every command but
  // command() runs so.
  asio::awaitable<ImapResult<void>> run_each(std::string_view line, const std::function<void(Response&&)>& sink);
  ImapResult<void> tagged_result(const StatusResponse& r);
  // Runs a FETCH or UID FETCH line, collecting its FETCH responses.
  asio::awaitable<ImapResult<std::vector<Fetch>>> run_fetch(std::string line, std::size_t expected);
  // Runs a FETCH or UID FETCH line, handing its FETCH responses over as read.
  asio::awaitable<ImapResult<void>> run_fetch_each(std::string line, const std::function<void(Fetch&&)>& sink,
                                                   const std::function<void(std::uint32_t)>& expunged);
  // Queues the response last read.
  void enqueue(Response r);
  // Keeps the selection's counts with what a response read says.
  void observe(const Response& r);
  // Keeps a CAPABILITY response as what the session offers, queues any other.
  void keep_capabilities(Response&& x);
  asio::awaitable<ImapResult<SelectedMailbox>> open_mailbox(std::string_view verb, std::string_view mailbox,
                                                            std::string_view params = {},
                                                            const std::function<void(Fetch&&)>* fetched = nullptr,
                                                            const std::function<void(Vanished&&)>* vanished = nullptr);
  // Forgets the selected mailbox and what was known of it.
  void forget_selection();
  // Adds UIDs gone from the selected mailbox to what take_gone answers.
  void note_gone(std::uint32_t first, std::uint32_t last);
  // Takes the UIDs of `spans` out of the known UIDs (uids_, set).
  void forget_uids(const std::vector<UidSpan>& spans);
  // The index in uids_ (set) of the message that an EXPUNGE of number `seq`
  // removes, counted among the known UIDs no earlier EXPUNGE removed; marks
  // it removed. A run of EXPUNGE responses costs a pass over uids_ once
  // (settle_expunges), not one per response.
  std::size_t expunge_number(std::uint32_t seq);
  // Takes the messages that EXPUNGE responses removed out of uids_.
  void settle_expunges() const;
  // The known UIDs that no EXPUNGE removed (uids_, set).
  std::size_t live_uids() const { return uids_->size() - (expunged_ ? expunged_->count : 0); }
  void forget_known_uids() {
    uids_.reset();
    expunged_.reset();
  }
  // The failure of a read that found the connection ended, with the BYE
  // that announced it.
  ImapError ended(ImapError e) const;

  platform::net::Stream stream_;
  Limits limits_;
  std::string buf_;        // bytes read and not yet consumed are [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<std::uint32_t> exists_;  // the selected mailbox's last EXISTS count
  std::optional<std::string> selected_;
  std::optional<SelectedMailbox> box_;  // present exactly when selected_ is
  mutable std::optional<std::vector<std::uint32_t>> uids_;  // see known_uids(); only while box_ is
  // Messages of uids_ that EXPUNGE responses removed and that are still in
  // it: a Fenwick tree of the live ones by index, to find the n-th live one.
  struct Expunged {
    std::vector<std::uint32_t> live;   // the tree, 1-based
    std::vector<std::uint8_t> removed;  // by index of uids_
    std::size_t count;
  };
  mutable std::optional<Expunged> expunged_;
  std::vector<UidSpan> gone_;                       // see take_gone()
  std::optional<std::uint64_t> gone_read_since_;    // see gone_read_since(); only while box_ is
  std::uint64_t removals_ = 0;  // EXPUNGE and VANISHED responses read
  std::optional<std::string> bye_;  // the text of an untagged BYE read, for the end that follows
  bool ever_selected_ = false;
  bool doubted_ = false;  // see selection_doubted(); only while box_ is
  std::chrono::steady_clock::duration recheck_after_ = std::chrono::seconds(5);
  std::chrono::steady_clock::time_point last_answer_{};  // of the last tagged answer read
  bool enable_asked_ = false;
  std::vector<std::string> enabled_;
  std::optional<std::vector<std::string>> capabilities_;  // what the server offers, once known
  std::optional<Namespaces> namespaces_;
  Framer framer_;
  // Large literals of the response being read, each read into its own text
  // rather than the buffer, so a whole message is held once, not twice.
  std::vector<OutsideLiteral> outside_;
  bool literal_open_ = false;  // outside_.back() is still being read
  // A FETCH response too large to keep, being read past.
  struct Skipping {
    Skipper skipper;
    FetchHead head;
    std::string reason;
  };
  std::optional<Skipping> skipping_;
  // Where the FETCH responses of the FETCH command being run take their
  // arenas from; null outside one.
  std::shared_ptr<FetchSlab> slab_;
  std::uint32_t tag_counter_ = 0;
  std::string idle_tag_;   // the tag of the IDLE in progress
  struct Queued {
    Response response;
    std::size_t bytes;  // what it holds, about
  };
  std::deque<Queued> unsolicited_;  // bounded; the oldest are dropped
  std::size_t queued_bytes_ = 0;
  // The bytes of the response last read: in the buffer, and in literals read apart.
  std::size_t read_text_ = 0;
  std::size_t read_apart_ = 0;
};

// The engine's authenticated session is the same connection after login.
using Session = Connection;

}  // namespace vrem::mail::imap
