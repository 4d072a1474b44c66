// mail_send through the router: an account on Dovecot and aiosmtpd, files and
// parts of stored messages staged through the staging commands, the Sent copy
// on Dovecot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands/mail/mail_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/mime/parse.hpp"
#include "platform/runtime.hpp"
#include "support/recording_relay.hpp"

namespace vrem::commands {
namespace {

using test::mailcmd::has;
using vrem::commands::mail::MailState;
using Files = std::vector<std::pair<std::string, std::string>>;

// Follows a send from staged attachments to its two results: what the SMTP sink received and what
// the Sent folder holds. Attachments are staged first, by a command or directly in the outbox, and
// a send takes only the resulting ids. The sink outlives each test, so SendEnv empties it, and
// copies in Sent are found by Message-ID rather than by counting the folder. That copy is filed
// after the answer, so a test settles the sends before it looks there.
test::DovecotPeer& dovecot() { return test::shared_peer<test::DovecotPeer>(); }

// Built on the first call and kept until the process ends, so mail from one test would still be
// there in the next without clear(). Two users with different passwords let a test tell by
// auth_user whose login carried the mail.
test::SmtpPeer& smtp() {
  static test::SmtpPeer peer({.users = {{"alice", "secret-a"}, {"bob", "secret-b"}}});
  return peer;
}

// Attachment indexes count only the attachment parts, so the text part has none: primeiro.txt is 0
// and segundo.bin is 1. The line break before a boundary belongs to the boundary, which makes
// PRIMEIRO 8 bytes and not 10. The second part is in base64, so a test that expects SEGUNDO also
// checks that it was decoded.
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

// Another sender's message, in another folder.
constexpr std::string_view kArchived =
    "From: Davi <davi@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: planilha\r\n"
    "Message-ID: <archived-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b2\"\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/csv; name=\"planilha.csv\"\r\n"
    "Content-Disposition: attachment; filename=\"planilha.csv\"\r\n"
    "\r\n"
    "a;b\r\n"
    "--b2\r\n"
    "Content-Type: image/png; name=\"foto.png\"\r\n"
    "Content-Disposition: attachment; filename=\"foto.png\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "Rk9UTw==\r\n"
    "--b2--\r\n";

// The app with Alice's account (Dovecot, SMTP on the shared sink).
struct SendEnv {
  // Declared before alice, which is constructed with a reference to it; members are built in this
  // order and destroyed in reverse.
  test::ErpApp env;
  test::mailcmd::MailDovecot alice{env};
  std::string account_id;

