// Saving an attachment through the router against Dovecot, the save dialog
// answered by the test.
#include <gtest/gtest.h>

#include "commands/mail/mail_fixture.hpp"
#include "shared/encoding.hpp"
#include "support/small_tmpfs.hpp"

namespace vrem::commands {
namespace {

using test::mailcmd::has;

// The 70000 bytes take each value from 0 to 255, so zero bytes and line ends are among them. i * 7
// alone would repeat every 256 bytes; i / 300 shifts the pattern along (i = 299 gives 45, i = 300
// gives 53, a step of 8 instead of 7), so a block lost, doubled or swapped on the way shows in the
// comparison.
std::string bytes_of_attachment() {
  std::string b;
  for (int i = 0; i < 70000; ++i) b += static_cast<char>((i * 7 + i / 300) & 0xFF);
  return b;
}

// Both headers give the name as "../sub/relatório.pdf", once as an encoded word and once in
// percent form, so the proposed name has folders to lose. The text part before the PDF does not
// count as an attachment: the PDF is index 0.
std::string with_attachment(const std::string& bytes) {
  std::string b64 = shared::encoding::base64_encode(bytes);
  std::string wrapped;
  // MIME allows 76 characters on an encoded line. 70000 bytes make 93336 characters: 1228 full
  // lines and a last one of 8, which substr cuts short by itself.
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: Anexo\r\n"
         "Date: Wed, 01 May 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsegue o relatório\r\n"
         "--b1\r\nContent-Type: application/pdf; name=\"=?UTF-8?Q?..=2Fsub=2Frelat=C3=B3rio.pdf?=\"\r\n"
         "Content-Disposition: attachment; filename*=UTF-8''..%2Fsub%2Frelat%C3%B3rio.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         wrapped + "--b1--\r\n";
}

class MailAttachmentDovecot : public ::testing::Test {
 protected:
  // The user must exist before the message is appended, and the account must be saved before its
  // id can go into args().
  void SetUp() override {
    dovecot.imap().add_user({"saver", "pw-saver"});
    ASSERT_TRUE(env.start());
    dovecot.append("INBOX", with_attachment(bytes));
    id = dovecot.save(dovecot.imap().plain_port());
    validity = dovecot.uidvalidity("INBOX");
    uid = dovecot.uids("INBOX").at(0);
  }
  // at_validity 0 stands for the folder's present value; IMAP has no UIDVALIDITY of 0, so no real
  // value is hidden by it.
  std::string args(std::uint32_t index, std::uint32_t at_validity = 0) {
    return nlohmann::json{{"accountId", id},
                          {"folder", "INBOX"},
                          {"uidvalidity", at_validity ? at_validity : validity},
                          {"uid", uid},
                          {"index", index}}
        .dump();
  }
  const std::string bytes = bytes_of_attachment();
  // Declared before dovecot, which takes a reference to it, and so destroyed after it.
  test::ErpApp env;
  test::mailcmd::MailDovecot dovecot{env, "saver", "pw-saver"};
  test::TempDir out{"saved"};
  std::string id;
  std::uint32_t validity = 0, uid = 0;
};

TEST_F(MailAttachmentDovecot, SavedToTheChosenPathWithItsBytesAndTheMessageStaysUnseen) {
  // Longer than the attachment's 70000 bytes: writing over it without cutting it would leave a
  // tail of x.
  auto target = out.write("existing.pdf", std::string(200000, 'x'));  // replaced whole
  env.dialogs().answer_save(target.string());
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), nlohmann::json(target.string()).dump());
  EXPECT_EQ(out.read(target), bytes);
  auto dialogs = env.dialogs().save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].default_name, "relatório.pdf");
  EXPECT_TRUE(dialogs[0].title.empty());
  // A plain body fetch sets \Seen in IMAP, so the part has to be read by peeking.
  EXPECT_FALSE(has(dovecot.flags("INBOX", uid), "\\Seen"));

  // A file URL of the local machine is a path as well.
  env.dialogs().answer_save("file://localhost" + (out.path() / "b%20c.pdf").string());
  // The answer and the file both carry the decoded name: "b%20c.pdf" became "b c.pdf".
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), nlohmann::json((out.path() / "b c.pdf").string()).dump());
  EXPECT_EQ(out.read("b c.pdf"), bytes);
}

