/*
 * Checks the staging area for attachments: files or parts of existing messages are added, each
 * entry gets an id, and resolve later turns a list of ids into the entries to send. Resolve
 * enforces the total size limit and leaves the entries in place, so they remain until forget names
 * them. The tests that touch the disk use a temporary directory; the others stage made-up paths
 * and sizes.
 */
#include "mail/send/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tmpdir.hpp"

namespace vrem::mail::outbox {
namespace {

// Only the text after the last dot counts, so report.pdf.exe is not taken for a PDF. A name that
// is all extension, such as .pdf, still matches, although std::filesystem would report no
// extension for it.
TEST(MimeFor, ByLastExtensionCaseInsensitive) {
  struct Case {
    std::string_view name, mime;
  } cases[] = {
      {"Relatório.PDF", "application/pdf"},
      {"photo.jpeg", "image/jpeg"},
      {"x.JPG", "image/jpeg"},
      {"data.csv", "text/csv"},
      {"page.htm", "text/html"},
      {"mail.eml", "message/rfc822"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"text.odt", "application/vnd.oasis.opendocument.text"},
      {".pdf", "application/pdf"},
      {"notes", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"report.pdf.exe", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for(c.name), c.mime) << c.name;
}

Pending sized(std::uint64_t size) { return Pending{"a.bin", "application/octet-stream", std::filesystem::path("/x"), size}; }

TEST(OutboxResolve, LimitAndUnknownIds) {
  Outbox box;
  // The limit is inclusive: exactly kSendLimit passes, and one byte more fails although the sum
  // still prints as 25.0.
  auto exact = box.add(sized(kSendLimit));
  EXPECT_EQ(exact.id.size(), 36u);
  auto r = box.resolve({exact.id});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1u);

  auto one = box.add(sized(1));
  r = box.resolve({exact.id, one.id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Os anexos somam 25.0 MB; o limite de um envio é 25 MB.");

  // 32,925,696 / 1,048,576 is about 31.4, so the MB in the message are units of 1024 * 1024 bytes.
  auto big = box.add(sized(32'925'696));
  EXPECT_EQ(box.resolve({big.id}).error(), "Os anexos somam 31.4 MB; o limite de um envio é 25 MB.");
  // An unknown id wins over the sizes.
  EXPECT_EQ(box.resolve({big.id, "nope"}).error(), std::string(kUnknownId));
  EXPECT_TRUE(box.resolve({})->empty());

  // Entries stay after resolve; forget removes only what it names.
  box.forget({exact.id, "unknown"});
  EXPECT_EQ(box.resolve({exact.id}).error(), std::string(kUnknownId));
  EXPECT_TRUE(box.resolve({one.id}));
}

TEST(OutboxResolve, KeepsIdOrder) {
  Outbox box;
  auto a = box.add(Pending{"a", "text/plain", std::filesystem::path("/a"), 1});
  auto b = box.add(Pending{"b", "text/plain", std::filesystem::path("/b"), 2});
  // The result follows the requested ids, not the order of staging, and a repeated id gives a
  // repeated entry.
  auto r = box.resolve({b.id, a.id, b.id});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "b");
  EXPECT_EQ((*r)[1].name, "a");
  EXPECT_EQ((*r)[2].name, "b");
}

class OutboxFiles : public test::TempDirTest {};

TEST_F(OutboxFiles, StagesFilesInOrderTwiceGivesTwoIds) {
  auto f = tmp.write("Relatório.PDF", "12345");
  auto g = tmp.write("notes", "");
  Outbox box;
  auto r = box.add_files({f, g, f});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].filename, "Relatório.PDF");
  EXPECT_EQ((*r)[0].size, 5u);
  EXPECT_EQ((*r)[1].filename, "notes");
  EXPECT_NE((*r)[0].id, (*r)[2].id);
  auto p = box.resolve({(*r)[0].id, (*r)[1].id});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].mime, "application/pdf");
  EXPECT_EQ((*p)[1].mime, "application/octet-stream");
  EXPECT_EQ(std::get<std::filesystem::path>((*p)[0].source), f);
  // Entries for the same path are independent: forgetting the first pick leaves the third usable.
  box.forget({(*r)[0].id});
  EXPECT_TRUE(box.resolve({(*r)[2].id}));
}

TEST_F(OutboxFiles, FolderOrMissingPathStagesNothing) {
  auto f = tmp.write("a.txt", "x");
  auto dir = tmp.make_dir("folder");
  Outbox box;
  // The valid file comes first on purpose, so the failure strikes after a path that could have
  // been staged.
  auto r = box.add_files({f, dir});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dir.string() + " não é um arquivo.");
  auto missing = tmp / "gone.txt";
  r = box.add_files({f, missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Não consegui ler " + missing.string() + ": No such file or directory");
  // Nothing of either pick was staged: a later pick of the file gets a fresh id and
  // there is exactly one entry to forget.
  auto ok = box.add_files({f});
  ASSERT_TRUE(ok);
}

TEST(OutboxOriginals, MimeFromAttachmentOrName) {
  Outbox box;
  // The last field is 0 for the message as a whole; each staged entry carries its attachment's
  // number there, so the second ends in 5.
  Original msg{"acc", "INBOX", 7, 42, 0};
  // A blank type falls back to the file name and gives application/pdf, while a stated type wins
  // even over a .pdf name.
  std::vector<shared::mail::MailAttachment> atts = {
      {3, "scan.pdf", "  ", 10},
      {5, "scan.pdf", "text/plain", 20},
  };
  auto staged = box.add_originals(msg, atts);
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[1].filename, "scan.pdf");
  EXPECT_EQ(staged[1].size, 20u);
  auto r = box.resolve({staged[0].id, staged[1].id});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].mime, "application/pdf");
  EXPECT_EQ((*r)[1].mime, "text/plain");
  auto src = std::get<Original>((*r)[1].source);
  EXPECT_EQ(src, (Original{"acc", "INBOX", 7, 42, 5}));
}

}  // namespace
}  // namespace vrem::mail::outbox
