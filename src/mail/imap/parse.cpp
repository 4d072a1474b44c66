/*
 * Turns the bytes an IMAP server sends into typed responses, and converts the dates and mailbox
 * names found in them. Framer::scan finds where one response ends in a buffer that grows between
 * calls; a literal it waits for can be taken out of the buffer, and is then handed to
 * parse_response beside the remaining bytes. Parser is a recursive-descent reader with one cursor,
 * whose failures travel as ParseError up to the two parse functions and come back as error text.
 * The parts of a FETCH are built in a FetchArena, a piece of a FetchSlab that several responses
 * can share. Skipper passes over a response without storing it, keeping only a short tail of the
 * current line.
 */
#include "mail/imap/parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <memory_resource>

#include "shared/civil.hpp"
#include "shared/text.hpp"

namespace vrem::mail::imap {

// ---------------------------------------------------------------- framing

namespace {

// Callers pass the start of the unfinished line as resume, so that whatever reads on from there
// meets that line whole, with any "{n}" at its end.
Framer::Frame too_large(const Limits& limits, std::size_t resume) {
  return {Framer::Frame::State::Error, 0, "response larger than " + std::to_string(limits.max_response()) + " bytes",
          true, resume};
}

}  // namespace

// Works across calls: buf must begin with the same response each time and may only have grown,
// because pos_, line_start_ and the literal's bounds are offsets into it. A default Frame means
// more bytes are needed. For "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" the first line end is at 22, so
// the literal spans 23 to 28; the search goes on at 28, finds the line end at 30 and gives Done
// with a size of 31.
Framer::Frame Framer::scan(std::string_view buf, const Limits& limits) {
  using State = Frame::State;
  for (;;) {
    // A literal_end_ other than 0 means a literal is still awaited. Its bytes are jumped over and
    // not searched, since a line end inside them ends nothing.
    if (literal_end_ != 0) {
      if (buf.size() < literal_end_) return {};
      pos_ = line_start_ = literal_end_;
      literal_end_ = 0;
    }
    const void* hit = pos_ < buf.size() ? std::memchr(buf.data() + pos_, '\n', buf.size() - pos_) : nullptr;
    if (!hit) {
      // Everything so far was searched, so the next call looks at new bytes only. The limit is
      // tested here too, or a line that never ends would grow without bound.
      pos_ = buf.size();
      if (buf.size() + taken_ > limits.max_response()) return too_large(limits, line_start_);
      return {};
    }
    std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
    if (nl + 1 + taken_ > limits.max_response()) return too_large(limits, line_start_);
    // A line that ends in "{n}" announces a literal of n bytes.
    std::size_t end = nl;
    // The comparisons with line_start_ keep these looks backwards inside the current line; without
    // them the last byte of a literal could be taken for part of the line after it.
    if (end > line_start_ && buf[end - 1] == '\r') --end;
    if (end > line_start_ && buf[end - 1] == '}') {
      std::size_t close = end - 1;
      std::size_t open = close;
      while (open > line_start_ && std::isdigit(static_cast<unsigned char>(buf[open - 1]))) --open;
      std::size_t digits_end = close;
      // At least one digit is required, so a line ending in "{}" is an ordinary line.
      if (open > line_start_ && buf[open - 1] == '{' && open < digits_end) {
        std::string_view digits = buf.substr(open, digits_end - open);
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Digits too large for size_t set ec and leave n at 0, so ec has to be tested as well as
        // n. The flag in the frame is then false, because the literal's length is not known.
        if (ec != std::errc() || n > limits.max_literal)
          return {State::Error, 0,
                  "literal of " + std::string(digits) + " bytes exceeds the limit of " +
                      std::to_string(limits.max_literal),
                  ec == std::errc(), line_start_};
        // Refused on its announcement, before any of its bytes is held.
        if (nl + 1 + n + taken_ > limits.max_response()) return too_large(limits, line_start_);
        literal_start_ = nl + 1;
        literal_end_ = nl + 1 + n;
        // Since 0 in literal_end_ means that no literal is awaited, an empty literal is finished
        // at once and pending_literal() does not report it.
        if (literal_end_ == nl + 1) {  // {0}: nothing to wait for
          literal_end_ = 0;
          pos_ = line_start_ = nl + 1;
        }
        continue;
      }
    }
    // The size is taken before reset(), which readies the framer for the next response.
    Frame done{State::Done, nl + 1, {}};
    reset();
    return done;
  }
}

// The offset and length of the literal scan() is waiting for. It has a value from the scan that
// read the announcement until the literal is complete and scanned past, or is taken.
std::optional<Framer::Literal> Framer::pending_literal() const {
  if (literal_end_ == 0) return std::nullopt;
  return Literal{literal_start_, literal_end_ - literal_start_};
}

// To be called once the literal's bytes have been kept out of buf or removed from it: scanning
// resumes where the literal would have started, as if the next line followed the announcement
// directly. In the example of scan(), ")\r\n" is then expected at 23 and the response ends at 26.
void Framer::literal_taken() {
  if (literal_end_ == 0) return;
  // Bytes taken away still count towards max_response(), which bounds the whole response and not
  // just what the buffer holds.
  taken_ += literal_end_ - literal_start_;
  pos_ = line_start_ = literal_start_;
  literal_end_ = 0;
}

// Returns how many of these bytes belong to the response being skipped, once its end is among
// them, else nothing and the next bytes are to be fed. "{3}\r\nabc)\r\n" gives 11: the first line
// announces 3 bytes, they are passed over, and the next line ends without an announcement.
// literal_left_ and tail_ carry the state from one call to the next, so the input may be cut
// anywhere.
std::optional<std::size_t> Skipper::feed(std::string_view bytes) {
  constexpr std::size_t kept_tail = 32;  // enough for "{n}\r" of any n that fits 64 bits
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Literal bytes are only counted down, in as many calls as it takes, and never looked at.
    if (literal_left_ > 0) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size() - at));
      literal_left_ -= take;
      skipped_ += take;
      at += take;
      continue;
    }
    const void* hit = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : bytes.size();
    std::string_view piece = bytes.substr(at, end - at);
    // The tail has to be joined across calls: a line arriving as "... {12" and "3}\r\n" must still
    // be seen to end in "{123}". A piece of 32 bytes or more replaces the tail; a shorter one is
    // appended and the front cut off.
    if (piece.size() >= kept_tail)
      tail_.assign(piece.substr(piece.size() - kept_tail));
    else {
      tail_.append(piece);
      if (tail_.size() > kept_tail) tail_.erase(0, tail_.size() - kept_tail);
    }
    skipped_ += piece.size();
    if (!hit) return std::nullopt;
    // The line end itself is not part of piece and is counted here.
    ++skipped_;
    at = end + 1;
    std::string_view line = tail_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::uint64_t n = 0;
    bool literal = false;
    if (line.ends_with('}')) {
      auto open = line.rfind('{');
      // Asks for at least one character between the braces: for "{5}" open is 0 and the size 3, so
      // 2 <= 2 holds, while "{}" gives 2 <= 1.
      if (open != std::string_view::npos && open + 2 <= line.size() - 1) {
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        literal = ec == std::errc() && p == digits.data() + digits.size();
      }
    }
    tail_.clear();
    // A line without an announcement ends the response; at is the offset just past its line end,
    // and the bytes from there on belong to what follows.
    if (!literal) return at;
    literal_left_ = n;
  }
  return std::nullopt;
}

