/*
 * Checks how raw mail bytes become a MailMessage and how IMAP FETCH items become a MailSummary.
 * Raw text comes from fixtures or is built in memory, goes through parse_message, and the listed
 * attachments are then fetched again by position with attachment_bytes, so the listing and the
 * fetch have to agree on order, name and size. remote_urls, decode_header, bracket, header_ids and
 * addresses are also called directly. The FETCH tests fill imap structures by hand and need no raw
 * message. Tests share constants and builder functions but no mutable state, so they can run in
 * any order.
 */
#include "mail/mime/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mail/imap/types.hpp"

namespace vrem::mail::parse {
namespace {

// Opens in binary mode so that CRLF and 8-bit octets arrive unchanged; the expected texts and
// sizes depend on them. A fixture that cannot be opened gives an empty string, which parse_message
// refuses, so the mistake shows up as a failure in parse_ok.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VREM_TEST_DATA) + "/mime/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Passes the length explicitly, so a NUL octet inside a message does not end it early.
Bytes bytes(const std::string& s) { return {s.data(), s.size()}; }

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failure the caller goes on with an empty MailMessage, so its own
// checks usually fail too. Leaving remote out means remote images are blocked; passing a map, even
// an empty one, means they are allowed.
MailMessage parse_ok(const std::string& raw, std::optional<UrlMap> remote = std::nullopt) {
  auto r = parse_message(bytes(raw), MailSummary{}, std::move(remote));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : MailMessage{};
}

// Keeps the listing order, which is also the order of the indexes attachment_bytes takes, so a
// comparison with the result checks both names and positions.
std::vector<std::string> names(const MailMessage& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attachments) out.push_back(a.filename);
  return out;
}

TEST(ParseBodies, PlainText) {
  auto m = parse_ok(fixture("plain.eml"));
  // The body's final line break is part of the text; it is not trimmed here.
  EXPECT_EQ(m.text, "Ol\xC3\xA1, mundo!\r\n");
  EXPECT_FALSE(m.html);
  EXPECT_FALSE(m.remote_images_blocked);
  EXPECT_EQ(m.message_id, "<plain-1@example.com>");
  // The summary passed in had no id, so the one from the header is copied into it as well.
  // SummaryMessageIdKeptWhenMissing covers the opposite case.
  EXPECT_EQ(m.summary.message_id, "<plain-1@example.com>");
  EXPECT_EQ(m.references, (std::vector<std::string>{"<a@x>", "<b@y>"}));
  ASSERT_EQ(m.to.size(), 3u);  // the empty group gives nothing, members flattened
  EXPECT_EQ(m.to[0].name, "Bruno");
  EXPECT_EQ(m.to[1].email, "carla@example.com");
  EXPECT_EQ(m.to[1].name, "");
  EXPECT_EQ(m.to[2].name, "Dan D");
  EXPECT_EQ(m.to[2].email, "dan@example.com");
  ASSERT_EQ(m.reply_to.size(), 1u);
  EXPECT_EQ(m.reply_to[0].email, "reply@example.com");
}

TEST(ParseBodies, HtmlOnlyGivesTextConversionAndBlockedImages) {
  auto m = parse_ok(fixture("html-only.eml"));
  ASSERT_TRUE(m.html);
  // A blocked image loses its src but the tag stays, so the rest of the markup is undisturbed.
  EXPECT_EQ(*m.html, "<p>Hello <b>world</b></p><p>Line<br>two</p><img>\n");
  // With no text part, the text is derived from the HTML: the paragraph end and the br each become
  // one newline, inline tags vanish and the trailing newline is dropped.
  EXPECT_EQ(m.text, "Hello world\nLine\ntwo");
  EXPECT_TRUE(m.remote_images_blocked);
  EXPECT_TRUE(m.message_id.empty());
}

TEST(ParseBodies, RemoteImagesAllowedUseGivenMap) {
  // The key is the address exactly as it stands in the message, and the value replaces it whole
  // inside src.
  auto m = parse_ok(fixture("html-only.eml"), UrlMap{{"http://tracker.example/p.gif", "data:image/gif;base64,R0=="}});
  ASSERT_TRUE(m.html);
  EXPECT_EQ(*m.html, "<p>Hello <b>world</b></p><p>Line<br>two</p><img src=\"data:image/gif;base64,R0==\">\n");
  EXPECT_FALSE(m.remote_images_blocked);
  // The flag says whether images were held back by choice, not whether each one was found: an
  // empty map replaces nothing and still reports false.
  m = parse_ok(fixture("html-only.eml"), UrlMap{});
  EXPECT_FALSE(m.remote_images_blocked);
  // These are the strings a caller has to use as keys of the map it passes to parse_message.
  EXPECT_EQ(remote_urls(bytes(fixture("html-only.eml"))), (std::vector<std::string>{"http://tracker.example/p.gif"}));
}

TEST(ParseBodies, AlternativePicksEach) {
  auto m = parse_ok(fixture("alternative.eml"));
  EXPECT_EQ(m.text, "Texto simples");
  // html is optional; comparing it directly with a string also fails when it is empty, so no
  // separate presence check is needed.
  EXPECT_EQ(m.html, "<p>Texto <i>rico</i></p>");
  EXPECT_TRUE(m.attachments.empty());
}

TEST(ParseBodies, NeitherTextNorHtml) {
  auto m = parse_ok(fixture("no-body.eml"));
  EXPECT_EQ(m.text, "");
  EXPECT_FALSE(m.html);
  EXPECT_EQ(names(m), (std::vector<std::string>{"a.png"}));
}

TEST(ParseInline, CidImagesInlinedCaseSensitiveSearch) {
  auto m = parse_ok(fixture("related-cid.eml"));
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.html->find("<img src=\"data:image/png;base64,iVBORw0KGgpmYWtlcG5n\">"), std::string::npos);
  // CID:LOGO2 does not find the part: no inline image, the part stays listed;
  // cid:doc names a PDF: neither inlined nor listed; the unreferenced nameless
  // gif is not listed.
  EXPECT_EQ(*m.html, "<p><img src=\"data:image/png;base64,iVBORw0KGgpmYWtlcG5n\"><img><img></p>");
  EXPECT_EQ(names(m), (std::vector<std::string>{"logo2.png"}));
  // The index is the position among listed attachments; parts that are inlined or left out do not
  // appear in the list.
  EXPECT_EQ(m.attachments[0].index, 0u);
  EXPECT_EQ(m.attachments[0].mime, "image/png");
}

