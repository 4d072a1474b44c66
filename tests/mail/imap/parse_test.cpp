// Response parser and framing, on captured responses kept as small files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mail/imap/parse.hpp"

namespace imap = vrem::mail::imap;

namespace {

// Reads the whole file as raw bytes. A file that can't be opened is reported by name but doesn't
// stop the test: an empty string comes back, and the framing checks in parse_fixture then fail as
// well.
std::string fixture(const std::string& name) {
  // Binary mode keeps CR LF pairs as stored. Translated line ends would shift the byte counts that
  // literals and framing depend on.
  std::ifstream in(std::string(VREM_TEST_DATA) + "/imap/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes a fixture down the path of live data: the framer finds where the response ends, then the
// parser reads it. The framed length must equal the file size, so a fixture holds exactly one
// response with nothing after it. On a parse error a default Response is returned, and the
// caller's std::get may then throw.
imap::Response parse_fixture(const std::string& name) {
  auto bytes = fixture(name);
  imap::Framer framer;
  auto frame = framer.scan(bytes, {});
  EXPECT_EQ(frame.state, imap::Framer::Frame::State::Done) << name << ": " << frame.error;
  EXPECT_EQ(frame.length, bytes.size()) << name;
  auto r = imap::parse_response(bytes);
  // The error may be read only when there is no value, hence the conditional inside the message.
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  return r ? *r : imap::Response{};
}

}  // namespace

TEST(ImapParse, FetchWithNestedBodyStructureAndLiteralEnvelope) {
  auto r = parse_fixture("fetch_nested.txt");
  // A reference into r, so r has to stay a named variable for the length of the test.
  auto& f = std::get<imap::Fetch>(r);
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4827u);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "\\Answered", "$Label1"}));
  EXPECT_EQ(f.internal_date, "01-Jan-2024 10:00:00 +0100");
  // The zone offset is subtracted: 10:00 at +0100 is 09:00 UTC, which is midnight, 1704067200,
  // plus 9 * 3600 = 32400 seconds.
  EXPECT_EQ(imap::internal_date_seconds(*f.internal_date), 1704099600);  // 2024-01-01T09:00:00Z
  EXPECT_EQ(f.rfc822_size, 48213u);
  const auto& e = *f.envelope;
  // The encoded word comes through untouched; turning it into readable text is not the parser's
  // work.
  EXPECT_EQ(e.subject, "=?UTF-8?Q?Relat=C3=B3rio?=");
  ASSERT_TRUE(e.from);
  EXPECT_EQ((*e.from)[0].mailbox, "ana");
  EXPECT_FALSE(e.sender);  // NIL
  ASSERT_TRUE(e.to);       // a group: start and end markers kept
  ASSERT_EQ(e.to->size(), 2u);
  EXPECT_EQ((*e.to)[0].mailbox, "undisclosed");
  // The start marker of a group carries the group's name as mailbox and NIL as host, so an absent
  // host is what tells it from an ordinary address.
  EXPECT_FALSE((*e.to)[0].host);
  ASSERT_TRUE(e.cc);
  EXPECT_TRUE(e.cc->empty());  // "()" is present and empty
  EXPECT_EQ(e.message_id, "<msg1@example.com>");

  const auto& b = *f.body_structure;
  EXPECT_EQ(b.kind, imap::BodyStructure::Kind::Multipart);
  EXPECT_EQ(b.subtype, "MIXED");
  // Fatal on purpose: the checks below index parts 0 to 2, which would be undefined behaviour on a
  // shorter vector. The other size assertions before indexing serve the same end.
  ASSERT_EQ(b.parts.size(), 3u);
  EXPECT_EQ(b.params[0], (imap::Param{"BOUNDARY", "b1"}));
  EXPECT_EQ(b.language, (imap::Strings{"pt-BR", "en"}));
  EXPECT_EQ(b.location, "loc");
  const auto& alt = b.parts[0];
  EXPECT_EQ(alt.subtype, "ALTERNATIVE");
  ASSERT_EQ(alt.parts.size(), 2u);
  // The kind decides which fields carry meaning: a text part has a line count, a basic part such
  // as the PDF below has only its octets, and a message part has an envelope, a body and a line
  // count.
  EXPECT_EQ(alt.parts[0].kind, imap::BodyStructure::Kind::Text);
  EXPECT_EQ(alt.parts[0].lines, 4u);
  EXPECT_EQ(alt.parts[1].encoding, "7BIT");
  const auto& pdf = b.parts[1];
  EXPECT_EQ(pdf.kind, imap::BodyStructure::Kind::Basic);
  EXPECT_EQ(pdf.octets, 40000u);
  ASSERT_TRUE(pdf.disposition);
  EXPECT_EQ(pdf.disposition->type, "attachment");
  EXPECT_EQ(pdf.disposition->params[0].second, "r.pdf");
  const auto& msg = b.parts[2];
  EXPECT_EQ(msg.kind, imap::BodyStructure::Kind::Message);
  EXPECT_EQ(msg.envelope->subject, "inner");
  // An enclosed message stores its own body structure as the single entry of parts, so one
  // recursive walk covers both multiparts and forwarded messages.
  ASSERT_EQ(msg.parts.size(), 1u);
  EXPECT_EQ(msg.parts[0].subtype, "PLAIN");
  EXPECT_EQ(msg.lines, 20u);
}

