// The e-mail upload's rules (target, file name, file key, error texts) and
// the upload itself against the fake ERP's file store.
#include "mail/assistant/cards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/erp.hpp"
#include "fakes/erp_files.hpp"
#include "platform/runtime.hpp"

namespace {

namespace cards = vrem::mail::cards;
using vrem::test::FakeErp;
using vrem::test::FakeFileStore;
using vrem::test::Reply;

// 24 hex digits, the length both targets ask of an id. The cases below vary it by one character at
// a time: one digit short, one too many, or a last letter outside a-f.
constexpr std::string_view kCard = "65a1b2c3d4e5f60718293a4b";

// Pins the order of the checks as well as their texts. `Kanban-Cards` with the bad id `x` gets the
// target's error, so the collection is compared first, and case counts there. In the id, upper and
// lower case hex both pass, but a leading space is not trimmed away. The collection also picks
// which id error is given, for a card or for a message.
TEST(MailCardsUpload, CheckAttachTarget) {
  struct Case {
    std::string collection, id;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"kanban-cards", std::string(kCard), ""},
      {"conversation-messages", "ABCDEFabcdef012345678901", ""},
      {"kanban-cards", std::string(kCard.substr(1)), "Cartão inválido."},
      {"kanban-cards", std::string(kCard) + "0", "Cartão inválido."},
      {"kanban-cards", "65a1b2c3d4e5f60718293a4g", "Cartão inválido."},
      {"conversation-messages", "65a1b2c3d4e5f60718293a4", "Mensagem inválida."},
      {"conversation-messages", " 65a1b2c3d4e5f60718293a4b", "Mensagem inválida."},
      {"kanban-cards", "", "Cartão inválido."},
      {"cards", std::string(kCard), "Destino inválido para o e-mail."},
      {"Kanban-Cards", "x", "Destino inválido para o e-mail."},
  };
  for (const auto& c : cases) {
    auto r = cards::check_attach_target(c.collection, c.id);
    // An accepted target has no error to read, so it is compared as an empty string, which is what
    // the accepted cases hold.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.collection << " " << c.id;
  }
}

