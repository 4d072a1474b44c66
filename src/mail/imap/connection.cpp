#include "mail/imap/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/diag.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::imap {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Literals from this size up are read apart from the buffer.
constexpr std::size_t apart_literal = 256 * 1024;
// How much of such a literal one read may ask for.
constexpr std::size_t literal_chunk = 1024 * 1024;
constexpr std::size_t max_unsolicited = 10000;
constexpr std::size_t max_unsolicited_bytes = 4u << 20;

ImapError io_error(const std::error_code& ec) { return {ImapError::Kind::Io, ec.message()}; }

template <class T>
std::unexpected<ImapError> err(ImapError::Kind k, T&& text) {
  return std::unexpected(ImapError{k, std::string(std::forward<T>(text))});
}

// About what a queued response holds, from the bytes it was read from: the
// value and the blocks around it, its arena and texts (a FETCH response's
// arena starts at about four times its text and may take as much again)
// and its body, which is a text of its own, counted at its size.
std::size_t held_bytes(const Response& r, std::size_t text, std::size_t apart) {
  std::size_t body = 0;
  if (auto* f = std::get_if<Fetch>(&r); f && f->body) body = f->body->size();
  if (body >= apart_literal)
    apart -= std::min(apart, body);
  else
    text -= std::min(text, body);
  return sizeof(Response) + 1024 + 8 * text + apart + body;
}

// The names of a "CAPABILITY ..." response code, absent for another code.
std::optional<std::vector<std::string>> capability_code(const StatusResponse& r) {
  if (r.status != StatusKind::Ok || !r.code || !shared::text::ascii_istarts_with(*r.code, "CAPABILITY ")) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = std::string_view(*r.code).substr(11);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (end != 0) names.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

// A LIST, LSUB or STATUS response line, which a command can do without.
bool mailbox_data(std::string_view first_line) {
  for (std::string_view head : {"* LIST ", "* LSUB ", "* STATUS "})
    if (shared::text::ascii_istarts_with(first_line, head)) return true;
  return false;
}

std::string code_and_text(const StatusResponse& r) {
  if (r.code) return fmt::format("[{}] {}", *r.code, r.text);
  return r.text;
}

}  // namespace

bool breaks_session(std::string_view code_and_text) {
  namespace text = shared::text;
  std::string_view s = text::trim_unicode(code_and_text);
  if (text::ascii_istarts_with(s, "[SERVERBUG]")) return true;
  if (s.starts_with('[')) {
    if (!text::ascii_istarts_with(s, "[NONEXISTENT]")) return false;
    s = text::trim_unicode(s.substr(std::string_view("[NONEXISTENT]").size()));
  }
  // Dovecot's words, then nothing, a full stop, or the times it adds to a
  // tagged answer ("(0.001 + 0.000 secs).").
  constexpr std::string_view deleted = "Mailbox was deleted under us";
  if (!text::ascii_istarts_with(s, deleted)) return false;
  const std::string_view rest = s.substr(deleted.size());
  return rest.empty() || rest == "." || rest.starts_with(" (");
}

std::string ImapError::description() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Closed: return "connection closed";
    case Kind::Bad: return "BAD: " + text;
    case Kind::No: return "NO: " + text;
    case Kind::Parse: return "parse error: " + text;
    case Kind::InvalidString: return "invalid string: " + text;
    case Kind::Append: return "APPEND failed: " + text;
  }
  return text;
}

// ---------------------------------------------------------------- helpers

XOAuth2::XOAuth2(std::string_view user, std::string_view token)
    : initial_(fmt::format("user={}\x01" "auth=Bearer {}\x01\x01", user, token)) {}

std::optional<std::string> XOAuth2::take() {
  if (taken_) return std::nullopt;
  taken_ = true;
  return initial_;
}

ImapResult<std::string> quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0')
      return err(ImapError::Kind::InvalidString, "line break or NUL in a quoted string");
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- engine

Connection::Connection() = default;
Connection::Connection(platform::net::Stream stream, Limits limits) : stream_(std::move(stream)), limits_(limits) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

std::string Connection::next_tag() { return fmt::format("A{:04}", ++tag_counter_); }

asio::awaitable<ImapResult<void>> Connection::write(std::string_view bytes) {
  auto w = co_await stream_.write_all(bytes);
  if (!w) co_return std::unexpected(io_error(w.error()));
  co_return ImapResult<void>{};
}

std::optional<ImapResult<Response>> Connection::skip_more() {
  std::string_view view(buf_.data() + start_, end_ - start_);
  auto ended = skipping_->skipper.feed(view);
  // Read past, but not without end: a response that announces or sends
  // more than a few times its bound ends the connection as a malformed one.
  if (skipping_->skipper.owed() > 4 * std::uint64_t{limits_.max_response()}) {
    std::string reason = std::move(skipping_->reason);
    skipping_.reset();
    start_ = 0;
    end_ = 0;
    stream_.close();
    return err(ImapError::Kind::Parse, std::move(reason));
  }
  if (!ended) {
    start_ = 0;
    end_ = 0;
    return std::nullopt;
  }
  start_ += *ended;
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  }
  Fetch f;
  f.seq = skipping_->head.seq;
  f.uid = skipping_->head.uid;
  f.unreadable = std::move(skipping_->reason);
  skipping_.reset();
  read_text_ = 0;
  read_apart_ = 0;
  return Response{std::move(f)};
}

