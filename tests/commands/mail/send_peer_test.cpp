// mail_send through the router: an account on Dovecot and aiosmtpd, staged
// files and parts of a stored message, the Sent copy on Dovecot.
#include <gtest/gtest.h>

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/mime/parse.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

using vrem::commands::mail::MailState;

test::DovecotPeer& dovecot() { return test::shared_peer<test::DovecotPeer>(); }

test::SmtpPeer& smtp() {
  static test::SmtpPeer peer({.users = {{"alice", "secret-a"}, {"bob", "secret-b"}}});
  return peer;
}

constexpr std::string_view kStored =
    "From: Carla <carla@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: anexos\r\n"
    "Message-ID: <stored-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "veja os anexos\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; name=\"primeiro.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"primeiro.txt\"\r\n"
    "\r\n"
    "PRIMEIRO\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"segundo.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"segundo.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "U0VHVU5ETw==\r\n"
    "--b1--\r\n";

struct SendEnv {
  test::ErpApp env;
  std::string account_id;

  SendEnv() {
    if (!env.start()) throw std::runtime_error("app did not start");
    account_id = save("alice", "secret-a");
    smtp().clear();
  }
  // Saves a password account of a Dovecot user (SMTP on the shared sink).
  std::string save(const std::string& user, const std::string& password) {
    nlohmann::json account = {{"id", ""},
                              {"label", user},
                              {"display_name", user},
                              {"email", user + "@example.org"},
                              {"username", user},
                              {"imap", {{"host", dovecot().plain_host()}, {"port", dovecot().plain_port()}, {"security", "plain"}}},
                              {"smtp", {{"host", smtp().host()}, {"port", smtp().port()}, {"security", "plain"}}},
                              {"signature", ""},
                              {"auth", "password"},
                              {"notify", false}};
    auto saved = env.text("mail_save_account",
                          nlohmann::json{{"input", {{"account", account}, {"password", password}}}}.dump());
    if (saved.starts_with("ERR")) throw std::runtime_error(saved);
    return nlohmann::json::parse(saved)["id"];
  }
  MailState& state() { return env.app().state<MailState>(); }
  std::string send(const std::vector<std::string>& attachments) {
    nlohmann::json mail = {{"account_id", account_id}, {"to", {{{"name", "Bob"}, {"email", "bob@example.org"}}}},
                           {"cc", nlohmann::json::array()},  {"bcc", {{{"name", ""}, {"email", "hidden@example.org"}}}},
                           {"subject", "Encaminhado"},        {"body", "segue\n.\n"},
                           {"references", nlohmann::json::array()}, {"in_reply_to", nullptr},
                           {"attachments", attachments}};
    return env.text("mail_send", nlohmann::json{{"mail", mail}}.dump());
  }
};

std::uint32_t uidvalidity(const std::string& user, const std::string& mailbox) {
  auto r = dovecot().doveadm({"mailbox", "status", "-u", user, "uidvalidity", mailbox});
  auto at = r.output.find("uidvalidity=");
  if (at == std::string::npos) throw std::runtime_error("no uidvalidity: " + r.output + r.errors);
  return static_cast<std::uint32_t>(std::stoul(r.output.substr(at + 12)));
}

// The attachment parts of a message as (file name, decoded bytes).
std::vector<std::pair<std::string, std::string>> attachments_of(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = vrem::mail::parse::parse_raw(raw);
  if (!parsed) return out;
  for (const auto& entry : vrem::mail::parse::attachment_parts(*parsed))
    out.emplace_back(entry.attachment.filename, vrem::mail::parse::contents_of(*entry.part));
  return out;
}

TEST(MailSend, StoredPartsAroundAPickedFileInOrderAndTheSentCopy) {
  SendEnv s;
  auto uid = dovecot().append("alice", "INBOX", kStored);
  auto validity = uidvalidity("alice", "INBOX");
  auto parsed = vrem::mail::parse::parse_raw(std::string(kStored));
  ASSERT_TRUE(parsed);
  std::vector<shared::mail::MailAttachment> parts;
  for (const auto& e : vrem::mail::parse::attachment_parts(*parsed)) parts.push_back(e.attachment);
  ASSERT_EQ(parts.size(), 2u);
  auto forwarded = s.state().outbox.add_originals({s.account_id, "INBOX", validity, uid, 0}, parts);
  auto picked = s.state().outbox.add_files({s.env.tmp().write("meio.txt", "MEIO")});
  ASSERT_TRUE(picked);
  std::vector<std::string> ids = {forwarded[0].id, (*picked)[0].id, forwarded[1].id};

  auto answer = s.send(ids);
  ASSERT_EQ(answer, "null");
  auto got = smtp().wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"bob@example.org", "hidden@example.org"}));
  EXPECT_EQ(got[0].data.find("hidden"), std::string::npos);
  EXPECT_EQ(attachments_of(got[0].data),
            (std::vector<std::pair<std::string, std::string>>{
                {"primeiro.txt", "PRIMEIRO"}, {"meio.txt", "MEIO"}, {"segundo.bin", "SEGUNDO"}}));
  // The ids are forgotten, the stored parts' too.
  EXPECT_FALSE(s.state().outbox.resolve({forwarded[0].id}));
  EXPECT_FALSE(s.state().outbox.resolve({(*picked)[0].id}));

  // The Sent copy: the very message, \Seen.
  auto sent_id = vrem::mail::parse::parse_raw(got[0].data);
  auto fetched = dovecot().doveadm({"fetch", "-u", "alice", "flags hdr.message-id", "mailbox", "Sent", "all"});
  EXPECT_NE(fetched.output.find("\\Seen"), std::string::npos) << fetched.output << fetched.errors;
  auto id_at = got[0].data.find("Message-Id: ");
  ASSERT_NE(id_at, std::string::npos);
  auto id = got[0].data.substr(id_at + 12, got[0].data.find("\r\n", id_at) - id_at - 12);
  EXPECT_NE(fetched.output.find(id), std::string::npos) << fetched.output;
}

