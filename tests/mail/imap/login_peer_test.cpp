// Login and the engine's commands against Dovecot on loopback.
#include <gtest/gtest.h>

#include "mail/imap/login.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace imap = vrem::mail::imap;
namespace auth = vrem::mail::auth;
using vrem::shared::mail::MailAccount;
using vrem::shared::mail::MailSecurity;
using vrem::mail::MailErrorKind;
using vrem::test::DovecotPeer;
using vrem::test::shared_peer;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(c)                 \
  do {                               \
    if (!(c)) {                      \
      ADD_FAILURE() << #c;           \
      co_return;                     \
    }                                \
  } while (0)

namespace {

// A row of the login test: name appears in failure output alone, while security decides which of
// the peer's endpoints account() picks.
struct Target {
  const char* name;
  MailSecurity security;
};

// Builds alice's account for one of the peer's three endpoints; Tls and StartTls share a host and
// differ by port, Plain has a host of its own. The switch has no default, so a new MailSecurity
// value needs a case here or imap keeps its default contents.
MailAccount account(DovecotPeer& peer, MailSecurity security) {
  MailAccount a;
  a.id = "alice";
  a.username = "alice";
  switch (security) {
    case MailSecurity::Tls: a.imap = {peer.host(), peer.imaps_port(), security}; break;
    case MailSecurity::StartTls: a.imap = {peer.host(), peer.starttls_port(), security}; break;
    case MailSecurity::Plain: a.imap = {peer.plain_host(), peer.plain_port(), security}; break;
  }
  return a;
}

// Adds the peer's own CA to the TLS settings, since its certificate does not chain to the system
// store. A login that should succeed over TLS has to pass these options.
imap::ConnectOptions options(DovecotPeer& peer) {
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer.ca_file();
  return o;
}

}  // namespace

// Each mode runs a right and then a wrong password through separate login_once calls, so the
// refusal cannot come from an unreachable endpoint: the same one has just accepted a login.
TEST(ImapDovecot, LoginAcceptedAndRefusedOnEverySecurity) {
  auto& peer = shared_peer<DovecotPeer>();
  for (auto t : {Target{"tls", MailSecurity::Tls}, Target{"start_tls", MailSecurity::StartTls},
                 Target{"plain", MailSecurity::Plain}}) {
    auto a = account(peer, t.security);
    auto ok = vrem::platform::block_on(imap::login_once(a, auth::PasswordCredential{"secret-a"}, options(peer)));
    ASSERT_TRUE(ok) << t.name << ": " << ok.error().text() << "\n" << peer.log();
    // For StartTls this also shows that the session ends up on the upgraded stream and not on the
    // plain one it started with.
    EXPECT_EQ(ok->stream().is_tls(), t.security != MailSecurity::Plain) << t.name;
    auto bad = vrem::platform::block_on(imap::login_once(a, auth::PasswordCredential{"wrong"}, options(peer)));
    ASSERT_FALSE(bad) << t.name;
    EXPECT_EQ(bad.error().kind, MailErrorKind::Auth) << t.name;
    // Compared by its start because what follows in the message comes from the server's wording.
    EXPECT_TRUE(bad.error().message.starts_with("IMAP (entrada): usuário ou senha recusados")) << bad.error().message;
  }
}

