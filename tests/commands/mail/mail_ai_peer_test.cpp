// The e-mail upload through the router: the message fetched from Dovecot
// (and left unread) arrives whole in the fake ERP's file store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>

#include "commands/session_fixture.hpp"
#include "fakes/erp_files.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

using nlohmann::json;

// Uploads a mail message as a file to an ERP card or conversation message, and compares what the
// fake store received with what was appended to Dovecot. The fixture saves an account through the
// router, appends a message and keeps its UID and UIDVALIDITY; attach sends the command with those
// values, and the store's recorded uploads are then inspected. The Dovecot peer is shared, so
// tests address messages by the UID that append returned and not by their position in the mailbox.
test::DovecotPeer& dovecot() { return test::shared_peer<test::DovecotPeer>(); }

constexpr std::string_view kCard = "65a1b2c3d4e5f60718293a4b";
constexpr std::string_view kMessageDoc = "0123456789abcdefABCDEF01";

// The subject holds a colon, a slash and a question mark, which the file name must lose, and a
// non-ASCII character, which it must keep. The dashed line in the body looks like a multipart
// boundary, so an upload that used it as its own delimiter would be cut there.
constexpr std::string_view kMessage =
    "From: Rui <rui@example.org>\r\n"
    "To: mailai@example.org\r\n"
    "Subject: Re: Fatura n\xC2\xBA 12/2024?\r\n"
    "Message-ID: <upload-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Segue a fatura.\r\n"
    "------JndiSpunxjCgmszfbp6NJ5LHbcGdEa8kL\r\n"
    "fim\r\n";

class MailAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start());
    dovecot().add_user({"mailai", "pw-mailai"});
    json account = {{"id", ""},
                    {"label", "mailai"},
                    {"display_name", "mailai"},
                    {"email", "mailai@example.org"},
                    {"username", "mailai"},
                    {"imap", {{"host", dovecot().plain_host()}, {"port", dovecot().plain_port()}, {"security", "plain"}}},
                    {"smtp", {{"host", "127.0.0.1"}, {"port", 25}, {"security", "plain"}}},
                    {"signature", ""},
                    {"auth", "password"},
                    {"notify", false}};
    auto saved = env.text("mail_save_account", json{{"input", {{"account", account}, {"password", "pw-mailai"}}}}.dump());
    ASSERT_FALSE(saved.starts_with("ERR")) << saved;
    // The account was sent with an empty id, so the one to use comes from the reply.
    account_id = json::parse(saved)["id"];
    uid = dovecot().append("mailai", "INBOX", kMessage);
    auto status = dovecot().doveadm({"mailbox", "status", "-u", "mailai", "uidvalidity", "INBOX"});
    // Takes the number after the equals sign: "INBOX uidvalidity=42" gives 42. stoul stops at the
    // line end, and throws if no number is there.
    uidvalidity = static_cast<std::uint32_t>(std::stoul(status.output.substr(status.output.find('=') + 1)));
    platform::block_on(env.client().set_jwt("tok-ana-acme"));
  }

  // The account id is read from the fixture at each call, so a test can aim at another account by
  // changing the field.
  std::string attach(std::string command, std::string doc, std::uint32_t which) {
    json args = {{"accountId", account_id}, {"folder", "INBOX"}, {"uidvalidity", uidvalidity}, {"uid", which}};
    args[command == "mail_attach_to_card" ? "cardId" : "messageDocId"] = doc;
    return env.text(command, args.dump());
  }
  // Asks through doveadm for the flags alone, so the check does not itself open the message and
  // mark it as read.
  std::string flags(std::uint32_t which) {
    return dovecot().doveadm({"fetch", "-u", "mailai", "flags", "mailbox", "INBOX", "uid", std::to_string(which)}).output;
  }

  test::ErpApp env;
  // Built on env's HTTP server, so it must stay declared after env.
  test::FakeFileStore files{env.erp.http()};
  std::string account_id;
  std::uint32_t uid = 0;
  std::uint32_t uidvalidity = 0;
};

