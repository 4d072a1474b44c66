/*
 * Checks how mail goes out through Microsoft Graph by running send, test, by_upload and
 * graph_error and reading back what local fake servers received. The first tests script a bare
 * HTTP server to look at tokens, headers and error texts; later ones use a fake Graph that keeps
 * drafts, uploads and sent items, so deliveries can be compared too. A message leaves either in
 * one sendMail POST or as a draft that gets its files before it is sent, and several failures are
 * tried on both roads. Servers and accounts are built inside the tests, so request and token
 * counts start from zero.
 */
#include "mail/send/graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mail/oauth/microsoft.hpp"
#include "platform/runtime.hpp"
#include "shared/encoding.hpp"
#include "mail/send/fake_graph.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::graph {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
using test::Recorded;
using test::Reply;

// A fake Graph root and token endpoint on one server; tokens "g1", "g2", ...
struct Fixture {
  FakeHttp server;
  std::atomic<int> issued{0};
  microsoft::MicrosoftAuth auth;
  Options options;
  Fixture() {
    // The count goes up before it is used, so the first token is g1 and a refresh yields g2; tests
    // read that number in the Bearer header to tell a reused token from a new one. The handler
    // captures this, so a Fixture has to stay where it was built.
    server.on("POST", "/token", [this](const Recorded&) {
      int n = ++issued;
      return Reply::json(R"({"access_token":"g)" + std::to_string(n) + R"(","expires_in":3600,"token_type":"Bearer"})");
    });
    auth.user = "ana@contoso.test";
    auth.tokens = microsoft::MsTokens::create("r0");
    auth.client = microsoft::MsClient::create("app-id", microsoft::MsEndpoints{.authorize_url = server.url("/authorize"),
                                                                             .token_url = server.url("/token"),
                                                                             .outlook_resource = "https://outlook.test",
                                                                             .graph_resource = "https://graph.test"})
                      .value();
    options.root = server.url("/v1.0");
  }
  // Leaves token requests out so that the counts speak of Graph calls alone. A send that meets one
  // 401 and then succeeds puts four requests on the server, two for tokens and two POSTs, and this
  // list holds two.
  std::vector<Recorded> graph_requests() const {
    std::vector<Recorded> out;
    for (auto& r : server.requests())
      if (r.path != "/token") out.push_back(r);
    return out;
  }
};

TEST(GraphSend, PostsBase64MimeWithBearer) {
  Fixture f;
  f.server.on("POST", "/v1.0/me/sendMail", Reply::status_only(202));
  const std::string mime = "From: a@b\r\nBcc: c@d\r\n\r\nhi\r\n";
  auto r = platform::block_on(send(f.auth, mime, f.options));
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = f.graph_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer g1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(shared::encoding::base64_decode(reqs[0].body), mime);
  // The base64 has to be one unbroken line; wrapping it as MIME bodies are wrapped would put
  // newlines here.
  EXPECT_EQ(reqs[0].body.find('\n'), std::string::npos);
}