std::optional<ImapResult<Response>> Connection::try_next() {
  if (skipping_) return skip_more();
  std::string_view view(buf_.data() + start_, end_ - start_);
  auto frame = framer_.scan(view, limits_);
  if (frame.state == Framer::Frame::State::Need) return std::nullopt;
  if (frame.state == Framer::Frame::State::Error && frame.oversized) {
    // One message's response past the bounds need not cost the others: a
    // FETCH response is read past and answered as unreadable, and the
    // connection goes on with the next response.
    std::string_view first = view.substr(0, std::min<std::size_t>(view.find('\n'), 4096));
    if (auto head = fetch_head(first)) {
      outside_.clear();
      literal_open_ = false;
      framer_.reset();
      start_ += frame.resume;
      skipping_.emplace(Skipping{Skipper{}, *head, std::move(frame.error)});
      return skip_more();
    }
  }
  if (frame.state == Framer::Frame::State::Error) {
    // Where the next response begins is unknown now, and the rest of this
    // one is not worth reading: the connection is of no further use.
    outside_.clear();
    stream_.close();
    return err(ImapError::Kind::Parse, frame.error);
  }
  read_text_ = frame.length;
  read_apart_ = 0;
  for (const auto& o : outside_) read_apart_ += o.bytes.size();
  auto parsed = parse_response(view.substr(0, frame.length), std::move(outside_), slab_);
  outside_.clear();
  start_ += frame.length;
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  }
  if (!parsed) {
    // The response was framed, so the next one begins right after it: a
    // mailbox that cannot be read costs that one mailbox, not the command.
    std::string_view line = view.substr(0, std::min(frame.length, view.find('\n')));
    if (mailbox_data(line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      return Response(OtherUntagged{std::string(line.substr(0, 512)), std::move(parsed.error())});
    }
    return err(ImapError::Kind::Parse, parsed.error());
  }
  observe(*parsed);
  return std::move(*parsed);
}

void Connection::note_gone(std::uint32_t first, std::uint32_t last) {
  // A bound on what waits to be taken: past it the oldest go (what is taken
  // only spares the cache rows that a later listing drops anyway).
  constexpr std::size_t most_gone = 100000;
  if (!gone_.empty() && gone_.back().last + 1 == first) {
    gone_.back().last = last;
    return;
  }
  if (gone_.size() >= most_gone) gone_.erase(gone_.begin(), gone_.begin() + most_gone / 2);
  gone_.push_back({first, last});
}

void Connection::forget_uids(const std::vector<UidSpan>& spans) {
  // One pass over the known UIDs (ascending) whatever the number of spans:
  // a VANISHED of thousands of scattered UIDs would otherwise move the rest
  // of the list once per span.
  std::vector<UidSpan> sorted = spans;
  std::sort(sorted.begin(), sorted.end(), [](const UidSpan& a, const UidSpan& b) { return a.first < b.first; });
  auto span = sorted.begin();
  auto kept = std::remove_if(uids_->begin(), uids_->end(), [&](std::uint32_t uid) {
    while (span != sorted.end() && span->last < uid) ++span;
    return span != sorted.end() && span->first <= uid;
  });
  uids_->erase(kept, uids_->end());
}

std::size_t Connection::expunge_number(std::uint32_t seq) {
  const std::size_t n = uids_->size();
  if (!expunged_) {
    expunged_ = Expunged{std::vector<std::uint32_t>(n + 1), std::vector<std::uint8_t>(n, 0), 0};
    for (std::size_t i = 1; i <= n; ++i) expunged_->live[i] = static_cast<std::uint32_t>(i & (~i + 1));
  }
  std::vector<std::uint32_t>& live = expunged_->live;
  // The seq-th live index: descend the tree by halving steps.
  std::size_t at = 0;
  std::uint32_t rest = seq;
  for (std::size_t step = std::bit_floor(n); step != 0; step >>= 1) {
    if (at + step <= n && live[at + step] < rest) {
      at += step;
      rest -= live[at];
    }
  }
  expunged_->removed[at] = 1;
  ++expunged_->count;
  for (std::size_t i = at + 1; i <= n; i += i & (~i + 1)) --live[i];
  return at;
}

void Connection::settle_expunges() const {
  if (!expunged_) return;
  if (uids_) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < uids_->size(); ++i)
      if (!expunged_->removed[i]) (*uids_)[kept++] = (*uids_)[i];
    uids_->resize(kept);
  }
  expunged_.reset();
}

std::vector<UidSpan> Connection::take_gone() { return std::exchange(gone_, {}); }

ImapError Connection::ended(ImapError e) const {
  e.bye = bye_;
  return e;
}

void Connection::forget_selection() {
  selected_.reset();
  box_.reset();
  forget_known_uids();
  gone_.clear();
  gone_read_since_.reset();
  doubted_ = false;
}

