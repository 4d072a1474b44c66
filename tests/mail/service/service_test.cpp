// The mail service's local operations: attachments cut out of a raw
// message, the files of a forwarded message, whether a provider files sent
// mail itself, and the merge order of the unified lists.
#include <gtest/gtest.h>

#include <array>

#include "mail/limits.hpp"
#include "mail/mime/parse.hpp"
#include "mail/service/service.hpp"
#include "mail/service/unified.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::service {
namespace {

using platform::block_on;

// Two attachments: a text file and a base64 binary one.
const std::string kRaw =
    "From: Ana <ana@example.com>\r\n"
    "Subject: anexos\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "segue\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; name=\"notas.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"notas.txt\"\r\n"
    "\r\n"
    "linha 1\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"dados.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"dados.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--b1--\r\n";

// The index counts attachments alone: the body part "segue" comes first in the message, yet index
// 0 is notas.txt.
TEST(MailServiceAttachments, OneAttachmentByIndexAndItsMissingIndex) {
  auto first = block_on(attachment(kRaw, 0));
  // ASSERT rather than EXPECT, since the lines below dereference the result and must not run on an
  // error.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->filename, "notas.txt");
  // No trailing line break: in MIME the CRLF before a boundary belongs to the boundary, not to the
  // part.
  EXPECT_EQ(first->bytes, "linha 1");
  auto second = block_on(attachment(kRaw, 1));
  ASSERT_TRUE(second) << second.error();
  // "AAECAw==" decodes to the bytes 00 01 02 03. The explicit length 4 is needed because a string
  // built from the bare literal would end at its leading zero byte.
  EXPECT_EQ(second->bytes, std::string("\x00\x01\x02\x03", 4));
  auto none = block_on(attachment(kRaw, 2));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), parse::kNoAttachment);
}