// Reads the sequence number and, if it comes early enough, the UID from the start of a FETCH
// response, without needing the rest. "* 12 FETCH (FLAGS (\Seen) UID 345 BODY[] {9}" gives 12 and
// 345. No result means that this is not a FETCH; a FETCH whose UID is not found still gives its
// sequence number. A number is read as far as head goes, so head should reach beyond the digits.
std::optional<FetchHead> fetch_head(std::string_view head) {
  auto number = [&](std::string_view& s) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return v;
  };
  if (!head.starts_with("* ")) return std::nullopt;
  head.remove_prefix(2);
  auto seq = number(head);
  if (!seq || !shared::text::ascii_istarts_with(head, " FETCH (")) return std::nullopt;
  // The length of " FETCH (" with its leading blank.
  head.remove_prefix(8);
  FetchHead out{*seq, std::nullopt};
  // UID, or FLAGS and then UID: what servers send first.
  for (int item = 0; item < 2; ++item) {
    if (shared::text::ascii_istarts_with(head, "UID ")) {
      head.remove_prefix(4);
      out.uid = number(head);
      break;
    }
    if (!shared::text::ascii_istarts_with(head, "FLAGS (")) break;
    auto close = head.find(')');
    // The list must be followed by a blank and at least one more byte, which also keeps the
    // removal of close + 2 bytes within head.
    if (close == std::string_view::npos || close + 1 >= head.size() || head[close + 1] != ' ') break;
    head.remove_prefix(close + 2);
  }
  return out;
}

// ---------------------------------------------------------------- parser

namespace {

// Thrown by Parser::fail and turned into the error value by parse_response and parse_namespaces.
// Other exceptions, such as a failed allocation, pass through those two.
struct ParseError {
  std::string what;
};

bool iequals(std::string_view a, std::string_view b) { return shared::text::ascii_iequals(a, b); }

// How deep body structures nest before the parser stops reading their parts:
// the parts of one level are read by one more call of body_into.
constexpr int max_depth = 64;
// The largest mod-sequence (RFC 7162 7: mod-sequence-value is 1 .. 2^63 - 1).
constexpr std::uint64_t kMostModSeq = (std::uint64_t{1} << 63) - 1;

// Reads one response from s_ with the cursor p_. Most methods expect p_ at the first byte of what
// they read and leave it just behind. The blanks between items are mostly the caller's business,
// through sp() where exactly one is required and skip_spaces() where any number will do. A failure
// leaves the cursor where it was, for the message, and the parser is not used again.
class Parser {
 public:
  Parser(std::string_view s, std::vector<OutsideLiteral> outside, const std::shared_ptr<FetchSlab>& slab)
      : s_(s), outside_(std::move(outside)), slab_(slab) {}

  // The first byte decides: "+" asks the client to go on, "*" begins untagged data, and anything
  // else must be the tag of a finished command.
  Response response() {
    if (peek() == '+') {
      ++p_;
      if (peek() == ' ') ++p_;
      return Continuation{std::string(rest_of_line())};
    }
    if (peek() == '*') {
      ++p_;
      sp();
      return untagged();
    }
    // Copied to a string of its own at once, as the response outlives the bytes it is read from.
    std::string tag(atom());
    if (tag.empty()) fail("expected a tag");
    sp();
    auto word = atom();
    StatusResponse r;
    r.tag = std::move(tag);
    if (iequals(word, "OK"))
      r.status = StatusKind::Ok;
    else if (iequals(word, "NO"))
      r.status = StatusKind::No;
    else if (iequals(word, "BAD"))
      r.status = StatusKind::Bad;
    else
      fail("expected OK, NO or BAD after the tag");
    resp_text(r);
    return r;
  }

  // "* NAMESPACE" then the personal, other users' and shared namespaces,
  // each NIL or a list of (prefix delimiter extensions...).
  Namespaces namespaces() {
    expect('*');
    sp();
    if (!iequals(atom(), "NAMESPACE")) fail("expected NAMESPACE");
    Namespaces out;
    // The three groups come in a fixed order and are told apart by position alone. In "* NAMESPACE
    // ((\"INBOX.\" \".\")) NIL NIL" the first gets one entry with prefix "INBOX." and delimiter
    // ".", and the other two stay empty.
    for (auto* kind : {&out.personal, &out.other_users, &out.shared}) {
      sp();
      if (nil()) continue;
      expect('(');
      while (peek() == '(') {
        ++p_;
        Namespace ns;
        ns.prefix = string_();
        sp();
        if (!nil()) ns.delimiter = quoted();
        // Extensions (RFC 2342 5): read over.
        while (peek() == ' ') {
          skip_spaces();
          // Blanks before the closing parenthesis are tolerated; skip_value() would fail on ")".
          if (peek() == ')') break;
          skip_value();
        }
        expect(')');
        kind->push_back(std::move(ns));
        skip_spaces();
      }
      expect(')');
    }
    skip_spaces();
    end_of_line();
    return out;
  }

 private:
  std::string_view s_;
  // Literals whose bytes are not in s_, in the order in which the response announces them; each
  // one's at is the offset in s_ where its bytes would have begun.
  std::vector<OutsideLiteral> outside_;
  // A reference, so the shared pointer given to the constructor must outlive the parser. It may be
  // null.
  const std::shared_ptr<FetchSlab>& slab_;
  // Index of the first entry of outside_ not used yet. It only moves forward.
  std::size_t next_outside_ = 0;
  std::size_t p_ = 0;
  int depth_ = 0;  // body structures being read, one inside the other
  // Where the parts of the FETCH response being read go.
  std::pmr::memory_resource* arena_ = std::pmr::get_default_resource();
  std::string scratch_;  // a quoted string with escapes, undone

