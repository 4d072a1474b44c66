// The send and its Sent copy: SMTP to aiosmtpd, Graph to a fake, the copy
// through a scripted IMAP server where Dovecot would not misbehave.
#include "mail/service/send.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/oauth/microsoft.hpp"
#include "mail/send/fake_graph.hpp"
#include "mail/send/send_fixture.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "support/fake_http.hpp"
#include "support/peers.hpp"
#include "support/scripted_server.hpp"

namespace vrem::mail::service {
namespace {

using namespace std::chrono_literals;
using shared::mail::MailAccount;
using shared::mail::MailSecurity;
using test::expect;
using test::hold;
using test::send;
using test::Step;

// The function-local static starts one SMTP peer at the first call and shares it between the tests
// of this file. Messages therefore pile up from test to test, and a test that counts them calls
// clear() first.
test::SmtpPeer& smtp_peer() {
  static test::SmtpPeer peer({.users = {{"ana", "pw"}}});
  return peer;
}

// Sent copies go to the IMAP server on `imap_port`.
MailAccount account(std::uint16_t imap_port) {
  // Only the port is replaced; the IMAP host stays the one the fixture set. Tests that expect no
  // copy pass port 1, and those that need a provider's rule overwrite imap.host as well.
  auto a = test::sending::ana(smtp_peer().host(), smtp_peer().port());
  a.imap.port = imap_port;
  return a;
}

// Greeting and LOGIN of the scripted IMAP server (its answer says what it
// offers), then LIST with `list`.
std::vector<Step> login_and_list(std::string list) {
  // The client's tags are fixed by this exchange: LOGIN is A0001 and LIST is A0002, so a script
  // added after it starts at A0003. The capabilities come inside the LOGIN answer, and the script
  // has no step for a separate CAPABILITY command. `list` must end in CRLF, because the tagged
  // answer is joined straight to it.
  return {send("* OK ready\r\n"), expect(), send("A0001 OK [CAPABILITY IMAP4rev1] logged in\r\n"), expect(),
          send(std::move(list) + "A0002 OK listed\r\n")};
}

// Captures stderr from construction until text(), which ends the capture and so may be called
// once. GoogleTest allows one stderr capture at a time: the tests call text() before the first
// ASSERT, since an early return with the capture still open would break the next test that starts
// one.
struct Logged {
  Logged() { testing::internal::CaptureStderr(); }
  std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Sends the fixture's mail to Bob without attachments and blocks until the answer is there. The
// defaults give a password login and the normal time bounds, so a test names just what it changes.
Result<Sent> run_send(imap::SessionCache& sessions, const MailAccount& a, auth::Auth auth = auth::Auth::password("pw"),
                      SendTimings timings = {}, smtp::Options options = {}) {
  return platform::block_on(send(sessions, options, a, std::move(auth), test::sending::to_bob(), {}, timings));
}

// Each script ends in a refusal, so every case must give both a successful send and a
// copy_failure. Ending there also spares the script from reading the message itself. The expected
// APPEND lines stop at "{" because the literal's size follows, and that depends on the message
// built.
TEST(SendAndSentCopy, CopyOutcomesAreToldAndTheSendSucceeds) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> lines;  // the client's lines after LIST
    std::string failure;             // what the send's answer tells of the copy
  } cases[] = {
      {"no Sent folder: one is made",
       login_and_list("* LIST (\\HasNoChildren) \"/\" INBOX\r\n") +
           std::vector<Step>{expect(), send("A0003 OK made\r\n"), expect(), send("A0004 OK\r\n"), expect(),
                             send("A0005 NO stop here\r\n")},
       {"A0003 CREATE \"Sent\"", "A0004 SUBSCRIBE \"Sent\"", "A0005 APPEND \"Sent\" (\\Seen) {"}, "A mensagem foi enviada, mas a cópia não foi guardada em Enviados: IMAP (entrada): o servidor recusou (stop here)."},
      {"only a non-selectable Sent, and no Sent can be made",
       login_and_list("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Noselect \\Sent) \"/\" Sent\r\n") +
           std::vector<Step>{expect(), send("A0003 NO [NOPERM] no\r\n")},
       {"A0003 CREATE \"Sent\""},
       "A mensagem foi enviada, mas a cópia não foi guardada em Enviados: IMAP (entrada): o servidor recusou ([NOPERM] "
       "no)."},
      {"APPEND refused",
       login_and_list("* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n") +
           std::vector<Step>{expect(), send("A0003 NO [OVERQUOTA] full\r\n")},
       {"A0003 APPEND \"Sent\" (\\Seen) {"},
       "A mensagem foi enviada, mas a cópia não foi guardada em Enviados: IMAP (entrada): o servidor recusou "
       "([OVERQUOTA] full)."},
      {"German name without a mark",
       login_and_list("* LIST () \"/\" INBOX\r\n* LIST () \"/\" \"Gesendet\"\r\n") +
           std::vector<Step>{expect(), send("A0003 NO stop here\r\n")},
       {"A0003 APPEND \"Gesendet\" (\\Seen) {"}, "A mensagem foi enviada, mas a cópia não foi guardada em Enviados: IMAP (entrada): o servidor recusou (stop here)."},
      {"two Sent folders: the first by lower-cased path",
       login_and_list("* LIST (\\Sent) \"/\" \"zeta\"\r\n* LIST (\\Sent) \"/\" \"Enviados\"\r\n") +
           std::vector<Step>{expect(), send("A0003 NO stop here\r\n")},
       {"A0003 APPEND \"Enviados\" (\\Seen) {"}, "A mensagem foi enviada, mas a cópia não foi guardada em Enviados: IMAP (entrada): o servidor recusou (stop here)."},
  };
  // Each case gets its own IMAP server and session cache, so tags start again at A0001 and no open
  // session is carried over from the case before.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp_peer().clear();
    test::ScriptedImapServer imap({c.script});
    imap::SessionCache sessions;
    Logged log;
    auto r = run_send(sessions, account(imap.port()));
    auto text = log.text();
    ASSERT_TRUE(r) << r.error();
    // No case expects an empty text, so a copy that reported no failure would become "" here and
    // fail the comparison.
    EXPECT_EQ(r->copy_failure.value_or(""), c.failure);
    EXPECT_NE(text.find("[mail] conta acc: APPEND em Enviados falhou: "), std::string::npos) << text;
    // The refused copy must neither stop the mail nor make the client send it again: the SMTP peer
    // holds exactly one message.
    EXPECT_EQ(smtp_peer().wait_for_messages(1).size(), 1u);
    auto lines = imap.lines();
    // lines[0] is LOGIN and lines[1] is LIST, hence the offset of 2. In the first case the three
    // expected lines, CREATE, SUBSCRIBE and APPEND, are lines[2] to lines[4], so at least five
    // must have arrived.
    ASSERT_GE(lines.size(), 2 + c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(lines[2 + i].starts_with(c.lines[i])) << lines[2 + i];
  }
}

// After LIST the script only holds the connection, so the copy gets no answer and ends by the 300
// ms bound. The send itself has already gone through SMTP and must still be a success.
TEST(SendAndSentCopy, CopyStillRunningAtItsBoundIsLogged) {
  smtp_peer().clear();
  test::ScriptedImapServer imap({login_and_list("* LIST (\\Sent) \"/\" Sent\r\n") + std::vector<Step>{hold()}});
  imap::SessionCache sessions;
  Logged log;
  auto r = run_send(sessions, account(imap.port()), auth::Auth::password("pw"), SendTimings{.sent_copy = 300ms});
  auto text = log.text();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(text.find("[mail] conta acc: APPEND em Enviados falhou: IMAP (entrada): o servidor 127.0.0.1 não respondeu"),
            std::string::npos)
      << text;
}

// The SMTP host stays the local peer and just the IMAP host is Gmail's, so it is the IMAP host
// that rules out the copy. An attempted copy that failed would leave a "[mail]" line in the log,
// which is why its absence is checked.
TEST(SendAndSentCopy, ProvidersThatFileSentMailGetNoCopy) {
  smtp_peer().clear();
  auto a = account(1);
  a.imap.host = "imap.gmail.com";
  imap::SessionCache sessions;
  Logged log;
  auto r = run_send(sessions, a);
  auto text = log.text();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text.find("[mail]"), std::string::npos) << text;
  EXPECT_EQ(smtp_peer().wait_for_messages(1).size(), 1u);
}