void Connection::observe(const Response& r) {
  if (expunged_ && !std::holds_alternative<Expunge>(r)) settle_expunges();
  if (auto* e = std::get_if<Exists>(&r)) {
    exists_ = e->count;
    if (box_) box_->exists = e->count;
    // A count below the known messages without an expunge: the numbers are
    // not what they were.
    if (uids_ && e->count < uids_->size()) forget_known_uids();
  } else if (auto* x = std::get_if<Expunge>(&r)) {
    ++removals_;
    if (exists_ && *exists_ > 0) --*exists_;
    if (box_ && box_->exists > 0) --box_->exists;
    if (uids_ && x->seq >= 1 && x->seq <= live_uids()) {
      const std::uint32_t uid = (*uids_)[expunge_number(x->seq)];
      note_gone(uid, uid);
    } else if (uids_) {
      // A message not known yet (arrived since they were learnt): which UID
      // went is not known, so neither are the numbers.
      forget_known_uids();
    }
  } else if (auto* v = std::get_if<Vanished>(&r); v && !v->earlier && box_) {
    // As EXPUNGE by UID (RFC 7162 3.2.10): each UID named was in the
    // session's view, and the count goes down by each.
    ++removals_;
    std::uint64_t count = 0;
    for (const UidSpan& span : v->uids) {
      count += std::uint64_t{span.last} - span.first + 1;
      note_gone(span.first, span.last);
    }
    if (uids_) forget_uids(v->uids);
    const std::uint32_t down = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, box_->exists));
    box_->exists -= down;
    if (exists_) *exists_ -= std::min(*exists_, down);
    if (uids_ && uids_->size() > box_->exists) forget_known_uids();
  } else if (auto* f = std::get_if<Fetch>(&r); f && uids_ && f->uid) {
    // A FETCH names a message by both numbers: one known must agree, and
    // the first unknown one extends what is known.
    if (f->seq >= 1 && f->seq <= uids_->size()) {
      if ((*uids_)[f->seq - 1] != *f->uid) forget_known_uids();
    } else if (f->seq == uids_->size() + 1 && box_ && f->seq <= box_->exists &&
               (uids_->empty() || *f->uid > uids_->back())) {
      uids_->push_back(*f->uid);
    }
  } else if (auto* bye = std::get_if<StatusResponse>(&r); bye && !bye->tag && bye->status == StatusKind::Bye) {
    bye_ = code_and_text(*bye);
  } else if (auto* no = std::get_if<StatusResponse>(&r); no && !no->tag && box_ && no->status == StatusKind::No) {
    doubted_ = true;
  } else if (auto* st = std::get_if<StatusResponse>(&r); st && !st->tag && box_ && st->status == StatusKind::Ok &&
                                                         st->code_kind == CodeKind::UidValidity) {
    // A server that renumbers the selected mailbox says so (RFC 3501 2.3.1.1).
    box_->uidvalidity = st->code_number;
  }
}

void Connection::set_literal_apart(const Framer::Literal& literal) {
  std::size_t at = start_ + literal.start;
  std::size_t have = end_ - at;  // less than the literal, or the scan would not wait
  std::string bytes;
  // Reserved only: pages are touched as the bytes arrive, not on the
  // server's announcement.
  bytes.reserve(literal.length);
  bytes.append(buf_, at, have);
  end_ = at;
  outside_.push_back({literal.start, std::move(bytes)});
  literal_open_ = true;
}