// In this table only a 401 earns a second POST: 403, 500, 400 and 413 stop after one, and a second
// 401 ends the send as an Auth error. A row without a message expects success.
TEST(GraphSend, OneForcedRefreshAfter401Only) {
  struct Case {
    std::vector<int> statuses;
    std::string body;
    std::size_t posts;
    std::optional<std::string> message;
    MailErrorKind kind = MailErrorKind::Final;
  } cases[] = {
      {{401, 200}, "", 2, std::nullopt},
      {{401, 401}, "", 2, "SMTP (saída): a Microsoft recusou o acesso de envio.", MailErrorKind::Auth},
      {{403}, R"({"error":{"code":"ErrorAccessDenied","message":"no"}})", 1,
       "SMTP (saída): a Microsoft não liberou o envio para o Vrem (ErrorAccessDenied). Reconecte a conta e aceite a "
       "permissão de enviar e-mails; se continuar, peça ao TI para aprovar o Vrem."},
      {{500}, "<html>oops</html>", 1, "SMTP (saída): a Microsoft recusou o envio (HTTP 500 Internal Server Error)."},
      {{400}, R"({"error":{"code":"ErrorInvalidRecipients"}})", 1,
       "SMTP (saída): a Microsoft recusou o envio (HTTP 400 Bad Request, ErrorInvalidRecipients)."},
      {{413}, R"({"error":{"code":"RequestEntityTooLarge"}})", 1,
       "SMTP (saída): a Microsoft recusou o pedido por passar de 4 MB (HTTP 413 Payload Too Large, "
       "RequestEntityTooLarge); nada foi enviado."},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::atomic<std::size_t> n{0};
    f.server.on("POST", "/v1.0/me/sendMail", [&](const Recorded&) {
      // The index stops at the last status, so surplus POSTs get it again instead of running off
      // the vector: with {403}, a second POST would read min(1, 0) = 0. A send that retries too
      // often then shows up in the request count, not as an exception in the handler.
      int status = c.statuses.at(std::min(n++, c.statuses.size() - 1));
      return status == 200 ? Reply::status_only(200) : Reply::json(c.body, status);
    });
    auto r = platform::block_on(send(f.auth, "x", f.options));
    auto reqs = f.graph_requests();
    EXPECT_EQ(reqs.size(), c.posts);
    if (!c.message) {
      EXPECT_TRUE(r);
      ASSERT_FALSE(reqs.empty());
      // g2 proves that the retry carried a newly issued token; g1 would mean the rejected one was
      // sent again.
      EXPECT_EQ(reqs.back().header("Authorization"), "Bearer g2");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, *c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().detail);
  }
}

TEST(GraphSend, NoAnswerIsConnectionKindWithoutUrlOrToken) {
  Fixture f;
  Reply slow = Reply::status_only(200);
  // Much longer than the 200 ms stall set for the account test below, so the client gives up
  // before the head arrives.
  slow.head_delay = 3000ms;
  f.server.on("GET", "/v1.0/me", slow);
  // Nothing listens at the root's port: the message never left.
  Options closed = f.options;
  {
    // The server must be gone before send runs, hence the inner block; only the root string
    // outlives it.
    FakeHttp gone;
    closed.root = gone.url("/v1.0");
  }
  auto r = platform::block_on(send(f.auth, "x", closed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MailErrorKind::Connection);
  EXPECT_TRUE(r.error().message.starts_with("SMTP (saída): não consegui falar com a Microsoft (")) << r.error().message;
  EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("g1"), std::string::npos);

  // The account test reads the user's id; a request silent for its stall time fails.
  f.options.stall = 200ms;
  auto t = platform::block_on(test(f.auth, f.options));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, MailErrorKind::Connection);
  auto reqs = f.graph_requests();
  // The send above went to the closed root, so the account test's request stands alone here. Its
  // Bearer is still g1: the token fetched for the failed send was reused.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1.0/me?$select=id");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer g1");
}

TEST(GraphSend, FailedTokenRequestSendsNothing) {
  Fixture f;
  // Takes the place of the Fixture's token handler, so the first token request already fails and
  // send has no Bearer to continue with.
  f.server.on("POST", "/token", Reply::json(R"({"error":"invalid_grant","error_description":"AADSTS70000: expired"})", 400));
  auto r = platform::block_on(send(f.auth, "x", f.options));
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.graph_requests().empty());
}

// The bytes are a fixed function of the index, so an upload put together wrongly does not compare
// equal. The i * 131 part alone repeats every 256 bytes, which would hide swapped chunks; i / 7
// breaks that. Bytes 4 MiB apart, for example, differ by 146 or 147 modulo 256.
outbox::OutgoingFile file_of(std::size_t size, std::string name = "a.bin", std::string mime = "application/pdf") {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return {std::move(name), std::move(mime), std::move(bytes)};
}

// Throttling and gateway waits short enough for a test.
Options quick(const test::FakeGraph& g) {
  Options o;
  o.root = g.root();
  o.busy_wait = 50ms;
  return o;
}