TEST(ImapParse, FetchBodyLiteralKeepsBytes) {
  auto f = std::get<imap::Fetch>(parse_fixture("fetch_body.txt"));
  // The line end inside the literal belongs to the body. The expected value is 11 bytes and breaks
  // off mid-word, so nothing may be trimmed or completed.
  EXPECT_EQ(f.body, "hello\r\nworl");
  // Flags that were sent but empty are a present, empty list, unlike a FETCH that doesn't mention
  // flags at all.
  EXPECT_TRUE(f.flags->empty());
}

TEST(ImapParse, ListVariants) {
  auto sent = std::get<imap::ListEntry>(parse_fixture("list_sent.txt"));
  EXPECT_EQ(sent.delimiter, "/");
  EXPECT_EQ(sent.name, "Itens Enviados");
  ASSERT_EQ(sent.attributes.size(), 2u);
  // An attribute without a kind of its own becomes Other and keeps its text with the backslash, so
  // no information is lost.
  EXPECT_EQ(sent.attributes[0].kind, imap::NameAttribute::Other);
  EXPECT_EQ(sent.attributes[0].text, "\\HasNoChildren");
  EXPECT_EQ(sent.attributes[1].kind, imap::NameAttribute::Sent);

  auto nil = std::get<imap::ListEntry>(parse_fixture("list_nil_delim.txt"));
  // A NIL delimiter means a flat name without hierarchy. It is an absent value, not an empty
  // string.
  EXPECT_FALSE(nil.delimiter);
  EXPECT_EQ(nil.attributes[0].kind, imap::NameAttribute::Noselect);
  EXPECT_EQ(nil.attributes[1].text, "\\NONEXISTENT");
  // The parser leaves names in their wire form, and decode_mailbox is a separate step. The wire
  // name stays available for sending back to the server.
  EXPECT_EQ(imap::decode_mailbox(nil.name), "Lixo\xc3\xa9");

  auto lit = std::get<imap::ListEntry>(parse_fixture("list_literal.txt"));
  // Inside a literal a quote needs no escape, and "&-" is still undecoded here.
  EXPECT_EQ(lit.name, "P&-D/a\"b");
  EXPECT_TRUE(lit.attributes.empty());
}

