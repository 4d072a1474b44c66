// Deliveries against a scripted SMTP server: slow and stalled readers, the
// outcome after the final ".", the SIZE and SMTPUTF8 rules, and a forwarded
// 8-bit message read back by Python's email package and by GMime.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mail/send/send_fixture.hpp"
#include "mail/send/smtp.hpp"
#include "mail/send/smtp_client.hpp"
#include "mail/send/smtp_script_server.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"
#include "support/tmpdir.hpp"

namespace vrem::mail::smtp {
namespace {

using namespace std::chrono_literals;
using test::SmtpScript;
using test::SmtpScriptServer;

// Sets only the stall limit, timings.step, and leaves the other options at their defaults. The
// tests use it to keep failures quick: a silent server costs about one step, not the default wait.
Options stall_after(std::chrono::milliseconds step) {
  Options o;
  o.timings.step = step;
  return o;
}

shared::mail::MailAccount account(const SmtpScriptServer& server) {
  return test::sending::ana("127.0.0.1", server.port());
}

// A message of about `size` bytes of CRLF lines, one of them dot-stuffed.
Message sized(std::size_t size) {
  Message m;
  m.from = "ana@example.org";
  m.recipients = {"bob@example.org"};
  // This start is 30 bytes long. Its body line begins with a dot, which has to be doubled on the
  // wire, while `formatted` holds it undoubled.
  m.formatted = "Subject: grande\r\n\r\n.primeira\r\n";
  // Each filler line is 78 bytes with its CRLF, and lines are added whole until the size is
  // reached. sized(100) therefore gives 30 + 78 = 108 bytes, and the overshoot stays below one
  // line.
  std::string line(76, 'x');
  line += "\r\n";
  while (m.formatted.size() < size) m.formatted += line;
  return m;
}

// Blocks until the send coroutine has finished, so a test can look at the server's recorded
// commands and data right after it returns. The 5 s default is for servers that answer promptly;
// tests about stalls pass a shorter step.
std::expected<void, MailError> deliver(const SmtpScriptServer& server, const Message& m, Options o = stall_after(5s)) {
  return platform::block_on(send_once(account(server), auth::PasswordCredential{"pw"}, m, o));
}

// Counts by prefix, so a command with further parameters matches its shorter form too. A test that
// wants to rule parameters out has to count again with a trailing space in the prefix.
std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(SmtpSlowLink, ServerReadingSlowlyGetsTheWholeMessage) {
  // Each 1 MiB of DATA takes the server about three stall times, and the
  // whole of it many: only a transfer that stops moving may end.
  SmtpScriptServer server({.bytes_per_second = 384 * 1024, .receive_buffer = 32 * 1024});
  // At 384 KiB/s the 3 MiB take about 8 s, more than five times the 1.5 s step. A limit on the
  // transfer as a whole would end this delivery; a limit on time without progress must not.
  auto m = sized(3 * 1024 * 1024);
  auto started = std::chrono::steady_clock::now();
  auto r = deliver(server, m, stall_after(1500ms));
  ASSERT_TRUE(r) << r.error().text();
  // Half of the expected 8 s leaves room for bytes that wait in socket buffers. Without this bound
  // the test would also pass against a server that did not slow down, and would prove nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4s);  // it was slow indeed
  auto data = server.data();
  ASSERT_EQ(data.size(), 1u);
  // The server keeps the data as received, with doubled dots and the closing dot line, so it is
  // undone before comparing with the message as built.
  EXPECT_EQ(SmtpScriptServer::unstuffed(data[0]), m.formatted);
}

TEST(SmtpSlowLink, ServerThatStopsReadingEndsWithNotSent) {
  SmtpScriptServer server({.stop_after = 256 * 1024, .receive_buffer = 32 * 1024});
  auto started = std::chrono::steady_clock::now();
  // The message is far larger than the 256 KiB the server reads plus what socket buffers can take
  // in. The client is thus sure to be stuck in the middle of the data, not waiting for the final
  // reply.
  auto r = deliver(server, sized(24 * 1024 * 1024), stall_after(1s));
  ASSERT_FALSE(r);
  // A wide bound around a 1 s stall: it tells giving up from hanging, and still holds on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The closing dot never went out, so the server cannot have accepted the message. That is what
  // allows the text to say plainly that it was not sent, unlike the outcome after the final dot.
  EXPECT_EQ(r.error().message,
            "SMTP (saída): o envio para 127.0.0.1 parou antes do fim da mensagem (the server took no byte for 1 s); "
            "ela não foi enviada.");
  EXPECT_EQ(r.error().kind, MailErrorKind::Final);
}

// Once the dot is out, a lost reply leaves the outcome unknown. The server either closes the
// connection or stays silent, and both must lead to the same warning, with only the cause in
// parentheses differing.
TEST(SmtpOutcome, NoAnswerAfterTheFinalDotMayHaveBeenSent) {
  struct Case {
    const char* name;
    SmtpScript::End end;
    std::string cause;
  } cases[] = {
      {"closed", SmtpScript::End::Close, "connection closed by the server"},
      {"silent", SmtpScript::End::Silent, "timed out waiting for the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScriptServer server({.end = c.end});
    // The silent case has to wait out a whole step, so the step is short here.
    auto r = deliver(server, sized(4096), stall_after(500ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "SMTP (saída): o servidor 127.0.0.1 recebeu a mensagem inteira, mas não confirmou o envio (" + c.cause +
                  "). Ela pode ter sido enviada: confira com os destinatários antes de enviar de novo.");
    // One connection and one MAIL FROM show that the client did not try again by itself. A second
    // attempt could hand the recipients the same message twice.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(count_prefix(server.commands(), "MAIL FROM"), 1u);
    ASSERT_EQ(server.data().size(), 1u);
    // Shows that the closing dot did arrive, so the case under test is really a lost reply and not
    // a broken upload.
    EXPECT_TRUE(server.data()[0].ends_with("\r\n.\r\n"));
  }
}

TEST(SmtpLimits, SizeGoesWithMailFromAndALargerMessageIsNotUploaded) {
  // Just over 2 MiB, twice the limit of the first server. The refusal shows it as 2.0 MB and the
  // limit of 1048576 bytes as 1.0 MB, so the text counts in units of 1024 * 1024; decimal units
  // would give 2.1 MB.
  auto m = sized(2 * 1024 * 1024);
  {
    SmtpScriptServer server({.ehlo = {"SIZE 1048576", "AUTH PLAIN"}});
    auto r = deliver(server, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "SMTP (saída): a mensagem tem 2.0 MB e o servidor 127.0.0.1 aceita no máximo 1.0 MB; nada foi enviado.");
    auto commands = server.commands();
    // The limit is known from the EHLO reply, so the refusal comes before the password is sent,
    // and not just before the upload.
    EXPECT_EQ(count_prefix(commands, "AUTH"), 0u);
    EXPECT_EQ(count_prefix(commands, "MAIL"), 0u);
    EXPECT_EQ(count_prefix(commands, "DATA"), 0u);
    EXPECT_TRUE(server.data().empty());
  }
  // Within the limit, and SIZE without a limit: the size is announced.
  for (std::string size : {"SIZE 35882577", "SIZE"}) {
    SCOPED_TRACE(size);
    SmtpScriptServer server({.ehlo = {size, "AUTH PLAIN"}});
    auto r = deliver(server, m);
    ASSERT_TRUE(r) << r.error().text();
    auto commands = server.commands();
    // The announced size is that of `formatted`. The first body line starts with a dot and gets
    // one more on the wire, and that extra byte must not be counted.
    EXPECT_EQ(count_prefix(commands, "MAIL FROM:<ana@example.org> SIZE=" + std::to_string(m.formatted.size())), 1u);
  }
  // Without SIZE, MAIL FROM carries nothing more.
  SmtpScriptServer server({});
  ASSERT_TRUE(deliver(server, m));
  // This prefix would also match a MAIL FROM with parameters. The next count, with a space after
  // the bracket, is the one that shows there are none.
  EXPECT_EQ(count_prefix(server.commands(), "MAIL FROM:<ana@example.org>"), 1u);
  EXPECT_EQ(count_prefix(server.commands(), "MAIL FROM:<ana@example.org> "), 0u);
}

TEST(SmtpLimits, WireSizeCountsCrlfLinesWithoutTheStuffing) {
  // Empty input has no last line to close, so no CRLF is added.
  EXPECT_EQ(smtp_client::wire_size(""), 0u);
  // Three bytes for the first line and four for the second. With the dot doubled it would be 8.
  EXPECT_EQ(smtp_client::wire_size("a\r\n.b\r\n"), 7u);
  EXPECT_EQ(smtp_client::wire_size("a\nb"), 6u);  // LF becomes CRLF; a last line gets its CRLF
  // Five bytes as written. The lone CR counts as a line end of two bytes, which gives 6.
  EXPECT_EQ(smtp_client::wire_size("a\rb\r\n"), 6u);
}

// The domain of an address has an ASCII form to fall back on, but the part before the @ has none.
// A server without SMTPUTF8 can therefore be given the first kind of address and has to be spared
// the second.
TEST(SmtpLimits, InternationalAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> ehlo;
    std::vector<std::string> recipients;
    std::vector<std::string> commands;  // MAIL and RCPT as sent; empty when refused
    // Empty means the delivery must succeed; otherwise it is the exact error text.
    std::string refusal = {};
  } cases[] = {
      {"IDN domain without SMTPUTF8: A-labels",
       {"AUTH PLAIN"},
       {"maria@ação.example", "bob@example.org"},
       {"MAIL FROM:<ana@example.org>", "RCPT TO:<maria@xn--ao-siap.example>", "RCPT TO:<bob@example.org>"}},
      {"IDN domain with SMTPUTF8: as written",
       {"SMTPUTF8", "AUTH PLAIN"},
       {"maria@ação.example"},
       {"MAIL FROM:<ana@example.org> SMTPUTF8", "RCPT TO:<maria@ação.example>"}},
      {"UTF-8 local part with SMTPUTF8",
       {"8BITMIME", "SMTPUTF8", "AUTH PLAIN"},
       {"joão@example.test"},
       {"MAIL FROM:<ana@example.org> SMTPUTF8", "RCPT TO:<joão@example.test>"}},
      {"UTF-8 local part without SMTPUTF8: refused",
       {"8BITMIME", "AUTH PLAIN"},
       {"bob@example.org", "joão@example.test"},
       {},
       "SMTP (saída): o servidor 127.0.0.1 não aceita endereços com acentos ou outros caracteres especiais antes do @ "
       "(joão@example.test); nada foi enviado."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScriptServer server({.ehlo = c.ehlo});
    auto m = sized(100);
    m.recipients = c.recipients;
    auto r = deliver(server, m);
    std::vector<std::string> sent;
    // Only the envelope is kept, in the order sent. Comparing whole lines also catches a parameter
    // too many or a recipient out of place.
    for (const auto& l : server.commands())
      if (l.starts_with("MAIL") || l.starts_with("RCPT")) sent.push_back(l);
    // In the refused row the plain address of bob comes first, and the expected list is still
    // empty. All recipients have to be checked before MAIL FROM, or part of the envelope would
    // already be out.
    EXPECT_EQ(sent, c.commands);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.refusal);
      // The refusal comes before signing in, as with a message over the size limit.
      EXPECT_EQ(count_prefix(server.commands(), "AUTH"), 0u);
    }
  }
}

TEST(SmtpLimits, AddressConversions) {
  // Conversion lowers the case as well as encoding, so two spellings of one host give one result.
  EXPECT_EQ(smtp_client::ascii_domain("Ação.Example"), "xn--ao-siap.example");
  EXPECT_EQ(smtp_client::ascii_domain("example.org"), "example.org");
  // An address literal in brackets is no host name and passes through unchanged.
  EXPECT_EQ(smtp_client::ascii_domain("[192.0.2.1]"), "[192.0.2.1]");
  EXPECT_EQ(smtp_client::ascii_domain("a\u200db.example"), std::nullopt);  // a joiner out of its context
  // Only the domain is converted. In the next check the accent is before the @, where no ASCII
  // form exists, so the result is empty and not an address with a changed name.
  EXPECT_EQ(smtp_client::ascii_address("maria@ação.example"), "maria@xn--ao-siap.example");
  EXPECT_EQ(smtp_client::ascii_address("joão@example.test"), std::nullopt);
  // The builder refuses what no server could be given.
  auto m = mailbox("", "maria@a\u200db.example");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Endereço de e-mail inválido: maria@a\u200db.example");
  // A message id is ASCII, whatever the sender's domain.
  auto from_idn = test::sending::ana("127.0.0.1", 1);
  from_idn.email = "ana@ação.example";
  auto built = build_message(from_idn, test::sending::to_bob(), {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->message_id.ends_with("@xn--ao-siap.example>")) << built->message_id;
}

// Compatibility forms that UTS 46 alone maps to ASCII punctuation (fullwidth
// "<", ">", "@", "=", the ideographic space) never become SMTP syntax: the
// address is refused, naming itself, in the builder and in the envelope,
// and nothing is sent.
TEST(SmtpLimits, AnAddressIsCheckedAsItWillBeSent) {
  // The byte 0xff is written in a literal of its own because a hex escape takes in every hex digit
  // that follows, and the "b" after it is one.
  const std::string refused[] = {
      "bob@\u00e9vil.test\uff1e\u3000\uff2e\uff2f\uff34\uff29\uff26\uff39\uff1d\uff2e\uff25\uff36\uff25\uff32",
      "bob@x\uff20evil.test",
      "bob@evil.test\u3000x",
      "bob@evil\uff0etest\uff1e",  // a fullwidth full stop is a dot, the bracket is not
      "bob@\u00e9vil.test\uff1c",
      "bob@a_b.\u00e9x",
      "bob@-\u00e9x.test",
      "bob@" + std::string(64, 'a') + ".\u00e9x",  // a label over 63 octets
      "bo\xff" "b@example.org",                    // no UTF-8
      "bo\u0085b@example.org",                     // a C1 control
  };
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    // Cuts at the last ASCII @. A fullwidth one is a different character, so it stays inside the
    // domain and has to be refused there.
    auto at = address.rfind('@');
    // One of the two conversions failing is enough. In the rows whose fault is in the local part
    // the domain alone is good, so it is utf8_address that has to refuse them.
    EXPECT_EQ(smtp_client::ascii_domain(address.substr(at + 1)).has_value() &&
                  smtp_client::utf8_address(address).has_value(),
              false);
    // The builder must refuse the address too, and its text repeats the address as it was given,
    // not a mapped form of it.
    auto m = mailbox("", address);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Endereço de e-mail inválido: " + address);
    // An envelope given such an address sends nothing, with or without SMTPUTF8.
    for (auto ehlo : {std::vector<std::string>{"AUTH PLAIN"}, std::vector<std::string>{"SMTPUTF8", "AUTH PLAIN"}}) {
      SmtpScriptServer server({.ehlo = ehlo});
      auto msg = sized(100);
      // The good recipient comes first, so a check made one RCPT at a time would already have
      // named carla to the server. The counts below would then not be 0.
      msg.recipients = {"carla@example.org", address};
      auto r = deliver(server, msg);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Endereço de e-mail inválido: " + address);
      EXPECT_EQ(count_prefix(server.commands(), "MAIL"), 0u);
      EXPECT_EQ(count_prefix(server.commands(), "RCPT"), 0u);
    }
  }
  // What UTS 46 maps to letters and dots is the same host name: the
  // envelope and the headers give it as the server will read it.
  struct Accepted {
    const char* address;
    const char* ascii;  // without SMTPUTF8, and in the To header
    const char* utf8;   // with SMTPUTF8
  } accepted[] = {
      {"bob@\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0eorg", "bob@example.org", "bob@example.org"},
      {"maria@A\u00e7\u00e3o.Example", "maria@xn--ao-siap.example", "maria@a\u00e7\u00e3o.example"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(smtp_client::ascii_address(c.address), c.ascii);
    EXPECT_EQ(smtp_client::utf8_address(c.address), c.utf8);
    auto mail = test::sending::to_bob();
    // The address goes in as the user may have typed it. From here it has to come out in two
    // spellings: the ASCII one in the header and, with SMTPUTF8, the UTF-8 one in the envelope.
    mail.to = {{"", c.address}};
    auto built = build_message(test::sending::ana("127.0.0.1", 1), mail, {});
    ASSERT_TRUE(built) << built.error();
    // The header takes the ASCII form whatever the server offers, because the message is built
    // before any server is asked.
    EXPECT_NE(built->formatted.find(std::string("To: ") + c.ascii + "\r\n"), std::string::npos) << built->formatted;
    SmtpScriptServer server({.ehlo = {"SMTPUTF8", "AUTH PLAIN"}});
    built->recipients.push_back("jo\u00e3o@example.test");  // so that SMTPUTF8 is used
    ASSERT_TRUE(deliver(server, *built));
    // For maria the capital A must have become small here too: the UTF-8 form is the mapped name,
    // not the input copied through.
    EXPECT_EQ(count_prefix(server.commands(), std::string("RCPT TO:<") + c.utf8 + ">"), 1u);
  }
}

// Domains as ICU's UTS 46 conversion (ours) and Python's idna package
// (IDNA 2008 with the UTS 46 mapping and the STD3 rules) read them, and the
// built message's To header as Python's email package reads it: one
// address, the one the envelope carries.
TEST(SmtpLimits, AddressesAgreeWithPythonsReadings) {
  // Accepted and refused domains are mixed on purpose. Agreement has to cover what both sides
  // reject, not only how they encode what they accept.
  const std::string domains[] = {
      "ação.example", "Ação.Example", "ｅｘａｍｐｌｅ.org", "bücher.de", "faß.de", "ελληνικά.gr", "пример.рф",
      "例え.テスト", "مثال.إختبار", "xn--ao-siap.example", "évil.test＞", "x＠evil.test", "evil.test　x", "a＝b.çx",
      "a／b.çx", "a＼b.çx", "a:b.çx", "-ção.x", "ção-.x", "a..ção", std::string(64, 'a') + ".çx",
      "a\u200db.çx", "0.çx", "ç_x.test",
  };
  test::TempDir dir("vrem-addresses");
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& d : domains) {
    // When the conversion refuses a domain, `formatted` stays empty, which tells the script that
    // there is no message to read.
    auto ours = smtp_client::ascii_domain(d);
    std::string formatted;
    if (ours) {
      auto mail = test::sending::to_bob();
      mail.to = {{"", "bob@" + d}};
      auto built = build_message(test::sending::ana("127.0.0.1", 1), mail, {});
      EXPECT_TRUE(built) << d;
      // The number of cases so far names the file, so each domain gets its own: m0.eml for the
      // first, m1.eml for the second.
      if (built) formatted = dir.write("m" + std::to_string(cases.size()) + ".eml", built->formatted).string();
    }
    // A refused domain is stored as JSON null. Python's None is written as null too, so two
    // refusals compare equal further down.
    cases.push_back({{"domain", d}, {"ours", ours ? nlohmann::json(*ours) : nlohmann::json()}, {"message", formatted}});
  }
  // Reads the case list named by its first argument and prints one result per case in the same
  // order, since the results are matched by index. With transitional=False the ß of "faß.de" is
  // kept and encoded; the transitional mapping would turn it into "ss".
  static constexpr const char* script = R"(
import email, json, sys, idna
from email import policy
out = []
for c in json.load(open(sys.argv[1])):
    try:
        theirs = idna.encode(c['domain'], uts46=True, std3_rules=True, transitional=False).decode()
    except (idna.IDNAError, UnicodeError):
        theirs = None
    to = None
    if c['message']:
        m = email.message_from_binary_file(open(c['message'], 'rb'), policy=policy.default)
        to = [a.addr_spec for a in m['to'].addresses]
    out.append({'theirs': theirs, 'to': to})
print(json.dumps(out))
)";
  auto listing = dir.write("cases.json", cases.dump());
  auto r = test::run_command({"/usr/bin/python3", "-c", script, listing.string()});
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  // Parsing without exceptions turns bad output into a discarded value. The next check then fails
  // and shows the output.
  auto theirs = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << r.output;
  // The loop indexes both arrays together, so their lengths have to agree before it starts.
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]["domain"].get<std::string>());
    EXPECT_EQ(cases[i]["ours"], theirs[i]["theirs"]);
    // Only an accepted domain has a message whose To header can be compared.
    if (cases[i]["ours"].is_string())
      EXPECT_EQ(theirs[i]["to"], nlohmann::json::array({"bob@" + cases[i]["ours"].get<std::string>()}));
  }
}