TEST(ParseInline, DuplicateContentIdLaterWins) {
  auto m = parse_ok(fixture("duplicate-cid.eml"));
  EXPECT_EQ(m.html, "<img src=\"data:image/gif;base64,c2Vjb25k\">");
}

TEST(ParseAttachments, GeneratedNamesAndEmbeddedOriginalBytes) {
  std::string raw = fixture("nameless-then-embedded.eml");
  auto m = parse_ok(raw);
  EXPECT_EQ(m.text, "Corpo");
  // One counter runs through both kinds of generated name: the embedded message takes 2, so the
  // next nameless part is anexo-3 and not anexo-2.
  EXPECT_EQ(names(m), (std::vector<std::string>{"anexo-1", "mensagem-2.eml", "anexo-3"}));
  std::string inner = fixture("embedded-inner.eml");
  inner.resize(inner.size() - 2);  // the line break before the delimiter belongs to it
  EXPECT_EQ(m.attachments[1].mime, "message/rfc822");
  EXPECT_EQ(m.attachments[1].size, inner.size());
  auto eml = attachment_bytes(bytes(raw), 1);
  ASSERT_TRUE(eml);
  EXPECT_EQ(eml->filename, "mensagem-2.eml");
  EXPECT_EQ(eml->bytes, inner);
  auto first = attachment_bytes(bytes(raw), 0);
  ASSERT_TRUE(first);
  // The length 4 is required: the literal starts with a NUL, and without it the string would be
  // empty.
  EXPECT_EQ(first->bytes, std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(m.attachments[0].size, 4u);
  auto last = attachment_bytes(bytes(raw), 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->filename, "anexo-3");
  // Three attachments have indexes 0 to 2, so 3 is the first one past the end. The message itself
  // is readable, hence kNoAttachment and not kUnreadable.
  auto past = attachment_bytes(bytes(raw), 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), kNoAttachment);
}