// Every mailbox name the grammar allows: "[" is an atom character and "]"
// may stand in an astring, so a bare [Gmail] hierarchy parses, as do
// keywords and flag extensions with brackets.
TEST(ImapParse, BracketsInBareNamesFlagsAndExtendedData) {
  // The rows put brackets and the list wildcards at the start, middle and end of bare names. The
  // last one also has a bracket in an attribute, a quoted name with a space, and extended data
  // after the name, which must be read past without changing the name.
  struct Row {
    const char* line;
    const char* name;
  } rows[] = {
      {"* LIST () \"/\" [Arquivo]\r\n", "[Arquivo]"},
      {"* LIST (\\HasChildren \\Noselect) \"/\" [Gmail]\r\n", "[Gmail]"},
      {"* LIST (\\Sent) \"/\" [Gmail]/Sent\r\n", "[Gmail]/Sent"},
      {"* LIST () \".\" INBOX.[old]x\r\n", "INBOX.[old]x"},
      {"* LIST () \"/\" a]b[c\r\n", "a]b[c"},
      {"* LIST () \"/\" 100%*\r\n", "100%*"},
      {"* LIST (\\X-[ext]) \"/\" \"[Gmail]/All Mail\" (\"CHILDINFO\" (\"SUBSCRIBED\")) [tail]\r\n", "[Gmail]/All Mail"},
  };
  for (const auto& r : rows) {
    auto parsed = imap::parse_response(r.line);
    ASSERT_TRUE(parsed) << r.line << ": " << parsed.error();
    EXPECT_EQ(std::get<imap::ListEntry>(*parsed).name, r.name) << r.line;
  }
  // STATUS takes a mailbox name too, so the bracket rule has to hold there as well as in LIST.
  auto st = imap::parse_response("* STATUS [Gmail]/Spam (UNSEEN 4)\r\n");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::get<imap::MailboxStatus>(*st).mailbox, "[Gmail]/Spam");
  auto flags = imap::parse_response("* 1 FETCH (UID 3 FLAGS (\\Seen $label[1] \\X-[y]))\r\n");
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_EQ(*std::get<imap::Fetch>(*flags).flags, (std::vector<std::string>{"\\Seen", "$label[1]", "\\X-[y]"}));
}