// Matches the end of the path, so "/send" counts the sending of a draft and does not match
// "/sendMail".
std::size_t posts_to(const test::FakeGraph& g, std::string_view suffix) {
  std::size_t n = 0;
  for (auto& r : g.graph_requests())
    if (r.method == "POST" && r.path.ends_with(suffix)) ++n;
  return n;
}

// The result has one flag per file, true for those that leave the MIME. Three files of 1 MiB add
// up to the 3 MiB that did not fit as one file; moving the first leaves 2 MiB, which the first
// case shows to fit, so the other two stay. In the 25 MiB case the large file goes although a
// small one comes before it.
TEST(GraphByUpload, OnlyWhatDoesNotFitOneRequestLeavesTheMime) {
  const std::size_t MiB = 1024 * 1024;
  struct Case {
    std::vector<outbox::OutgoingFile> files;
    std::vector<bool> expected;
  };
  std::vector<Case> cases;
  cases.push_back({{file_of(2 * MiB)}, {false}});
  cases.push_back({{file_of(3 * MiB)}, {true}});
  cases.push_back({{file_of(1 * MiB), file_of(1 * MiB), file_of(1 * MiB)}, {true, false, false}});
  cases.push_back({{file_of(100), file_of(25 * MiB), file_of(MiB)}, {false, true, false}});
  // A forwarded message stays whole in the MIME while a file can go instead.
  cases.push_back({{file_of(2 * MiB, "m.eml", "message/rfc822"), file_of(MiB)}, {false, true}});
  for (const auto& c : cases) EXPECT_EQ(by_upload(c.files, 100), c.expected);
  // A long text body counts against the same request.
  EXPECT_EQ(by_upload({file_of(MiB)}, 700 * 1024), std::vector<bool>{true});
}

TEST(GraphDraft, UploadsInChunksWithoutTheBearerAndSendsTheDraftOnce) {
  test::FakeGraph g;
  auto auth = g.auth();
  const std::string mime = "Subject: x\r\nBcc: h@x.test\r\n\r\nhi\r\n";
  // Two files for upload sessions and one under 3 MB, which Graph takes in
  // one POST of the draft's attachments.
  std::vector<outbox::OutgoingFile> uploads{file_of(9 * 1024 * 1024 + 5, "big.pdf"),
                                            file_of(4 * 1024 * 1024, "b.zip", "application/zip"),
                                            file_of(1024 * 1024, "c.txt", "text/plain")};
  auto r = platform::block_on(send(auth, mime, uploads, quick(g)));
  ASSERT_TRUE(r) << r.error().text();
  auto got = g.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].road, "draft");
  EXPECT_EQ(got[0].mime, mime);
  ASSERT_EQ(got[0].attachments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[0].attachments[i].name, uploads[i].name);
    EXPECT_EQ(got[0].attachments[i].content_type, uploads[i].mime);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // these run to megabytes.
    EXPECT_TRUE(got[0].attachments[i].bytes == uploads[i].bytes);
  }
  std::size_t puts = 0;
  for (auto& req : g.graph_requests()) {
    if (req.method != "PUT") {
      EXPECT_TRUE(req.header("Authorization")) << req.target;
      continue;
    }
    ++puts;
    // The upload PUTs must not carry the account's token, while the other Graph requests must.
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_LE(req.body.size(), 4u * 1024 * 1024);
  }
  // Three PUTs for 9 MiB + 5 bytes and two for 4 MiB. With equal chunks and a shorter last one,
  // that places the chunk size above 3 MiB and below 4 MiB, so changing it can change these
  // counts. The 1 MiB file adds no PUT; it is the single POST to /attachments.
  EXPECT_EQ(puts, 3u + 2u);
  EXPECT_EQ(posts_to(g, "/attachments"), 1u);
  EXPECT_EQ(posts_to(g, "/send"), 1u);
  EXPECT_EQ(g.drafts(), 0u);
  EXPECT_EQ(g.token_requests(), 1);
}