TEST(MailSend, PartOfAnotherAccountsMessageUsesThatAccount) {
  SendEnv s;
  auto bob = s.save("bob", "secret-b");
  // Bob's own copy, whose second part differs from anything in Alice's mailbox.
  std::string stored(kStored);
  stored.replace(stored.find("U0VHVU5ETw=="), 12, "RE8gQk9C");
  auto uid = dovecot().append("bob", "INBOX", stored);
  auto parsed = vrem::mail::parse::parse_raw(stored);
  ASSERT_TRUE(parsed);
  auto entries = vrem::mail::parse::attachment_parts(*parsed);
  ASSERT_EQ(entries.size(), 2u);
  auto staged = s.state().outbox.add_originals({bob, "INBOX", uidvalidity("bob", "INBOX"), uid, 0}, {entries[1].attachment});
  ASSERT_EQ(s.send({staged[0].id}), "null");
  auto got = smtp().wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].auth_user, "alice");
  EXPECT_EQ(attachments_of(got[0].data), (std::vector<std::pair<std::string, std::string>>{{"segundo.bin", "DO BOB"}}));
}

TEST(MailSend, RemovedStagedFileSendsNothingAndKeepsTheIds) {
  SendEnv s;
  auto path = s.env.tmp().write("sumiu.pdf", "%PDF");
  auto picked = s.state().outbox.add_files({path});
  ASSERT_TRUE(picked);
  std::filesystem::remove(path);
  auto answer = s.send({(*picked)[0].id});
  EXPECT_EQ(answer, "ERR: Não consegui ler o anexo " + path.string() + ": No such file or directory");
  EXPECT_TRUE(smtp().messages().empty());
  EXPECT_TRUE(s.state().outbox.resolve({(*picked)[0].id}));
  // Once the file is back, the same ids send.
  s.env.tmp().write("sumiu.pdf", "%PDF");
  EXPECT_EQ(s.send({(*picked)[0].id}), "null");
}

TEST(MailSend, FilesThatAreNoLongerRegularOrTooBig) {
  SendEnv s;
  auto path = s.env.tmp().write("x.bin", "x");
  auto picked = s.state().outbox.add_files({path});
  ASSERT_TRUE(picked);
  // Swapped for a FIFO after the pick: refused, not waited on.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(s.send({(*picked)[0].id}), "ERR: Não consegui ler o anexo " + path.string() + ": não é um arquivo comum");
  std::filesystem::remove(path);

  // Grown past the limit after the pick: refused by its current size.
  auto big = s.env.tmp().write("big.bin", "small");
  auto staged = s.state().outbox.add_files({big});
  ASSERT_TRUE(staged);
  std::filesystem::resize_file(big, vrem::mail::outbox::kSendLimit + 1);
  EXPECT_EQ(s.send({(*staged)[0].id}), "ERR: Os anexos somam 25.0 MB; o limite de um envio é 25 MB.");
  std::filesystem::resize_file(big, vrem::mail::outbox::kSendLimit);
  EXPECT_EQ(s.send({(*staged)[0].id}), "null");
  EXPECT_EQ(smtp().wait_for_messages(1, std::chrono::seconds(30)).size(), 1u);
}

TEST(MailSend, UnknownAccountOrIdSendsNothing) {
  SendEnv s;
  EXPECT_EQ(s.send({"no-such-id"}), "ERR: Um dos anexos não está mais disponível; remova-o e anexe de novo.");
  s.account_id = "nope";
  EXPECT_EQ(s.send({}), "ERR: Conta de e-mail não encontrada.");
  EXPECT_TRUE(smtp().messages().empty());
}

}  // namespace
}  // namespace vrem::commands