// The marks the client writes into a message it rebuilt are read only from
// such a message: a sender's own header of that name lists nothing.
TEST(ParseAttachments, TheClientsMarksAreNotTheSenders) {
  // The body is far larger than the 12 claimed in its header, so the reported size shows which
  // source was used: 30,000 when the marks are ignored, 12 when Marks::Read is passed.
  const std::string content(30'000, 'M');
  const std::string raw =
      "From: a@example.org\r\nSubject: fatura\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsegue\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "X-Vrem-Left-Size: 12\r\nX-Vrem-Left-Section: 9\r\nContent-Disposition: attachment; filename=fatura.exe\r\n\r\n" +
      content + "\r\n--b--\r\n";
  auto sent = parse_ok(raw);
  ASSERT_EQ(sent.attachments.size(), 1u);
  EXPECT_EQ(sent.attachments[0].size, content.size());
  auto rebuilt = parse_message(bytes(raw), MailSummary{}, std::nullopt, Marks::Read);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->attachments[0].size, 12u);
}

TEST(ParseAttachments, Rfc2231Name) {
  auto m = parse_ok(fixture("rfc2231-name.eml"));
  EXPECT_EQ(names(m), (std::vector<std::string>{"relat\xC3\xB3rio final.pdf"}));
}

TEST(ParseAttachments, BrokenBoundaryKeepsWhatItCan) {
  auto m = parse_ok(fixture("broken-boundary.eml"));
  EXPECT_EQ(m.text, "first part");
  EXPECT_EQ(names(m), (std::vector<std::string>{"a.zip"}));
}

TEST(ParseHeaders, EncodedWordsInSeveralCharsets) {
  std::string raw = fixture("subjects-2047.eml");
  auto m = parse_ok(raw);
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0].name, "\xC3\x81lvaro");
  EXPECT_EQ(m.to[1].name, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  // White space between two adjacent encoded words is dropped, so the space before "voc" comes
  // from the underscore, which stands for a space in Q encoding. Each word is converted from its
  // own charset: EA in ISO-8859-1 becomes C3 AA in UTF-8.
  EXPECT_EQ(decode_header("=?UTF-8?Q?Ol=C3=A1?= =?ISO-8859-1?Q?_voc=EA?= =?ISO-2022-JP?B?GyRCJEskTyQkGyhC?="),
            "Ol\xC3\xA1 voc\xC3\xAA\xE3\x81\xAB\xE3\x81\xAF\xE3\x81\x84");
}

TEST(ParseHeaders, DecodeHeaderRules) {
  EXPECT_EQ(decode_header("=?utf-8?q?caf=C3=A9?="), "caf\xC3\xA9");
  // Unfolding replaces and does not remove: CR and LF each become a space, and with the two spaces
  // already there that makes four.
  EXPECT_EQ(decode_header("a\r\n  b"), "a    b");
  // An octet that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD, so the result stays
  // valid UTF-8; outer spaces are trimmed.
  EXPECT_EQ(decode_header("  x\xFFy "), "x\xEF\xBF\xBDy");
  EXPECT_EQ(decode_header("\xC2\xA0subject\xE2\x80\x83"), "subject");  // Unicode white space trimmed
  EXPECT_EQ(decode_header("=? not a word"), "=? not a word");
}