// An account signed in before the draft road lacks its grant: it is told
// the limit and the remedy before any byte goes out, and a message that
// fits one request still leaves.
TEST(GraphDraft, WithoutTheGrantNothingIsUploaded) {
  test::FakeGraph g;
  g.read_write_granted = false;
  auto auth = g.auth();
  std::vector<outbox::OutgoingFile> uploads{file_of(10 * 1024 * 1024)};
  auto r = platform::block_on(send(auth, "Subject: x\r\n\r\nhi\r\n", uploads, quick(g)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, microsoft::draft_grant_text());
  // Not even a draft is created, so there is nothing to clean up. The next send has no uploads,
  // takes the one-request road and succeeds with the same account.
  EXPECT_TRUE(g.graph_requests().empty());
  EXPECT_TRUE(platform::block_on(send(auth, "Subject: x\r\n\r\nhi\r\n", {}, quick(g))));
  EXPECT_EQ(g.sent_items(), 1u);
}

TEST(GraphDraft, AFailureBeforeTheSendDeletesTheDraftAndA401CostsOneRefresh) {
  {
    test::FakeGraph g;
    auto auth = g.auth();
    // A PUT happens only once the draft exists, so finding zero drafts afterwards means that the
    // failed send removed it.
    g.inject("PUT", "", {Reply::json(R"({"error":{"code":"ErrorQuotaExceeded"}})", 400)});
    auto r = platform::block_on(send(auth, "x", std::vector{file_of(5 * 1024 * 1024)}, quick(g)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SMTP (saída): a Microsoft recusou o envio (HTTP 400 Bad Request, ErrorQuotaExceeded).");
    EXPECT_EQ(g.drafts(), 0u);
    EXPECT_EQ(g.sent_items(), 0u);
    EXPECT_EQ(posts_to(g, "/send"), 0u);
  }
  test::FakeGraph g;
  auto auth = g.auth();
  g.inject("POST", "/send", {Reply::json(R"({"error":{"code":"InvalidAuthenticationToken"}})", 401)});
  auto r = platform::block_on(send(auth, "x", std::vector{file_of(5 * 1024 * 1024)}, quick(g)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(g.token_requests(), 2);
  EXPECT_EQ(g.sent_items(), 1u);
  EXPECT_EQ(posts_to(g, "/send"), 2u);
  // Exactly one copy of the file was uploaded: after the 401 only the final POST is repeated with
  // the new token, not the draft and its chunks.
  EXPECT_EQ(g.uploaded_bytes(), 5u * 1024 * 1024);
}

// A request that went out whole and got no confirmation may have been
// carried out: it is told so and not sent again, and its draft is kept.
TEST(GraphSend, AnUnconfirmedOutcomeIsToldAsMaybeSent) {
  Reply cut;
  cut.drop = Reply::Drop::before_head;
  Reply silent = Reply::status_only(202);
  // Longer than the 1 s stall set in the loop, so the client stops waiting after the whole request
  // has gone out.
  silent.head_delay = 4000ms;
  struct Case {
    const char* name;
    Reply reply;
    std::string what;
  } cases[] = {
      {"504", Reply::json(R"({"error":{"code":"UnknownError"}})", 504), "(HTTP 504 Gateway Timeout)"},
      {"502", Reply::text("<html><title>502</title></html>", "text/html", 502), "(HTTP 502 Bad Gateway)"},
      {"cut after the body", cut, "(error sending request"},
      {"silent after the body", silent, "(error sending request"},
  };
  for (const bool draft : {false, true}) {
    for (const auto& c : cases) {
      test::FakeGraph g;
      auto auth = g.auth();
      auto options = quick(g);
      options.stall = 1s;
      const std::string suffix = draft ? "/send" : "/sendMail";
      g.inject("POST", suffix, {c.reply});
      std::vector<outbox::OutgoingFile> uploads;
      // A 3 MiB file is enough to force the draft road, as the by_upload cases show; with no
      // uploads the same failure hits sendMail.
      if (draft) uploads.push_back(file_of(3 * 1024 * 1024));
      auto r = platform::block_on(send(auth, "x", uploads, options));
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.what), std::string::npos) << c.name << ": " << r.error().message;
      EXPECT_NE(r.error().message.find("Ela pode ter sido enviada"), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
      // A second POST could deliver the message twice, so these outcomes are not retried, unlike
      // the throttling replies in the next test.
      EXPECT_EQ(posts_to(g, suffix), 1u) << c.name;
      for (auto& req : g.graph_requests()) EXPECT_NE(req.method, "DELETE") << c.name;
    }
  }
}

// Two throttled replies followed by the fake's normal answer make three POSTs and one delivery, on
// both roads and for 429 as well as 503.
TEST(GraphSend, ThrottlingIsWaitedOutWithinItsBound) {
  auto throttled = [](int status, std::string after) {
    return Reply::json(R"({"error":{"code":"ApplicationThrottled","message":"slow down"}})", status)
        .with_header("Retry-After", std::move(after));
  };
  for (const bool draft : {false, true}) {
    const std::string suffix = draft ? "/send" : "/sendMail";
    std::vector<outbox::OutgoingFile> uploads;
    if (draft) uploads.push_back(file_of(3 * 1024 * 1024));
    for (int status : {429, 503}) {
      test::FakeGraph g;
      auto auth = g.auth();
      g.inject("POST", suffix, {throttled(status, "1"), throttled(status, "0")});
      auto start = std::chrono::steady_clock::now();
      auto r = platform::block_on(send(auth, "x", uploads, quick(g)));
      ASSERT_TRUE(r) << r.error().text();
      // The first reply asks for one second and the second for none. Two waits of the 50 ms from
      // quick would come to only 100 ms, so this floor shows that Retry-After is obeyed.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
      EXPECT_EQ(posts_to(g, suffix), 3u);
      EXPECT_EQ(g.sent_items(), 1u);
    }
  }
  // A wait past the bound, or throttling past the tries, is told as busy.
  struct Case {
    std::vector<Reply> replies;
    std::size_t posts;
    std::string code;
  } cases[] = {
      {{throttled(429, "3600")}, 1, "429 Too Many Requests, ApplicationThrottled"},
      {{throttled(503, "0"), throttled(503, "0"), throttled(503, "0"), throttled(503, "0")}, 4,
       "503 Service Unavailable, ApplicationThrottled"},
  };
  // An hour's wait is refused at once, after one POST. Four 503 replies use up the tries: a fifth
  // POST would get the fake's normal answer and deliver, which the zero sent items rule out.
  for (auto& c : cases) {
    test::FakeGraph g;
    auto auth = g.auth();
    g.inject("POST", "/sendMail", c.replies);
    auto r = platform::block_on(send(auth, "x", {}, quick(g)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "SMTP (saída): a Microsoft está sobrecarregada e pediu para esperar (HTTP " + c.code +
                                     "). A mensagem não foi enviada; tente de novo daqui a alguns minutos.");
    EXPECT_EQ(posts_to(g, "/sendMail"), c.posts);
    EXPECT_EQ(g.sent_items(), 0u);
  }
}

TEST(GraphError, Table) {
  EXPECT_EQ(graph_error(403, "").message,
            "SMTP (saída): a Microsoft não liberou o envio para o Vrem (). Reconecte a conta e aceite a permissão de "
            "enviar e-mails; se continuar, peça ao TI para aprovar o Vrem.");
  EXPECT_EQ(graph_error(401, R"({"error":{"code":"InvalidAuthenticationToken"}})").kind, MailErrorKind::Auth);
  // An empty code is dropped together with its comma. The 503 gets the plain refusal text here;
  // the busy wording checked above appears when send runs out of waits or tries.
  EXPECT_EQ(graph_error(503, R"({"error":{"code":""}})").message,
            "SMTP (saída): a Microsoft recusou o envio (HTTP 503 Service Unavailable).");
  // 599 has no reason phrase, so the number stands alone, and the broken JSON just yields no code.
  // In the next row error is a string instead of an object, which must not upset the parsing
  // either.
  EXPECT_EQ(graph_error(599, "{").message, "SMTP (saída): a Microsoft recusou o envio (HTTP 599).");
  EXPECT_EQ(graph_error(404, R"({"error":"x"})").kind, MailErrorKind::Final);
}

}  // namespace
}  // namespace vrem::mail::graph