TEST(ImapParse, Namespaces) {
  // The three groups come in fixed order: personal, other users, shared. The X-PARAM extension
  // must not disturb its entry, the two shared entries stand side by side without a space, and the
  // last one has NIL as its delimiter.
  auto ns = imap::parse_namespaces(
      "* NAMESPACE ((\"INBOX.\" \".\")) ((\"~\" \".\" \"X-PARAM\" (\"a\" \"b\"))) ((\"Public/\" \"/\")(\"#news.\" NIL))\r\n");
  ASSERT_TRUE(ns) << ns.error();
  ASSERT_EQ(ns->personal.size(), 1u);
  EXPECT_EQ(ns->personal[0].prefix, "INBOX.");
  EXPECT_EQ(ns->personal[0].delimiter, ".");
  ASSERT_EQ(ns->other_users.size(), 1u);
  EXPECT_EQ(ns->other_users[0].prefix, "~");
  ASSERT_EQ(ns->shared.size(), 2u);
  EXPECT_EQ(ns->shared[1].prefix, "#news.");
  EXPECT_FALSE(ns->shared[1].delimiter);
  // NIL for a group gives an empty vector, while an empty prefix is still a real entry: personal
  // has size 1 here.
  auto none = imap::parse_namespaces("* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->personal.size(), 1u);
  EXPECT_TRUE(none->other_users.empty() && none->shared.empty());
  // The first group lacks its closing parenthesis, so the whole response is refused instead of
  // returning what was read so far.
  EXPECT_FALSE(imap::parse_namespaces("* NAMESPACE ((\"\" \"/\") NIL NIL\r\n"));
}

TEST(ImapParse, StatusCodes) {
  // number is 0 for codes that carry none. The UIDVALIDITY value 3857529045 is above 2147483647,
  // so it would not survive a signed 32-bit field.
  struct Case {
    const char* file;
    bool tagged;
    imap::StatusKind status;
    imap::CodeKind code;
    std::uint32_t number;
    const char* text;
  } cases[] = {
      {"code_uidvalidity.txt", false, imap::StatusKind::Ok, imap::CodeKind::UidValidity, 3857529045u, "UIDs valid"},
      {"code_uidnext.txt", false, imap::StatusKind::Ok, imap::CodeKind::UidNext, 4392, "Predicted next UID"},
      {"code_readonly.txt", true, imap::StatusKind::Ok, imap::CodeKind::ReadOnly, 0, "EXAMINE completed"},
      {"code_authfailed.txt", true, imap::StatusKind::No, imap::CodeKind::Other, 0, "Invalid credentials (Failure)"},
      {"code_other.txt", false, imap::StatusKind::Ok, imap::CodeKind::Other, 0, "Limited"},
  };
  for (const auto& c : cases) {
    auto st = std::get<imap::StatusResponse>(parse_fixture(c.file));
    EXPECT_EQ(st.tag.has_value(), c.tagged) << c.file;
    EXPECT_EQ(st.status, c.status) << c.file;
    EXPECT_EQ(st.code_kind, c.code) << c.file;
    EXPECT_EQ(st.code_number, c.number) << c.file;
    EXPECT_EQ(st.text, c.text) << c.file;
  }
  // A code of kind Other keeps its full text, arguments included, without the square brackets
  // around it.
  EXPECT_EQ(std::get<imap::StatusResponse>(parse_fixture("code_other.txt")).code, "PERMANENTFLAGS (\\Deleted \\Seen \\*)");
}

TEST(ImapParse, OtherUntaggedData) {
  auto st = std::get<imap::MailboxStatus>(parse_fixture("status.txt"));
  EXPECT_EQ(st.mailbox, "INBOX");
  EXPECT_EQ(st.uidnext, 120u);
  EXPECT_EQ(st.uidvalidity, 7u);
  EXPECT_EQ(st.unseen, 3u);
  // An item the server left out stays unset, so a caller can tell "not reported" from a count of
  // zero.
  EXPECT_FALSE(st.messages);
  EXPECT_EQ(std::get<imap::SearchResult>(parse_fixture("search.txt")).numbers,
            (std::vector<std::uint32_t>{101, 103, 105}));
  EXPECT_EQ(std::get<imap::Capabilities>(parse_fixture("capability.txt")).names.size(), 4u);
  for (auto [line, count] : {std::pair{"* 23 EXISTS\r\n", 23u}, {"* 0 EXISTS\r\n", 0u}})
    EXPECT_EQ(std::get<imap::Exists>(*imap::parse_response(line)).count, count);
  EXPECT_EQ(std::get<imap::Recent>(*imap::parse_response("* 2 RECENT\r\n")).count, 2u);
  EXPECT_EQ(std::get<imap::Expunge>(*imap::parse_response("* 5 EXPUNGE\r\n")).seq, 5u);
  // A bare "+" without space or text is still a continuation, with empty text.
  EXPECT_EQ(std::get<imap::Continuation>(*imap::parse_response("+\r\n")).text, "");
  EXPECT_EQ(std::get<imap::Continuation>(*imap::parse_response("+ idling\r\n")).text, "idling");
  EXPECT_EQ(std::get<imap::StatusResponse>(*imap::parse_response("* BYE going away\r\n")).status,
            imap::StatusKind::Bye);
  // An untagged response with a keyword that has no type of its own is kept as OtherUntagged, not
  // refused, so a server extension doesn't count as a parse error.
  EXPECT_TRUE(std::holds_alternative<imap::OtherUntagged>(*imap::parse_response("* ENABLED UTF8=ACCEPT\r\n")));
}

// What a server that keeps mod-sequences says (RFC 7162, RFC 4731): the
// changes of a resynchronised mailbox, and its UIDs in one answer.
TEST(ImapParse, ModSequencesVanishedAndExtendedSearch) {
  using imap::UidSpan;
  // Spans include both ends: a single UID n becomes {n, n}, and a reversed range is put in order,
  // so 9:5 becomes {5, 9}. Keywords match in either case, and 4294967295 is the largest UID that
  // fits in 32 bits.
  struct Vanish {
    const char* line;
    bool earlier;
    std::vector<UidSpan> uids;
  } vanished[] = {
      {"* VANISHED (EARLIER) 1:3,7\r\n", true, {{1, 3}, {7, 7}}},
      {"* VANISHED 41\r\n", false, {{41, 41}}},
      {"* vanished (earlier) 9:5,4294967295\r\n", true, {{5, 9}, {4294967295u, 4294967295u}}},
  };
  for (const auto& c : vanished) {
    auto r = imap::parse_response(c.line);
    ASSERT_TRUE(r) << c.line << r.error();
    auto& v = std::get<imap::Vanished>(*r);
    EXPECT_EQ(v.earlier, c.earlier) << c.line;
    EXPECT_EQ(v.uids, c.uids) << c.line;
  }
  // Mod-sequences need 64 bits but stop at 2^63 - 1 = 9223372036854775807, the second row; one
  // more is among the malformed lines further down. NOMODSEQ leaves the value at 0.
  struct Code {
    const char* line;
    imap::CodeKind kind;
    std::uint64_t modseq;
  } codes[] = {
      {"* OK [HIGHESTMODSEQ 715194045007] Highest\r\n", imap::CodeKind::HighestModSeq, 715194045007u},
      {"* OK [HIGHESTMODSEQ 9223372036854775807] top\r\n", imap::CodeKind::HighestModSeq, 9223372036854775807u},
      {"* OK [NOMODSEQ] Sorry, this mailbox format doesn't support modsequences\r\n", imap::CodeKind::NoModSeq, 0},
  };
  for (const auto& c : codes) {
    auto r = imap::parse_response(c.line);
    ASSERT_TRUE(r) << c.line << r.error();
    auto& st = std::get<imap::StatusResponse>(*r);
    EXPECT_EQ(st.code_kind, c.kind) << c.line;
    EXPECT_EQ(st.code_modseq, c.modseq) << c.line;
  }
  auto f = imap::parse_response("* 4 FETCH (UID 12 MODSEQ (65402) FLAGS (\\Seen))\r\n");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<imap::Fetch>(*f).modseq, 65402u);
  EXPECT_EQ(std::get<imap::Fetch>(*f).uid, 12u);
  EXPECT_EQ(std::get<imap::Fetch>(*f).flags, (std::vector<std::string>{"\\Seen"}));

  // COUNT and MIN stand on either side of ALL and must be stepped over with their values, so the
  // UID set is found wherever it comes in the answer.
  auto e = imap::parse_response("* ESEARCH (TAG \"A0007\") UID COUNT 5 ALL 1:3,9,20:21 MIN 1\r\n");
  ASSERT_TRUE(e) << e.error();
  auto& es = std::get<imap::ESearch>(*e);
  EXPECT_EQ(es.tag, "A0007");
  EXPECT_TRUE(es.uid);
  EXPECT_EQ(es.all, (std::vector<UidSpan>{{1, 3}, {9, 9}, {20, 21}}));
  // An empty mailbox answers no ALL at all.
  auto none = imap::parse_response("* ESEARCH (TAG \"A1\") UID\r\n");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(std::get<imap::ESearch>(*none).all.empty());
  // The correlator is optional (RFC 4731).
  struct Untagged {
    // Without a correlator the tag stays unset. The rows then drop UID, ALL and finally everything
    // after the keyword; a missing ALL gives an empty set and not an error.
    const char* line;
    bool uid;
    std::vector<UidSpan> all;
  } untagged[] = {{"* ESEARCH UID ALL 4:9,12\r\n", true, {{4, 9}, {12, 12}}},
                  {"* ESEARCH ALL 2\r\n", false, {{2, 2}}},
                  {"* ESEARCH COUNT 0\r\n", false, {}},
                  {"* ESEARCH\r\n", false, {}}};
  for (const auto& u : untagged) {
    auto r = imap::parse_response(u.line);
    ASSERT_TRUE(r) << u.line << r.error();
    auto& got = std::get<imap::ESearch>(*r);
    EXPECT_FALSE(got.tag) << u.line;
    EXPECT_EQ(got.uid, u.uid) << u.line;
    EXPECT_EQ(got.all, u.all) << u.line;
  }
}