TEST(ParseHeaders, IdsAndBrackets) {
  // Outer spaces and repeated brackets are stripped before exactly one pair is put back. An empty
  // id therefore gives "<>", a value that summary_from_fetch turns into an empty message_id.
  EXPECT_EQ(bracket(" <<a@b>> "), "<a@b>");
  EXPECT_EQ(bracket(""), "<>");
  EXPECT_EQ(header_ids(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(header_ids("<a@b>     <c@d>"), (std::vector<std::string>{"<a@b>", "<c@d>"}));
  // The group's name and its closing semicolon yield no address; only the two members count.
  EXPECT_EQ(addresses("Grupo: x@y, \"N\" <n@m>;").size(), 2u);
}

TEST(ParseFailures, UnreadableInputs) {
  // None of these has a header field: nothing at all, only white space, and words without a colon.
  for (std::string raw : {std::string(), std::string(" \r\n\r\n"), std::string("just some words\r\n")}) {
    auto r = parse_message(bytes(raw), MailSummary{}, std::nullopt);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error(), kUnreadable);
    // remote_urls reports no error for such input, just an empty list, while attachment_bytes
    // gives kUnreadable even for index 0.
    EXPECT_TRUE(remote_urls(bytes(raw)).empty());
    EXPECT_EQ(attachment_bytes(bytes(raw), 0).error(), kUnreadable);
  }
}

TEST(ParseFailures, SummaryMessageIdKeptWhenMissing) {
  MailSummary s;
  s.message_id = "<kept@x>";
  std::string raw = "Subject: x\r\n\r\nbody\r\n";
  auto r = parse_message(bytes(raw), s, std::nullopt);
  ASSERT_TRUE(r);
  // A message without its own Message-ID must not erase the id the summary already had; only the
  // message's own field stays empty.
  EXPECT_EQ(r->summary.message_id, "<kept@x>");
  EXPECT_EQ(r->message_id, "");
}

TEST(ParseSafety, DeepNestingIsOpaqueNotACrash) {
  std::string raw = "Subject: deep\r\n";
  const int levels = 100000;
  // Each round opens a multipart inside the previous one and none is closed. The Content-Type
  // written by round i+1 is the header of the part that round i's delimiter starts. Using stack
  // space for every level could exhaust it at this depth, so only a successful parse is asserted,
  // not what is found inside.
  for (int i = 0; i < levels; ++i)
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  raw += "Content-Type: text/plain\r\n\r\ndeepest\r\n";
  auto r = parse_message(bytes(raw), MailSummary{}, std::nullopt);
  ASSERT_TRUE(r);
}

TEST(ParseSafety, DeepEmbeddedMessages) {
  std::string raw = "Subject: deep\r\n";
  // The "Subject: n" of one round and the Content-Type of the next form a single header block, so
  // every round adds one embedded message inside the last.
  for (int i = 0; i < 100000; ++i) raw += "Content-Type: message/rfc822\r\n\r\nSubject: n\r\n";
  raw += "\r\nend\r\n";
  auto r = parse_message(bytes(raw), MailSummary{}, std::nullopt);
  ASSERT_TRUE(r);
}

TEST(ParseSafety, ManyParts) {
  std::string raw = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
  // Tests breadth instead of depth: 100,000 siblings must all be listed, and the generated name of
  // the last carries the full count.
  for (int i = 0; i < 100000; ++i) raw += "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
  raw += "--m--\r\n";
  auto r = parse_message(bytes(raw), MailSummary{}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->attachments.size(), 100000u);
  EXPECT_EQ(r->attachments.back().filename, "anexo-100000");
}

// ---- FETCH items ----

imap::Address addr(std::optional<imap::String> name, std::optional<imap::String> mailbox, std::optional<imap::String> host) {
  // Values follow the order of the fields in imap::Address; the second one is not used by these
  // tests and stays empty.
  return {std::move(name), std::nullopt, std::move(mailbox), std::move(host)};
}

TEST(ParseFetch, SummaryFromFetch) {
  imap::Fetch f;
  // A fetch with nothing filled in gives no summary. A uid and an envelope are enough for one, as
  // LocalPartsThatAreNoDotAtomAreQuoted shows.
  EXPECT_FALSE(summary_from_fetch(f, "acc", "INBOX", 7));
  f.uid = 42;
  f.flags = std::vector<std::string>{"\\Seen", "\\Flagged", "$Junk"};
  f.internal_date = "01-Jan-2024 10:00:00 +0100";
  imap::Envelope e;
  e.subject = "=?UTF-8?Q?Ol=C3=A1?=";
  e.sender = imap::Addresses{addr("=?UTF-8?Q?S=C3=A9?=", "s", "x.org")};
  e.message_id = " <>  ";
  f.envelope = e;
  auto s = summary_from_fetch(f, "acc", "INBOX", 7);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->account_id, "acc");
  EXPECT_EQ(s->uid, 42u);
  EXPECT_EQ(s->uidvalidity, 7u);
  EXPECT_TRUE(s->seen && s->flagged && !s->answered);
  EXPECT_EQ(s->subject, "Ol\xC3\xA1");
  EXPECT_EQ(s->from.name, "S\xC3\xA9");
  EXPECT_EQ(s->from.email, "s@x.org");
  // The date comes from internal_date converted to UTC: 10:00 at +0100 is 09:00Z.
  EXPECT_EQ(s->date, "2024-01-01T09:00:00Z");
  EXPECT_EQ(s->message_id, "");
  EXPECT_FALSE(s->has_attachments);

  // A from list that is present but empty differs from an absent one: the sender set above is not
  // used and the email stays empty.
  e.from = imap::Addresses{};
  e.message_id = "id@x";
  f.envelope = e;
  s = summary_from_fetch(f, "acc", "INBOX", 7);
  EXPECT_EQ(s->from.email, "");
  EXPECT_EQ(s->message_id, "<id@x>");
  // Without a host the email is the mailbox alone, with no "@" added.
  e.from = imap::Addresses{addr(std::nullopt, "group", std::nullopt)};
  f.envelope = e;
  f.internal_date = "31-Dec-2023 23:30:00 -0100";
  s = summary_from_fetch(f, "acc", "INBOX", 7);
  EXPECT_EQ(s->from.email, "group");
  // At -0100 an hour is added, so 23:30 on 31 December moves into the next day, month and year.
  EXPECT_EQ(s->date, "2024-01-01T00:30:00Z");
}