  // A fatal gtest assertion can't be used in a constructor, so a failed start throws and the test
  // fails on the exception. The sink is cleared last, so that every message a test finds there is
  // its own.
  SendEnv() {
    if (!env.start()) throw std::runtime_error("app did not start");
    account_id = alice.save(dovecot().plain_port(), smtp().port());
    smtp().clear();
  }
  MailState& state() { return env.app().state<MailState>(); }
  // Sends through the router; `within` bounds the wait for the answer.
  std::string send(const std::vector<std::string>& attachments, std::chrono::seconds within = std::chrono::seconds(20)) {
    // The hidden recipient must reach the envelope but not the message text. The body has a line
    // with a single dot, which would end the SMTP data early if it were not escaped, and the
    // attachments after it would be lost.
    nlohmann::json mail = {{"account_id", account_id}, {"to", {{{"name", "Bob"}, {"email", "bob@example.org"}}}},
                           {"cc", nlohmann::json::array()},  {"bcc", {{{"name", ""}, {"email", "hidden@example.org"}}}},
                           {"subject", "Encaminhado"},        {"body", "segue\n.\n"},
                           {"references", nlohmann::json::array()}, {"in_reply_to", nullptr},
                           {"attachments", attachments}};
    // Called asynchronously so that the wait can be longer than usual for a large message.
    return test::ErpApp::text_of(test::ErpApp::wait(env.call_async("mail_send", nlohmann::json{{"mail", mail}}.dump()), within));
  }
  // The ids that a staging command answered, in its order.
  static std::vector<std::string> ids_of(const std::string& reply) {
    auto staged = shared::from_json_text<std::vector<shared::mail::OutgoingAttachment>>(reply);
    // An error answer is not a list, so it stops the test here with its text instead of passing on
    // as an empty set of ids.
    if (!staged) throw std::runtime_error("not a staged list: " + reply);
    std::vector<std::string> ids;
    for (const auto& a : *staged) ids.push_back(a.id);
    return ids;
  }
};

// The attachment parts of a message as (file name, decoded bytes).
Files attachments_of(const std::string& raw) {
  Files out;
  auto parsed = vrem::mail::parse::parse_raw(raw);
  // Text that can't be parsed gives an empty list, which then fails the caller's comparison. The
  // parts keep their order in the message, so that comparison covers the order too.
  if (!parsed) return out;
  for (const auto& entry : vrem::mail::parse::attachment_parts(*parsed))
    out.emplace_back(entry.attachment.filename, vrem::mail::parse::contents_of(*entry.part));
  return out;
}

// The UIDs of a mailbox's messages with this Message-ID.
std::vector<std::uint32_t> with_message_id(const std::string& user, const std::string& mailbox, const std::string& id) {
  // Each match is printed as the mailbox GUID and the UID, which the loop below reads in pairs. No
  // match leaves the list empty.
  auto r = dovecot().doveadm({"search", "-u", user, "mailbox", mailbox, "header", "message-id", id});
  std::vector<std::uint32_t> uids;
  std::istringstream lines(r.output);
  std::string guid;
  std::uint32_t uid = 0;
  while (lines >> guid >> uid) uids.push_back(uid);
  return uids;
}

TEST(MailSend, StagedFromTwoMessagesAndAFileSentInTheIdsOrderOnceOnly) {
  SendEnv s;
  auto stored = dovecot().append("alice", "INBOX", kStored);
  auto archived = dovecot().append("alice", "Archive", kArchived);
  // Stages parts of one stored message through the command. The UIDVALIDITY is asked for per
  // folder, because a UID means nothing without the one of its own folder.
  auto forward = [&](const std::string& folder, std::uint32_t uid, nlohmann::json parts) {
    return SendEnv::ids_of(s.env.text("mail_forward_attachments",
                                      nlohmann::json{{"accountId", s.account_id},
                                                     {"folder", folder},
                                                     {"uidvalidity", s.alice.uidvalidity(folder)},
                                                     {"uid", uid},
                                                     {"attachments", std::move(parts)}}
                                          .dump()));
  };
  auto a = forward("INBOX", stored,
                   {{{"index", 0}, {"filename", "primeiro.txt"}, {"mime", "text/plain"}, {"size", 8}},
                    {{"index", 1}, {"filename", "segundo.bin"}, {"mime", "application/octet-stream"}, {"size", 7}}});
  auto b = forward("Archive", archived,
                   {{{"index", 0}, {"filename", "planilha.csv"}, {"mime", "text/csv"}, {"size", 3}},
                    {{"index", 1}, {"filename", "foto.png"}, {"mime", "image/png"}, {"size", 4}}});
  // The dialog's answer has to be set before the command that opens the dialog.
  s.env.dialogs().answer_open(std::vector<std::string>{s.env.tmp().write("meio.txt", "MEIO").string()});
  auto picked = SendEnv::ids_of(s.env.text("mail_pick_attachments"));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(picked.size(), 1u);

  // The two messages interleaved with the file, neither in staging order.
  std::vector<std::string> ids = {b[1], a[0], picked[0], b[0], a[1]};
  ASSERT_EQ(s.send(ids), "null");
  auto got = smtp().wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].auth_user, "alice");
  // Both recipients are in the envelope, while the next check finds no trace of the hidden one in
  // the headers or body.
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"bob@example.org", "hidden@example.org"}));
  EXPECT_EQ(got[0].data.find("hidden"), std::string::npos);
  // The order is that of ids: b[1], a[0], the picked file, b[0], a[1].
  EXPECT_EQ(attachments_of(got[0].data), (Files{{"foto.png", "FOTO"},
                                                {"primeiro.txt", "PRIMEIRO"},
                                                {"meio.txt", "MEIO"},
                                                {"planilha.csv", "a;b"},
                                                {"segundo.bin", "SEGUNDO"}}));
  // Fetched for their parts, not read.
  EXPECT_FALSE(has(s.alice.flags("INBOX", stored), "\\Seen"));
  EXPECT_FALSE(has(s.alice.flags("Archive", archived), "\\Seen"));

  // No provider on loopback files sent mail itself: the copy is ours, \Seen.
  auto id_at = got[0].data.find("Message-Id: ");
  ASSERT_NE(id_at, std::string::npos) << got[0].data;
  // The header name with its colon and space is 12 characters long. With the header at 100 and its
  // line end at 150, this takes 38 characters from 112.
  auto message_id = got[0].data.substr(id_at + 12, got[0].data.find("\r\n", id_at) - id_at - 12);
  ASSERT_TRUE(s.state().sends.settle(std::chrono::seconds(60)));  // the copy follows the answer
  auto copies = with_message_id("alice", "Sent", message_id);
  ASSERT_EQ(copies.size(), 1u) << message_id;
  EXPECT_TRUE(has(s.alice.flags("Sent", copies[0]), "\\Seen"));

  // Sent ids are gone: the same send again sends nothing.
  smtp().clear();
  EXPECT_EQ(s.send(ids), "ERR: Um dos anexos não está mais disponível; remova-o e anexe de novo.");
  EXPECT_TRUE(smtp().messages().empty());
  EXPECT_EQ(with_message_id("alice", "Sent", message_id).size(), 1u);
  // Resolved one at a time, since resolving all five together would fail even if only one of them
  // were gone.
  for (const auto& id : ids) EXPECT_FALSE(s.state().outbox.resolve({id}));
}