TEST(ImapParse, MalformedResponsesAreErrorsNotCrashes) {
  // Several lines sit just past a limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64,
  // which would wrap to 0 if overflow went unnoticed. Others use "*" or 0 in a UID set, leave a
  // list open, or announce a 99-byte literal that the input doesn't hold.
  for (const char* bad : {"HTTP/1.1 400 Bad Request\r\n", "A1 MAYBE later\r\n", "* 4294967296 EXISTS\r\n",
                          "* 1 FETCH (UID 1\r\n", "* 1 FETCH (BODYSTRUCTURE (\"TEXT\"))\r\n",
                          "* 1 FETCH (BODY[] {99}\r\nshort)\r\n", "* LIST (\\Noselect \"/\" x\r\n", "\r\n", "",
                          // mod-sequences and UID sets of RFC 7162 and RFC 4731
                          "* VANISHED (EARLIER)\r\n", "* VANISHED\r\n", "* VANISHED 1:*\r\n", "* VANISHED 0:3\r\n",
                          "* VANISHED (LATER) 4\r\n", "* VANISHED 1,,2\r\n", "* VANISHED 1,\r\n",
                          "* VANISHED 4294967296\r\n", "* VANISHED (EARLIER 3\r\n", "* VANISHED 3 junk\r\n",
                          "* OK [HIGHESTMODSEQ] x\r\n", "* OK [HIGHESTMODSEQ abc] x\r\n",
                          "* OK [HIGHESTMODSEQ 9223372036854775808] x\r\n",
                          "* OK [HIGHESTMODSEQ 18446744073709551616] x\r\n", "* OK [HIGHESTMODSEQ -1] x\r\n",
                          "* 1 FETCH (UID 1 MODSEQ 5)\r\n", "* 1 FETCH (MODSEQ (x))\r\n", "* 1 FETCH (MODSEQ (5)\r\n",
                          "* 1 FETCH (MODSEQ (9223372036854775808))\r\n", "* ESEARCH (TAG \"A1\") UID ALL 1:*\r\n",
                          "* ESEARCH (TAG \"A1\") ALL\r\n", "* ESEARCH (TAG A1 UID\r\n", "* ESEARCH (COLOR \"x\")\r\n",
                          "* ESEARCH UID ALL 0\r\n"}) {
    EXPECT_FALSE(imap::parse_response(bad)) << bad;
  }
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep = "* 1 FETCH (BODYSTRUCTURE " + std::string(100000, '(') + "\r\n";
  // None of the 100000 parentheses is closed, so an error is due in any case; what counts is that
  // the parser returns at all.
  EXPECT_FALSE(imap::parse_response(deep));
}