imap::BodyStructure leaf(std::string type, std::string sub, imap::Params params = {},
                         std::optional<imap::Disposition> disp = std::nullopt, std::optional<imap::String> id = std::nullopt) {
  imap::BodyStructure b;
  // Only the exact lower-case "text" gives the Text kind; everything else becomes Basic. An
  // embedded message needs its own kind, so HasAttachmentTable builds one by hand.
  b.kind = type == "text" ? imap::BodyStructure::Kind::Text : imap::BodyStructure::Kind::Basic;
  b.type = std::move(type);
  b.subtype = std::move(sub);
  b.params = std::move(params);
  b.disposition = std::move(disp);
  b.id = std::move(id);
  return b;
}

imap::BodyStructure multi(imap::List<imap::BodyStructure> parts) {
  imap::BodyStructure b;
  b.kind = imap::BodyStructure::Kind::Multipart;
  b.type = "multipart";
  b.subtype = "mixed";
  b.parts = std::move(parts);
  return b;
}

// Disposition names and parameter keys match in any letter case. An attachment disposition is
// enough without a name, and inline is not counted even with one. Otherwise a name or filename
// makes a PDF count, but not a text part or an image that has an id. These rules differ from those
// for parse_message's list, which does include a named inline image (tela.png in shown_cases), so
// the flag and the list can disagree.
TEST(ParseFetch, HasAttachmentTable) {
  imap::BodyStructure message;
  message.kind = imap::BodyStructure::Kind::Message;
  message.type = "message";
  message.subtype = "rfc822";
  struct Row {
    const char* name;
    imap::BodyStructure body;
    bool expected;
  } rows[] = {
      {"alternative of text and html", multi({leaf("text", "plain"), leaf("text", "html")}), false},
      {"attachment disposition without name", leaf("application", "pdf", {}, imap::Disposition{"ATTACHMENT", {}}), true},
      {"inline disposition with name", leaf("application", "pdf", {{"name", "a"}}, imap::Disposition{"Inline", {}}), false},
      {"image with name and id", leaf("image", "png", {{"name", "a.png"}}, std::nullopt, "<x>"), false},
      {"text with name", leaf("text", "plain", {{"name", "a.txt"}}), false},
      {"pdf with NAME key", multi({leaf("text", "plain"), leaf("application", "pdf", {{"NAME", "a.pdf"}})}), true},
      {"filename in other disposition", leaf("application", "pdf", {}, imap::Disposition{"x-odd", {{"FileName", "a"}}}), true},
      {"message/rfc822", multi({leaf("text", "plain"), message}), true},
      {"empty multipart", multi({}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(has_attachment(r.body), r.expected) << r.name;
}

}  // namespace
}  // namespace vrem::mail::parse

namespace vrem::mail::parse {
namespace {

// Listed sizes must equal the bytes handed out, for clean and for sloppy base64.
TEST(ParseAttachments, SizeMatchesBytesForEveryBase64Shape) {
  // Covers two, one and no padding characters, line breaks, spaces, a cut-off group, padding in
  // the middle, stray characters and an empty body. The encoded length alone cannot give the size:
  // the fourth body has 12 characters, of which only 8 are data, so it decodes to 6 bytes and not
  // 9.
  const char* bodies[] = {"AAECAw==", "AAECAwQ=", "AAECAwQF", "AAEC\r\nAwQF\r\n", "AA EC Aw==", "AAECA", "AAE=CAw==",
                          "!!AAEC", ""};
  for (const char* b : bodies) {
    std::string raw = std::string("Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                                  "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n") + b + "\r\n--b--\r\n";
    auto m = parse_message(Bytes(raw.data(), raw.size()), MailSummary{}, std::nullopt);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attachments.size(), 1u) << b;
    auto f = attachment_bytes(Bytes(raw.data(), raw.size()), 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(m->attachments[0].size, f->bytes.size()) << b;
  }
}

}  // namespace
}  // namespace vrem::mail::parse

namespace vrem::mail::parse {
namespace {

// Every leaf part that is neither the chosen text or HTML body nor one of its
// alternatives is offered to the attachment rules; what they keep is listed.
struct ShownCase {
  const char* what;
  std::string raw;
  std::vector<std::string> attachments;  // "name mime"
  // Compared after trim_crlf, so rows leave out the final line break.
  std::string text;
  std::optional<std::string> html;
};

// Needed because a body that is the whole message keeps the line break part() adds, while inside a
// multipart that break belongs to the delimiter. Trimming lets both kinds of row state the same
// text.
std::string trim_crlf(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// The headers must come without a final line break, since the blank line is added here. The
// closing CRLF puts the next delimiter at the start of a line.
std::string part(std::string_view headers, std::string_view body) {
  return std::string(headers) + "\r\n\r\n" + std::string(body) + "\r\n";
}

// The result begins with its own Content-Type header, so it can follow kHead as a whole message or
// be passed as a part of another multipart. Nested calls need different boundaries, as with "A"
// inside "M", or the inner delimiters would end the outer parts. The boundary is written without
// quotes and so must be a plain token.
std::string mixed(std::string_view boundary, std::vector<std::string> parts, std::string_view type = "mixed") {
  std::string m = "Content-Type: multipart/" + std::string(type) + "; boundary=" + std::string(boundary) + "\r\n\r\n";
  for (const auto& p : parts) m += "--" + std::string(boundary) + "\r\n" + p;
  return m + "--" + std::string(boundary) + "--\r\n";
}

// Ends after a header line without the blank line, so the Content-Type that follows still belongs
// to the same header.
const std::string kHead = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
const std::string kText = part("Content-Type: text/plain; charset=utf-8", "Veja a tela");
const std::string kPng = "iVBORw0KGgo=";  // 8 bytes

// kPng also serves as the body of the JPEG and video rows: the listed type comes from the header,
// not from the content.
std::vector<ShownCase> shown_cases() {
  // A nameless image the HTML does not use is dropped, while a nameless part marked as attachment
  // gets a generated name. Siblings in the alternative that supplied the bodies are dropped even
  // when named, as with invite.ics. The first text part becomes the body and a later named one,
  // b.txt, is listed. A Content-Type that is incomplete or does not parse is read as text. The
  // last row omits kHead on purpose: a header made only of Content-* fields still counts as a
  // message.
  return {
      {"named inline image in mixed",
       kHead + mixed("M", {kText, part("Content-Type: image/png\r\nContent-Disposition: inline; filename=tela.png\r\n"
                                       "Content-Transfer-Encoding: base64",
                                       kPng)}),
       {"tela.png image/png"}, "Veja a tela", std::nullopt},
      {"inline image before the text in mixed",
       kHead + mixed("M", {part("Content-Type: image/png; name=antes.png\r\nContent-Transfer-Encoding: base64", kPng),
                           kText}),
       {"antes.png image/png"}, "Veja a tela", std::nullopt},
      {"whole body one image with a disposition",
       kHead + part("Content-Type: image/jpeg\r\nContent-Disposition: inline; filename=\"foto.jpg\"\r\n"
                    "Content-Transfer-Encoding: base64",
                    kPng),
       {"foto.jpg image/jpeg"}, "", std::nullopt},
      {"whole body one image without a disposition",
       kHead + part("Content-Type: image/png; name=scan.png\r\nContent-Transfer-Encoding: base64", kPng),
       {"scan.png image/png"}, "", std::nullopt},
      {"video part",
       kHead + mixed("M", {kText, part("Content-Type: video/mp4; name=clip.mp4\r\nContent-Transfer-Encoding: base64",
                                       kPng)}),
       {"clip.mp4 video/mp4"}, "Veja a tela", std::nullopt},
      {"unnamed parts with the attachment disposition",
       kHead + mixed("M", {kText, part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment", "x"),
                           part("Content-Type: application/ms-tnef\r\nContent-Disposition: attachment", "y")}),
       {"anexo-1 application/octet-stream", "anexo-2 application/ms-tnef"}, "Veja a tela", std::nullopt},
      {"nameless inline image the HTML does not use",
       kHead + mixed("M", {mixed("A", {kText, part("Content-Type: text/html", "<p>oi</p>")}, "alternative"),
                           part("Content-Type: image/png\r\nContent-Transfer-Encoding: base64", kPng)}),
       {}, "Veja a tela", "<p>oi</p>"},
      {"alternatives of the chosen bodies are not listed",
       kHead + mixed("A", {kText, part("Content-Type: text/html", "<p>oi</p>"),
                           part("Content-Type: text/calendar; name=invite.ics", "BEGIN:VCALENDAR")},
                     "alternative"),
       {}, "Veja a tela", "<p>oi</p>"},
      {"Content-Type text with no subtype", kHead + part("Content-Type: text", "corpo"), {}, "corpo", std::nullopt},
      {"Content-Type that does not parse", kHead + part("Content-Type: ;;;", "corpo"), {}, "corpo", std::nullopt},
      {"text part with a broken Content-Type in mixed",
       kHead + mixed("M", {part("Content-Type: text", "primeiro"), part("Content-Type: text/plain; name=b.txt", "b")}),
       {"b.txt text/plain"}, "primeiro", std::nullopt},
      {"header of Content-* fields only",
       part("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit", "Ol\xC3\xA1"), {},
       "Ol\xC3\xA1", std::nullopt},
  };
}

TEST(ParseShown, EveryLeafIsShownOrListed) {
  for (const auto& c : shown_cases()) {
    SCOPED_TRACE(c.what);
    auto r = parse_message({c.raw.data(), c.raw.size()}, MailSummary{}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> got;
    for (const auto& a : r->attachments) got.push_back(a.filename + " " + a.mime);
    EXPECT_EQ(got, c.attachments);
    EXPECT_EQ(trim_crlf(r->text), c.text);
    EXPECT_EQ(r->html, c.html);
    // What is listed can be fetched.
    for (std::uint32_t i = 0; i < r->attachments.size(); ++i) {
      auto f = attachment_bytes({c.raw.data(), c.raw.size()}, i);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->filename, r->attachments[i].filename);
      EXPECT_EQ(f->bytes.size(), r->attachments[i].size);
    }
  }
}

TEST(ParseHeaders, AdjacentEncodedWordsAllDecoded) {
  // Each word padded: the parser's own decoder kept only the first.
  EXPECT_EQ(decode_header("=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?= =?ISO-2022-JP?B?GyRCJDMkcyRQJHMkTxsoQg==?="),
            "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"
            "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xB0\xE3\x82\x93\xE3\x81\xAF");
  // A folded line between two encoded words is dropped just like a single space.
  EXPECT_EQ(decode_header("=?ISO-2022-JP?B?GyRCJTUlVhsoQg==?=\r\n =?ISO-2022-JP?B?GyRCJTglJyUvJUgbKEI=?="),
            "\xE3\x82\xB5\xE3\x83\x96\xE3\x82\xB8\xE3\x82\xA7\xE3\x82\xAF\xE3\x83\x88");
  // A character split across two words, and text around encoded words.
  EXPECT_EQ(decode_header("=?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?= e =?UTF-8?B?w6k=?=!"), "caf\xC3\xA9 e \xC3\xA9!");
  // An unknown charset does not leave the word encoded: its decoded octets are used as they are.
  EXPECT_EQ(decode_header("=?x-unknown?Q?abc?="), "abc");
}

TEST(ParseFetch, LocalPartsThatAreNoDotAtomAreQuoted) {
  struct Case {
    const char* mailbox;
    const char* email;
  };
  // Letters, digits, "+" and single inner dots need no quotes. A space or two dots in a row do,
  // and quotes inside the name also get a backslash. Non-ASCII UTF-8 letters stay unquoted.
  const Case cases[] = {
      {"System Administrator", "\"System Administrator\"@example.com"},
      {"first.last+tag", "first.last+tag@example.com"},
      {"a..b", "\"a..b\"@example.com"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"@example.com"},
      {"jo\xC3\xA3o", "jo\xC3\xA3o@example.com"},
  };
  for (const auto& c : cases) {
    imap::Fetch f;
    f.uid = 1;
    imap::Envelope e;
    imap::Address a;
    a.mailbox = c.mailbox;
    a.host = "example.com";
    e.from = imap::Addresses{a};
    f.envelope = e;
    EXPECT_EQ(summary_from_fetch(f, "acc", "INBOX", 1)->from.email, c.email);
  }
}

}  // namespace
}  // namespace vrem::mail::parse