TEST(MailSend, PartOfAnotherAccountsMessageUsesThatAccount) {
  SendEnv s;
  // Bob's account is added to the same application, while s.account_id, the sender, remains
  // Alice's.
  test::mailcmd::MailDovecot bob(s.env, "bob", "secret-b");
  auto bob_id = bob.save(dovecot().plain_port(), smtp().port());
  // Bob's own copy, whose second part differs from anything in Alice's mailbox.
  std::string stored(kStored);
  // The part is delimited by boundaries and carries no length, so a shorter base64 text needs no
  // other change.
  stored.replace(stored.find("U0VHVU5ETw=="), 12, "RE8gQk9C");
  auto uid = dovecot().append("bob", "INBOX", stored);
  // The origin names Bob's account, so the part has to be fetched with his login although Alice
  // sends. The declared size of 7 is not the 6 bytes that arrive: the content comes from the
  // stored message.
  auto staged = s.state().outbox.add_originals({bob_id, "INBOX", bob.uidvalidity("INBOX"), uid, 0},
                                               {{1, "segundo.bin", "application/octet-stream", 7}});
  ASSERT_EQ(s.send({staged[0].id}), "null");
  auto got = smtp().wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].auth_user, "alice");
  EXPECT_EQ(attachments_of(got[0].data), (Files{{"segundo.bin", "DO BOB"}}));
}

TEST(MailSend, RemovedStagedFileSendsNothingAndKeepsTheIds) {
  SendEnv s;
  auto path = s.env.tmp().write("sumiu.pdf", "%PDF");
  // Staging keeps the path and the file is read at the send, which is why removing it in between
  // matters.
  auto picked = s.state().outbox.add_files({path});
  ASSERT_TRUE(picked);
  std::filesystem::remove(path);
  auto answer = s.send({(*picked)[0].id});
  EXPECT_EQ(answer, "ERR: Não consegui ler o anexo " + path.string() + ": No such file or directory");
  EXPECT_TRUE(smtp().messages().empty());
  // A failed send does not use up its ids, unlike the successful one that drops them.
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
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Mode 0600 lets the owner read it, so the refusal is about its type and not its permissions.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(s.send({(*picked)[0].id}), "ERR: Não consegui ler o anexo " + path.string() + ": não é um arquivo comum");
  std::filesystem::remove(path);

  // Grown past the limit after the pick: refused by its current size.
  auto big = s.env.tmp().write("big.bin", "small");
  auto staged = s.state().outbox.add_files({big});
  ASSERT_TRUE(staged);
  // One byte over the limit is enough to be refused, although the rounded total in the message
  // still reads 25.0 MB.
  std::filesystem::resize_file(big, vrem::mail::outbox::kSendLimit + 1);
  EXPECT_EQ(s.send({(*staged)[0].id}), "ERR: Os anexos somam 25.0 MB; o limite de um envio é 25 MB.");
  // 25 MB through the SMTP peer and into the Sent folder: a loaded machine needs minutes, not seconds.
  std::filesystem::resize_file(big, vrem::mail::outbox::kSendLimit);
  // A total exactly at the limit is accepted, under the same id that was refused just before.
  EXPECT_EQ(s.send({(*staged)[0].id}, std::chrono::seconds(240)), "null");
  EXPECT_EQ(smtp().wait_for_messages(1, std::chrono::seconds(120)).size(), 1u);
  EXPECT_TRUE(s.state().sends.settle(std::chrono::seconds(240)));
}