TEST(ImapFramer, LiteralsAndBounds) {
  // Small limits let short strings reach them. One framer is given the same growing buffer from
  // its start on each scan, as a reader would do while bytes arrive.
  imap::Limits limits{.max_literal = 16, .response_margin = 24};
  std::string buf = "* 1 FETCH (BODY[] {5}\r\n";
  imap::Framer f;
  EXPECT_EQ(f.scan(buf, limits).state, imap::Framer::Frame::State::Need);
  buf += "ab\r\n";  // two bytes of the literal still missing, one of them a line end
  EXPECT_EQ(f.scan(buf, limits).state, imap::Framer::Frame::State::Need);
  // The "c" is the fifth and last byte of the literal, after a, b, CR and LF. Only now do the
  // parenthesis and line end after it count as syntax and finish the response; the next response
  // is already in the buffer.
  buf += "c)\r\n* 2 EXISTS\r\n";
  auto done = f.scan(buf, limits);
  ASSERT_EQ(done.state, imap::Framer::Frame::State::Done);
  // The length covers literals and the final line end, so cutting there leaves the buffer at the
  // start of the next response.
  EXPECT_EQ(buf.substr(done.length), "* 2 EXISTS\r\n");
  EXPECT_EQ(std::get<imap::Fetch>(*imap::parse_response(buf.substr(0, done.length))).body, "ab\r\nc");

  imap::Framer big;
  // 17 is one above the limit of 16. The announcement alone is enough to refuse it, before a byte
  // of the literal has arrived, and the error names the size.
  auto over = big.scan("* 1 FETCH (BODY[] {17}\r\n", limits);
  EXPECT_EQ(over.state, imap::Framer::Frame::State::Error);
  EXPECT_NE(over.error.find("17"), std::string::npos);
  // This size doesn't fit in 64 bits. It has to end as an error and must not wrap round to a small
  // number that passes the limit.
  imap::Framer huge;
  EXPECT_EQ(huge.scan("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", limits).state,
            imap::Framer::Frame::State::Error);
  imap::Framer longline;
  // Fifty bytes without a line end exceed the margin of 24 and also both limits together, 40, so
  // the framer gives up instead of asking for more.
  EXPECT_EQ(longline.scan(std::string(50, 'x'), limits).state, imap::Framer::Frame::State::Error);
}

