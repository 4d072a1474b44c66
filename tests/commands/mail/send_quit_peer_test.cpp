// A quit while a mail is on its way, through the real back end (vrem-ipc, a
// process of its own) quit by the signals a desktop sends: the mail goes out
// through a relay that passes it to aiosmtpd at a slow pace, its Sent copy to
// Dovecot. The quit waits until the server took it and its copy is filed; a
// quit that cannot wait that long leaves it to the next start to say so.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/mail/mail_fixture.hpp"
#include "support/ipc_child.hpp"
#include "support/paced_relay.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

DovecotPeer& dovecot() { return shared_peer<DovecotPeer>(); }

SmtpPeer& smtp() {
  static SmtpPeer peer({.users = {{"alice", "secret-a"}}});
  return peer;
}

// Bytes that base64 does not shrink back into a short message.
std::string attachment_bytes(std::size_t n) {
  std::string b(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return b;
}

std::size_t sent_copies(const std::string& subject) {
  auto r = dovecot().doveadm({"search", "-u", "alice", "mailbox", "Sent", "header", "subject", subject});
  std::size_t n = 0;
  for (char c : r.output) n += c == '\n';
  return n;
}

class SendAtQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    env = keyring.environment();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["TMPDIR"] = home.make_dir("tmp").string();
    file = home.write("relatorio.bin", attachment_bytes(1536 * 1024));
    smtp().clear();
  }

  // Saves Alice's account (SMTP through `relay`), stages the attachment and
  // starts sending the mail; answers once the relay passed part of its DATA.
  void start_send(IpcChild& child, PacedRelay& relay, const std::string& subject) {
    ASSERT_TRUE(child.started());
    auto saved = child.call("mail_save_account",
                            json::parse(mailcmd::save_input(
                                mailcmd::account_json(dovecot(), "alice", dovecot().plain_port(), relay.port()),
                                "secret-a")));
    ASSERT_TRUE(saved.contains("id")) << saved;
    ASSERT_TRUE(child.send({{"open_dialog", json::array({file.string()})}}));
    auto staged = child.call("mail_pick_attachments", json::object());
    ASSERT_TRUE(staged.is_array() && staged.size() == 1) << staged;
    json mail = {{"account_id", saved["id"]},
                 {"to", {{{"name", "Bob"}, {"email", "bob@example.org"}}}},
                 {"cc", json::array()},
                 {"bcc", json::array()},
                 {"subject", subject},
                 {"body", "segue o relatório"},
                 {"references", json::array()},
                 {"in_reply_to", nullptr},
                 {"attachments", {staged[0]["id"]}}};
    ASSERT_TRUE(child.send({{"cmd", "mail_send"}, {"args", {{"mail", mail}}}, {"id", "send"}, {"wait", false}}));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (relay.passed() < 256 * 1024 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(relay.passed(), 256u * 1024) << "the DATA did not start";
  }

  SecretServicePeer keyring;
  TempDir home{"send-quit"};
  std::map<std::string, std::string> env;
  std::filesystem::path file;
};

// The quit comes with about 1.5 MiB of the mail (2 MiB in base64) still to
// pass at 400 KB/s: the process ends only once the server took it and its
// copy is in Sent, and the send's call was answered before it ended.
TEST_F(SendAtQuit, EachQuitSignalWaitsForTheMailAndItsSentCopy) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    smtp().clear();
    const std::string subject = std::string("Relatorio ") + strsignal(sig);
    PacedRelay relay("127.0.0.1", smtp().port(), 400 * 1024);
    IpcChild child(env);
    start_send(child, relay, subject);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(smtp().messages().empty());
    child.signal(sig);
    auto status = child.wait(60s);
    ASSERT_TRUE(status) << "the client did not end";
    EXPECT_EQ(*status, 0);
    auto answer = child.reply("send", 5s);
    ASSERT_TRUE(answer) << "the send was never answered";
    EXPECT_EQ(*answer, (json{{"ok", nullptr}, {"id", "send"}}));
    auto delivered = smtp().messages();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].data.find("Subject: " + subject), std::string::npos);
    EXPECT_EQ(sent_copies(subject), 1u);

    // Nothing is left to tell at the next start.
    IpcChild next(env);
    EXPECT_FALSE(next.call("ping", json::object()).contains("ERR"));
    for (const auto& e : next.events(1s)) EXPECT_NE(e.value("event", ""), "mail:unsent") << e;
  }
}

// A quit that cannot wait for the whole mail (here a wait of 1 s against a
// pace that needs minutes) ends all the same, and the next start tells the
// page which mail may not have been sent, once.
TEST_F(SendAtQuit, AMailAQuitCouldNotWaitForIsToldAtTheNextStart) {
  PacedRelay relay("127.0.0.1", smtp().port(), 400 * 1024);
  env["VREM_IPC_SEND_WAIT_MS"] = "1000";
  {
    IpcChild child(env);
    start_send(child, relay, "Proposta");
    if (HasFatalFailure()) return;
    relay.set_rate(1024);
    child.signal(SIGTERM);
    auto status = child.wait(20s);
    ASSERT_TRUE(status) << "the client did not end";
    EXPECT_EQ(*status, 0);
  }
  env.erase("VREM_IPC_SEND_WAIT_MS");
  IpcChild next(env);
  EXPECT_FALSE(next.call("ping", json::object()).contains("ERR"));
  std::vector<json> told;
  for (const auto& e : next.events(1s))
    if (e.value("event", "") == "mail:unsent") told.push_back(e["payload"]);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].value("subject", ""), "Proposta");
  EXPECT_NE(told[0].value("message", "").find("bob@example.org"), std::string::npos) << told[0];
  EXPECT_TRUE(told[0].value("message_id", "").starts_with("<")) << told[0];
  // Told once: a later call tells nothing more, nor does a later start.
  EXPECT_FALSE(next.call("ping", json::object()).contains("ERR"));
  EXPECT_EQ(next.events(1s).size(), 1u);
  next.kill();
  (void)next.wait(10s);
  IpcChild third(env);
  EXPECT_FALSE(third.call("ping", json::object()).contains("ERR"));
  for (const auto& e : third.events(1s)) EXPECT_NE(e.value("event", ""), "mail:unsent") << e;
}

}  // namespace
}  // namespace vrem::test