// Both ports are dead, so the answer shows which step was reached: the error must be the SMTP one,
// and the log must hold no line about a copy.
TEST(SendAndSentCopy, FailedSendIsTheAnswerAndNoCopyIsTried) {
  auto a = account(1);
  a.smtp.port = test::free_port();  // nothing listens there
  imap::SessionCache sessions;
  Logged log;
  auto r = run_send(sessions, a);
  auto text = log.text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SMTP (saída): o servidor 127.0.0.1:" + std::to_string(a.smtp.port) +
                           " recusou a conexão (porta certa?).");
  EXPECT_EQ(text.find("[mail]"), std::string::npos);
}

// Graph takes the recipients from the MIME itself, so the Bcc header has to be in it. SMTP has an
// envelope for them, and a Bcc header in the data would show the hidden address to every
// recipient.
TEST(SendAndSentCopy, GraphGetsTheBccHeaderTheSmtpDataNever) {
  test::FakeHttp graph;
  graph.on("POST", "/token", test::Reply::json(R"({"access_token":"g1","expires_in":3600})"));
  graph.on("POST", "/v1.0/me/sendMail", test::Reply::status_only(202));
  microsoft::MicrosoftAuth ms;
  ms.user = "ana@contoso.test";
  ms.tokens = microsoft::MsTokens::create("r0");
  // Both the token address and the Graph root point at the same fake server, so its request list
  // shows the token exchange and the send in order.
  ms.client = microsoft::MsClient::create("app", microsoft::MsEndpoints{.authorize_url = graph.url("/a"),
                                                                        .token_url = graph.url("/token")})
                  .value();
  smtp::Options options;
  options.graph.root = graph.url("/v1.0");
  auto a = account(1);
  a.auth = shared::mail::MailAuth::OauthMicrosoft;
  a.imap.host = "outlook.office365.com";
  imap::SessionCache sessions;
  auto r = run_send(sessions, a, auth::Auth::microsoft(ms), {}, options);
  ASSERT_TRUE(r) << r.error();
  auto posted = graph.requests();
  // posted[0] is the token request and posted[1] is sendMail, whose body is the whole MIME in
  // base64. The bearer "g1" checked below is the token the first request returned.
  ASSERT_EQ(posted.size(), 2u);
  auto mime = shared::encoding::base64_decode(posted[1].body);
  ASSERT_TRUE(mime);
  EXPECT_NE(mime->find("\r\nBcc: hidden@example.org\r\n"), std::string::npos) << *mime;
  EXPECT_NE(mime->find("\r\nTo: Bob <bob@example.org>\r\n"), std::string::npos);
  EXPECT_EQ(posted[1].header("Authorization"), "Bearer g1");
  // A Microsoft login method without its token source cannot send.
  auto bare = run_send(sessions, a, auth::Auth::microsoft(ms.source()), {}, options);
  ASSERT_FALSE(bare);
  // Still two requests: the send was refused before anything, even a token request, went out.
  EXPECT_EQ(graph.requests().size(), 2u);

  // The same mail over SMTP: Bcc only in the envelope.
  smtp_peer().clear();
  auto b = account(1);
  b.imap.host = "imap.gmail.com";
  ASSERT_TRUE(run_send(sessions, b));
  auto got = smtp_peer().wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.find("hidden"), std::string::npos);
  // The hidden address comes last among the envelope's recipients, while the check above finds no
  // trace of it in the data.
  EXPECT_EQ(got[0].rcpt_to.back(), "hidden@example.org");
}

