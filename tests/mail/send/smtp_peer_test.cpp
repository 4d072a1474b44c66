/*
 * Sends messages through a running SmtpPeer and compares what it received with what build_message
 * produced. Each test starts a peer, points Ana's account at its host and port, builds the mail to
 * Bob, runs send to its end with block_on and only then reads the peer's messages. Together the
 * tests cover TLS from the start and STARTTLS with passwords, a Google token that is refused and
 * refreshed, and a large attachment. The peer must exist before account() can ask for its port.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/send/smtp.hpp"
#include "mail/send/send_fixture.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace vrem::mail::smtp {
namespace {

using shared::mail::MailAccount;
using shared::mail::MailSecurity;
using test::SmtpOptions;
using test::SmtpPeer;

MailAccount account(const SmtpPeer& peer, MailSecurity security, shared::mail::MailAuth how = shared::mail::MailAuth::Password) {
  return test::sending::ana(peer.host(), peer.port(), security, how);
}

// Passes the peer's own CA file to the client's TLS settings. The tests over plain connections
// leave these options out.
Options trusting(const SmtpPeer& peer) {
  Options o;
  o.tls.extra_ca_file = peer.ca_file().string();
  return o;
}

TEST(SmtpPeer, ImplicitTlsAndRequiredStartTlsWithPasswords) {
  struct Case {
    SmtpOptions options;
    MailSecurity security;
  } cases[] = {
      {{.implicit_tls = true, .users = {{"ana", "pw-a"}}}, MailSecurity::Tls},
      {{.starttls = true, .require_starttls = true, .users = {{"ana", "pw-a"}}}, MailSecurity::StartTls},
      {{.starttls = true, .require_starttls = true, .users = {{"ana", "pw-a"}}, .auth_exclude = {"PLAIN"}},
       MailSecurity::StartTls},
  };
  for (auto& c : cases) {
    SmtpPeer peer(c.options);
    auto a = account(peer, c.security);
    auto built = build_message(a, test::sending::to_bob(), {});
    ASSERT_TRUE(built);
    auto r = platform::block_on(send(a, auth::Auth::password("pw-a"), *built, trusting(peer)));
    ASSERT_TRUE(r) << r.error().text() << "\n" << peer.log();
    auto got = peer.wait_for_messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].auth_user, "ana");
    EXPECT_EQ(got[0].mail_from, "ana@example.org");
    EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"bob@example.org", "hidden@example.org"}));
    // The hidden recipient belongs to the envelope alone: it is in rcpt_to above, but neither its
    // address nor a Bcc header may reach the data that Bob reads.
    EXPECT_EQ(got[0].data.find("hidden"), std::string::npos);
    EXPECT_EQ(got[0].data.find("Bcc"), std::string::npos);
    // What arrived is the formatted message itself: "." and ".x" lines whole.
    EXPECT_EQ(got[0].data, built->formatted);

    auto refused = platform::block_on(test_connection(a, auth::Auth::password("wrong"), trusting(peer)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MailErrorKind::Auth);
    EXPECT_TRUE(platform::block_on(test_connection(a, auth::Auth::password("pw-a"), trusting(peer))));
  }
}

TEST(SmtpPeer, Xoauth2RefusedTokenIsRefreshedOnce) {
  // CountingTokens hands out tok1 first and this peer takes only tok2, so the first login fails
  // and the forced second request succeeds.
  SmtpPeer peer({.tokens = {{"ana@example.org", "tok2"}}});
  auto a = account(peer, MailSecurity::Plain, shared::mail::MailAuth::OauthGoogle);
  auto built = build_message(a, test::sending::to_bob(), {});
  ASSERT_TRUE(built);
  test::sending::CountingTokens tokens;
  auto r = platform::block_on(send(a, tokens.google(), *built));
  ASSERT_TRUE(r) << r.error().text() << "\n" << peer.log();
  EXPECT_EQ(tokens.forced, (std::vector<bool>{false, true}));
  auto got = peer.wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].tls);
  EXPECT_EQ(got[0].auth_user, "ana@example.org");

  // Both tokens refused: the second refusal is the answer.
  SmtpPeer strict({.tokens = {{"ana@example.org", "never"}}});
  auto b = account(strict, MailSecurity::Plain, shared::mail::MailAuth::OauthGoogle);
  test::sending::CountingTokens fresh;
  // The message built for a can be sent here, as both accounts come from ana() and differ at most
  // in the server's address.
  auto refused = platform::block_on(send(b, fresh.google(), *built));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MailErrorKind::Auth);
  EXPECT_EQ(refused.error().message, "SMTP (saída): o Google recusou o acesso (Username and Password not accepted).");
  EXPECT_EQ(fresh.forced.size(), 2u);
  EXPECT_TRUE(strict.messages().empty());
}

TEST(SmtpPeer, TwentyFiveMebibytesAttached) {
  SmtpPeer peer({.users = {{"ana", "pw-a"}}});
  auto a = account(peer, MailSecurity::Plain);
  std::string bytes(outbox::kSendLimit, '\0');
  // A changing pattern, 0, 16, 32, 49 for the first four bytes, so that a lost or moved stretch
  // shows; equal bytes would hide it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  auto built = build_message(a, test::sending::to_bob(), {{"big.bin", "application/octet-stream", bytes}});
  ASSERT_TRUE(built);
  auto r = platform::block_on(send(a, auth::Auth::password("pw-a"), *built));
  ASSERT_TRUE(r) << r.error().text() << "\n" << peer.log();
  auto got = peer.wait_for_messages(1, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), built->formatted.size());
  EXPECT_EQ(got[0].data, built->formatted);
}

}  // namespace
}  // namespace vrem::mail::smtp