TEST_F(MailAttach, TheRawMessageReachesTheCardAndStaysUnread) {
  files.serve_entity_any_key("kanban-cards", std::string(kCard));
  // The id goes in with spaces and a line break around it; the path checked below must hold it
  // without them.
  std::string answer = attach("mail_attach_to_card", "  " + std::string(kCard) + "\n", uid);
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  auto ups = files.uploads();
  ASSERT_EQ(ups.size(), 1u);
  // 0xab01 padded to 24 hex digits is 00000000000000000000ab01, and dump adds the quotes of a JSON
  // string.
  EXPECT_EQ(answer, json(fmt::format("{:024x}", 0xab01)).dump());  // the file id the store gave
  EXPECT_TRUE(ups[0].request.path.starts_with("/kanban-cards/" + std::string(kCard) + "/gridfs/"))
      << ups[0].request.path;  // the trimmed id
  ASSERT_EQ(ups[0].parts.size(), 1u);  // the fixed boundary inside the message did not split it
  EXPECT_EQ(ups[0].parts[0].data, kMessage);
  EXPECT_EQ(ups[0].parts[0].filename, "Re Fatura nº 12 2024.eml");
  EXPECT_EQ(ups[0].parts[0].content_type, "message/rfc822");
  EXPECT_EQ(ups[0].request.header("Authorization"), "Bearer tok-ana-acme");
  EXPECT_EQ(flags(uid).find("\\Seen"), std::string::npos) << flags(uid);

  // Into a conversation message, without a session: no Authorization header.
  platform::block_on(env.client().set_jwt(std::nullopt));
  files.serve_entity_any_key("conversation-messages", std::string(kMessageDoc));
  answer = attach("mail_attach_to_message", std::string(kMessageDoc), uid);
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  ups = files.uploads();
  // The store keeps its earlier uploads, so the new one is at index 1.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(ups[1].request.path.starts_with("/conversation-messages/" + std::string(kMessageDoc) + "/gridfs/"));
  // nullopt means that the header is absent, which differs from one sent with an empty value.
  EXPECT_EQ(ups[1].request.header("Authorization"), std::nullopt);
  EXPECT_EQ(ups[1].parts.at(0).data, kMessage);
}

// A message of some megabytes, far past what one read of either side holds,
// arrives byte for byte.
TEST_F(MailAttach, ALargeMessageArrivesByteForByte) {
  std::string big = "From: Rui <rui@example.org>\r\nSubject: Grande\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // Adds lines of 24 bytes until 3 MiB (3,145,728 bytes) is reached. The product wraps at 32 bits
  // and differs from line to line (00000000, then 9e3779b1), so lost or swapped blocks show. The
  // {12}, the parenthesis and the quotes resemble IMAP syntax, and \xFF is not valid UTF-8, so
  // parsing or converting the body would damage it.
  for (std::uint32_t i = 0; big.size() < (3u << 20); ++i)
    big += fmt::format("{:08x} {{12}} \xC3\xA7\xFF) \"x\"\r\n", i * 2654435761u);
  std::uint32_t large = dovecot().append("mailai", "INBOX", big);
  files.serve_entity_any_key("kanban-cards", std::string(kCard));
  std::string answer = attach("mail_attach_to_card", std::string(kCard), large);
  ASSERT_FALSE(answer.starts_with("ERR")) << answer;
  auto ups = files.uploads();
  ASSERT_EQ(ups.size(), 1u);
  ASSERT_EQ(ups[0].parts.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(ups[0].parts[0].data == big) << ups[0].parts[0].data.size() << " of " << big.size() << " bytes";
  EXPECT_EQ(ups[0].request.header("Content-Length"), std::to_string(ups[0].request.body.size()));
}

// Each call gets one step further than the one before, and the text of the error tells which check
// stopped it.
TEST_F(MailAttach, FailuresInTheirOrder) {
  files.serve_entity_any_key("kanban-cards", std::string(kCard), test::Reply::json(R"({"detail":"no"})", 403));
  std::size_t before = env.erp.http().request_count();
  // One digit short, 23 of 24; the next call has one too many, 25.
  EXPECT_EQ(attach("mail_attach_to_card", std::string(kCard.substr(1)), uid), "ERR: Cartão inválido.");
  EXPECT_EQ(attach("mail_attach_to_message", std::string(kCard) + "0", uid), "ERR: Mensagem inválida.");
  std::string real = account_id;
  account_id = "no-such-account";
  EXPECT_EQ(attach("mail_attach_to_card", std::string(kCard), uid), "ERR: Conta de e-mail não encontrada.");
  // The bad ids and the unknown account were refused without a single request to the ERP.
  EXPECT_EQ(env.erp.http().request_count(), before);
  account_id = real;
  // The store is set to answer 403, yet the missing message is what gets reported: the fetch
  // decides before the upload does. Only the last call, with a real UID, brings out the 403, as a
  // text about the card and without the server's own detail.
  EXPECT_EQ(attach("mail_attach_to_card", std::string(kCard), uid + 1000),
            "ERR: A mensagem não existe mais nesta pasta.");
  EXPECT_EQ(attach("mail_attach_to_card", std::string(kCard), uid),
            "ERR: Você não tem permissão para anexar arquivos a este cartão.");
}

}  // namespace
}  // namespace vrem::commands