// Every attachment within the client's limit leaves a Microsoft 365 account:
// what fits one request goes whole to sendMail; a larger one goes by a draft
// of the rest and upload sessions, and arrives as the client built it.
TEST(SendAndSentCopy, GraphSendsEveryMessageWithinTheLimit) {
  const std::size_t MiB = 1024 * 1024;
  const std::string forwarded =
      "From: Carla <carla@example.org>\r\nSubject: Pedido\r\nMessage-ID: <p1@example.org>\r\n\r\nsegue o pedido\r\n";
  // 2 MiB is the size that must still go whole; base64 adds a third, so its request takes at least
  // about 2.7 MiB. The last size leaves room for the forwarded message, so that the two files
  // together make exactly 25 MiB.
  for (std::size_t size : {2 * MiB, 3 * MiB, 10 * MiB, 25 * MiB - forwarded.size()}) {
    test::FakeGraph g;
    smtp::Options options;
    options.graph.root = g.root();
    auto a = account(1);  // nothing listens for IMAP: Exchange files the copy
    a.auth = shared::mail::MailAuth::OauthMicrosoft;
    auto mail = test::sending::to_bob();
    mail.in_reply_to = "<orig@example.org>";
    std::string pdf(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, but
    // index 256 gives 1792 + 1, which is 1 after the mask. Upload pieces joined in the wrong order
    // can then be told apart.
    for (std::size_t i = 0; i < size; ++i) pdf[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::vector<outbox::OutgoingFile> files{{"contrato.pdf", "application/pdf", pdf},
                                            {"pedido.eml", "message/rfc822", forwarded}};
    imap::SessionCache sessions;
    auto r = platform::block_on(
        service::send(sessions, options, a, auth::Auth::microsoft(g.auth()), mail, std::move(files), {}));
    ASSERT_TRUE(r) << size << ": " << r.error();
    EXPECT_FALSE(r->copy_failure) << *r->copy_failure;
    auto got = g.delivered();
    ASSERT_EQ(got.size(), 1u) << size;
    EXPECT_EQ(got[0].road, size <= 2 * MiB ? "sendMail" : "draft") << size;
    const auto& mime = got[0].mime;
    // "=?" opens an encoded word, so the last entry checks that the subject arrives encoded and
    // not as raw bytes.
    for (std::string header : {"\r\nBcc: hidden@example.org\r\n", "\r\nTo: Bob <bob@example.org>\r\n",
                               "\r\nIn-Reply-To: <orig@example.org>\r\n", "\r\nSubject: =?"})
      EXPECT_NE(mime.find(header), std::string::npos) << size << header;
    // The forwarded message stays a message/rfc822 part of the MIME.
    EXPECT_NE(mime.find("Content-Type: message/rfc822"), std::string::npos);
    EXPECT_NE(mime.find(forwarded), std::string::npos);
    // On the draft road the large file travels apart from the MIME, so its name must be missing
    // there and its bytes must be found among the attachments. On the other road it is the
    // reverse.
    if (got[0].road == "draft") {
      ASSERT_EQ(got[0].attachments.size(), 1u);
      EXPECT_EQ(got[0].attachments[0].name, "contrato.pdf");
      EXPECT_EQ(got[0].attachments[0].content_type, "application/pdf");
      // EXPECT_TRUE over == keeps a failure from printing megabytes of binary data, which
      // EXPECT_EQ would do.
      EXPECT_TRUE(got[0].attachments[0].bytes == pdf) << size;
      EXPECT_EQ(mime.find("contrato.pdf"), std::string::npos);
    } else {
      EXPECT_TRUE(got[0].attachments.empty());
      EXPECT_NE(mime.find("contrato.pdf"), std::string::npos);
    }
    for (auto& req : g.graph_requests()) EXPECT_LE(req.body.size(), test::FakeGraph::kRequestLimit) << req.target;
    // A sent draft must not stay behind in the mailbox, whichever road the message took.
    EXPECT_EQ(g.drafts(), 0u);
  }
}

}  // namespace
}  // namespace vrem::mail::service