// What a reader past a response too large to keep follows: line ends and
// the literals they announce, whatever the literals hold and however the
// bytes are cut.
TEST(ImapSkipper, FindsTheNextResponse) {
  const std::string next = "* 3 EXISTS\r\n";
  // In the second row the 12 bytes of the first literal begin with "{3}" and a line end, which
  // would throw the count off if literal contents were read as syntax. It also has an empty
  // literal and one with a "~" prefix. The first row is a very long line, which must not stop the
  // skipper.
  struct Row {
    const char* name;
    std::string response;
  } rows[] = {
      {"one line", "* 1 FETCH (UID 5 ENVELOPE (NIL \"" + std::string(5000, 's') + "\"))\r\n"},
      {"literals with line ends and braces inside",
       "* 1 FETCH (UID 5 BODY[] {12}\r\n{3}\r\n\n\n}\r\n\r\n BODY[1] {0}\r\n BODY[2] ~{4}\r\nab\r\n)\r\n"},
      {"a long line ending in a literal", "* 1 FETCH (" + std::string(100, 'x') + " {2}\r\n\r\n)\r\n"},
      {"a brace that announces nothing", "* 1 FETCH (UID 5 X {a})\r\n"},
  };
  for (const auto& r : rows) {
    // Pieces of one byte split CR from LF and braces from their digits, so the skipper must carry
    // its state between calls. The last size ends the first piece exactly at the end of the
    // response.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, r.response.size()}) {
      SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(cut));
      imap::Skipper skipper;
      std::string all = r.response + next;
      std::optional<std::size_t> ended;
      std::size_t at = 0;
      for (; at < all.size() && !ended; at += cut) {
        ended = skipper.feed(std::string_view(all).substr(at, cut));
        // feed answers with an offset inside the piece it was given, so the start of the piece is
        // added. In the last row, 25 bytes long, cut by 7, the end is found in the piece at 21
        // with offset 4: 21 + 4 = 25.
        if (ended) ended = at + *ended;
      }
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, r.response.size());
    }
  }
}

TEST(ImapSkipper, HeadOfAnUnreadableFetch) {
  // The input breaks off inside a quoted string, yet the sequence number and UID before it are
  // still recovered. On the next line the parenthesised flags are stepped over to reach the UID.
  EXPECT_EQ(imap::fetch_head("* 12 FETCH (UID 99 ENVELOPE (\"Mon")->uid, 99u);
  EXPECT_EQ(imap::fetch_head("* 12 FETCH (FLAGS (\\Seen \\Flagged) UID 99 ENV")->uid, 99u);
  // This "UID 99" lies inside the envelope's parentheses, so it is not an item of the FETCH. The
  // sequence number is still returned, with the UID left unset.
  auto no_uid = imap::fetch_head("* 12 fetch (ENVELOPE (NIL \"x\" UID 99");
  ASSERT_TRUE(no_uid);
  EXPECT_EQ(no_uid->seq, 12u);
  EXPECT_FALSE(no_uid->uid);
  for (std::string_view other : {"* LIST () \"/\" \"x", "* SEARCH 1 2 3", "A1 OK FETCH (UID 1", "* 12 EXISTS"})
    EXPECT_FALSE(imap::fetch_head(other)) << other;
}