TEST(MailServiceAttachments, OriginalFilesKeepTheOrderAndTheNamesAsked) {
  // Asked in reverse of the message's order and under other names and types, so a result that
  // followed the message's own headers would fail.
  auto files = block_on(original_files(kRaw, {{1, "renomeado.bin", "application/x-dados"}, {0, "a.txt", "text/plain"}}));
  ASSERT_TRUE(files) << files.error();
  std::vector<std::array<std::string, 3>> got;
  for (auto& f : *files) got.push_back({f.name, f.mime, f.bytes});
  EXPECT_EQ(got, (std::vector<std::array<std::string, 3>>{
                     {"renomeado.bin", "application/x-dados", std::string("\x00\x01\x02\x03", 4)},
                     {"a.txt", "text/plain", "linha 1"}}));
  // Asking for no files is a success with an empty list, not an error.
  auto empty = block_on(original_files(kRaw, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One bad part among good ones: only its failure, no files.
  auto broken = block_on(original_files(kRaw, {{0, "a", "text/plain"}, {9, "b", "text/plain"}, {1, "c", "x/y"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), parse::kNoAttachment);
}

// The first row matches by its IMAP host alone and the third by its SMTP host alone. The last
// three hold near misses, such as a digit 1 for the l in gmail or .co for .com, which must not
// match.
TEST(MailServiceSavesSent, ProviderHostsInAnyCaseOnEitherServer) {
  struct Row {
    const char* imap;
    const char* smtp;
    bool saves;
  } rows[] = {
      {"IMAP.GMAIL.COM", "smtp.example.com", true},
      {"outlook.office365.com", "smtp.office365.com", true},
      {"imap.example.com", "smtp-mail.Outlook.com", true},
      {"imap.example.com", "smtp.example.com", false},
      {"imap.gmai1.com", "smtp.outlook.co", false},
      {"gmail.co", "office-365.com", false},
  };
  for (const auto& r : rows) {
    // Just the two hosts are set, so the answer cannot rest on any other account field.
    shared::mail::MailAccount a;
    a.imap.host = r.imap;
    a.smtp.host = r.smtp;
    EXPECT_EQ(server_saves_sent(a), r.saves) << r.imap << " / " << r.smtp;
  }
}

// Sets only the account, UID and date that the merge orders by; the tests add a subject where they
// must tell equals apart.
shared::mail::MailSummary at(std::string account, std::uint32_t uid, std::string date) {
  shared::mail::MailSummary s;
  s.account_id = std::move(account);
  s.uid = uid;
  s.date = std::move(date);
  return s;
}

// A key is whole seconds since 1970 in UTC, with the offset taken off: 10:00 at +02:00 and 07:30
// at -00:30 are both 08:00Z, 1714550400. A fraction is dropped, not rounded, so .999 gives the
// same key.
TEST(MailServiceMerge, DateKeysOfRfc3339Texts) {
  struct Row {
    const char* date;
    std::int64_t key;
  } rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T08:00:00Z", 1714550400},
      {"2024-05-01T10:00:00+02:00", 1714550400},
      {"2024-05-01T10:00:00.999+02:00", 1714550400},
      {"2024-05-01t07:30:00-00:30", 1714550400},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& r : rows) EXPECT_EQ(date_key(r.date), r.key) << r.date;
  // Unparsable dates need a key below that of real ones, so that they sort last; zero or -1 would
  // not do, as both are valid keys above.
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  for (const char* bad : {"", "2024-05-01", "2024-05-01T08:00:00", "2024-13-01T08:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T08:00:00.Z", "2024-05-01T08:00:00+0200",
                          "2024-05-01T08:00:00Z ", "Wed, 01 May 2024 08:00:00 +0000"})
    EXPECT_EQ(date_key(bad), lowest) << bad;
}

TEST(MailServiceMerge, NewestFirstThenAccountThenUidAndCut) {
  // Neither list arrives sorted. Four entries share the key 1714550400: b/5 through its offset,
  // a/2 through its dropped half second, a/1 and B/7 as written.
  std::vector<std::vector<shared::mail::MailSummary>> lists = {
      {at("b", 5, "2024-05-01T10:00:00+02:00"), at("b", 9, "garbage"), at("b", 3, "2024-05-02T00:00:00Z")},
      {at("a", 1, "2024-05-01T08:00:00Z"), at("a", 2, "2024-05-01T08:00:00.5Z"), at("a", 4, ""),
       at("B", 7, "2024-05-01T08:00:00Z")},
  };
  auto merged = merge_unified(lists, kUncut);
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& s : merged) order.emplace_back(s.account_id, s.uid);
  // Equal seconds: "B" < "a" < "b" by bytes; then the higher UID. Dates that
  // do not parse come last, by the same rule.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"b", 3}, {"B", 7}, {"a", 2}, {"a", 1}, {"b", 5}, {"a", 4}, {"b", 9}}));
  // The cut comes after the sort: b/3 stands last in its own list but is the newest of all, so
  // trimming the input first could lose it.
  EXPECT_EQ(merge_unified(lists, 2).size(), 2u);
  EXPECT_EQ(merge_unified(lists, 2)[0].uid, 3u);
  EXPECT_TRUE(merge_unified({}, 50).empty());
}

// With account, UID and date all equal, no sort key decides, so the order of the input lists has
// to survive the sort.
TEST(MailServiceMerge, EqualSummariesKeepTheirListOrder) {
  auto one = at("a", 1, "2024-05-01T08:00:00Z");
  auto two = one;
  one.subject = "first";
  two.subject = "second";
  auto merged = merge_unified({{one}, {two}}, 10);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].subject, "first");
  EXPECT_EQ(merged[1].subject, "second");
}

// 200 is the largest size passed through unchanged; a larger request is lowered to it rather than
// refused.
TEST(MailServicePageSize, ZeroMeansFiftyAndTheCapIsTwoHundred) {
  EXPECT_EQ(page_size(0), 50u);
  EXPECT_EQ(page_size(7), 7u);
  EXPECT_EQ(page_size(200), 200u);
  EXPECT_EQ(page_size(500), 200u);
}

}  // namespace
}  // namespace vrem::mail::service
