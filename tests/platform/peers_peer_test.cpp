// The test peers themselves: each launcher starts its server, the server
// speaks its protocol the way client tests expect, and it goes away cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <libsecret/secret.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test {
namespace {

namespace fs = std::filesystem;

// A blocking line-oriented TCP client, enough for scripted dialogues.
class LineClient {
 public:
  // Connects in the constructor and reports failure only through connected(): on a refused
  // connection the socket is closed and fd_ goes back to -1, so a test has to check connected()
  // before it sends. The host must be a dotted IPv4 address, since inet_pton resolves no names.
  LineClient(const std::string& host, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // Limits each recv to five seconds. A silent server then looks like the end of input to
    // line(), and the test fails on what it read instead of hanging.
    timeval tv{5, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the whole test process. ASSERT_EQ only returns from send(), so the calling test goes
  // on after a failure.
  void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
  // Takes one byte per recv so that nothing after the newline is consumed and no buffer has to be
  // kept between calls. The newline stays in the result; an empty string therefore means close,
  // error or time-out, while a blank line still has its "\n".
  std::string line() {
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  // Reads lines until one starts with `prefix`; returns everything read.
  std::string until(std::string_view prefix) {
    std::string all;
    // The prefix carries a trailing space for a reason: "a " matches the tagged IMAP reply, and
    // "250 " matches only the last line of an SMTP reply, whose earlier lines begin with "250-".
    // If the input ends first, the caller gets what arrived without a match.
    for (std::string l = line(); !l.empty(); l = line()) {
      all += l;
      if (l.starts_with(prefix)) break;
    }
    return all;
  }
  std::string rest() {
    std::string all;
    for (std::string l = line(); !l.empty(); l = line()) all += l;
    return all;
  }

 private:
  int fd_ = -1;
};

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. For "ab" the tail branch
// gets 0x616200, whose first three indexes are 24, 22 and 8, giving "YWI=".
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended, which would spill ones into
    // the higher bits and index outside the table.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=".
  // With a length divisible by three, or an empty input, neither branch runs.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
  }
  return out;
}

// openssl s_client checking the chain against `ca` and the address.
CommandResult tls_dialogue(const std::string& host, std::uint16_t port, const fs::path& ca, std::string_view input,
                           const std::string& starttls = "") {
  // -quiet also stops s_client from taking lines that begin with Q or R, such as QUIT and RCPT, as
  // its own commands, and keeps it connected after its input ends. The dialogue must therefore end
  // with LOGOUT or QUIT so that the server closes. -verify_return_error aborts the handshake on a
  // bad chain, where s_client would otherwise carry on.
  std::vector<std::string> argv{"openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", ca.string(),
                                "-verify_ip", host, "-connect", host + ":" + std::to_string(port)};
  // With "imap" or "smtp" s_client does the plaintext exchange up to STARTTLS by itself, so
  // `input` holds only what is sent inside TLS.
  if (!starttls.empty()) {
    argv.push_back("-starttls");
    argv.push_back(starttls);
  }
  return run_command(argv, input);
}

TEST(TempDirFolderTest, CreatesPrivateFolderAndRemovesIt) {
  fs::path kept;
  {
    TempDir tmp("unit");
    kept = tmp.path();
    EXPECT_TRUE(kept.filename().string().starts_with("vrem-unit-"));
    // Masking with perms::all leaves out the setuid, setgid and sticky bits; what remains must be
    // exactly 0700.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    tmp.write("a/b/c.txt", "hello");
    EXPECT_EQ(tmp.read("a/b/c.txt"), "hello");
    // Both objects end at the closing brace, `moved` first. The folder must be gone after that,
    // with the moved-from `tmp` doing no harm.
    TempDir moved = std::move(tmp);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(RunCommandTest, PassesInputEnvironmentAndExitCode) {
  // cat ends only at end of input, so this returns only if run_command closes the child's stdin
  // after writing "in".
  auto r = run_command({"sh", "-c", "cat; echo \"$VREM_PEER_X\" >&2; exit 3"}, "in", {{"VREM_PEER_X", "x1"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "in");
  EXPECT_EQ(r.errors, "x1\n");
}

class DovecotPeerTest : public ::testing::Test {
 protected:
  // One server is shared by the tests of this fixture, so mailboxes and users left by one test are
  // visible to the next.
  DovecotPeer& peer = shared_peer<DovecotPeer>();
};

TEST_F(DovecotPeerTest, LoginOverImplicitTls) {
  auto r = tls_dialogue(peer.host(), peer.imaps_port(), peer.ca_file(), "a LOGIN alice secret-a\r\nb LOGOUT\r\n");
  EXPECT_NE(r.output.find("a OK"), std::string::npos) << r.output << r.errors << peer.log();
}

TEST_F(DovecotPeerTest, LoginAfterStarttls) {
  auto r = tls_dialogue(peer.host(), peer.starttls_port(), peer.ca_file(), "a LOGIN bob secret-b\r\nb LOGOUT\r\n",
                        "imap");
  EXPECT_NE(r.output.find("a OK"), std::string::npos) << r.output << r.errors << peer.log();
}

TEST_F(DovecotPeerTest, StarttlsPortRefusesLoginBeforeTls) {
  LineClient c(peer.host(), peer.starttls_port());
  ASSERT_TRUE(c.connected());
  std::string greeting = c.line();
  EXPECT_NE(greeting.find("STARTTLS"), std::string::npos) << greeting;
  EXPECT_NE(greeting.find("LOGINDISABLED"), std::string::npos) << greeting;
  // The same name and password succeed in LoginOverImplicitTls, so the refusal here comes from the
  // missing TLS and not from the credentials.
  c.send("a LOGIN alice secret-a\r\n");
  std::string reply = c.until("a ");
  EXPECT_NE(reply.find("a NO"), std::string::npos) << reply;
}

TEST_F(DovecotPeerTest, CertificateIsNotTrustedWithoutTheTestCa) {
  TempDir other("ca");
  // A second, unrelated CA is given as the trust anchor. The handshake must fail before the IMAP
  // greeting, hence no "* OK" in the output.
  TestCertificates foreign(other.path());
  auto r = tls_dialogue(peer.host(), peer.imaps_port(), foreign.ca_file(), "a LOGOUT\r\n");
  EXPECT_EQ(r.output.find("* OK"), std::string::npos) << r.output;
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(DovecotPeerTest, PlainPortShowsSpecialUseMailboxesAndAppendedMessages) {
  // A user of its own keeps the numbers predictable: UIDs count per mailbox, so the first message
  // in INBOX and the first in Archive both get 1, and the next in INBOX gets 2.
  peer.add_user({"carol", "secret-c"});
  std::uint32_t first = peer.append("carol", "INBOX", "From: a@example.com\nSubject: one\n\nbody one\n");
  std::uint32_t second =
      peer.append("carol", "Archive", "From: a@example.com\nSubject: two\n\nbody two\n", {"\\Seen", "\\Flagged"});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(peer.append("carol", "INBOX", "Subject: three\n\nx\n"), 2u);
  peer.create_mailbox("carol", "Projects/2026");

  LineClient c(peer.plain_host(), peer.plain_port());
  ASSERT_TRUE(c.connected());
  c.line();
  c.send("a LOGIN carol secret-c\r\n");
  std::string login = c.until("a ");
  ASSERT_NE(login.find("a OK"), std::string::npos) << login;
  for (const char* cap : {" IDLE", " MOVE", " UIDPLUS", " SPECIAL-USE"})
    EXPECT_NE(login.find(cap), std::string::npos) << cap;
  c.send("b LIST \"\" \"*\"\r\n");
  std::string list = c.until("b ");
  for (const char* use : {"\\Sent", "\\Drafts", "\\Trash", "\\Junk", "\\Archive"})
    EXPECT_NE(list.find(use), std::string::npos) << use << "\n" << list;
  EXPECT_NE(list.find("Projects/2026"), std::string::npos) << list;
  c.send("c LSUB \"\" \"*\"\r\n");
  EXPECT_NE(c.until("c ").find("Sent"), std::string::npos);
  c.send("d SELECT INBOX\r\n");
  EXPECT_NE(c.until("d ").find("* 2 EXISTS"), std::string::npos);
  // EXAMINE opens the mailbox read-only and BODY.PEEK does not mark the message as read, so a
  // \Seen in the reply must come from the flags given to append().
  c.send("e EXAMINE Archive\r\n");
  c.until("e ");
  c.send("f UID FETCH 1 (FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])\r\n");
  std::string fetched = c.until("f ");
  EXPECT_NE(fetched.find("\\Seen"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("\\Flagged"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("Subject: two"), std::string::npos) << fetched;
  c.send("g LOGOUT\r\n");
}

TEST_F(DovecotPeerTest, WrongPasswordIsRefused) {
  LineClient c(peer.plain_host(), peer.plain_port());
  ASSERT_TRUE(c.connected());
  c.line();
  c.send("a LOGIN alice wrong\r\n");
  EXPECT_NE(c.until("a ").find("a NO"), std::string::npos);
}

TEST(DovecotOauthTest, BearerTokenIsCheckedAtTheIntrospectionUrl) {
  httplib::Server fake;
  std::string seen_body;
  fake.Post("/introspect", [&](const httplib::Request& req, httplib::Response& res) {
    // Written on a server thread and read by the test only after stop_first() has joined that
    // server, so no lock is needed.
    seen_body = req.body;
    bool good = req.body.find("token=good-token") != std::string::npos;
    res.set_content(good ? R"({"active":true,"username":"alice"})" : R"({"active":false})", "application/json");
  });
  // Binding happens before the thread starts, so the port is known for the peer's URL and
  // connections can already queue.
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread server([&] { fake.listen_after_bind(); });
  // On every way out (a peer that did not start, a failed assertion) the fake
  // is stopped and its thread joined. stop() is lost on a server whose loop
  // has not begun yet.
  struct StopFirst {
    httplib::Server& server;
    std::thread& thread;
    void operator()() {
      // Makes a second call harmless: the test calls this by hand and the destructor calls it
      // again. The object is declared after the thread, so it runs first on the way out;
      // destroying a thread that is still joinable would terminate the process.
      if (!thread.joinable()) return;
      for (int i = 0; i < 60'000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server.stop();
      thread.join();
    }
    ~StopFirst() { (*this)(); }
  } stop_first{fake, server};
  {
    DovecotPeer peer({.oauth2_introspection_url = "http://127.0.0.1:" + std::to_string(port) + "/introspect"});
    for (auto [token, expected] : {std::pair{"good-token", "a OK"}, std::pair{"bad-token", "a NO"}}) {
      LineClient c(peer.plain_host(), peer.plain_port());
      ASSERT_TRUE(c.connected());
      c.line();
      // The literal is split after \x01 because a hex escape takes every hex digit that follows,
      // and the "a" of "auth" is one.
      c.send("a AUTHENTICATE XOAUTH2 " + base64(std::string("user=alice\x01" "auth=Bearer ") + token + "\x01\x01") +
             "\r\n");
      // The first line can be a "+ " challenge, the tagged result itself, or an untagged line
      // before it. Calling until() when the tagged line has already been read would wait for a
      // second one until the time-out.
      std::string reply = c.line();
      if (reply.starts_with("+ ")) {  // the error challenge; an empty answer ends the exchange
        c.send("\r\n");
        reply = c.until("a ");
      } else if (!reply.starts_with("a ")) {
        reply += c.until("a ");
      }
      EXPECT_NE(reply.find(expected), std::string::npos) << token << ": " << reply << peer.log();
    }
  }
  stop_first();
  EXPECT_NE(seen_body.find("token="), std::string::npos);
}

TEST(SmtpPeerTest, KeepsMessageOfPlainDialogue) {
  SmtpPeer peer;
  LineClient c(peer.host(), peer.port());
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.line().starts_with("220"));
  c.send("EHLO client.test\r\n");
  EXPECT_NE(c.until("250 ").find("250"), std::string::npos);
  c.send("MAIL FROM:<a@example.com>\r\n");
  EXPECT_TRUE(c.line().starts_with("250"));
  c.send("RCPT TO:<b@example.com>\r\n");
  EXPECT_TRUE(c.line().starts_with("250"));
  c.send("RCPT TO:<c@example.com>\r\n");
  EXPECT_TRUE(c.line().starts_with("250"));
  c.send("DATA\r\n");
  EXPECT_TRUE(c.line().starts_with("354"));
  // SMTP doubles a dot at the start of a line and ends the message with a lone dot. The peer must
  // undo this: "..dot line" is kept as ".dot line" and the final "." is not part of the data.
  c.send("Subject: hi\r\n\r\n..dot line\r\nbody\r\n.\r\n");
  EXPECT_TRUE(c.line().starts_with("250"));
  c.send("QUIT\r\n");
  auto got = peer.wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u) << peer.log();
  EXPECT_EQ(got[0].mail_from, "a@example.com");
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"b@example.com", "c@example.com"}));
  EXPECT_EQ(got[0].data, "Subject: hi\r\n\r\n.dot line\r\nbody\r\n");
  EXPECT_FALSE(got[0].tls);
  peer.clear();
  EXPECT_TRUE(peer.messages().empty());
}

TEST(SmtpPeerTest, StarttlsWithAuthRecordsUserAndTls) {
  SmtpPeer peer({.starttls = true, .require_starttls = true, .users = {{"mailer", "pw-1"}}});
  {
    LineClient c(peer.host(), peer.port());
    ASSERT_TRUE(c.connected());
    c.line();
    c.send("EHLO x\r\n");
    EXPECT_NE(c.until("250 ").find("STARTTLS"), std::string::npos);
    c.send("MAIL FROM:<a@example.com>\r\n");
    EXPECT_TRUE(c.line().starts_with("530")) << "mail before STARTTLS must be refused";
  }
  // AUTH PLAIN is a NUL, the user, a NUL and the password. The length 12 (1 + 6 + 1 + 4) must be
  // given, because a string built from the literal alone would stop at the leading NUL and be
  // empty.
  std::string dialogue = "EHLO x\r\nAUTH PLAIN " + base64(std::string("\0mailer\0pw-1", 12)) +
                         "\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n"
                         "Subject: tls\r\n\r\nx\r\n.\r\nQUIT\r\n";
  auto r = tls_dialogue(peer.host(), peer.port(), peer.ca_file(), dialogue, "smtp");
  auto got = peer.wait_for_messages(1);
  ASSERT_EQ(got.size(), 1u) << r.output << r.errors << peer.log();
  EXPECT_EQ(got[0].auth_user, "mailer");
  EXPECT_TRUE(got[0].tls);
}

TEST(SmtpPeerTest, ImplicitTlsAcceptsAndWrongPasswordIsRefused) {
  SmtpPeer peer({.implicit_tls = true, .users = {{"mailer", "pw-1"}}});
  auto r = tls_dialogue(peer.host(), peer.port(), peer.ca_file(),
                        "EHLO x\r\nAUTH PLAIN " + base64(std::string("\0mailer\0nope", 12)) + "\r\nQUIT\r\n");
  EXPECT_NE(r.output.find("535"), std::string::npos) << r.output << r.errors;
  EXPECT_TRUE(peer.messages().empty());
}

// Opens a new connection per request and reads until the server closes it. The request needs
// "Connection: close", or rest() may sit out the receive time-out.
std::string http(const RadicalePeer& peer, const std::string& request) {
  LineClient c(peer.host(), peer.port());
  if (!c.connected()) return {};
  c.send(request);
  return c.rest();
}

TEST(RadicalePeerTest, AnswersPropfindAndServesCreatedCalendar) {
  RadicalePeer peer;
  const std::string auth = "Authorization: Basic " + base64("alice:secret-a") + "\r\n";
  std::string reply = http(peer, "PROPFIND /alice/ HTTP/1.1\r\nHost: localhost\r\n" + auth +
                                     "Depth: 0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 207") || reply.starts_with("HTTP/1.1 207")) << reply << peer.log();

  std::string denied = http(peer, "PROPFIND /alice/ HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " +
                                      base64("alice:wrong") + "\r\nDepth: 0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // "HTTP/1.1" is eight characters long, so offset 8 ties the match to the status line and not to
  // some text in the body.
  EXPECT_TRUE(denied.find(" 401 ") == 8) << denied;

  const std::string cal = peer.create_calendar("alice", "work", "Work & more");
  EXPECT_EQ(cal, "/alice/work/");
  const std::string etag = peer.put_event("alice", cal, "e1.ics",
                                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n"
                                          "UID:e1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260102T100000Z\r\n"
                                          "SUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_FALSE(etag.empty());
  // Depth 1 asks for the collection and its direct members; with Depth 0 the event would not be
  // listed.
  auto listed = peer.request("alice", "PROPFIND", cal, "", {{"Depth", "1"}});
  EXPECT_EQ(listed.status, 207);
  EXPECT_NE(listed.body.find("/alice/work/e1.ics"), std::string::npos) << listed.body;
  EXPECT_EQ(peer.request("bob", "PROPFIND", cal, "", {{"Depth", "0"}}).status, 403);
}

const SecretSchema* test_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME lets the lookup match on "key" alone. Items stored by
  // secret-tool do not carry this schema's name, so k2 would not be found otherwise.
  static const SecretSchema schema = {
      "com.vrem.client.PeerTest", SECRET_SCHEMA_DONT_MATCH_NAME, {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}}, 0, 0,
      0, 0, 0, 0, 0, 0};
  return &schema;
}

TEST(SecretServicePeerTest, LibsecretAndSecretToolShareThePrivateKeyring) {
  for (int round = 0; round < 2; ++round) {
    // A second peer in the same process starts empty, and stopping the first
    // did not take the process down with its bus.
    SecretServicePeer peer;
    // libsecret runs inside this process and finds its bus through this variable, while
    // secret-tool is a child and gets peer.environment().
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), peer.bus_address().c_str());
    auto looked = run_command({"secret-tool", "lookup", "key", "k1"}, {}, peer.environment());
    EXPECT_EQ(looked.output, "") << "round " << round;

    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "label", "value-1", nullptr,
                                           &error, "key", "k1", nullptr))
        << (error ? error->message : "") << peer.log();
    looked = run_command({"secret-tool", "lookup", "key", "k1"}, {}, peer.environment());
    EXPECT_EQ(looked.output, "value-1") << looked.errors;

    auto stored = run_command({"secret-tool", "store", "--label=x", "key", "k2"}, "value-2", peer.environment());
    ASSERT_EQ(stored.exit_code, 0) << stored.errors;
    // A null result with no error set means that nothing matched, so the message below checks
    // both. The string belongs to the caller and is released with secret_password_free.
    gchar* back = secret_password_lookup_sync(test_schema(), nullptr, &error, "key", "k2", nullptr);
    ASSERT_NE(back, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(back, "value-2");
    secret_password_free(back);
  }
}

TEST(SharedPeerTest, StartsOncePerProcess) {
  SmtpPeer& a = shared_peer<SmtpPeer>();
  SmtpPeer& b = shared_peer<SmtpPeer>();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(port_accepts(a.host(), a.port()));
}

}  // namespace
}  // namespace vrem::test