// The reader takes a large literal out of the buffer: the scan goes on past
// the gap and the parser takes the bytes from where they were kept.
TEST(ImapFramer, LiteralsTakenOutOfTheBuffer) {
  imap::Limits limits{};
  const std::string head = "* 1 FETCH (UID 7 BODY[] {6}\r\n";
  const std::string head2 = " ENVELOPE (NIL {3}\r\n";
  imap::Framer f;
  std::string buf = head + "ab";
  EXPECT_EQ(f.scan(buf, limits).state, imap::Framer::Frame::State::Need);
  auto lit = f.pending_literal();
  ASSERT_TRUE(lit);
  // The start is the offset just after the announcing line, 29 here, and the length is the full
  // announced size, not the 4 bytes still to come.
  EXPECT_EQ(lit->start, head.size());
  EXPECT_EQ(lit->length, 6u);
  buf.resize(lit->start);  // "ab" and the rest of the literal are kept apart
  // The buffer has to be cut back to the literal's start first. After this call the framer expects
  // the text following the literal at that very offset.
  f.literal_taken();
  EXPECT_FALSE(f.pending_literal());
  buf += head2;
  EXPECT_EQ(f.scan(buf, limits).state, imap::Framer::Frame::State::Need);
  // No byte of the second literal has arrived, so its start equals the buffer's size and there is
  // nothing to cut off.
  ASSERT_EQ(f.pending_literal()->start, buf.size());
  f.literal_taken();
  buf += " NIL NIL NIL NIL NIL NIL NIL NIL) FLAGS (\\Seen))\r\n* 2 EXISTS\r\n";
  auto done = f.scan(buf, limits);
  ASSERT_EQ(done.state, imap::Framer::Frame::State::Done);
  EXPECT_EQ(buf.substr(done.length), "* 2 EXISTS\r\n");

  std::string framed = buf.substr(0, done.length);
  // Offsets are positions in the shortened text, where earlier literals take no room: 29 for the
  // body and 29 + 20 = 49 for the subject, in ascending order.
  auto apart = [&](std::string body, std::string subject) {
    return std::vector<imap::OutsideLiteral>{{head.size(), std::move(body)},
                                             {head.size() + head2.size(), std::move(subject)}};
  };
  // The sizes match the announced 6 and 3. The contents hold a line end, an open brace and a
  // quote, which would upset the parser if they were read as syntax instead of taken whole.
  auto r = imap::parse_response(framed, apart("ab\r\n{1", "a\"b"));
  ASSERT_TRUE(r) << r.error();
  const auto& fetch = std::get<imap::Fetch>(*r);
  EXPECT_EQ(fetch.body, "ab\r\n{1");
  EXPECT_EQ(fetch.envelope->subject, "a\"b");
  EXPECT_EQ(*fetch.flags, (std::vector<std::string>{"\\Seen"}));
  // Bytes kept apart must be what the line announced.
  EXPECT_FALSE(imap::parse_response(framed, apart("abc", "a\"b")));
}

TEST(ImapMailboxNames, ModifiedUtf7BothWays) {
  // Each row is checked in both directions. Text outside printable ASCII is written as UTF-16 in
  // Base64 between "&" and "-": U+00F4 is the bytes 00 F4, giving APQ, and a tab, 00 09, gives
  // AAk. A plain "&" becomes "&-", and the 0x7f byte passes unchanged.
  struct Case {
    const char* path;
    const char* wire;
  } cases[] = {
      {"Itens Enviados", "Itens Enviados"},
      {"Lixo Eletr\xc3\xb4nico", "Lixo Eletr&APQ-nico"},
      {"P&D", "P&-D"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
      {"\xf0\x9f\x93\xa7 mail", "&2D3c5w- mail"},  // beyond U+FFFF: a surrogate pair
      {"a~\x7f", "a~\x7f"},
      {"tab\there", "tab&AAk-here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap::encode_mailbox(c.path), c.wire) << c.path;
    EXPECT_EQ(imap::decode_mailbox(c.wire), c.path) << c.wire;
  }
  // Not valid modified Base64 or UTF-16: kept as it stands.
  for (const char* odd : {"&%%%-", "&2D0-", "&A-", "x&Jjo"}) EXPECT_EQ(imap::decode_mailbox(odd), odd) << odd;
}