// --- A forwarded message --------------------------------------------------

std::string fixture(const char* name) {
  // Binary mode keeps the CRLF line ends and the 8-bit bytes as they are in the file. A file that
  // can't be opened gives an empty string, so a caller should check for that.
  std::ifstream in(std::string(VREM_TEST_DATA) + "/send/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a message to bob with `eml` attached as message/rfc822. If building fails, the failure is
// recorded and an empty Message returned, because the ASSERT macros can't be used in a function
// that returns a value.
Message forwarding(std::string eml) {
  auto mail = test::sending::to_bob();
  mail.body = "Segue o orçamento antigo.";
  auto built = build_message(test::sending::ana("127.0.0.1", 1), mail,
                             {{"Orçamento antigo.eml", "message/rfc822", std::move(eml)}});
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : Message{};
}

// Python's email package (policy=default) on the message: its defects and,
// per forwarded message, subject, sender, texts and file names.
nlohmann::json python_reading(const std::string& message) {
  test::TempDir dir("vrem-forward");
  auto file = dir.write("message.eml", message);
  // walk() also goes into the forwarded message, so `defects` covers its parts as well as the
  // outer ones. The payloads are given in hex because JSON text can't carry arbitrary bytes.
  static constexpr const char* script = R"(
import email, json, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
out = {'defects': [], 'forwarded': []}
for part in m.walk():
    out['defects'] += [type(d).__name__ for d in part.defects]
    if part.get_content_type() == 'message/rfc822':
        inner = part.get_payload(0)
        out['forwarded'].append({
            'subject': str(inner['subject']), 'from': str(inner['from']), 'to': str(inner['to']),
            'texts': [p.get_content() for p in inner.walk() if p.get_content_type() == 'text/plain'],
            'files': [p.get_filename() for p in inner.walk() if p.get_filename()],
            'payloads': [p.get_payload(decode=True).hex() for p in inner.walk() if not p.is_multipart()]})
print(json.dumps(out))
)";
  auto r = test::run_command({"/usr/bin/python3", "-c", script, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  // Output that is no JSON becomes a discarded value, so callers check is_object() before they
  // read fields.
  return nlohmann::json::parse(r.output, nullptr, false);
}

// GMime on the message: the subject of each message part it finds.
std::vector<std::string> gmime_forwarded_subjects(const std::string& message) {
  g_mime_init();
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* p = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  std::vector<std::string> out;
  // Looks only at the direct children of a multipart at the top. A forwarded message that had
  // turned into plain text or an ordinary attachment is not counted, which is what the tests want
  // to notice.
  if (m && GMIME_IS_MULTIPART(g_mime_message_get_mime_part(m))) {
    auto* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(m));
    for (int i = 0; i < g_mime_multipart_get_count(mixed); ++i) {
      GMimeObject* part = g_mime_multipart_get_part(mixed, i);
      if (!GMIME_IS_MESSAGE_PART(part)) continue;
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
      const char* subject = inner ? g_mime_message_get_subject(inner) : nullptr;
      // A message part without a subject still adds an empty entry, so the length of the result is
      // the number of message parts. The text is copied here because it belongs to the message,
      // which is released below.
      out.emplace_back(subject ? subject : "");
    }
  }
  if (m) g_object_unref(m);
  g_object_unref(p);
  g_object_unref(s);
  return out;
}

// What RFC 5322 and RFC 2045 allow a 7-bit message: bytes below 128 but
// NUL, lines of at most 998 octets.
bool seven_bit_only(std::string_view s) {
  std::size_t line = 0;
  for (char c : s) {
    // Plain char may be signed, and then no byte would compare as 0x80 or more.
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      line = 0;
      continue;
    }
    // Counts octets since the last CR or LF: the 998th still passes, the 999th fails. Empty text
    // passes.
    if (u == 0 || u >= 0x80 || ++line > 998) return false;
  }
  return true;
}

TEST(ForwardedMessage, StaysAMessageWithAndWithout8BitMime) {
  const std::string eml = fixture("forwarded-8bit.eml");
  ASSERT_FALSE(eml.empty());
  auto built = forwarding(eml);
  // The first case below needs a message that has an 8-bit form; otherwise it would not ask for
  // BODY=8BITMIME.
  ASSERT_TRUE(built.eight_bit);
  struct Case {
    const char* name;
    std::vector<std::string> ehlo;
    std::string mail_from;
  } cases[] = {
      {"8BITMIME offered", {"8BITMIME", "AUTH PLAIN"}, "MAIL FROM:<ana@example.org> BODY=8BITMIME"},
      {"no 8BITMIME", {"AUTH PLAIN"}, "MAIL FROM:<ana@example.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpScriptServer server({.ehlo = c.ehlo});
    // The same built message goes to both servers, so the choice between its two forms is made at
    // delivery, from the EHLO reply.
    ASSERT_TRUE(deliver(server, built));
    EXPECT_EQ(count_prefix(server.commands(), c.mail_from), 1u);
    EXPECT_EQ(count_prefix(server.commands(), "MAIL"), 1u);
    ASSERT_EQ(server.data().size(), 1u);
    std::string got = SmtpScriptServer::unstuffed(server.data()[0]);
    if (c.ehlo.front() == "8BITMIME") {
      EXPECT_NE(got.find("Content-Transfer-Encoding: 8bit"), std::string::npos);
      EXPECT_NE(got.find(eml), std::string::npos);  // the forwarded bytes as they were
    } else {
      EXPECT_TRUE(seven_bit_only(got));
    }
    // A message/rfc822 part may not itself be quoted-printable. If it were, the "=" of an encoded
    // word in its From header would show up as "=3D" right after the blank line.
    EXPECT_EQ(got.find("quoted-printable\r\n\r\nFrom: =3D"), std::string::npos);

    auto python = python_reading(got);
    ASSERT_TRUE(python.is_object()) << got.substr(0, 2000);
    EXPECT_EQ(python["defects"], nlohmann::json::array());
    ASSERT_EQ(python["forwarded"].size(), 1u);
    const auto& inner = python["forwarded"][0];
    EXPECT_EQ(inner["subject"], "Orçamento antigo");
    EXPECT_EQ(inner["from"], "João Silva <joao@example.test>");
    ASSERT_EQ(inner["texts"].size(), 1u);
    // Python gives the text with LF line ends. The second line keeps its single leading dot, so
    // the doubling on the wire was undone exactly once.
    EXPECT_NE(inner["texts"][0].get<std::string>().find("instalação: R$ 1.200,00.\n.linha que começa com ponto"),
              std::string::npos);
    EXPECT_EQ(inner["files"], nlohmann::json::array({"itens.csv"}));

    EXPECT_EQ(gmime_forwarded_subjects(got), std::vector<std::string>{"Orçamento antigo"});
  }
}

TEST(ForwardedMessage, EncodingByWhatItsBytesAllow) {
  const std::string eml = fixture("forwarded-8bit.eml");
  auto head = eml.substr(0, eml.find("\r\n\r\n") + 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool eight_bit;       // kept in 8 bits, with a 7-bit form beside it
    const char* encoding;  // the message part's own Content-Transfer-Encoding
  } cases[] = {
      {"ASCII only", "Subject: plain\r\n\r\nhello\r\n", false, "7bit"},
      {"8-bit text", eml, true, "8bit"},
      {"a line over 998 bytes",
       "Subject: long\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(1200, 'a') + "\r\n", false,
       nullptr},
      {"a raw UTF-8 header and a NUL byte",
       "Subject: Ação\r\nContent-Type: application/octet-stream\r\n\r\nab" + std::string(1, '\0') + "cd\r\n", false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = forwarding(c.bytes);
    EXPECT_EQ(built.eight_bit, c.eight_bit);
    EXPECT_EQ(built.seven_bit.empty(), !c.eight_bit);
    // Where there is no separate 7-bit form, `formatted` has to be fit for any server by itself.
    // Either way `seven` is what a server without 8BITMIME would get.
    const std::string& seven = c.eight_bit ? built.seven_bit : built.formatted;
    EXPECT_TRUE(seven_bit_only(seven));
    auto at = built.formatted.find("Content-Type: message/rfc822");
    ASSERT_NE(at, std::string::npos);
    // Takes the text from the part's Content-Type to the blank line that ends its headers. Labels
    // inside the forwarded message come after that line and can't be mistaken for the part's own.
    auto part_head = built.formatted.substr(at, built.formatted.find("\r\n\r\n", at) - at);
    if (c.encoding) {
      EXPECT_NE(part_head.find(std::string("Content-Transfer-Encoding: ") + c.encoding), std::string::npos) << part_head;
    } else {
      // A part without the label counts as 7bit by default, so leaving it out is correct for
      // content that was re-encoded.
      EXPECT_EQ(part_head.find("Content-Transfer-Encoding"), std::string::npos) << part_head;
    }
    auto python = python_reading(seven);
    ASSERT_TRUE(python.is_object());
    EXPECT_EQ(python["defects"], nlohmann::json::array());
    ASSERT_EQ(python["forwarded"].size(), 1u);
    EXPECT_EQ(gmime_forwarded_subjects(seven).size(), 1u);
  }
  // The raw UTF-8 subject reads the same once encoded.
  auto built = forwarding("Subject: Ação\r\n\r\nab\r\n" + std::string(1000, 'b') + "\r\n");
  EXPECT_EQ(gmime_forwarded_subjects(built.formatted), std::vector<std::string>{"Ação"});
}

// The 7-bit form is 7-bit whatever the forwarded message's labels say, and
// Python's email package and GMime read the same content back from it.
TEST(ForwardedMessage, TheSevenBitFormIsSevenBitWhateverTheLabelsSay) {
  // Kept as a string of length one, because a NUL inside a plain literal would end the text when
  // it is turned into a string.
  const std::string nul(1, '\0');
  std::string long_q_hex;
  for (int i = 0; i < 1500; ++i) long_q_hex += "71";
  long_q_hex += "0a";
  struct Case {
    const char* name;
    std::string bytes;
    // In the second row the sender's address has no ASCII form. The expected From is an empty
    // group whose name is the original text, so the reader still sees who wrote it; the To address
    // only needs its domain converted.
    std::string from, to;                // as Python reads the forwarded headers
    // Hex shows that bytes are kept and not converted: the ISO-8859-1 "é" of the first row stays
    // e9. In the Base64 row the NUL and the 0xff are dropped, and YWJj and ZGVm give abc and def.
    std::vector<std::string> payloads;   // each leaf's decoded content, in hex (Python's LF line ends)
  } cases[] = {
      {"a part that says 7bit and holds 8-bit bytes",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 7bit\r\n\r\ncaf\xe9\r\n",
       "a@example.org", "b@example.org", {"636166e90a"}},
      {"addresses only UTF-8 writes",
       "From: Jos\xc3\xa9 <jo\xc3\xa3o@exemplo.br>\r\nTo: maria@a\xc3\xa7\xc3\xa3o.example, b@example.org\r\n"
       "Subject: s\r\n\r\nok\r\n",
       "\"Jos\u00e9 <jo\u00e3o@exemplo.br>\":;", "maria@xn--ao-siap.example, b@example.org", {"6f6b0a"}},
      {"base64 that holds a NUL and 8-bit bytes",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj" + nul +
           "\xff\r\nZGVm\r\n",
       "a@example.org", "b@example.org", {"616263646566"}},
      {"quoted-printable with a line of 1500 octets",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           std::string(1500, 'q') + "\r\n",
       "a@example.org", "b@example.org", {long_q_hex}},
      {"8-bit and NUL texts around the parts",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npr\xc3\xb3logo" + nul + "\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\nx\r\n--b--\r\nep\xc3\xadlogo\r\n",
       "a@example.org", "b@example.org", {"78"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = forwarding(c.bytes);
    // The test does not fix which rows keep an 8-bit form; it takes whichever form a 7-bit server
    // would be sent.
    const std::string& seven = built.eight_bit ? built.seven_bit : built.formatted;
    EXPECT_TRUE(seven_bit_only(seven)) << seven;
    auto python = python_reading(seven);
    ASSERT_TRUE(python.is_object());
    EXPECT_EQ(python["defects"], nlohmann::json::array());
    ASSERT_EQ(python["forwarded"].size(), 1u) << seven;
    const auto& inner = python["forwarded"][0];
    EXPECT_EQ(inner["from"], c.from);
    EXPECT_EQ(inner["to"], c.to);
    EXPECT_EQ(inner["payloads"], nlohmann::json(c.payloads));
    // The subject is plain in every row, so this shows that GMime still finds exactly one
    // forwarded message after the rewriting.
    EXPECT_EQ(gmime_forwarded_subjects(seven), std::vector<std::string>{"s"});
  }
  // A header of one word of 1,200 octets goes as encoded words on lines of
  // their own, and reads back whole.
  const std::string word(1200, 'h');
  // The "é" in the body would call for an 8-bit form, but the subject line is over 998 octets, so
  // that form is ruled out and `formatted` has to be the 7-bit one.
  auto built = forwarding("Subject: " + word + "\r\n\r\nx\xc3\xa9\r\n");
  ASSERT_FALSE(built.eight_bit);  // no line of it may go as it stands
  EXPECT_TRUE(seven_bit_only(built.formatted));
  auto python = python_reading(built.formatted);
  ASSERT_TRUE(python.is_object());
  ASSERT_EQ(python["forwarded"].size(), 1u);
  EXPECT_EQ(python["forwarded"][0]["subject"], word);
  EXPECT_EQ(gmime_forwarded_subjects(built.formatted), std::vector<std::string>{word});
}

}  // namespace
}  // namespace vrem::mail::smtp
