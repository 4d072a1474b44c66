/*
 * Builds outgoing messages and parses the resulting bytes back with GMime, so the checks see what
 * a receiving program would read. Raw bytes are searched where parsing would hide the matter, such
 * as line endings, 7-bit text or an empty subject line. The tests cover the headers and their
 * order, the separate recipient list, attachments, threading headers and refused addresses. The
 * last one puts line breaks into outside text and expects no extra header.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mail/send/smtp.hpp"

namespace vrem::mail::smtp {
namespace {

using shared::mail::MailAccount;
using shared::mail::MailAddress;
using shared::mail::OutgoingMail;

// The email ends in a space, so the sender address and the domain of the message id come out right
// only if it is trimmed.
MailAccount account() {
  MailAccount a;
  a.id = "acc";
  a.display_name = "Ana Souza";
  a.email = "ana@exemplo.com.br ";
  a.username = "ana";
  return a;
}

// The body has accented text and lines starting with a dot, which have a special meaning in SMTP.
// They must decode unchanged, with no dot added or lost.
OutgoingMail mail_to(std::vector<MailAddress> to) {
  OutgoingMail m;
  m.account_id = "acc";
  m.to = std::move(to);
  m.subject = "Olá";
  m.body = "Corpo\ncom acentuação\n.\n.x\n";
  return m;
}

// The formatted message parsed back.
struct Parsed {
  // Holds the one reference that the destructor drops. A copy would drop it a second time, so pass
  // this by reference. It stays null when parsing yields no message.
  GMimeMessage* msg = nullptr;
  explicit Parsed(const std::string& bytes) {
    g_mime_init();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    msg = g_mime_parser_construct_message(p, nullptr);
    g_object_unref(p);
    g_object_unref(s);
  }
  ~Parsed() {
    if (msg) g_object_unref(msg);
  }
  // An absent header gives nullopt and an empty one gives "", so the tests can tell them apart.
  std::optional<std::string> header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    if (!v) return std::nullopt;
    return std::string(v);
  }
  // Keeps the order of the message and lists a repeated header each time, which both the order
  // check and the counts depend on.
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(msg));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i)
      out.emplace_back(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)));
    return out;
  }
  std::string addresses(GMimeAddressType type) const {
    // GMime hands over a string that the caller frees, or null for an empty list. Passing FALSE
    // leaves names readable, without encoded words.
    char* s = internet_address_list_to_string(g_mime_message_get_addresses(msg, type), nullptr, FALSE);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
};

std::string decoded_content(GMimeObject* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing through the wrapper undoes the transfer encoding, so the result is the original
  // content and not base64 text.
  g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream and has to be copied before the stream is released. The
  // explicit length keeps zero bytes inside the content.
  std::string s(reinterpret_cast<const char*>(b->data), b->len);
  g_object_unref(out);
  return s;
}

// Every LF must follow a CR and every CR must precede an LF. A leading "\n" fails, a trailing "\r"
// fails, and an empty text passes.
bool only_crlf(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
  }
  return true;
}

bool seven_bit(const std::string& s) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass as smaller than 0x80
  // without the cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(BuildMessage, HeadersInOrderNoBccAndTextBody) {
  // A blank display name must vanish and the padded address be trimmed, leaving a bare address in
  // the To header.
  auto m = mail_to({{"  ", " bob@example.org "}});
  m.bcc = {{"Carla", "carla@example.org"}};
  auto built = build_message(account(), m, {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(only_crlf(built->formatted));
  EXPECT_TRUE(seven_bit(built->formatted));
  // Carla may appear only in the recipient list used for delivery, after the To address, and
  // nowhere in the bytes every recipient gets.
  EXPECT_EQ(built->formatted.find("carla"), std::string::npos);
  EXPECT_EQ(built->from, "ana@exemplo.com.br");
  EXPECT_EQ(built->recipients, (std::vector<std::string>{"bob@example.org", "carla@example.org"}));

  Parsed p(built->formatted);
  ASSERT_TRUE(p.msg);
  auto names = p.header_names();
  // The minimum keeps the range inside the vector if fewer than five headers come back, so the
  // comparison fails instead of reading past the end.
  std::vector<std::string> first(names.begin(), names.begin() + std::min<std::size_t>(5, names.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"From", "Subject", "Message-Id", "Date", "To"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bcc"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "References"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "In-Reply-To"), 0);
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), "bob@example.org");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), "Ana Souza <ana@exemplo.com.br>");
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), "Olá");
  // The shape of a random UUID: the third group starts with the version 4, and the fourth with 8,
  // 9, a or b. The domain is taken from the sender's address.
  std::regex id(R"(<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@exemplo\.com\.br>)");
  EXPECT_TRUE(std::regex_match(built->message_id, id)) << built->message_id;
  // GMime returns the id without its angle brackets, so they are put back for the comparison.
  EXPECT_EQ("<" + std::string(g_mime_message_get_message_id(p.msg)) + ">", built->message_id);

  GMimeObject* body = g_mime_message_get_mime_part(p.msg);
  ASSERT_TRUE(GMIME_IS_PART(body));
  char* ct = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body));
  EXPECT_STREQ(ct, "text/plain");
  g_free(ct);
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(body, "charset"), "utf-8");
  auto decoded = decoded_content(body);
  // The message uses CRLF while the input had plain LF, so the CRs are dropped before comparing.
  std::erase(decoded, '\r');
  EXPECT_EQ(decoded, "Corpo\ncom acentuação\n.\n.x\n");

  // The Graph form names the Bcc recipient in a header; everything else is equal.
  auto graph = built->with_bcc();
  Parsed g(graph);
  EXPECT_EQ(g.addresses(GMIME_ADDRESS_TYPE_BCC), "Carla <carla@example.org>");
  // The sizes differ by exactly the Bcc header, so nothing else was added or lost.
  EXPECT_EQ(graph.size(), built->formatted.size() + built->bcc_header.size());

  // The same input built twice must get two different ids.
  auto again = build_message(account(), m, {});
  EXPECT_NE(again->message_id, built->message_id);
}

TEST(BuildMessage, EmptySubjectKeptAndAttachmentsInOrder) {
  auto m = mail_to({{"Bob", "bob@example.org"}});
  m.subject = "";
  std::string binary(3000, '\0');
  // As 7 and 256 have no common factor, the sequence runs through all 256 byte values before
  // repeating. Zero bytes, CR and LF are thus in the file and must survive the encoding.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  // "not a type" and "text/plain;" are not valid types, and such files are sent as
  // application/octet-stream.
  std::vector<outbox::OutgoingFile> files = {
      {"Relatório de março.pdf", "application/pdf", binary},
      {"dados", "not a type", "abc"},
      {"x.txt", "text/plain;", "plain text\n"},
  };
  auto built = build_message(account(), m, files);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(only_crlf(built->formatted));
  EXPECT_TRUE(seven_bit(built->formatted));
  // The header must be written even when empty. The raw bytes are searched because they show the
  // exact line.
  EXPECT_NE(built->formatted.find("\r\nSubject: \r\n"), std::string::npos) << built->formatted.substr(0, 400);

  Parsed p(built->formatted);
  ASSERT_TRUE(p.msg);
  GMimeObject* root = g_mime_message_get_mime_part(p.msg);
  ASSERT_TRUE(GMIME_IS_MULTIPART(root));
  GMimeMultipart* mixed = GMIME_MULTIPART(root);
  // The text body comes first, followed by the three files in the order given.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
  auto type_of = [&](int i) {
    char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(g_mime_multipart_get_part(mixed, i)));
    std::string s = t;
    g_free(t);
    return s;
  };
  EXPECT_EQ(type_of(0), "text/plain");
  EXPECT_EQ(type_of(1), "application/pdf");
  EXPECT_EQ(type_of(2), "application/octet-stream");
  EXPECT_EQ(type_of(3), "application/octet-stream");
  GMimePart* pdf = GMIME_PART(g_mime_multipart_get_part(mixed, 1));
  EXPECT_STREQ(g_mime_part_get_filename(pdf), "Relatório de março.pdf");
  EXPECT_STREQ(g_mime_object_get_disposition(GMIME_OBJECT(pdf)), "attachment");
  EXPECT_EQ(decoded_content(GMIME_OBJECT(pdf)), binary);
  // The file name is encoded as UTF-8, not Latin-1.
  EXPECT_NE(built->formatted.find("UTF-8''"), std::string::npos);
  EXPECT_EQ(decoded_content(g_mime_multipart_get_part(mixed, 2)), "abc");
}

TEST(BuildMessage, ReferencesAndInReplyTo) {
  struct Case {
    std::vector<std::string> references;
    std::optional<std::string> in_reply_to;
    // Blank entries are dropped and repeats in the list are kept. The replied-to id is trimmed and
    // appended to References unless the list already ends with it: "<b@x>" is not added again,
    // while "<c@x>" becomes the third. A blank id with an empty list yields neither header.
    std::optional<std::string> want_refs, want_reply;
  } cases[] = {
      {{"<a@x>", "  ", "<b@x>"}, "  <b@x> ", "<a@x> <b@x>", "<b@x>"},
      {{"<a@x>", "<b@x>"}, "<c@x>", "<a@x> <b@x> <c@x>", "<c@x>"},
      {{"<a@x>", "<a@x>"}, std::nullopt, "<a@x> <a@x>", std::nullopt},
      {{}, "   ", std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = mail_to({{"", "bob@example.org"}});
    m.references = c.references;
    m.in_reply_to = c.in_reply_to;
    auto built = build_message(account(), m, {});
    ASSERT_TRUE(built);
    Parsed p(built->formatted);
    auto refs = p.header("References");
    // A long header may be folded over several lines, so each run of white space is reduced to one
    // space before comparing.
    if (refs) refs = std::regex_replace(*refs, std::regex("\\s+"), " ");
    EXPECT_EQ(refs, c.want_refs);
    EXPECT_EQ(p.header("In-Reply-To"), c.want_reply);
  }
}

TEST(BuildMessage, RefusedInputs) {
  struct Case {
    std::vector<MailAddress> to, cc;
    // One bad address refuses the whole message, even beside a good one, and the error quotes it
    // trimmed: " carla@ " is shown as "carla@". Angle brackets, spaces and control characters are
    // refused because an address goes between brackets in an SMTP command, where they could end it
    // early. Brackets inside a domain literal such as [a<b] are refused as well.
    std::string error;
  } cases[] = {
      {{}, {}, "Informe ao menos um destinatário."},
      {{{"", "bob@example.org"}}, {{"", " carla@ "}}, "Endereço de e-mail inválido: carla@"},
      {{{"", "no-at-sign"}}, {}, "Endereço de e-mail inválido: no-at-sign"},
      {{{"", "a b@example.org"}}, {}, "Endereço de e-mail inválido: a b@example.org"},
      {{{"", "x@example.org>\r\nRCPT TO:<evil@example.org"}}, {}, "Endereço de e-mail inválido: x@example.org>\r\nRCPT TO:<evil@example.org"},
      {{{"", "<x@example.org>"}}, {}, "Endereço de e-mail inválido: <x@example.org>"},
      {{{"", "x@[a>NOTIFY=NEVER]"}}, {}, "Endereço de e-mail inválido: x@[a>NOTIFY=NEVER]"},
      {{{"", "x@[a<b]"}}, {}, "Endereço de e-mail inválido: x@[a<b]"},
      {{{"", "x@exa\x01mple.org"}}, {}, "Endereço de e-mail inválido: x@exa\x01mple.org"},
  };
  for (const auto& c : cases) {
    auto m = mail_to(c.to);
    m.cc = c.cc;
    auto built = build_message(account(), m, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
  }
  auto bad_sender = account();
  // The sender's address has to pass the same check as the recipients.
  bad_sender.email = "ana";
  EXPECT_EQ(build_message(bad_sender, mail_to({{"", "bob@example.org"}}), {}).error(), "Endereço de e-mail inválido: ana");
}

// Line breaks sit in the display name, subject, reply id, reference and file name. The text after
// a break may remain, but only as part of the value it came in.
TEST(BuildMessage, OutsideTextCannotAddHeaders) {
  auto m = mail_to({{"Bob\r\nBcc: evil@example.org", "bob@example.org"}});
  m.subject = "Oi\r\n\r\nX-Injected: 1";
  m.in_reply_to = "<a@x>\nX-Other: 2";
  m.references = {"<r@x>\r\nX-Third: 3"};
  auto built = build_message(account(), m, {{"a\r\nX-File: 4.txt", "text/plain", "x"}});
  ASSERT_TRUE(built);
  Parsed p(built->formatted);
  auto names = p.header_names();
  for (const char* bad : {"Bcc", "X-Injected", "X-Other", "X-Third"})
    EXPECT_EQ(std::count(names.begin(), names.end(), bad), 0) << bad;
  // The file name belongs to the headers of a part, which the message's header list does not
  // include, so the raw bytes are searched for a line starting with X-File.
  EXPECT_EQ(built->formatted.find("\nX-File"), std::string::npos);
  // The address inside Bob's display name must not turn into a recipient.
  EXPECT_EQ(built->recipients, (std::vector<std::string>{"bob@example.org"}));
  // The whole run of line breaks becomes a single space, which leaves the subject on one line.
  EXPECT_STREQ(g_mime_message_get_subject(p.msg), "Oi X-Injected: 1");
}

}  // namespace
}  // namespace vrem::mail::smtp