  [[noreturn]] void fail(std::string what) {
    throw ParseError{what + " at byte " + std::to_string(p_)};
  }
  // Gives '\0' at the end of the bytes, so that callers can compare without a bounds check. Loops
  // that run until a certain character rely on their body failing when nothing is left to read.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool at_end_of_line() const { return p_ >= s_.size() || s_[p_] == '\r' || s_[p_] == '\n'; }
  // Kept out of line so that building the message adds nothing to each use of expect().
  [[noreturn, gnu::noinline]] void fail_expected(char c) { fail(std::string("expected '") + c + "'"); }
  void expect(char c) {
    if (peek() != c) [[unlikely]]
      fail_expected(c);
    ++p_;
  }
  void sp() { expect(' '); }
  // Some servers put more than one blank between items.
  void skip_spaces() {
    while (peek() == ' ') ++p_;
  }
  // Accepts a bare "\n" as well as "\r\n". The end of the bytes is not a line end here, unlike in
  // at_end_of_line().
  void end_of_line() {
    if (peek() == '\r') ++p_;
    if (peek() != '\n') fail("expected end of line");
    ++p_;
  }
  std::string_view rest_of_line() {
    std::size_t start = p_;
    while (!at_end_of_line()) ++p_;
    return s_.substr(start, p_ - start);
  }

