/*
 * Checks the rules for mail accounts: which input validate accepts, how prepare_save settles the
 * account and its secret, which servers an OAuth account may use, and how the stored list is read
 * and written. The first groups call plain functions on changed copies of one valid account and
 * compare the Portuguese messages word for word, so a reworded phrase fails here. The StoredList
 * tests run the asynchronous load, find and save through block_on in a temporary data folder. They
 * share process-wide state, the store and an environment variable, which the fixture sets up and
 * puts back.
 */
#include "mail/accounts/accounts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "platform/store.hpp"
#include "shared/codec.hpp"
#include "shared/presets.hpp"
#include "support/tmpdir.hpp"

namespace vrem::mail::accounts {
namespace {

using shared::mail::MailAuth;
using shared::mail::MailSecurity;

// A valid account with its texts already trimmed, so a test that changes one field knows that
// field is the cause of a failure. The stored-list test also relies on it coming back from the
// file unchanged.
MailAccount sample() {
  MailAccount a;
  a.id = "acc-1";
  a.label = "Trabalho";
  a.display_name = "Ana";
  a.email = "ana@example.com";
  a.username = "ana";
  a.imap = {"imap.example.com", 993, MailSecurity::Tls};
  a.smtp = {"smtp.example.com", 587, MailSecurity::StartTls};
  return a;
}

// ---------------------------------------------------------------- validation

struct ValidationCase {
  const char* name;
  // A plain function pointer is enough, as the lambdas in the table capture nothing.
  void (*change)(MailAccount&);
  const char* error;  // nullptr: accepted
};

const ValidationCase kValidation[] = {
    {"plain account", [](MailAccount&) {}, nullptr},
    {"two @ with text around the last", [](MailAccount& a) { a.email = "a@b@example.com"; }, nullptr},
    {"no @", [](MailAccount& a) { a.email = "ana.example.com"; }, "Informe um e-mail válido (com @)."},
    {"starts with its last @", [](MailAccount& a) { a.email = "@example.com"; }, "Informe um e-mail válido (com @)."},
    {"ends with its last @", [](MailAccount& a) { a.email = "ana@example@"; }, "Informe um e-mail válido (com @)."},
    {"blank inside", [](MailAccount& a) { a.email = "ana @example.com"; }, "Informe um e-mail válido (com @)."},
    {"no-break space inside", [](MailAccount& a) { a.email = "ana@exa\u00a0mple.com"; },
     "Informe um e-mail válido (com @)."},
    {"blank IMAP host", [](MailAccount& a) { a.imap.host = " \t "; }, "Informe o servidor de entrada (IMAP)."},
    {"blank SMTP host", [](MailAccount& a) { a.smtp.host = ""; }, "Informe o servidor de saída (SMTP)."},
    {"IMAP port 0", [](MailAccount& a) { a.imap.port = 0; }, "Informe a porta do servidor de entrada (IMAP)."},
    {"SMTP port 0", [](MailAccount& a) { a.smtp.port = 0; }, "Informe a porta do servidor de saída (SMTP)."},
    {"plain to a remote IMAP host", [](MailAccount& a) { a.imap.security = MailSecurity::Plain; },
     "Conexão sem TLS só é permitida com servidor local (localhost). Escolha TLS ou STARTTLS para o servidor de "
     "entrada (IMAP)."},
    {"plain to a remote SMTP host", [](MailAccount& a) { a.smtp.security = MailSecurity::Plain; },
     "Conexão sem TLS só é permitida com servidor local (localhost). Escolha TLS ou STARTTLS para o servidor de "
     "saída (SMTP)."},
    {"plain to the local machine",
     [](MailAccount& a) {
       // The blanks around "localhost" are deliberate: the check for a local host has to see the
       // trimmed name. The other server uses the numeric address, so both spellings are covered.
       a.imap = {" localhost ", 143, MailSecurity::Plain};
       a.smtp = {"127.0.0.1", 25, MailSecurity::Plain};
     },
     nullptr},
    {"both servers wrong: IMAP answered",
     [](MailAccount& a) {
       // Two faults in one account pin the order of the checks, since a single message is
       // returned: the whole IMAP server comes before the SMTP one.
       a.imap.port = 0;
       a.smtp.host = "";
     },
     "Informe a porta do servidor de entrada (IMAP)."},
    {"bad e-mail before bad servers",
     [](MailAccount& a) {
       a.email = "x";
       a.imap.host = "";
     },
     "Informe um e-mail válido (com @)."},
};

// Each row starts from a fresh sample, so changes do not add up. The row's name is added to the
// messages, because a failure inside the loop would otherwise not tell which row it was.
TEST(AccountValidation, TableOfInputs) {
  for (const auto& c : kValidation) {
    MailAccount a = sample();
    c.change(a);
    auto r = validate(a);
    if (c.error) {
      // Has to be an ASSERT: the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(AccountValidation, TrimsTextsAndFillsTheUserName) {
  MailAccount a = sample();
  // The e-mail ends in an ideographic space (U+3000), so trimming has to know Unicode blanks and
  // not just ASCII ones.
  a.email = "  ana@example.com\u3000";
  a.label = " Trabalho ";
  a.display_name = "\tAna ";
  // A user name of blanks counts as missing and is filled with the e-mail, in its trimmed form.
  a.username = "   ";
  a.imap.host = " imap.example.com ";
  auto r = validate(a);
  // GoogleTest evaluates the streamed part only when the assertion fails, so r.error() is not read
  // on a successful result.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->email, "ana@example.com");
  EXPECT_EQ(r->label, "Trabalho");
  EXPECT_EQ(r->display_name, "Ana");
  EXPECT_EQ(r->username, "ana@example.com");
  EXPECT_EQ(r->imap.host, "imap.example.com");
}

// ---------------------------------------------------------------- prepare_save

oauth::Grant grant_for(std::string email, std::string name = "Ana G") {
  // The tokens are fixed, so a test can recognise "refresh-1" in the secret to be saved. The
  // e-mail and the name vary, as these are what prepare_save compares or copies into the account.
  return oauth::Grant{"refresh-1", "access-1", std::chrono::steady_clock::now(), std::move(email), std::move(name)};
}

// The arguments of prepare_save are the stored account (nullopt for a new one), the account as
// sent, the typed password and the sign-in grant. The secret in the result says what to do with
// the credentials: store a new one or keep the old.
TEST(PrepareSave, PasswordAccounts) {
  MailAccount a = sample();
  // New account without a password.
  auto r = prepare_save(std::nullopt, a, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Informe a senha da conta.");
  // New account with a password; a grant passed along is dropped.
  r = prepare_save(std::nullopt, a, "pw", grant_for("x@gmail.com"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<Secret::Password>(r->secret.value));
  EXPECT_EQ(std::get<Secret::Password>(r->secret.value).password, "pw");
  // Existing password account without a password keeps its secret.
  r = prepare_save(a, a, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<Secret::Keep>(r->secret.value));
  // Switching from OAuth to password needs a password.
  MailAccount was_google = a;
  was_google.auth = MailAuth::OauthGoogle;
  r = prepare_save(was_google, a, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Informe a senha da conta.");
  // Validation runs after the password rule.
  MailAccount bad = a;
  bad.email = "nope";
  r = prepare_save(a, bad, "pw", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Informe um e-mail válido (com @).");
}

// A stored password goes only to the hosts it was given for: another IMAP
// or SMTP host needs the password again, a port or security change does not.
TEST(PrepareSave, PasswordFollowsTheHostsNotThePortsOrSecurity) {
  // Stays constant while the cases change copies of it, so each row is compared with the same
  // stored hosts.
  const MailAccount stored = sample();
  struct Case {
    const char* name;
    void (*change)(MailAccount&);
    bool needs_password;
  } cases[] = {
      {"another IMAP host", [](MailAccount& a) { a.imap.host = "imap.elsewhere.example"; }, true},
      {"another SMTP host", [](MailAccount& a) { a.smtp.host = "smtp.elsewhere.example"; }, true},
      {"hosts swapped", [](MailAccount& a) { std::swap(a.imap.host, a.smtp.host); }, true},
      {"ports and security", [](MailAccount& a) {
         // Ports move from 993 to 143 and from 587 to 465, and the security of both servers
         // changes, while the host names stay.
         a.imap = {"imap.example.com", 143, MailSecurity::StartTls};
         a.smtp = {"smtp.example.com", 465, MailSecurity::Tls};
       }, false},
      {"same hosts in capitals, with blanks", [](MailAccount& a) {
         // Hosts are compared trimmed and without regard to letter case, so a retyped name does
         // not ask for the password again.
         a.imap.host = " IMAP.Example.COM ";
         a.smtp.host = "SMTP.example.com\t";
       }, false},
  };
  for (const auto& c : cases) {
    MailAccount sent = stored;
    c.change(sent);
    // Neither password nor grant is given, so the outcome rests on the comparison of hosts alone.
    auto kept = prepare_save(stored, sent, std::nullopt, std::nullopt);
    if (c.needs_password) {
      ASSERT_FALSE(kept) << c.name;
      EXPECT_EQ(kept.error(), "Informe a senha da conta.") << c.name;
    } else {
      ASSERT_TRUE(kept) << c.name << ": " << kept.error();
      EXPECT_TRUE(std::holds_alternative<Secret::Keep>(kept->secret.value)) << c.name;
      // Keeping the secret must not mean keeping the old account: the new port has to be in the
      // result.
      EXPECT_EQ(kept->account.imap.port, sent.imap.port) << c.name;
    }
    // With the password given, every change is saved with it.
    auto given = prepare_save(stored, sent, "new-pw", std::nullopt);
    ASSERT_TRUE(given) << c.name << ": " << given.error();
    ASSERT_TRUE(std::holds_alternative<Secret::Password>(given->secret.value)) << c.name;
    EXPECT_EQ(std::get<Secret::Password>(given->secret.value).password, "new-pw") << c.name;
  }
}

// Goes through new accounts for both providers. The account sent still has the example.com servers
// of sample(), so finding the provider's servers in the result proves that they were replaced.
TEST(PrepareSave, OAuthAccounts) {
  MailAccount g = sample();
  g.auth = MailAuth::OauthGoogle;
  g.email = " Ana.Silva@Gmail.com ";
  // A display name of blanks counts as empty, which lets the grant's "Ana G" take its place below.
  g.display_name = " ";

  // A typed password does not stand in for the sign-in.
  auto r = prepare_save(std::nullopt, g, "pw", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clique em “Entrar com Google” antes de salvar.");

  // The sign-in's spelling wins when only the letter case differs; servers
  // and user name are the provider's whatever was sent; a password is dropped.
  r = prepare_save(std::nullopt, g, "pw", grant_for("ana.silva@gmail.com"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account.email, "ana.silva@gmail.com");
  EXPECT_EQ(r->account.display_name, "Ana G");
  EXPECT_EQ(r->account.username, "ana.silva@gmail.com");
  EXPECT_EQ(r->account.imap, shared::mail::google_servers().first);
  EXPECT_EQ(r->account.smtp, shared::mail::google_servers().second);
  ASSERT_TRUE(std::holds_alternative<Secret::Google>(r->secret.value));
  EXPECT_EQ(std::get<Secret::Google>(r->secret.value).grant.refresh_token, "refresh-1");

  // An empty e-mail takes the grant's; a typed display name is kept.
  MailAccount empty = g;
  // With no e-mail typed there is nothing to compare, so the grant's address is accepted instead
  // of being reported as a mismatch.
  empty.email = "";
  empty.display_name = "Minha conta";
  r = prepare_save(std::nullopt, empty, std::nullopt, grant_for("b@gmail.com"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account.email, "b@gmail.com");
  EXPECT_EQ(r->account.display_name, "Minha conta");

  // Here the addresses differ by more than letter case. The message quotes the typed one trimmed
  // but in its own spelling, so the user can see which two accounts are meant.
  r = prepare_save(std::nullopt, g, std::nullopt, grant_for("other@gmail.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Você entrou no Google como other@gmail.com, mas o e-mail da conta é Ana.Silva@Gmail.com. Entre com a "
            "conta certa.");

  // Microsoft: its own servers and phrases.
  MailAccount m = sample();
  m.auth = MailAuth::OauthMicrosoft;
  r = prepare_save(std::nullopt, m, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clique em “Entrar com Microsoft” antes de salvar.");
  r = prepare_save(std::nullopt, m, std::nullopt, grant_for("x@contoso.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Você entrou na Microsoft como x@contoso.com, mas o e-mail da conta é ana@example.com. Entre com a conta "
            "certa.");
  r = prepare_save(std::nullopt, m, std::nullopt, grant_for("ANA@example.com"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account.imap, shared::mail::microsoft_servers().first);
  EXPECT_EQ(r->account.smtp, shared::mail::microsoft_servers().second);
  EXPECT_TRUE(std::holds_alternative<Secret::Microsoft>(r->secret.value));
}

// Editing an account that is already connected needs no new grant as long as the address stays the
// same, and its secret is kept.
TEST(PrepareSave, ExistingOAuthAccountWithoutNewSignIn) {
  MailAccount stored = sample();
  stored.auth = MailAuth::OauthGoogle;
  stored.email = "Ana@gmail.com";
  MailAccount sent = stored;
  sent.email = "ana@GMAIL.com";
  // A plain connection to a remote host, which validation refuses for a password account. The save
  // succeeds because the provider's servers replace it.
  sent.imap = {"evil.example", 143, MailSecurity::Plain};
  auto r = prepare_save(stored, sent, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // Without a new sign-in the stored spelling wins over the one sent, as the stored one belongs to
  // the kept authorization.
  EXPECT_EQ(r->account.email, "Ana@gmail.com");
  EXPECT_EQ(r->account.imap, shared::mail::google_servers().first);
  EXPECT_TRUE(std::holds_alternative<Secret::Keep>(r->secret.value));

  // A different address would no longer match the kept authorization, so the user is asked to
  // connect again.
  sent.email = "new@gmail.com";
  r = prepare_save(stored, sent, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Para trocar o e-mail, clique em “Reconectar com Google”.");
}

// An OAuth account's token may only travel to its provider's servers,
// whatever the stored list says.
TEST(ProviderServers, OnlyTheProvidersOwnServersPass) {
  const auto google = shared::mail::google_servers();
  const auto microsoft = shared::mail::microsoft_servers();
  // Builds an account directly with the given servers, without prepare_save, which would put the
  // provider's servers back. This is how a list changed outside the program can look.
  auto account = [](MailAuth auth, MailServer imap, MailServer smtp) {
    MailAccount a = sample();
    a.auth = auth;
    a.imap = std::move(imap);
    a.smtp = std::move(smtp);
    return a;
  };
  const std::string not_google_imap =
      "O servidor de entrada (IMAP) desta conta não é do Google; a autorização não foi enviada. Edite a conta e salve "
      "de novo.";
  const std::string not_google_smtp =
      "O servidor de saída (SMTP) desta conta não é do Google; a autorização não foi enviada. Edite a conta e salve "
      "de novo.";
  const std::string not_microsoft_imap =
      "O servidor de entrada (IMAP) desta conta não é da Microsoft; a autorização não foi enviada. Edite a conta e "
      "salve de novo.";
  const std::string not_microsoft_smtp =
      "O servidor de saída (SMTP) desta conta não é da Microsoft; a autorização não foi enviada. Edite a conta e "
      "salve de novo.";
  // Each variant differs from the provider's IMAP server in one property: letter case, security,
  // port or a leading blank. Only the letter case may differ.
  MailServer upper_google_imap = google.first;
  upper_google_imap.host = "IMAP.Gmail.COM";
  MailServer google_imap_plain = google.first;
  google_imap_plain.security = MailSecurity::Plain;
  MailServer google_imap_143 = google.first;
  google_imap_143.port = 143;
  MailServer google_imap_blank = google.first;
  // Unlike prepare_save, this check does not trim: it takes the account as it stands, and a name
  // with a blank is not the provider's.
  google_imap_blank.host = " imap.gmail.com";
  // The local machine, which validation allows without TLS, is no exception for an OAuth account.
  // For a password account this check lets it pass.
  const MailServer loopback{"127.0.0.1", 1143, MailSecurity::Plain};
  struct Case {
    const char* name;
    MailAccount account;
    std::string error;  // empty: passes
  } cases[] = {
      {"Google on its servers", account(MailAuth::OauthGoogle, google.first, google.second), ""},
      {"Google host in capitals", account(MailAuth::OauthGoogle, upper_google_imap, google.second), ""},
      {"Microsoft on its servers", account(MailAuth::OauthMicrosoft, microsoft.first, microsoft.second), ""},
      {"password anywhere", account(MailAuth::Password, loopback, loopback), ""},
      {"Google IMAP elsewhere", account(MailAuth::OauthGoogle, loopback, google.second), not_google_imap},
      {"Google SMTP elsewhere", account(MailAuth::OauthGoogle, google.first, loopback), not_google_smtp},
      {"Google IMAP without TLS", account(MailAuth::OauthGoogle, google_imap_plain, google.second), not_google_imap},
      {"Google IMAP on another port", account(MailAuth::OauthGoogle, google_imap_143, google.second), not_google_imap},
      {"Google host with a blank", account(MailAuth::OauthGoogle, google_imap_blank, google.second), not_google_imap},
      {"Google on Microsoft's servers", account(MailAuth::OauthGoogle, microsoft.first, microsoft.second),
       not_google_imap},
      {"Microsoft on Google's servers", account(MailAuth::OauthMicrosoft, google.first, google.second),
       not_microsoft_imap},
      {"Microsoft SMTP elsewhere", account(MailAuth::OauthMicrosoft, microsoft.first, loopback), not_microsoft_smtp},
  };
  // Where both servers are wrong, as with Google on Microsoft's, the expected message is the IMAP
  // one, so the order of the two checks is fixed too.
  for (const auto& c : cases) {
    auto r = check_provider_servers(c.account);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Accounts are matched by id. A known one is replaced in its place, so the order the user sees
// does not change, and a new one goes to the end.
TEST(AccountList, Upsert) {
  std::vector<MailAccount> list{sample()};
  MailAccount b = sample();
  b.id = "acc-2";
  upsert(list, b);
  MailAccount a2 = sample();
  a2.label = "Renamed";
  upsert(list, a2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "Renamed");
  EXPECT_EQ(list[1].id, "acc-2");
}

// ---------------------------------------------------------------- the stored list

class StoredList : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The value is copied into saved_ before setenv runs, since the pointer from getenv may no
    // longer be valid afterwards.
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_ = old;
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // Comes after the variable is set, so that the store begins again with this test's folder.
    platform::store::reset_for_tests();
  }
  void TearDown() override {
    platform::store::reset_for_tests();
    // An empty saved_ means the variable was not set at all; it is then removed, as setting it to
    // an empty text would be a different state.
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path data() const { return tmp.path() / "com.vrem.client"; }
  std::optional<std::string> saved_;
};

// A missing file is the normal state before the first account is saved, so load succeeds with an
// empty list. Looking for an account in it is an error.
TEST_F(StoredList, MissingListIsEmptyAndFindSaysNotFound) {
  auto list = platform::block_on(load());
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  auto found = platform::block_on(find("acc-1"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Conta de e-mail não encontrada.");
}

TEST_F(StoredList, SaveLoadFindAndOtherKeysKept) {
  // Another key is in the file before the first save, to show that saving accounts changes its own
  // key and leaves the rest of the file as it was.
  tmp.write("com.vrem.client/mail.json", R"({"inbox_marks": {"x": {"uidvalidity": 1, "uidnext": 2}}})");
  MailAccount b = sample();
  b.id = "acc-2";
  ASSERT_TRUE(platform::block_on(save({sample(), b})));
  // Makes the load below depend on what was written to the file instead of on what the save left
  // in memory.
  platform::store::reset_for_tests();
  auto list = platform::block_on(load());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], sample());
  auto found = platform::block_on(find("acc-2"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, "acc-2");
  // Ids are compared exactly: a different letter case is a different account.
  EXPECT_FALSE(platform::block_on(find("ACC-2")));
  auto file = nlohmann::json::parse(test::read_file(data() / "mail.json"));
  EXPECT_EQ(file["inbox_marks"]["x"]["uidnext"], 2);
}

TEST_F(StoredList, UnreadableListReadsEmptyAndIsKeptAsideBeforeTheNextSave) {
  // The second element lacks "smtp": the whole value does not read.
  std::string bad = R"([{"id":"a","label":"","display_name":"","email":"a@x.com","username":"a",
      "imap":{"host":"h","port":993,"security":"tls"},"smtp":{"host":"h","port":465,"security":"tls"}},
      {"id":"b","email":"b@x.com"}])";
  tmp.write("com.vrem.client/mail.json", std::string(R"({"accounts": )") + bad + "}");
  // One unreadable element empties the whole list, although the first element is complete, and
  // load still reports success.
  auto list = platform::block_on(load());
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());

  // This save would overwrite the only copy of the unreadable list, so its value is first put in a
  // file named after the store file and the key, with ".bad" at the end.
  ASSERT_TRUE(platform::block_on(save({sample()})));
  auto kept = nlohmann::json::parse(test::read_file(data() / "mail.json.accounts.bad"));
  // Both sides are parsed, so differences in spacing do not matter.
  EXPECT_EQ(kept, nlohmann::json::parse(bad));
  auto file = nlohmann::json::parse(test::read_file(data() / "mail.json"));
  EXPECT_EQ(file["accounts"].size(), 1u);

  // A readable list is simply replaced, the kept copy stays as it was.
  ASSERT_TRUE(platform::block_on(save({})));
  // The second save found a readable list, so it had nothing to set aside and must not have
  // written over the earlier copy.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(data() / "mail.json.accounts.bad")), nlohmann::json::parse(bad));
}

TEST_F(StoredList, FailedSaveKeepsThePreviousListInEffect) {
  ASSERT_TRUE(platform::block_on(save({sample()})));
  // The file cannot be replaced any more: a folder stands in its place.
  std::filesystem::remove(data() / "mail.json");
  std::filesystem::create_directory(data() / "mail.json");
  // A folder that is not empty cannot be removed like a file, so the save has no simple way to
  // clear the place.
  std::filesystem::create_directory(data() / "mail.json" / "x");
  auto s = platform::block_on(save({}));
  ASSERT_FALSE(s);
  // Only the start is compared, because the rest depends on the cause of the failure.
  EXPECT_TRUE(s.error().starts_with("Não consegui gravar as contas de e-mail: ")) << s.error();
  // mail.json is a folder now, so this list cannot come from the file: the store has to keep the
  // last saved one when a save fails.
  auto list = platform::block_on(load());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "acc-1");
}

TEST_F(StoredList, ListLockSerialisesReadChangeSave) {
  // Twenty concurrent load-add-save sequences under the lock lose nothing.
  auto add = [](int i) -> asio::awaitable<void> {
    // The guard lives until the coroutine ends and so covers the load, the change and the save.
    // Without it two runs could read the same list of five accounts, both write six, and one
    // account would be lost.
    auto guard = co_await lock_list();
    auto list = co_await load();
    MailAccount a = sample();
    a.id = "acc-" + std::to_string(i);
    upsert(*list, a);
    (void)co_await save(std::move(*list));
  };
  // Each run gets a strand of its own, so the runs are free to overlap and the list lock is what
  // puts them in order.
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 20; ++i)
    runs.push_back(asio::co_spawn(asio::make_strand(platform::executor()), add(i), asio::use_future));
  // Waits for all the runs before the list is read, and get() rethrows an exception that left a
  // coroutine.
  for (auto& r : runs) r.get();
  auto list = platform::block_on(load());
  ASSERT_TRUE(list);
  // The ids run from "acc-0" to "acc-19" without repeats, so upsert adds each time and a smaller
  // count means a lost save.
  EXPECT_EQ(list->size(), 20u);
}

}  // namespace
}  // namespace vrem::mail::accounts