// Forbidden characters, control characters and white space, the no-break space included, become
// spaces, and a run of them leaves one space. Spaces and dots are stripped from both ends, while
// dots are not wanted alone either: a subject with nothing left becomes `email.eml`.
TEST(MailCardsUpload, EmlFileName) {
  struct Case {
    std::string subject, name;
  };
  // Shows that the end is stripped after the cut. 79 letters plus ` .y` make 82 characters; the
  // cut at 80 leaves the letters and one space, and that space must go too before `.eml` is added.
  // The limit does not count the extension.
  std::string letters79(79, 'x');
  std::vector<Case> cases = {
      {"  Re: Fatura nº 12/2024?  ", "Re Fatura nº 12 2024.eml"},
      {"\"Urgente\" <pedido>|novo", "Urgente pedido novo.eml"},
      {"um\tdois\r\ntrês\u00A0quatro", "um dois três quatro.eml"},
      {"a*b\\c", "a b c.eml"},
      {"", "email.eml"},
      {" . .. . ", "email.eml"},
      {"...Relatório...", "Relatório.eml"},
      {letters79 + " .y", letters79 + ".eml"},
      {std::string(100, 'a'), std::string(80, 'a') + ".eml"},
      {"controle\x01\x7F" "fim", "controle fim.eml"},
      {"\xC2\x85" "x", "x.eml"},  // U+0085, a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(cards::eml_filename(c.subject), c.name) << c.subject;
}

// Neither part of a key is padded with zeros: 0x10 and 0 give `10` + `0`. A time before the epoch
// counts as 0, so -5 and 1 give `0` + `1` and no minus sign reaches the key.
TEST(MailCardsUpload, FileKeysAreTimeThenRandomInHex) {
  EXPECT_EQ(cards::file_key_at(1'700'000'000'000, 0xdeadbeef), "18bcfe56800deadbeef");
  EXPECT_EQ(cards::file_key_at(-5, 0x1), "01");
  EXPECT_EQ(cards::file_key_at(0x10, 0), "100");
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read on both sides of the two calls, so the time inside a key can be checked as a
  // range without a fixed clock.
  auto before = now_ms();
  std::string a = cards::new_file_key(), b = cards::new_file_key();
  auto after = now_ms();
  // Both keys can fall in the same millisecond, and then the random part alone keeps them apart.
  EXPECT_NE(a, b);
  // The key starts with the current time (the hex length stays for centuries).
  std::size_t digits = fmt::format("{:x}", before).size();
  // With no separator in the key, the time is cut out by the number of hex digits that `before`
  // takes.
  long long stamped = std::stoll(a.substr(0, digits), nullptr, 16);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  // The random part is 32 bits, hence at most 8 digits, and fewer when its leading digits are
  // zero.
  EXPECT_LE(a.size(), digits + 8);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MailCardsUpload, AttachErrorByStatus) {
  struct Case {
    std::string failure, text;
  };
  // The status is a whole number before the dash. A leading `+` is accepted, but `401x` and `+
  // 401` are not numbers. 65937 is 65536 + 401, so it would pass for a 401 if it were cut to 16
  // bits. Whatever has no text of its own is quoted whole in the general one, even when empty.
  std::vector<Case> cases = {
      {"401 — {\"detail\":\"x\"}", "Sua sessão no Vrem expirou; entre de novo para anexar o e-mail."},
      {"403 — proibido", "Você não tem permissão para anexar arquivos a este cartão."},
      {"404 — ", "O cartão não foi encontrado (ou você não pode abri-lo)."},
      {"413 — too large", "O e-mail é grande demais para anexar ao cartão."},
      {"422 — {}", "O e-mail é grande demais para anexar ao cartão."},
      {"+401 — x", "Sua sessão no Vrem expirou; entre de novo para anexar o e-mail."},
      {"500 — erro", "Não consegui anexar o e-mail ao cartão (500 — erro)."},
      {"401x — y", "Não consegui anexar o e-mail ao cartão (401x — y)."},
      {"65937 — y", "Não consegui anexar o e-mail ao cartão (65937 — y)."},
      {"+ 401", "Não consegui anexar o e-mail ao cartão (+ 401)."},
      {"Request failed: timed out", "Não consegui anexar o e-mail ao cartão (Request failed: timed out)."},
      {"", "Não consegui anexar o e-mail ao cartão ()."},
  };
  for (const auto& c : cases) EXPECT_EQ(cards::attach_error(c.failure), c.text) << c.failure;
}

// Runs the upload against one fake server per test, with the collection and card id held fixed so
// that a test varies just the base address, token, subject and bytes.
class MailCardsUploadErp : public ::testing::Test {
 protected:
  std::string doc_path() const { return "/kanban-cards/" + std::string(kCard) + "/gridfs/"; }
  vrem::Result<std::string> upload(std::string base, std::optional<std::string> token, std::string raw,
                                   std::string subject = "Fatura") {
    return vrem::platform::block_on(cards::upload_eml(std::move(base), std::move(token), "kanban-cards",
                                                      std::string(kCard), std::move(subject), std::move(raw)));
  }

  FakeErp erp;
  // Built from `erp`, so it must stay declared after it: members are made in this order and
  // destroyed in reverse.
  FakeFileStore files{erp.http()};
};

TEST_F(MailCardsUploadErp, StoresTheRawBytesAsOneRfc822Part) {
  // The key is random and cannot be known beforehand, so the store has to answer for whichever key
  // arrives.
  files.serve_entity_any_key("kanban-cards", std::string(kCard));
  // A message that holds the fixed boundary itself must still arrive whole.
  std::string raw = "Subject: x\r\n\r\n------JndiSpunxjCgmszfbp6NJ5LHbcGdEa8kL\r\n\r\nfim\r\n\x01\xff";
  auto id = upload(erp.url() + "//", "tok-ana-acme", raw, "Re: Fatura?");
  ASSERT_TRUE(id) << id.error();
  auto ups = files.uploads();
  // Asserted, not expected, because the next line indexes the list.
  ASSERT_EQ(ups.size(), 1u);
  const auto& up = ups[0];
  EXPECT_TRUE(up.request.target.starts_with(doc_path())) << up.request.target;  // one "/" after the base
  ASSERT_EQ(up.parts.size(), 1u);
  EXPECT_EQ(up.parts[0].data, raw);
  EXPECT_EQ(up.parts[0].filename, "Re Fatura.eml");
  EXPECT_EQ(up.parts[0].content_type, "message/rfc822");
  EXPECT_EQ(up.request.header("Authorization"), "Bearer tok-ana-acme");
  // The request carries no language header at all, which is different from an empty one.
  EXPECT_EQ(up.request.header("Accept-Language"), std::nullopt);
  EXPECT_EQ(up.request.header("Content-Length"), std::to_string(up.request.body.size()));
  EXPECT_EQ(up.request.header("Content-Type"), "multipart/form-data; boundary=" + up.boundary);
  // On the wire, the message's bytes with only the part's envelope around them.
  EXPECT_EQ(up.request.body, "--" + up.boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Re Fatura.eml\"\r\n"
                                 "Content-Type: message/rfc822\r\n\r\n" +
                                 raw + "\r\n--" + up.boundary + "--\r\n");
  // The result is the stored file's id, here 0xab01 written as 24 hex digits, and not the key the
  // upload made.
  EXPECT_EQ(*id, fmt::format("{:024x}", 0xab01));

  // The same e-mail again: another file key.
  ASSERT_TRUE(upload(erp.url(), std::nullopt, raw));
  // `up` refers to an element of the old list, so it must not be used from here on.
  ups = files.uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(ups[0].request.path, ups[1].request.path);
  // Without a token the header is left out, not sent as an empty Bearer.
  EXPECT_EQ(ups[1].request.header("Authorization"), std::nullopt);
}

TEST_F(MailCardsUploadErp, FailuresAreMappedToTheUserTexts) {
  struct Case {
    Reply reply;
    std::string text;
  };
  std::vector<Case> cases = {
      {Reply::json(R"({"detail":"x"})", 401), "Sua sessão no Vrem expirou; entre de novo para anexar o e-mail."},
      {Reply::json("{}", 403), "Você não tem permissão para anexar arquivos a este cartão."},
      {Reply::json("{}", 404), "O cartão não foi encontrado (ou você não pode abri-lo)."},
      {Reply::json("{}", 413), "O e-mail é grande demais para anexar ao cartão."},
      {Reply::json("{}", 422), "O e-mail é grande demais para anexar ao cartão."},
      {Reply::text("erro", "text/plain", 500), "Não consegui anexar o e-mail ao cartão (500 — erro)."},
  };
  for (const auto& c : cases) {
    // Serving the same card again puts the new reply in place of the last one, so each case sees
    // its own.
    files.serve_entity_any_key("kanban-cards", std::string(kCard), c.reply);
    auto r = upload(erp.url(), "t", "x");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }

  // A success status is not enough: without `file_id` the answer counts as unreadable, and the
  // error quotes the body.
  files.serve_entity_any_key("kanban-cards", std::string(kCard), Reply::json(R"({"key":"k","ok":true})"));
  auto r = upload(erp.url(), "t", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não consegui anexar o e-mail ao cartão (Parse failed: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" — body: {\"key\":\"k\",\"ok\":true}).")) << r.error();

  // `ok` is not consulted. With a `file_id` present the upload succeeds, even though `ok` is
  // false.
  files.serve_entity_any_key("kanban-cards", std::string(kCard), Reply::json(R"({"key":"k","file_id":"f9","ok":false})"));
  EXPECT_EQ(upload(erp.url(), "t", "x"), "f9");

  // Checked again here, and an empty message is refused before any request.
  std::size_t before = erp.http().request_count();
  EXPECT_EQ(upload(erp.url(), "t", "").error(), "O servidor devolveu a mensagem vazia; não há o que anexar.");
  // Calls the upload directly because the fixture's helper has a valid card id built in.
  EXPECT_EQ(vrem::platform::block_on(cards::upload_eml(erp.url(), "t", "kanban-cards", "nope", "s", "x")).error(),
            "Cartão inválido.");
  // Equal counts prove that both refusals came before any traffic.
  EXPECT_EQ(erp.http().request_count(), before);

  // No server at all.
  auto unreachable = upload("http://127.0.0.1:1", "t", "x");
  // With no reply there is no status to map, so the transport's own text lands in the general
  // message.
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Não consegui anexar o e-mail ao cartão (Request failed: "))
      << unreachable.error();
}

}  // namespace