asio::awaitable<ImapResult<void>> Connection::fill_literal() {
  std::size_t length = framer_.pending_literal()->length;
  for (;;) {
    std::size_t old = outside_.back().bytes.size();
    if (old == length) break;
    std::size_t want = std::min(length - old, literal_chunk);
    outside_.back().bytes.resize(old + want);  // within the reserve: the bytes stay where they are
    auto n = co_await stream_.read_some(outside_.back().bytes.data() + old, want);
    outside_.back().bytes.resize(old + (n ? *n : 0));
    if (!n) co_return std::unexpected(ended(io_error(n.error())));
    if (*n == 0) co_return std::unexpected(ended({ImapError::Kind::Io, "connection closed in the middle of a response"}));
  }
  literal_open_ = false;
  framer_.literal_taken();
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<void>> Connection::fill() {
  if (literal_open_) co_return co_await fill_literal();
  if (auto literal = framer_.pending_literal(); literal && literal->length >= apart_literal) {
    set_literal_apart(*literal);
    co_return co_await fill_literal();
  }
  if (start_ > 0 && start_ * 2 > end_) {  // keep the buffer from creeping
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t old = end_;
  // The text only grows: bytes past end_ are room for the next read, filled
  // once when the text grows rather than on every read.
  if (buf_.size() < old + read_chunk) buf_.resize(std::max(old + read_chunk, buf_.size() * 2));
  auto n = co_await stream_.read_some(buf_.data() + old, read_chunk);
  if (!n) co_return std::unexpected(ended(io_error(n.error())));
  end_ = old + *n;
  if (*n == 0) {
    if (old > start_ || skipping_)
      co_return std::unexpected(ended({ImapError::Kind::Io, "connection closed in the middle of a response"}));
    co_return std::unexpected(ended({ImapError::Kind::Closed, "connection closed"}));
  }
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<Response>> Connection::next() {
  for (;;) {
    if (auto r = try_next()) co_return std::move(*r);
    if (auto f = co_await fill(); !f) co_return std::unexpected(f.error());
  }
}

asio::awaitable<ImapResult<Response>> Connection::read_response() { co_return co_await next(); }

void Connection::enqueue(Response r) {
  const std::size_t bytes = held_bytes(r, read_text_, read_apart_);
  if (bytes > max_unsolicited_bytes) return;
  while (!unsolicited_.empty() &&
         (unsolicited_.size() >= max_unsolicited || queued_bytes_ + bytes > max_unsolicited_bytes)) {
    queued_bytes_ -= unsolicited_.front().bytes;
    unsolicited_.pop_front();
  }
  unsolicited_.push_back({std::move(r), bytes});
  queued_bytes_ += bytes;
}

std::optional<Response> Connection::take_unsolicited() {
  if (unsolicited_.empty()) return std::nullopt;
  Response r = std::move(unsolicited_.front().response);
  queued_bytes_ -= unsolicited_.front().bytes;
  unsolicited_.pop_front();
  return r;
}

void Connection::discard_unsolicited() {
  unsolicited_.clear();
  queued_bytes_ = 0;
}

ImapResult<void> Connection::tagged_result(const StatusResponse& r) {
  if (auto names = capability_code(r)) capabilities_ = std::move(*names);
  switch (r.status) {
    case StatusKind::Ok: return {};
    case StatusKind::No: return err(ImapError::Kind::No, code_and_text(r));
    case StatusKind::Bad: return err(ImapError::Kind::Bad, code_and_text(r));
    default: return err(ImapError::Kind::Parse, "unexpected tagged status");
  }
}

asio::awaitable<ImapResult<void>> Connection::run_each(std::string_view line,
                                                       const std::function<void(Response&&)>& sink) {
  std::string tag = next_tag();
  std::string out;
  out.reserve(tag.size() + line.size() + 3);
  out.append(tag).append(" ").append(line).append("\r\n");
  if (auto w = co_await write(out); !w) co_return std::unexpected(w.error());
  for (;;) {
    // Responses already buffered are handled without suspending.
    auto r = try_next();
    if (!r) {
      if (auto f = co_await fill(); !f) co_return std::unexpected(f.error());
      continue;
    }
    if (!*r) co_return std::unexpected(r->error());
    Response& resp = **r;
    if (auto* st = std::get_if<StatusResponse>(&resp); st && st->tag) {
      if (*st->tag != tag) co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
      last_answer_ = std::chrono::steady_clock::now();
      co_return tagged_result(*st);
    }
    if (std::holds_alternative<Continuation>(resp)) co_return err(ImapError::Kind::Parse, "unexpected continuation");
    sink(std::move(resp));
  }
}

asio::awaitable<ImapResult<std::vector<Response>>> Connection::run(std::string_view line) {
  std::vector<Response> untagged;
  auto r = co_await run_each(line, [&](Response&& x) { untagged.push_back(std::move(x)); });
  if (!r) co_return std::unexpected(r.error());
  co_return untagged;
}

asio::awaitable<ImapResult<std::vector<Response>>> Connection::command(std::string_view line) {
  forget_selection();
  co_return co_await run(line);
}

asio::awaitable<ImapResult<void>> Connection::starttls() {
  // Nothing the server says before the upgrade is kept.
  auto r = co_await run_each("STARTTLS", [](Response&&) {});
  if (!r) co_return std::unexpected(r.error());
  // Whatever the server sent after its OK is not part of the TLS stream.
  capabilities_.reset();
  start_ = 0;
  end_ = 0;
  framer_.reset();
  outside_.clear();
  literal_open_ = false;
  skipping_.reset();
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<void>> Connection::login(std::string_view user, std::string_view password) {
  auto u = quote(user);
  if (!u) co_return std::unexpected(u.error());
  auto p = quote(password);
  if (!p) co_return std::unexpected(p.error());
  // What the server offers once logged in comes with the answer (a
  // CAPABILITY response or code) or must be asked.
  capabilities_.reset();
  namespaces_.reset();
  co_return co_await run_each(fmt::format("LOGIN {} {}", *u, *p), [&](Response&& x) { keep_capabilities(std::move(x)); });
}

void Connection::keep_capabilities(Response&& x) {
  if (auto* c = std::get_if<Capabilities>(&x))
    capabilities_ = std::move(c->names);
  else
    enqueue(std::move(x));
}

asio::awaitable<ImapResult<void>> Connection::authenticate_xoauth2(XOAuth2& auth) {
  capabilities_.reset();
  namespaces_.reset();
  std::string tag = next_tag();
  if (auto w = co_await write(fmt::format("{} AUTHENTICATE XOAUTH2 {}\r\n", tag, shared::encoding::base64_encode(auth.initial_response())));
      !w)
    co_return std::unexpected(w.error());
  for (;;) {
    auto r = co_await next();
    if (!r) co_return std::unexpected(r.error());
    if (auto* c = std::get_if<Continuation>(&*r)) {
      auto challenge = shared::encoding::base64_decode(c->text);
      if (!challenge) co_return err(ImapError::Kind::Parse, "continuation is not valid Base64");
      std::string answer;
      if (challenge->empty()) {
        if (auto initial = auth.take()) answer = shared::encoding::base64_encode(*initial);
      }
      answer += "\r\n";
      if (auto w = co_await write(answer); !w) co_return std::unexpected(w.error());
      continue;
    }
    if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag) {
      if (*st->tag != tag) co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
      co_return tagged_result(*st);
    }
    keep_capabilities(std::move(*r));
  }
}

asio::awaitable<ImapResult<std::vector<std::string>>> Connection::capability() {
  std::vector<std::string> names;
  auto r = co_await run_each("CAPABILITY", [&](Response&& x) {
    if (auto* c = std::get_if<Capabilities>(&x))
      names.insert(names.end(), c->names.begin(), c->names.end());
    else
      enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  capabilities_ = names;
  co_return names;
}

asio::awaitable<ImapResult<std::vector<std::string>>> Connection::capabilities() {
  if (capabilities_) co_return *capabilities_;
  co_return co_await capability();
}

bool Connection::offers(std::string_view name) const {
  if (!capabilities_) return false;
  return std::any_of(capabilities_->begin(), capabilities_->end(),
                     [&](const std::string& c) { return shared::text::ascii_iequals(c, name); });
}

asio::awaitable<ImapResult<Namespaces>> Connection::namespaces() {
  if (namespaces_) co_return *namespaces_;
  std::optional<Namespaces> found;
  auto r = co_await run_each("NAMESPACE", [&](Response&& x) {
    if (auto* o = std::get_if<OtherUntagged>(&x); o && !found && o->unreadable.empty() &&
                                                 shared::text::ascii_istarts_with(o->line, "* NAMESPACE ")) {
      auto parsed = parse_namespaces(o->line + "\r\n");
      if (parsed)
        found = std::move(*parsed);
      else
        platform::diag("mail", "resposta NAMESPACE ilegível ({}): {}", parsed.error(), o->line);
      return;
    }
    enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  // No answer, or one that cannot be read: every name is the user's own.
  namespaces_ = found ? std::move(*found) : Namespaces{{Namespace{"", std::nullopt}}, {}, {}};
  co_return *namespaces_;
}

asio::awaitable<ImapResult<void>> Connection::noop() {
  co_return co_await run_each("NOOP", [&](Response&& x) { enqueue(std::move(x)); });
}

asio::awaitable<ImapResult<std::vector<std::string>>> Connection::enable(std::string_view names) {
  enable_asked_ = true;
  std::vector<std::string> got;
  auto r = co_await run_each(fmt::format("ENABLE {}", names), [&](Response&& x) {
    if (auto* o = std::get_if<OtherUntagged>(&x); o && shared::text::ascii_istarts_with(o->line, "* ENABLED")) {
      std::string_view rest = std::string_view(o->line).substr(9);
      while (!rest.empty()) {
        auto end = rest.find(' ');
        if (end != 0) got.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      return;
    }
    enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  enabled_.insert(enabled_.end(), got.begin(), got.end());
  co_return got;
}

bool Connection::enabled(std::string_view name) const {
  return std::any_of(enabled_.begin(), enabled_.end(),
                     [&](const std::string& c) { return shared::text::ascii_iequals(c, name); });
}

asio::awaitable<ImapResult<void>> Connection::logout() {
  // The BYE and whatever comes with it are of no use any more.
  co_return co_await run_each("LOGOUT", [](Response&&) {});
}

asio::awaitable<ImapResult<SelectedMailbox>> Connection::open_mailbox(std::string_view verb, std::string_view mailbox,
                                                                      std::string_view params,
                                                                      const std::function<void(Fetch&&)>* fetched,
                                                                      const std::function<void(Vanished&&)>* vanished) {
  auto q = quote(mailbox);
  if (!q) co_return std::unexpected(q.error());
  SelectedMailbox m;
  m.read_only = verb == "EXAMINE";
  // A SELECT or EXAMINE that fails leaves no mailbox selected (RFC 3501 6.3.1).
  forget_selection();
  ever_selected_ = true;
  std::string line = fmt::format("{} {}", verb, *q);
  if (!params.empty()) line += fmt::format(" {}", params);
  auto r = co_await run_each(line, [&](Response&& x) {
    if (auto* f = std::get_if<Fetch>(&x); f && fetched) {
      (*fetched)(std::move(*f));
    } else if (auto* v = std::get_if<Vanished>(&x); v && vanished) {
      (*vanished)(std::move(*v));
    } else if (auto* e = std::get_if<Exists>(&x)) {
      m.exists = e->count;
    } else if (auto* rc = std::get_if<Recent>(&x)) {
      m.recent = rc->count;
    } else if (auto* f = std::get_if<MailboxFlags>(&x)) {
      m.flags = std::move(f->flags);
    } else if (auto* st = std::get_if<StatusResponse>(&x); st && st->status == StatusKind::Ok) {
      if (st->code_kind == CodeKind::UidValidity) m.uidvalidity = st->code_number;
      else if (st->code_kind == CodeKind::UidNext) m.uidnext = st->code_number;
      else if (st->code_kind == CodeKind::HighestModSeq) m.highest_modseq = st->code_modseq;
      else if (st->code_kind == CodeKind::NoModSeq) m.no_modseq = true;
      else if (st->code && st->code->starts_with("UNSEEN ")) {
        std::uint32_t v = 0;
        auto s = std::string_view(*st->code).substr(7);
        if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) m.unseen = v;
      } else {
        enqueue(std::move(x));
      }
    } else {
      enqueue(std::move(x));
    }
  });
  if (!r) co_return std::unexpected(r.error());
  selected_ = std::string(mailbox);
  box_ = m;
  co_return m;
}

asio::awaitable<ImapResult<void>> Connection::unselect() {
  auto r = co_await run_each("UNSELECT", [&](Response&& x) { enqueue(std::move(x)); });
  if (r) {
    forget_selection();
    exists_.reset();
  }
  co_return r;
}

asio::awaitable<ImapResult<SelectedMailbox>> Connection::select(std::string_view mailbox) {
  co_return co_await open_mailbox("SELECT", mailbox);
}
asio::awaitable<ImapResult<SelectedMailbox>> Connection::examine(std::string_view mailbox) {
  co_return co_await open_mailbox("EXAMINE", mailbox);
}
asio::awaitable<ImapResult<SelectedMailbox>> Connection::examine_with(std::string_view mailbox, std::string_view params,
                                                                      const std::function<void(Fetch&&)>& fetched,
                                                                      const std::function<void(Vanished&&)>& vanished) {
  co_return co_await open_mailbox("EXAMINE", mailbox, params, &fetched, &vanished);
}

namespace {
// A mailbox of the answer that could not be read: one line of diagnostics.
bool left_out(const Response& x) {
  auto* o = std::get_if<OtherUntagged>(&x);
  if (!o || o->unreadable.empty()) return false;
  platform::diag("mail", "pasta deixada de fora da lista ({}): {}", o->unreadable, o->line);
  return true;
}
}  // namespace

asio::awaitable<ImapResult<std::vector<ListEntry>>> Connection::list(std::string_view reference,
                                                                     std::string_view pattern,
                                                                     std::string_view returns) {
  auto q = quote(reference);
  if (!q) co_return std::unexpected(q.error());
  std::vector<ListEntry> out;
  std::string line = fmt::format("LIST {} {}", *q, pattern);
  if (!returns.empty()) line += fmt::format(" RETURN ({})", returns);
  auto r = co_await run_each(line, [&](Response&& x) {
    if (auto* e = std::get_if<ListEntry>(&x))
      out.push_back(std::move(*e));
    else if (!left_out(x))
      enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  co_return out;
}

asio::awaitable<ImapResult<MailboxStatus>> Connection::status(std::string_view mailbox, std::string_view items) {
  auto q = quote(mailbox);
  if (!q) co_return std::unexpected(q.error());
  std::optional<MailboxStatus> found;
  auto r = co_await run_each(fmt::format("STATUS {} {}", *q, items), [&](Response&& x) {
    if (auto* s = std::get_if<MailboxStatus>(&x); s && !found)
      found = std::move(*s);
    else
      enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  // A server may answer OK without the untagged STATUS line: nothing was
  // reported, which the callers read as items left out.
  if (!found) co_return MailboxStatus{std::string(mailbox), {}, {}, {}, {}, {}};
  co_return std::move(*found);
}

asio::awaitable<ImapResult<Connection::ListStatus>> Connection::list_status(std::string_view reference,
                                                                             std::string_view pattern,
                                                                             std::string_view items,
                                                                             std::string_view returns) {
  auto q = quote(reference);
  if (!q) co_return std::unexpected(q.error());
  ListStatus out;
  std::string asked = returns.empty() ? fmt::format("STATUS {}", items) : fmt::format("{} STATUS {}", returns, items);
  std::optional<ImapError> broken;
  auto r = co_await run_each(fmt::format("LIST {} {} RETURN ({})", *q, pattern, asked), [&](Response&& x) {
    if (auto* e = std::get_if<ListEntry>(&x)) {
      out.entries.push_back(std::move(*e));
      return;
    }
    if (auto* s = std::get_if<MailboxStatus>(&x)) {
      out.statuses.push_back(std::move(*s));
      return;
    }
    if (auto* st = std::get_if<StatusResponse>(&x); st && !st->tag && !broken &&
                                                    (st->status == StatusKind::No || st->status == StatusKind::Bad)) {
      if (std::string said = code_and_text(*st); breaks_session(said))
        broken = ImapError{st->status == StatusKind::No ? ImapError::Kind::No : ImapError::Kind::Bad, std::move(said)};
    }
    if (!left_out(x)) enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  if (broken) co_return std::unexpected(std::move(*broken));
  co_return out;
}

asio::awaitable<ImapResult<std::vector<std::optional<MailboxStatus>>>> Connection::status_each(
    const std::vector<std::string>& mailboxes, std::string_view items) {
  // A batch's commands fit the socket buffers on both sides, so neither the
  // client's writing nor the server's answering waits for the other.
  constexpr std::size_t batch = 100;
  std::vector<std::optional<MailboxStatus>> out(mailboxes.size());
  std::vector<std::string> quoted(mailboxes.size());
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    auto q = quote(mailboxes[i]);
    if (!q) co_return std::unexpected(q.error());
    quoted[i] = std::move(*q);
  }
  for (std::size_t from = 0; from < mailboxes.size(); from += batch) {
    const std::size_t to = std::min(mailboxes.size(), from + batch);
    std::string lines;
    std::unordered_map<std::string, std::size_t> by_tag, by_name;
    for (std::size_t i = from; i < to; ++i) {
      std::string tag = next_tag();
      lines += fmt::format("{} STATUS {} {}\r\n", tag, quoted[i], items);
      by_tag.emplace(std::move(tag), i);
      by_name.emplace(mailboxes[i], i);
    }
    if (auto w = co_await write(lines); !w) co_return std::unexpected(w.error());
    std::vector<bool> answered(to - from, false);
    // A refusal that says the server broke its own state on this
    // connection (breaks_session) fails the whole call once the batch is
    // read: the other answers of such a connection are no better.
    std::optional<ImapError> broken;
    for (std::size_t pending = to - from; pending > 0;) {
      auto r = co_await next();
      if (!r) co_return std::unexpected(r.error());
      if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag) {
        auto at = by_tag.find(*st->tag);
        if (at == by_tag.end() || answered[at->second - from])
          co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
        answered[at->second - from] = true;
        --pending;
        if (st->status != StatusKind::Ok) out[at->second].reset();
        if (st->status != StatusKind::Ok && !broken && breaks_session(code_and_text(*st)))
          broken = ImapError{st->status == StatusKind::No ? ImapError::Kind::No : ImapError::Kind::Bad,
                             code_and_text(*st)};
        continue;
      }
      if (std::holds_alternative<Continuation>(*r)) co_return err(ImapError::Kind::Parse, "unexpected continuation");
      if (auto* s = std::get_if<MailboxStatus>(&*r)) {
        // Only the answer of a command still waiting counts for its mailbox.
        if (auto at = by_name.find(s->mailbox); at != by_name.end() && !answered[at->second - from]) {
          out[at->second] = std::move(*s);
          continue;
        }
      }
      enqueue(std::move(*r));
    }
    if (broken) co_return std::unexpected(std::move(*broken));
  }
  co_return out;
}

namespace {

// How many messages a set names at most: a number or a range of numbers
// gives its own count; anything else ("*", lists) gives none.
std::optional<std::size_t> set_count(std::string_view set) {
  auto number = [](std::string_view t) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto colon = set.find(':');
  if (colon == std::string_view::npos) {
    if (number(set)) return 1;
    return std::nullopt;
  }
  auto a = number(set.substr(0, colon)), b = number(set.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return std::size_t{std::max(*a, *b) - std::min(*a, *b)} + 1;
}

}  // namespace

asio::awaitable<ImapResult<std::vector<Fetch>>> Connection::run_fetch(std::string line, std::size_t expected) {
  // A FETCH answers at most once per message of the mailbox, so the caller's
  // count is held to the mailbox's size, and both to a fixed bound: the
  // mailbox's size is the server's word. With no size known, the caller's
  // count is only a guess and gets a smaller bound.
  constexpr std::size_t most_reserved = 1 << 14;
  constexpr std::size_t most_guessed = 1000;
  std::vector<Fetch> out;
  std::size_t bound = exists_ ? std::min<std::size_t>(*exists_, most_reserved) : most_guessed;
  out.reserve(std::min(expected, bound));
  // Every FETCH response of the answer goes to the list, so they can share
  // one slab: it goes with the list.
  slab_ = std::make_shared<FetchSlab>();
  auto r = co_await run_each(line, [&](Response&& x) {
    if (auto* f = std::get_if<Fetch>(&x)) {
      out.push_back(std::move(*f));
    } else {
      enqueue(std::move(x));
    }
  });
  slab_.reset();
  if (!r) co_return std::unexpected(r.error());
  co_return out;
}

asio::awaitable<ImapResult<std::vector<Fetch>>> Connection::fetch(std::string_view set, std::string_view items,
                                                                  std::size_t expected) {
  std::string line = fmt::format("FETCH {} {}", set, items);
  auto r = co_await run_fetch(std::move(line), expected);
  co_return r;
}

asio::awaitable<ImapResult<void>> Connection::run_fetch_each(std::string line,
                                                             const std::function<void(Fetch&&)>& sink,
                                                             const std::function<void(std::uint32_t)>& expunged) {
  // The responses take their first blocks from one slab; one that the sink
  // leaves is the last taken when it goes, and its block is taken again.
  slab_ = std::make_shared<FetchSlab>();
  auto r = co_await run_each(line, [&](Response&& x) {
    if (auto* f = std::get_if<Fetch>(&x)) {
      sink(std::move(*f));
    } else {
      if (auto* e = std::get_if<Expunge>(&x); e && expunged) expunged(e->seq);
      enqueue(std::move(x));
    }
  });
  slab_.reset();
  co_return r;
}

asio::awaitable<ImapResult<void>> Connection::fetch_each(std::string_view set, std::string_view items,
                                                         std::function<void(Fetch&&)> sink,
                                                         std::function<void(std::uint32_t)> expunged) {
  co_return co_await run_fetch_each(fmt::format("FETCH {} {}", set, items), sink, expunged);
}

asio::awaitable<ImapResult<void>> Connection::uid_fetch_each(std::string_view set, std::string_view items,
                                                             std::function<void(Fetch&&)> sink) {
  co_return co_await run_fetch_each(fmt::format("UID FETCH {} {}", set, items), sink, {});
}

asio::awaitable<ImapResult<void>> Connection::uid_fetch_changed(std::string_view set, std::string_view items,
                                                                std::string modifiers,
                                                                const std::function<void(Fetch&&)>& sink,
                                                                const std::function<void(Vanished&&)>& vanished) {
  slab_ = std::make_shared<FetchSlab>();
  auto r = co_await run_each(fmt::format("UID FETCH {} {} {}", set, items, modifiers), [&](Response&& x) {
    if (auto* f = std::get_if<Fetch>(&x))
      sink(std::move(*f));
    else if (auto* v = std::get_if<Vanished>(&x); v && v->earlier)
      vanished(std::move(*v));
    else
      enqueue(std::move(x));
  });
  slab_.reset();
  co_return r;
}

asio::awaitable<ImapResult<void>> Connection::learn_uids() {
  if (!box_) co_return err(ImapError::Kind::Parse, "no mailbox selected");
  const bool extended = offers("ESEARCH");
  std::vector<UidSpan> spans;
  std::vector<std::uint32_t> single;
  forget_known_uids();
  const std::uint64_t removals = removals_;
  auto r = co_await run_each(extended ? "UID SEARCH RETURN (ALL) ALL" : "UID SEARCH ALL", [&](Response&& x) {
    if (auto* e = std::get_if<ESearch>(&x)) {
      spans.insert(spans.end(), e->all.begin(), e->all.end());
    } else if (auto* s = std::get_if<SearchResult>(&x)) {
      single.insert(single.end(), s->numbers.begin(), s->numbers.end());
    } else {
      enqueue(std::move(x));
    }
  });
  if (!r) co_return std::unexpected(r.error());
  if (!box_) co_return err(ImapError::Kind::Parse, "the mailbox was closed during the search");
  // A UID SEARCH may be answered around an expunge (RFC 3501 7.4.1): whether
  // the answer still names the message is not known. Left unknown.
  if (removals_ != removals) co_return ImapResult<void>{};
  // The answer names the mailbox's messages, each once: no more than it holds.
  std::uint64_t named = single.size();
  for (const UidSpan& span : spans) named += std::uint64_t{span.last} - span.first + 1;
  if (named > box_->exists) co_return err(ImapError::Kind::Parse, "the UID search named more messages than the mailbox holds");
  std::vector<std::uint32_t> uids(std::move(single));
  uids.reserve(static_cast<std::size_t>(named));
  for (const UidSpan& span : spans)
    for (std::uint64_t u = span.first; u <= span.last; ++u) uids.push_back(static_cast<std::uint32_t>(u));
  std::sort(uids.begin(), uids.end());
  if (std::adjacent_find(uids.begin(), uids.end()) != uids.end())
    co_return err(ImapError::Kind::Parse, "the UID search named a message twice");
  expunged_.reset();
  uids_ = std::move(uids);
  co_return ImapResult<void>{};
}

asio::awaitable<ImapResult<std::vector<Fetch>>> Connection::uid_fetch(std::string_view set, std::string_view items) {
  std::string line = fmt::format("UID FETCH {} {}", set, items);
  auto r = co_await run_fetch(std::move(line), set_count(set).value_or(exists_.value_or(0)));
  co_return r;
}

asio::awaitable<ImapResult<std::vector<std::uint32_t>>> Connection::uid_search(std::string_view criteria) {
  std::vector<std::uint32_t> out;
  auto r = co_await run_each(fmt::format("UID SEARCH {}", criteria), [&](Response&& x) {
    if (auto* s = std::get_if<SearchResult>(&x))
      out.insert(out.end(), s->numbers.begin(), s->numbers.end());
    else
      enqueue(std::move(x));
  });
  if (!r) co_return std::unexpected(r.error());
  co_return out;
}

// The commands below need nothing of their untagged answer: what echoes
// the command itself (FETCH of the changed flags, EXPUNGE of the removed
// messages) is dropped as it arrives, everything else is queued.
asio::awaitable<ImapResult<void>> Connection::uid_store(std::string_view set, std::string_view change) {
  co_return co_await run_each(fmt::format("UID STORE {} {}", set, change), [&](Response&& x) {
    if (!std::holds_alternative<Fetch>(x)) enqueue(std::move(x));
  });
}

asio::awaitable<ImapResult<void>> Connection::expunge() {
  co_return co_await run_each("EXPUNGE", [&](Response&& x) {
    if (!std::holds_alternative<Expunge>(x)) enqueue(std::move(x));
  });
}

asio::awaitable<ImapResult<void>> Connection::uid_expunge(std::string_view set) {
  co_return co_await run_each(fmt::format("UID EXPUNGE {}", set), [&](Response&& x) {
    if (!std::holds_alternative<Expunge>(x)) enqueue(std::move(x));
  });
}

asio::awaitable<ImapResult<void>> Connection::uid_copy(std::string_view set, std::string_view mailbox) {
  auto q = quote(mailbox);
  if (!q) co_return std::unexpected(q.error());
  co_return co_await run_each(fmt::format("UID COPY {} {}", set, *q), [&](Response&& x) { enqueue(std::move(x)); });
}

asio::awaitable<ImapResult<void>> Connection::uid_move(std::string_view set, std::string_view mailbox) {
  auto q = quote(mailbox);
  if (!q) co_return std::unexpected(q.error());
  co_return co_await run_each(fmt::format("UID MOVE {} {}", set, *q), [&](Response&& x) {
    if (!std::holds_alternative<Expunge>(x)) enqueue(std::move(x));
  });
}

asio::awaitable<ImapResult<void>> Connection::append(std::string_view mailbox, std::string_view flags,
                                                     std::string_view message) {
  auto q = quote(mailbox);
  if (!q) co_return std::unexpected(q.error());
  std::string tag = next_tag();
  std::string line = fmt::format("{} APPEND {}{}{} {{{}}}\r\n", tag, *q, flags.empty() ? "" : " ", flags, message.size());
  if (auto w = co_await write(line); !w) co_return std::unexpected(w.error());
  bool sent = false;
  for (;;) {
    auto r = co_await next();
    if (!r) co_return std::unexpected(r.error());
    if (std::holds_alternative<Continuation>(*r)) {
      if (sent) co_return err(ImapError::Kind::Append, "second continuation");
      sent = true;
      // The literal straight from the caller's bytes: a copy would hold a
      // large message twice.
      if (auto w = co_await write(message); !w) co_return std::unexpected(w.error());
      if (auto w = co_await write("\r\n"); !w) co_return std::unexpected(w.error());
      continue;
    }
    if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag) {
      if (*st->tag != tag) co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
      auto res = tagged_result(*st);
      if (res && !sent) co_return err(ImapError::Kind::Append, "server answered before taking the message");
      co_return res;
    }
    enqueue(std::move(*r));
  }
}

asio::awaitable<ImapResult<void>> Connection::idle_start() {
  std::string tag = next_tag();
  if (auto w = co_await write(tag + " IDLE\r\n"); !w) co_return std::unexpected(w.error());
  for (;;) {
    auto r = co_await next();
    if (!r) co_return std::unexpected(r.error());
    if (std::holds_alternative<Continuation>(*r)) {
      idle_tag_ = tag;
      co_return ImapResult<void>{};
    }
    if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag) {
      if (*st->tag != tag) co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
      auto res = tagged_result(*st);
      if (!res) co_return res;
      co_return err(ImapError::Kind::Parse, "IDLE ended before it started");
    }
    enqueue(std::move(*r));
  }
}

asio::awaitable<ImapResult<std::optional<Response>>> Connection::idle_wait(std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, timeout);
    auto [order, ep, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, next(), asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // A response read in the same turn as the timer is off the stream: it
    // is the answer, not the time-out.
    const bool timed_out = order[0] != 0;
    if (ep) {
      // The wait itself was interrupted.
      co_return std::optional<Response>{};
    }
    if (!value) {
      if (timed_out) co_return std::optional<Response>{};
      co_return std::unexpected(value.error());
    }
    if (auto* st = std::get_if<StatusResponse>(&*value)) {
      if (st->tag) co_return err(ImapError::Kind::Parse, "IDLE ended by the server");
      if (st->status == StatusKind::Ok) {  // keep-alive
        if (timed_out) co_return std::optional<Response>{};
        continue;
      }
    }
    co_return std::optional<Response>(std::move(*value));
  }
}

asio::awaitable<ImapResult<void>> Connection::idle_done() {
  if (auto w = co_await write("DONE\r\n"); !w) co_return std::unexpected(w.error());
  std::string tag = std::move(idle_tag_);
  idle_tag_.clear();
  for (;;) {
    auto r = co_await next();
    if (!r) co_return std::unexpected(r.error());
    if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag) {
      if (*st->tag != tag) co_return err(ImapError::Kind::Parse, "response with an unknown tag " + *st->tag);
      co_return tagged_result(*st);
    }
    if (std::holds_alternative<Continuation>(*r)) co_return err(ImapError::Kind::Parse, "unexpected continuation");
    enqueue(std::move(*r));
  }
}

}  // namespace vrem::mail::imap