  // The characters of the words this parser reads as names of items, codes
  // and tags: "[" ends one, as in BODY[...].
  static bool atom_char(char c) {
    // The cast makes bytes from 0x80 up count as characters of a word; as a signed char they would
    // be negative and fall below 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '(' && c != ')' && c != '{' && c != '"' && c != '[' && c != ']';
  }
  // The characters of an atom as the grammar has it (RFC 3501 9: "[" is an
  // ATOM-CHAR) together with "]", which an astring and a list-mailbox allow:
  // mailbox names like [Gmail]/Sent Mail, keywords and capabilities.
  static bool astring_char(char c) { return atom_char(c) || c == '[' || c == ']'; }
  // May return an empty view without moving the cursor, so a caller that needs a word has to test
  // for it.
  std::string_view atom() {
    std::size_t start = p_;
    while (p_ < s_.size() && atom_char(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }
  std::string_view astring_atom() {
    std::size_t start = p_;
    while (p_ < s_.size() && astring_char(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }

  template <class T>
  T number() {
    std::size_t start = p_;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++p_;
    // Only digits reach from_chars, so the one error left for it to report is a value too large
    // for T: 4294967296 fails as a 32-bit number. Signs are refused here, as they are not digits.
    if (start == p_) fail("expected a number");
    T v{};
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + p_, v);
    if (ec != std::errc()) fail("number out of range");
    return v;
  }
  std::uint32_t n32() { return number<std::uint32_t>(); }
  // A set of numbers without "*" (VANISHED, ESEARCH ALL): runs "a:b" and
  // single numbers joined by ",", none of them 0.
  std::vector<UidSpan> uid_set() {
    std::vector<UidSpan> out;
    for (;;) {
      std::uint32_t a = n32();
      std::uint32_t b = a;
      if (peek() == ':') {
        ++p_;
        b = n32();
      }
      if (a == 0 || b == 0) fail("0 in a UID set");
      // A run may be given in either order: "9:4" is kept as 4 to 9. Spans stay in the order of
      // the response, neither sorted nor merged.
      out.push_back({std::min(a, b), std::max(a, b)});
      if (peek() != ',') return out;
      ++p_;
    }
  }
  std::uint64_t n64() { return number<std::uint64_t>(); }

  std::string quoted() { return std::string(quoted_view()); }
  // A literal's "{n}" or "{n+}" and its line end: n.
  std::size_t literal_length() {
    expect('{');
    // The cursor ends behind the line end, on the literal's first byte, which is the position that
    // read_apart() compares with.
    std::size_t n = n64();
    if (peek() == '+') ++p_;
    expect('}');
    end_of_line();
    return n;
  }
  // The bytes of the literal of length n that starts here when they were
  // read apart from the response, else null.
  std::string* read_apart(std::size_t n) {
    // The cursor is not advanced for a literal read apart: its bytes are not in s_, and the text
    // that follows it begins right here.
    if (next_outside_ >= outside_.size() || outside_[next_outside_].at != p_) return nullptr;
    std::string& kept = outside_[next_outside_++].bytes;
    // The announced length must agree with what was kept, or the two would not belong together.
    if (kept.size() != n) fail("literal read apart with another length");
    return &kept;
  }
  std::string literal() {
    const std::size_t n = literal_length();
    // Moves the kept bytes out, so a large message body is not copied. The entry is not visited
    // again, because read_apart() has stepped past it.
    if (std::string* kept = read_apart(n)) return std::move(*kept);
    // Compared by subtraction because p_ never passes the end, whereas p_ + n could wrap for a
    // huge n.
    if (s_.size() - p_ < n) fail("literal runs past the response");
    std::string out(s_.substr(p_, n));
    p_ += n;
    return out;
  }
  // A quoted string's text: a view of the response where it has no escapes,
  // else of the undone text in scratch_ (valid until the next quoted string).
  std::string_view quoted_view() {
    expect('"');
    // The first pass looks for a closing quote with no escape before it and leaves p_ alone until
    // it finds one. On a backslash or line end it gives up, and the loop below starts again from
    // the same place.
    for (std::size_t i = p_; i < s_.size(); ++i) {
      char c = s_[i];
      if (c == '"') {
        std::string_view out = s_.substr(p_, i - p_);
        p_ = i + 1;
        return out;
      }
      if (c == '\\' || c == '\r' || c == '\n') break;
    }
    scratch_.clear();
    for (;;) {
      if (p_ >= s_.size()) fail("unterminated quoted string");
      char c = s_[p_++];
      if (c == '"') return scratch_;
      if (c == '\r' || c == '\n') fail("line end inside a quoted string");
      if (c == '\\') {
        if (p_ >= s_.size()) fail("unterminated quoted string");
        // An escaped character stands for itself, so \" adds a quote to the text and does not end
        // it.
        c = s_[p_++];
      }
      scratch_.push_back(c);
    }
  }
  // A literal's bytes, where they are (in the response or read apart).
  std::string_view literal_view() {
    const std::size_t n = literal_length();
    // The view points into outside_ and so lasts as long as the parser, provided that literal()
    // does not move the same entry out.
    if (const std::string* kept = read_apart(n)) return *kept;
    if (s_.size() - p_ < n) fail("literal runs past the response");
    std::string_view out = s_.substr(p_, n);
    p_ += n;
    return out;
  }
  // The result may lie in scratch_, so it has to be stored before the next string is read.
  std::string_view string_view_() {
    if (peek() == '"') return quoted_view();
    if (peek() == '{') return literal_view();
    fail("expected a string");
  }
  // nstring into a member of the FETCH response.
  void nstring_into(std::optional<String>& out) {
    // NIL clears the member, which keeps it distinct from an empty string, for which the member is
    // set.
    if (nil()) {
      out.reset();
      return;
    }
    // The arena is given at construction, since a string does not change its storage afterwards.
    out.emplace(string_view_(), arena_);
  }
  void nstring_into(Boxed<String>& out) {
    if (nil()) {
      out.reset();
      return;
    }
    out.emplace(arena_) = string_view_();
  }

  bool nil() {
    // A cheap test that turns most values away: 0x20 is the bit by which "N" and "n" differ.
    if ((peek() | 0x20) != 'n') return false;
    // The word must end after three letters, so "NILS" is not taken for NIL. When the answer is
    // false the cursor has not moved, and the value can be read as something else.
    if (p_ + 3 <= s_.size() && iequals(s_.substr(p_, 3), "NIL") &&
        (p_ + 3 == s_.size() || !astring_char(s_[p_ + 3]))) {
      p_ += 3;
      return true;
    }
    return false;
  }
  std::string string_() {
    if (peek() == '"') return quoted();
    if (peek() == '{') return literal();
    fail("expected a string");
  }
  std::optional<std::string> nstring() {
    if (nil()) return std::nullopt;
    return string_();
  }
  // NIL has no special meaning here: a mailbox sent as the bare word NIL is read as that name.
  std::string astring() {
    if (peek() == '"' || peek() == '{') return string_();
    auto a = astring_atom();
    if (a.empty()) fail("expected an atom or string");
    return std::string(a);
  }

  // Counts one body structure for as long as the object lives. Being undone by the destructor, the
  // count is right on every way out, including a thrown ParseError.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) { ++p.depth_; }
    ~Depth() { --p.depth_; }
  };

  // A flag or attribute: "\Seen", "$Label", "\*".
  std::string_view flag() {
    std::size_t start = p_;
    if (peek() == '\\') ++p_;
    while (p_ < s_.size() && astring_char(s_[p_])) ++p_;
    if (p_ == start) fail("expected a flag");
    return s_.substr(start, p_ - start);
  }
  std::vector<std::string> flag_list() {
    expect('(');
    std::vector<std::string> out;
    skip_spaces();
    // Cannot run on past the end of the bytes: flag() fails when there is nothing for it to take.
    while (peek() != ')') {
      out.emplace_back(flag());
      skip_spaces();
    }
    ++p_;
    return out;
  }

  // One value of any kind, lists nested to any depth: read over with a
  // count of the lists still open, so that the stack does not follow the
  // nesting.
  void skip_value() {
    // For (A (B) "c") the count goes 1, 2, 1, 0, and the method returns at 0. A plain value leaves
    // it at 0 and returns after that one value, with the blanks behind it left to the caller.
    std::size_t open = 0;
    for (;;) {
      char c = peek();
      if (c == '(') {
        ++p_;
        ++open;
        skip_spaces();
        continue;
      }
      // Without a list open, ")" is left to the last branch, which fails because it takes nothing.
      if (c == ')' && open > 0) {
        ++p_;
        --open;
      } else if (open > 0 && at_end_of_line()) {
        fail("unterminated list");
      } else if (c == '"') {
        quoted_view();
      } else if (c == '{') {
        literal_view();
      } else {
        std::size_t start = p_;
        while (p_ < s_.size() && (astring_char(s_[p_]) || s_[p_] == '\\')) {
          // BODY[HEADER.FIELDS (A B)] style: a bracket holds blanks and lists.
          if (s_[p_] == '[') {
            while (p_ < s_.size() && s_[p_] != ']' && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
            if (peek() != ']') fail("unterminated bracket");
          }
          ++p_;
        }
        if (start == p_) fail("unexpected character");
      }
      // Reached after each complete value or closed list; with a list still open the next element
      // follows.
      if (open == 0) return;
      skip_spaces();
    }
  }

  // ---- status responses
  void resp_text(StatusResponse& r) {
    // The response code is optional. "[UIDNEXT 4392] Predicted" gives the name UIDNEXT, the number
    // 4392 and the text "Predicted".
    if (peek() == ' ') ++p_;
    if (peek() == '[') {
      ++p_;
      std::size_t start = p_;
      while (p_ < s_.size() && s_[p_] != ']' && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
      if (peek() != ']') fail("unterminated response code");
      std::string_view code = s_.substr(start, p_ - start);
      ++p_;
      r.code = std::string(code);
      // Without a blank, find() gives npos and the whole code becomes the name; the test on the
      // next line then leaves arg empty.
      std::string_view name = code.substr(0, code.find(' '));
      std::string_view arg = name.size() < code.size() ? code.substr(name.size() + 1) : std::string_view{};
      // The whole argument must be a number: a missing one and trailing characters both fail the
      // response. The kind is set only after that check.
      auto num = [&](CodeKind kind) {
        std::uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
        if (ec != std::errc() || ptr != arg.data() + arg.size()) fail("bad number in response code");
        r.code_kind = kind;
        r.code_number = v;
      };
      if (iequals(name, "HIGHESTMODSEQ")) {
        // A mod-sequence is 1 .. 2^63 - 1 (RFC 7162 7).
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
        if (ec != std::errc() || ptr != arg.data() + arg.size() || arg.empty() || v > kMostModSeq)
          fail("bad mod-sequence in response code");
        r.code_kind = CodeKind::HighestModSeq;
        r.code_modseq = v;
      } else if (iequals(name, "NOMODSEQ") && arg.empty())
        r.code_kind = CodeKind::NoModSeq;
      else if (iequals(name, "UIDVALIDITY"))
        num(CodeKind::UidValidity);
      else if (iequals(name, "UIDNEXT"))
        num(CodeKind::UidNext);
      else if (iequals(name, "READ-ONLY"))
        r.code_kind = CodeKind::ReadOnly;
      else if (iequals(name, "READ-WRITE"))
        r.code_kind = CodeKind::ReadWrite;
      else
        r.code_kind = CodeKind::Other;
      if (peek() == ' ') ++p_;
    }
    r.text = std::string(rest_of_line());
    end_of_line();
  }

  Response untagged() {
    // A number comes before the word in message data such as "* 23 EXISTS", and after it in the
    // other kinds.
    if (std::isdigit(static_cast<unsigned char>(peek()))) {
      std::uint32_t n = n32();
      sp();
      auto word = atom();
      if (iequals(word, "EXISTS")) return finish(Exists{n});
      if (iequals(word, "RECENT")) return finish(Recent{n});
      if (iequals(word, "EXPUNGE")) return finish(Expunge{n});
      if (iequals(word, "FETCH")) {
        sp();
        Fetch f;
        // The parts take a few times the bytes they were read from; a
        // response that carries a message (whose bytes are not in the
        // arena) gets the bound, and more blocks if its parts need them.
        f.arena = FetchArena(std::min<std::size_t>(4 * s_.size() + 512, 16 * 1024), slab_);
        // Has to be set before fetch() runs, as each part takes its storage from arena_ when it is
        // constructed. The arena is a member of f and goes with it into the result.
        arena_ = f.arena.get();
        fetch(f, n);
        return finish(std::move(f));
      }
      // Unknown numbered data: kept as text.
      return other();
    }
    // Remembered so that an unknown response can be gone over again from its first word by
    // other().
    std::size_t word_start = p_;
    auto word = atom();
    auto status = [&](StatusKind k) -> Response {
      StatusResponse r;
      r.status = k;
      resp_text(r);
      return r;
    };
    if (iequals(word, "OK")) return status(StatusKind::Ok);
    if (iequals(word, "NO")) return status(StatusKind::No);
    if (iequals(word, "BAD")) return status(StatusKind::Bad);
    if (iequals(word, "PREAUTH")) return status(StatusKind::PreAuth);
    if (iequals(word, "BYE")) return status(StatusKind::Bye);
    if (iequals(word, "CAPABILITY")) {
      Capabilities c;
      while (peek() == ' ') {
        skip_spaces();
        if (at_end_of_line()) break;
        auto name = astring_atom();
        if (name.empty()) fail("bad capability");
        c.names.emplace_back(name);
      }
      return finish(std::move(c));
    }
    if (iequals(word, "LIST") || iequals(word, "LSUB")) {
      sp();
      ListEntry e;
      // Each text is moved out of the temporary list, which lives until the loop ends.
      for (auto& text : flag_list()) e.attributes.push_back(list_attribute(std::move(text)));
      sp();
      // NIL leaves the delimiter unset: the name has no hierarchy.
      if (!nil()) e.delimiter = quoted();
      sp();
      e.name = astring();
      // Extended data (RFC 5258) is not asked for; skip whatever comes.
      while (peek() == ' ') {
        skip_spaces();
        if (at_end_of_line()) break;
        skip_value();
      }
      return finish(std::move(e));
    }
    if (iequals(word, "STATUS")) {
      sp();
      MailboxStatus st;
      st.mailbox = astring();
      sp();
      expect('(');
      skip_spaces();
      // An item not known here is read over with its value, so servers may add items. An empty
      // name fails, which also keeps the loop from standing still.
      while (peek() != ')') {
        auto item = atom();
        sp();
        if (iequals(item, "MESSAGES"))
          st.messages = n32();
        else if (iequals(item, "RECENT"))
          st.recent = n32();
        else if (iequals(item, "UIDNEXT"))
          st.uidnext = n32();
        else if (iequals(item, "UIDVALIDITY"))
          st.uidvalidity = n32();
        else if (iequals(item, "UNSEEN"))
          st.unseen = n32();
        else if (item.empty())
          fail("bad STATUS item");
        else
          skip_value();
        skip_spaces();
      }
      ++p_;
      return finish(std::move(st));
    }
    if (iequals(word, "SEARCH")) {
      // "* SEARCH" alone is a valid answer and gives an empty list.
      SearchResult sr;
      while (peek() == ' ') {
        skip_spaces();
        if (at_end_of_line()) break;
        if (peek() == '(') {  // (MODSEQ n)
          skip_value();
          continue;
        }
        sr.numbers.push_back(n32());
      }
      return finish(std::move(sr));
    }
    if (iequals(word, "FLAGS")) {
      sp();
      MailboxFlags mf{flag_list()};
      return finish(std::move(mf));
    }
    if (iequals(word, "VANISHED")) {
      sp();
      Vanished v;
      if (peek() == '(') {
        ++p_;
        if (!iequals(atom(), "EARLIER")) fail("unknown VANISHED tag");
        expect(')');
        sp();
        v.earlier = true;
      }
      v.uids = uid_set();
      return finish(std::move(v));
    }
    if (iequals(word, "ESEARCH")) {
      ESearch e;
      // The correlator is optional (RFC 4731): "* ESEARCH UID ALL 4:9".
      const auto before = p_;
      skip_spaces();
      if (peek() == '(') {  // (TAG "A0001")
        ++p_;
        if (!iequals(atom(), "TAG")) fail("unknown ESEARCH correlator");
        sp();
        e.tag = string_();
        expect(')');
      } else {
        p_ = before;
      }
      while (peek() == ' ') {
        skip_spaces();
        if (at_end_of_line()) break;
        auto name = atom();
        if (name.empty()) fail("bad ESEARCH item");
        // UID is a mark without a value, so it must be handled before the blank and value that the
        // other items have.
        if (iequals(name, "UID")) {
          e.uid = true;
          continue;
        }
        sp();
        if (iequals(name, "ALL")) {
          auto more = uid_set();
          e.all.insert(e.all.end(), more.begin(), more.end());
        } else {
          skip_value();
        }
      }
      return finish(std::move(e));
    }
    p_ = word_start;
    return other();
  }

  Response other() {
    // A literal is read as a whole, since the line ends in it do not end the response. One that
    // was read apart is used up here and dropped.
    while (!at_end_of_line()) {
      if (peek() == '{') {
        literal();
        continue;
      }
      ++p_;
    }
    end_of_line();
    // Taken from the beginning of s_, so the text includes the leading "* " and any literals held
    // in it; only the line end is removed.
    std::string_view line = s_;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return OtherUntagged{std::string(line)};
  }

  template <class T>
  Response finish(T value) {
    skip_spaces();
    end_of_line();
    return Response(std::move(value));
  }

  static ListAttribute list_attribute(std::string text) {
    static constexpr std::array<std::pair<std::string_view, NameAttribute>, 11> known{{
        {"\\Noinferiors", NameAttribute::Noinferiors},
        {"\\Noselect", NameAttribute::Noselect},
        {"\\Marked", NameAttribute::Marked},
        {"\\Unmarked", NameAttribute::Unmarked},
        {"\\All", NameAttribute::All},
        {"\\Archive", NameAttribute::Archive},
        {"\\Drafts", NameAttribute::Drafts},
        {"\\Flagged", NameAttribute::Flagged},
        {"\\Junk", NameAttribute::Junk},
        {"\\Sent", NameAttribute::Sent},
        {"\\Trash", NameAttribute::Trash},
    }};
    // Names match in any case, but the text is kept as the server wrote it, for known attributes
    // too.
    for (auto& [name, kind] : known)
      if (iequals(name, text)) return {kind, std::move(text)};
    return {NameAttribute::Other, std::move(text)};
  }

  // ---- FETCH
  void fetch(Fetch& f, std::uint32_t seq) {
    f.seq = seq;
    expect('(');
    skip_spaces();
    // Items may come in any order. The test for "[" must precede the plain BODY branch, as atom()
    // stops at the bracket and gives BODY for both.
    while (peek() != ')') {
      if (p_ >= s_.size()) fail("unterminated FETCH");
      auto name = atom();
      if (name.empty()) fail("bad FETCH item");
      if (iequals(name, "UID")) {
        sp();
        f.uid = n32();
      } else if (iequals(name, "FLAGS")) {
        sp();
        f.flags = flag_list();
      } else if (iequals(name, "INTERNALDATE")) {
        sp();
        nstring_into(f.internal_date);
      } else if (iequals(name, "RFC822.SIZE")) {
        sp();
        f.rfc822_size = n64();
      } else if (iequals(name, "MODSEQ")) {
        sp();
        expect('(');
        f.modseq = n64();
        if (*f.modseq > kMostModSeq) fail("mod-sequence out of range");
        expect(')');
      } else if (iequals(name, "ENVELOPE")) {
        sp();
        envelope_into(f.envelope.emplace(arena_));
      } else if (iequals(name, "BODYSTRUCTURE")) {
        sp();
        body_into(f.body_structure.emplace(arena_));
      } else if ((iequals(name, "BODY") || iequals(name, "BINARY") || iequals(name, "BODY.PEEK")) && peek() == '[') {
        ++p_;
        std::size_t start = p_;
        while (p_ < s_.size() && s_[p_] != ']' && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
        expect(']');
        // p_ is now one past "]", so p_ - 1 == start says that nothing stood between the brackets.
        // In "BODY[]" both are 5 when counted from the "B".
        bool whole = p_ - 1 == start && iequals(name, "BODY");
        // A section asked alone (HEADER, 1.MIME, 2.1) is kept in `body`
        // too when the response carries no whole message: the opening by
        // sections asks one section per command.
        bool section = !whole && iequals(name, "BODY");
        if (peek() == '<') {  // <origin>
          ++p_;
          n64();
          expect('>');
          // A partial range is read over and not kept, since it is not the full text of what was
          // asked.
          whole = section = false;
        }
        sp();
        auto value = nstring();
        // The whole message replaces a section stored earlier, and a section only fills an empty
        // place, so the order of the items does not matter. NIL is stored as an empty string,
        // which still marks the body as present.
        if (whole || (section && !f.body)) f.body = value ? std::move(*value) : std::string();
      } else if (iequals(name, "BODY")) {
        sp();
        // A BODYSTRUCTURE is preferred in either order: if it came first, the BODY form is read
        // into a throwaway value, and if it comes later, its emplace replaces what BODY left.
        if (f.body_structure) {
          BodyStructure ignored;
          body_into(ignored);
        } else {
          body_into(f.body_structure.emplace(arena_));
        }
      } else {
        sp();
        skip_value();
      }
      skip_spaces();
    }
    ++p_;
  }

  // NIL leaves the list unset. Each address is four strings in the fixed order name, adl, mailbox,
  // host, any of which may be NIL.
  void address_list_into(std::optional<Addresses>& list) {
    if (nil()) return;
    expect('(');
    Addresses& out = list.emplace(arena_);
    skip_spaces();
    while (peek() == '(') {
      ++p_;
      Address& a = out.emplace_back();
      nstring_into(a.name);
      sp();
      nstring_into(a.adl);
      sp();
      nstring_into(a.mailbox);
      sp();
      nstring_into(a.host);
      expect(')');
      skip_spaces();
    }
    expect(')');
  }

  // Ten fields told apart only by position, so the order of these calls is the format itself. One
  // blank is required between them.
  void envelope_into(Envelope& e) {
    expect('(');
    nstring_into(e.date);
    sp();
    nstring_into(e.subject);
    sp();
    address_list_into(e.from);
    sp();
    address_list_into(e.sender);
    sp();
    address_list_into(e.reply_to);
    sp();
    address_list_into(e.to);
    sp();
    address_list_into(e.cc);
    sp();
    address_list_into(e.bcc);
    sp();
    nstring_into(e.in_reply_to);
    sp();
    nstring_into(e.message_id);
    skip_spaces();
    expect(')');
  }

  // A list into `out`, which uses the arena already.
  void params_into(Params& out) {
    // Emptied first, so that NIL and a list both replace what was there.
    out.clear();
    if (nil()) return;
    expect('(');
    skip_spaces();
    while (peek() != ')') {
      Param& kv = out.emplace_back();
      // The name must be stored before the value is read: both can pass through scratch_, and the
      // second would overwrite the first.
      kv.first = string_view_();
      sp();
      if (!nil()) kv.second = string_view_();  // some servers send NIL values
      skip_spaces();
    }
    ++p_;
  }

  void disposition_into(Boxed<Disposition>& out) {
    if (nil()) {
      out.reset();
      return;
    }
    expect('(');
    Disposition& dsp = out.emplace(arena_);
    // Both members are moved to the arena before they are filled, as in_arena() discards what they
    // hold.
    in_arena(dsp.type);
    in_arena(dsp.params);
    dsp.type = string_view_();
    sp();
    params_into(dsp.params);
    skip_spaces();
    expect(')');
  }

  // Accepts NIL, a single string or a list of strings; NIL gives an empty list.
  void languages_into(Strings& out) {
    out.clear();
    if (peek() == '(') {
      ++p_;
      skip_spaces();
      while (peek() != ')') {
        out.emplace_back(string_view_());
        skip_spaces();
      }
      ++p_;
    } else if (!nil()) {
      out.emplace_back(string_view_());
    }
  }

  // Space-separated optional items up to the closing parenthesis.
  bool more() {
    // Says whether another item follows and leaves the cursor on it. Blanks before ")" are used up
    // even when the answer is false.
    if (peek() != ' ') return false;
    skip_spaces();
    return peek() != ')';
  }

  // Reads the optional fields at the end of a body structure. They can only be left out from the
  // end, so the first one absent ends the reading. A multipart begins with its parameters and a
  // single part with its MD5; disposition, language and location are common to both, and whatever
  // follows them is skipped.
  void extension_tail(BodyStructure& b, bool multipart) {
    if (multipart) {
      if (!more()) return;
      params_into(b.params);
    } else {
      if (!more()) return;
      nstring_into(b.md5);
    }
    if (!more()) return;
    disposition_into(b.disposition);
    if (!more()) return;
    languages_into(b.language);
    if (!more()) return;
    nstring_into(b.location);
    while (more()) skip_value();
  }

  // A string or list takes its storage at construction only (assignment
  // keeps it): an empty one made on the heap is made anew in the arena.
  template <class C>
  void in_arena(C& c) {
    // Only for an object that holds nothing worth keeping, because its content is destroyed.
    // Nothing happens if it already uses the arena.
    if (c.get_allocator().resource() == arena_) return;
    std::destroy_at(&c);
    std::construct_at(&c, arena_);
  }
  // Covers the members that are filled by assignment or by adding elements. The optional ones,
  // such as id or disposition, receive arena_ when they are emplaced. A new member of the first
  // sort has to be added here, or its storage would come from elsewhere.
  void in_arena(BodyStructure& b) {
    in_arena(b.type);
    in_arena(b.subtype);
    in_arena(b.params);
    in_arena(b.encoding);
    in_arena(b.parts);
    in_arena(b.language);
  }

  // A body structure past the nesting bound, whatever it holds, is read
  // over and stands as one part of unknown content: the message keeps what
  // was read above it, and the stack stays within the bound.
  void opaque_body_into(BodyStructure& b) {
    // skip_value() would accept any kind of value, so the parenthesis is demanded first; it is not
    // consumed, because skip_value() counts it.
    if (peek() != '(') fail_expected('(');
    skip_value();
    b.kind = BodyStructure::Kind::Basic;
    b.type = "APPLICATION";
    b.subtype = "OCTET-STREAM";
  }

  void body_into(BodyStructure& b) {
    in_arena(b);
    // The outermost structure sees a depth of 0, so 64 levels are read in full and one inside the
    // 64th is made opaque. The test comes before the guard, which would raise the count.
    if (depth_ >= max_depth) return opaque_body_into(b);
    Depth d(*this);
    expect('(');
    // A second parenthesis right after the first means that parts follow. A single part starts
    // with the string of its type.
    if (peek() == '(') {
      b.kind = BodyStructure::Kind::Multipart;
      b.type = "multipart";
      b.parts.reserve(2);  // the usual pair: text and its alternative, or a body and one file
      while (peek() == '(') {
        body_into(b.parts.emplace_back());
        skip_spaces();
      }
      // The subtype of a multipart stands behind its parts, as in ((...)(...) "ALTERNATIVE").
      b.subtype = string_view_();
      extension_tail(b, true);
      skip_spaces();
      expect(')');
      return;
    }
    b.type = string_view_();
    sp();
    b.subtype = string_view_();
    sp();
    params_into(b.params);
    sp();
    nstring_into(b.id);
    sp();
    nstring_into(b.description);
    sp();
    // NIL leaves the encoding as it was constructed.
    if (!nil()) b.encoding = string_view_();
    sp();
    b.octets = n64();
    // An envelope and an inner body are expected only if a parenthesis really follows. A message
    // part without them stays an ordinary part, and what comes next is read as extension data.
    if (iequals(b.type, "MESSAGE") && (iequals(b.subtype, "RFC822") || iequals(b.subtype, "GLOBAL")) &&
        peek() == ' ' && p_ + 1 < s_.size() && s_[p_ + 1] == '(') {
      b.kind = BodyStructure::Kind::Message;
      sp();
      envelope_into(b.envelope.emplace(arena_));
      sp();
      // The enclosed message's structure becomes the only part of this one, and counts as one more
      // level of nesting.
      body_into(b.parts.emplace_back());
      sp();
      b.lines = n64();
    } else if (iequals(b.type, "TEXT")) {
      b.kind = BodyStructure::Kind::Text;
      sp();
      b.lines = n64();
    }
    extension_tail(b, false);
    skip_spaces();
    expect(')');
  }
};

}  // namespace

// bytes should hold exactly one response with its line end: the parser does not look at what
// follows it, except that unknown data is kept as all of the bytes. outside must list the literals
// in the order of their positions. With a null slab, a FETCH gets one of its own.
std::expected<Response, std::string> parse_response(std::string_view bytes, std::vector<OutsideLiteral> outside,
                                                    const std::shared_ptr<FetchSlab>& slab) {
  try {
    Parser p(bytes, std::move(outside), slab);
    return p.response();
  } catch (const ParseError& e) {
    return std::unexpected(e.what);
  }
}

std::expected<Namespaces, std::string> parse_namespaces(std::string_view bytes) {
  try {
    // Needs a name because the parser keeps a reference to it; a temporary would be gone before
    // namespaces() runs.
    const std::shared_ptr<FetchSlab> no_slab;
    Parser p(bytes, {}, no_slab);
    return p.namespaces();
  } catch (const ParseError& e) {
    return std::unexpected(e.what);
  }
}

// ---------------------------------------------------------------- arena

namespace {
constexpr std::size_t slab_align = alignof(std::max_align_t);
// The resource's size rounded up to the alignment, so that the buffer placed right behind it is
// aligned for any ordinary type.
constexpr std::size_t arena_head =
    (sizeof(std::pmr::monotonic_buffer_resource) + slab_align - 1) / slab_align * slab_align;
}  // namespace

// Blocks are freed here and nowhere else, so everything placed in them must be gone by now. Each
// FetchArena holds a share in its slab until its reset().
FetchSlab::~FetchSlab() {
  ::operator delete(first_);
  for (void* b : blocks_) ::operator delete(b);
}

namespace {
// Rounds up to a multiple of the alignment: with 16, 20 becomes 32. Sizes go through this both in
// take() and in give_back(), so that the two agree.
std::size_t slab_size(std::size_t n) { return (n + slab_align - 1) / slab_align * slab_align; }
}  // namespace

// Hands out memory by moving at_ forward through the current block. When the rest of the block is
// too small it is abandoned and a new block is started, larger than usual if n requires it.
void* FetchSlab::take(std::size_t n) {
  n = slab_size(n);
  if (n > left_) {
    std::size_t size = std::max(n, block_);
    // Room in the list before the block, so that a block is never lost.
    if (first_ && blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
    void* b = ::operator new(size);
    // The first block has a member to itself, so a slab that never needs a second one makes no
    // list.
    if (first_)
      blocks_.push_back(b);
    else
      first_ = b;
    at_ = static_cast<char*>(b);
    left_ = size;
  }
  void* out = at_;
  at_ += n;
  left_ -= n;
  return out;
}

void FetchSlab::give_back(void* p, std::size_t n) {
  char* at = static_cast<char*>(p);
  n = slab_size(n);
  // Only the piece taken last can be returned, since the bytes behind at_ are free and those
  // before it may be in use. Any other piece stays occupied until the slab goes. Parsing a
  // response and dropping it before the next one thus uses the same bytes again. n must be the
  // size given to take().
  if (at + n != at_) return;
  at_ = at;
  left_ += n;
}

// One piece holds the resource and, behind it, the buffer it hands out. When the buffer is used
// up, further blocks come from the heap.
FetchArena::FetchArena(std::size_t size, std::shared_ptr<FetchSlab> slab) : slab_(std::move(slab)) {
  if (!slab_) slab_ = std::make_shared<FetchSlab>(arena_head + size);
  taken_ = arena_head + size;
  char* at = static_cast<char*>(slab_->take(taken_));
  // The resource lives in the slab and not in this object, so the pointers that strings and lists
  // keep to it do not depend on where the FetchArena itself is.
  resource_ = ::new (at) std::pmr::monotonic_buffer_resource(at + arena_head, size, std::pmr::new_delete_resource());
}

// Destroying the resource frees its extra heap blocks. Only then can its bytes go back, and the
// share in the slab is let go last, because that may free the memory the resource stood in.
// Whatever was built in the arena must be destroyed before. A second call finds a null pointer and
// does nothing.
void FetchArena::reset() {
  if (resource_) {
    std::destroy_at(resource_);
    slab_->give_back(std::exchange(resource_, nullptr), taken_);
  }
  slab_.reset();
}

std::pmr::memory_resource* FetchArena::get() const {
  return resource_ ? resource_ : std::pmr::get_default_resource();
}

// ---------------------------------------------------------------- INTERNALDATE

std::optional<std::int64_t> internal_date_seconds(std::string_view t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz ; the day may be space-padded.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  // Takes exactly n digits or nothing: on failure neither t nor out has changed, so another width
  // can be tried.
  auto num = [&](std::size_t n, int& out) {
    if (t.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    t.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (t.empty() || t.front() != c) return false;
    t.remove_prefix(1);
    return true;
  };
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  // Two digits first, then one: for "7-Jul" the first attempt stops at "-" and the second gives 7.
  if (!(num(2, day) || num(1, day))) return std::nullopt;
  if (!lit('-') || t.size() < 3) return std::nullopt;
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (iequals(t.substr(0, 3), months[i])) month = i;
  if (month < 0) return std::nullopt;
  t.remove_prefix(3);
  if (!lit('-') || !num(4, year) || !lit(' ') || !num(2, hh) || !lit(':') || !num(2, mm) || !lit(':') ||
      !num(2, ss) || !lit(' '))
    return std::nullopt;
  if (t.empty() || (t.front() != '+' && t.front() != '-')) return std::nullopt;
  int sign = t.front() == '-' ? -1 : 1;
  t.remove_prefix(1);
  // The zone must be the end of the text; anything after it makes the date invalid.
  if (!num(4, zone) || !t.empty()) return std::nullopt;
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A second of 60 is allowed for leap seconds and comes out as the first second of the next
  // minute.
  if (day < 1 || day > mdays[month] || hh > 23 || mm > 59 || ss > 60 || zone % 100 > 59) return std::nullopt;
  std::int64_t days =
      shared::civil::days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  // The zone's four digits are hours and minutes: +0530 is read as 530 and gives 5 * 3600 + 30 *
  // 60 = 19800 seconds. It is subtracted below because local time is ahead of UTC by that much.
  std::int64_t offset = sign * ((zone / 100) * 3600 + (zone % 100) * 60);
  return days * 86400 + hh * 3600 + mm * 60 + ss - offset;
}

// ---------------------------------------------------------------- modified UTF-7

namespace {
// Base64 with "," in place of "/", as mailbox names use it. b64_value() is the inverse and must
// agree with this table.
constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Decodes one run between "&" and "-"; false when it is not valid.
bool decode_run(std::string_view run, std::string& out) {
  // Gathers 6 bits per character into 16-bit units of UTF-16. For "AOk" the values 0, 14 and 36
  // make 18 bits, 932 in all; the upper 16 are 233, which is U+00E9, and the 2 left over are 0.
  std::vector<std::uint16_t> units;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = b64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push_back(static_cast<std::uint16_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Six or more bits left would mean a character that adds nothing to the text.
  if (bits >= 6 || acc != 0 || units.empty()) return false;  // leftover must be zero padding
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. Half a pair
      // makes the run invalid.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    shared::text::append_utf8(text, u);
  }
  // Appended only when the whole run was valid, so the caller can still copy the original
  // characters after a failure.
  out += text;
  return true;
}
}  // namespace

// Encodes UTF-8 as modified UTF-7: the characters 0x20 to 0x7f stand for themselves, except "&",
// which becomes "&-", and each run of others becomes Base64 between "&" and "-".
std::string encode_mailbox(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '&') {
      out += "&-";
      ++i;
      continue;
    }
    if (c >= 0x20 && c <= 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The longest run of other characters.
    std::vector<std::uint16_t> units;
    while (i < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i]);
      if (d >= 0x20 && d <= 0x7f) break;
      auto c = shared::text::decode_utf8(s, i);  // U+FFFD for an ill-formed subpart
      i += c.size;
      char32_t cp = c.cp;
      // Characters above U+FFFF take two units, the upper ten bits in the first and the lower ten
      // in the second.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(cp));
      }
    }
    out.push_back('&');
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto u : units) {
      acc = (acc << 16) | u;
      bits += 16;
      // Fewer than 6 bits are left after each unit, so acc never holds more than 21 and does not
      // overflow.
      while (bits >= 6) {
        bits -= 6;
        out.push_back(b64[(acc >> bits) & 0x3F]);
      }
      acc &= (1u << bits) - 1;
    }
    // The last bits are filled up with zeros on the right. U+00E9 yields 0 and 14, leaves 4 bits
    // with the value 9, and 9 << 2 is 36: "&AOk-".
    if (bits > 0) out.push_back(b64[(acc << (6 - bits)) & 0x3F]);
    out.push_back('-');
  }
  return out;
}

// Never fails: whatever is not valid modified UTF-7 is copied as it stands, so an odd name from a
// server is still shown and not lost.
std::string decode_mailbox(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t dash = s.find('-', i + 1);
    // An "&" that is never closed is not an encoding, and the rest of the name is taken literally.
    if (dash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::string_view run = s.substr(i + 1, dash - i - 1);
    if (run.empty())
      out.push_back('&');
    else if (!decode_run(run, out))
      out.append(s.substr(i, dash - i + 1));
    i = dash + 1;
  }
  return out;
}

}  // namespace vrem::mail::imap