TEST_F(MailAttachmentDovecot, CancelWritesNothingAndBadArgumentsFailBeforeTheDialog) {
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), "null");  // nothing queued: cancelled
  env.dialogs().answer_save(std::nullopt);
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), "null");
  // Both cancelled calls did open a dialog; this count is the base for the check after the bad
  // arguments.
  EXPECT_EQ(env.dialogs().save_dialogs().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));

  struct Case {
    std::string args, want;
  };
  // Each row spoils one argument and keeps the others good, so the text tells which check refused
  // it.
  const Case cases[] = {
      {args(1), "ERR: Anexo não encontrado nesta mensagem."},
      {args(0, validity + 1), "ERR: A pasta mudou no servidor; recarregue a lista."},
      {nlohmann::json{{"accountId", id}, {"folder", "INBOX"}, {"uidvalidity", validity}, {"uid", uid + 100},
                      {"index", 0}}
           .dump(),
       "ERR: A mensagem não existe mais nesta pasta."},
      {nlohmann::json{{"accountId", "nobody"}, {"folder", "INBOX"}, {"uidvalidity", validity}, {"uid", uid},
                      {"index", 0}}
           .dump(),
       "ERR: Conta de e-mail não encontrada."},
  };
  for (const auto& c : cases) EXPECT_EQ(env.text("mail_save_attachment", c.args), c.want) << c.args;
  EXPECT_EQ(env.dialogs().save_dialogs().size(), 2u);  // no dialog for any of them

  // A path that cannot be written, and a URL of another machine.
  env.dialogs().answer_save((out.path() / "no-such-dir" / "x.pdf").string());
  // The missing folder is not created; the reason of the system follows the path.
  EXPECT_EQ(env.text("mail_save_attachment", args(0)),
            "ERR: Não consegui gravar o anexo em " + (out.path() / "no-such-dir" / "x.pdf").string() +
                ": No such file or directory");
  // Only the local machine may be named in a file URL: "localhost" is accepted above, "server" is
  // not.
  env.dialogs().answer_save("file://server/x.pdf");
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), "ERR: Caminho inválido: URL is not a valid path");
  EXPECT_FALSE(has(dovecot.flags("INBOX", uid), "\\Seen"));

  // The server gone: no attachment, whatever the cache holds.
  dovecot.save(test::free_port(), 1, id);
  // With a good path ready, late.pdf could be created; its absence shows that a failed fetch does
  // not leave even an empty file.
  env.dialogs().answer_save((out.path() / "late.pdf").string());
  EXPECT_TRUE(env.text("mail_save_attachment", args(0)).starts_with("ERR: IMAP (entrada)"));
  EXPECT_FALSE(std::filesystem::exists(out.path() / "late.pdf"));
}

// The disk fills while the attachment is written over the user's file: the
// old file stays byte for byte and nothing else is left beside it.
TEST_F(MailAttachmentDovecot, AFailedSaveOverAnExistingFileOnAFullDiskLeavesItWhole) {
  // 20000 old bytes and 70000 new ones fit together in 131072, which a save needs when it keeps
  // the old file until the new one is complete.
  test::SmallTmpfs disk(128 * 1024);  // room for the old file and the new one once the filler goes
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string old(20000, 'o');
  disk.fill_after("report.pdf", old);
  const auto target = disk.path() / "report.pdf";
  env.dialogs().answer_save(target.string());
  EXPECT_EQ(env.text("mail_save_attachment", args(0)),
            "ERR: Não consegui gravar o anexo em " + target.string() + ": No space left on device");
  EXPECT_EQ(test::read_file(target), old);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(disk.path())) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "report.pdf"}));

  // With room again the same save replaces it whole.
  std::filesystem::remove(disk.path() / "filler");
  // An answer serves one dialog, so the retry needs its own.
  env.dialogs().answer_save(target.string());
  EXPECT_EQ(env.text("mail_save_attachment", args(0)), nlohmann::json(target.string()).dump());
  EXPECT_EQ(test::read_file(target), bytes);
}

}  // namespace
}  // namespace vrem::commands