// SMTP answers and IMAP does not (its connections wait unanswered): the send
// answers as soon as the server took the mail, the send stays in flight
// while its copy waits, and once IMAP is back the copy is filed.
TEST(MailSend, AnswersOnceTheMailLeftAndTheSentCopyFollows) {
  test::ErpApp env;
  ASSERT_TRUE(env.start());
  // Only IMAP passes through the relay; SMTP goes straight to its peer, so one can stall while the
  // other answers.
  test::RecordingRelay imap(dovecot().plain_host(), dovecot().plain_port());
  shared::mail::MailAccount a;
  a.id = "acc";
  a.email = "alice@example.com";
  a.username = "alice";
  a.imap = {"127.0.0.1", imap.port(), shared::mail::MailSecurity::Plain};
  a.smtp = {"127.0.0.1", smtp().port(), shared::mail::MailSecurity::Plain};
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::save({a})));
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("acc", "secret-a")));
  smtp().clear();
  imap.black_hole();
  const std::string subject = "Resposta sem IMAP";
  nlohmann::json mail = {{"account_id", "acc"},         {"to", {{{"name", "Bob"}, {"email", "bob@example.org"}}}},
                         {"cc", nlohmann::json::array()}, {"bcc", nlohmann::json::array()},
                         {"subject", subject},           {"body", "oi"},
                         {"references", nlohmann::json::array()}, {"in_reply_to", nullptr},
                         {"attachments", nlohmann::json::array()}};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(test::ErpApp::text_of(env.call("mail_send", nlohmann::json{{"mail", mail}}.dump())), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // Read without waiting: the answer comes only after the server took the mail, so it must already
  // be here.
  ASSERT_EQ(smtp().messages().size(), 1u);
  auto& state = env.app().state<MailState>();
  EXPECT_EQ(state.sends.count(), 1u);
  // settle() gives false when its time runs out with a send still pending, which shows that the
  // copy is really held up and not just about to finish.
  EXPECT_FALSE(state.sends.settle(std::chrono::milliseconds(500)));

  imap.resume();
  ASSERT_TRUE(state.sends.settle(std::chrono::seconds(60)));
  auto got = smtp().messages();
  auto id_at = got[0].data.find("Message-Id: ");
  ASSERT_NE(id_at, std::string::npos);
  auto message_id = got[0].data.substr(id_at + 12, got[0].data.find("\r\n", id_at) - id_at - 12);
  EXPECT_EQ(with_message_id("alice", "Sent", message_id).size(), 1u);
  // A copy that was merely late and then filed raises no event of this name.
  for (const auto& e : env.headless().events()) EXPECT_NE(e.name, "mail:sent-copy") << e.payload;
}

TEST(MailSend, UnknownAccountOrIdSendsNothing) {
  SendEnv s;
  // The account is valid here, so only the id can be the cause; the next send has no attachments,
  // so only the account can.
  EXPECT_EQ(s.send({"no-such-id"}), "ERR: Um dos anexos não está mais disponível; remova-o e anexe de novo.");
  s.account_id = "nope";
  EXPECT_EQ(s.send({}), "ERR: Conta de e-mail não encontrada.");
  EXPECT_TRUE(smtp().messages().empty());
}

}  // namespace
}  // namespace vrem::commands