// Uses the right password and default options, so the missing CA is the one difference from the
// login accepted above.
TEST(ImapDovecot, TlsWithoutTheTestCaIsRefused) {
  auto& peer = shared_peer<DovecotPeer>();
  auto bad = vrem::platform::block_on(
      imap::login_once(account(peer, MailSecurity::Tls), auth::PasswordCredential{"secret-a"}, {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("IMAP (entrada): falha na conexão segura (TLS) com 127.0.0.2"))
      << bad.error().message;
}

// Runs as a user of its own because the peer is shared between tests: mail added here then stays
// out of alice's mailbox.
TEST(ImapDovecot, EngineCommandsOnARealMailbox) {
  auto& peer = shared_peer<DovecotPeer>();
  peer.add_user({"carol", "secret-c"});
  auto a = account(peer, MailSecurity::Tls);
  a.username = "carol";
  auto s = vrem::platform::block_on(imap::login_once(a, auth::PasswordCredential{"secret-c"}, options(peer)));
  ASSERT_TRUE(s) << s.error().text();
  // Two parts, one of them an attachment, give BODYSTRUCTURE something to describe. Line ends are
  // CRLF because the fetched body is compared byte for byte with this string.
  const std::string message =
      "From: Ana <ana@example.com>\r\nTo: carol@example.com\r\nSubject: =?UTF-8?Q?Relat=C3=B3rio?=\r\n"
      "Message-ID: <m1@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: application/pdf; name=r.pdf\r\n"
      "Content-Disposition: attachment; filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--b--\r\n";
  // Both the accented letter and the ampersand need encoding: in IMAP's modified UTF-7 the
  // ampersand starts an encoded run and cannot stand for itself.
  const std::string folder = imap::encode_mailbox("Relatórios & Co");
  // A lambda coroutine reads its captures through the closure, not from its own frame, so the
  // closure is kept in a named variable that outlives the block_on below.
  auto run = [&]() -> asio::awaitable<void> {
    auto caps = co_await s->capability();
    EXPECT_TRUE(caps && std::find(caps->begin(), caps->end(), "IDLE") != caps->end());
    EXPECT_TRUE(co_await s->command("CREATE " + *imap::quote(folder)));
    // Storing the message as \Seen is what makes the later counts come out: one message, none
    // unseen, one hit for "ALL SEEN".
    EXPECT_TRUE(co_await s->append(folder, "(\\Seen)", message));
    auto list = co_await s->list("", "*");
    CO_ASSERT(list);
    bool found = false;
    // Decodes the listed name before comparing, which checks the round trip through the server and
    // not just the encoder.
    for (auto& e : *list) found = found || imap::decode_mailbox(e.name) == "Relatórios & Co";
    EXPECT_TRUE(found);
    auto st = co_await s->status(folder, "(MESSAGES UIDNEXT UIDVALIDITY UNSEEN)");
    CO_ASSERT(st);
    EXPECT_EQ(st->messages, 1u);
    EXPECT_EQ(st->unseen, 0u);
    auto sel = co_await s->select(folder);
    CO_ASSERT(sel);
    EXPECT_EQ(sel->exists, 1u);
    EXPECT_TRUE(sel->uidvalidity);
    // PEEK fetches the whole message without setting \Seen, so the fetch leaves the flags as
    // APPEND stored them.
    auto f = co_await s->uid_fetch("1:*", "(UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[])");
    CO_ASSERT(f);
    CO_ASSERT(f->size() == 1u);
    auto& r = (*f)[0];
    EXPECT_EQ(r.body, message);
    EXPECT_EQ(r.envelope->message_id, "<m1@example.com>");
    EXPECT_EQ((*r.envelope->from)[0].host, "example.com");
    CO_ASSERT(r.body_structure);
    EXPECT_EQ(r.body_structure->parts.size(), 2u);
    EXPECT_EQ(r.body_structure->parts[1].disposition->type, "attachment");
    EXPECT_TRUE(r.internal_date && imap::internal_date_seconds(*r.internal_date));
    auto uids = co_await s->uid_search("ALL SEEN");
    EXPECT_TRUE(uids && uids->size() == 1);
    // Clears the flag that the search above relies on, so the two steps cannot change places.
    EXPECT_TRUE(co_await s->uid_store(std::to_string(*r.uid), "-FLAGS.SILENT (\\Seen)"));
    // A failed SELECT leaves no mailbox selected, so this comes after the UID commands, which need
    // one.
    auto missing = co_await s->select(imap::encode_mailbox("Não existe"));
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().kind, imap::ImapError::Kind::No);
    // A line break inside the name would end the command early and turn the rest into a second
    // one. The engine reports InvalidString, and the LOGOUT after it shows the session still in
    // step with the server.
    auto nl = co_await s->select("a\r\nb");
    EXPECT_TRUE(!nl && nl.error().kind == imap::ImapError::Kind::InvalidString);
    EXPECT_TRUE(co_await s->logout());
  };
  vrem::platform::block_on(run());
}
