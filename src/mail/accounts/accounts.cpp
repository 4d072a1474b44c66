/*
 * Keeps the mail account list as one JSON value in a store file and prepares single accounts for
 * saving. Reads go through load, which answers from a copy in memory while the store's generation
 * is unchanged and otherwise decodes the value on the blocking pool; find searches that result. A
 * save replaces the whole list, so whoever changes one account holds lock_list across load, upsert
 * and save, or a concurrent change is lost. prepare_save settles which e-mail, servers and secret
 * go with an account and ends in validate, but writes nothing itself.
 */
#include "mail/accounts/accounts.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <mutex>
#include <set>

#include "platform/diag.hpp"
#include "platform/paths.hpp"
#include "platform/store.hpp"
#include "shared/codec.hpp"
#include "shared/presets.hpp"
#include "shared/text.hpp"

namespace vrem::mail::accounts {

namespace text = shared::text;

namespace {

using shared::mail::MailAuth;
using shared::mail::MailSecurity;

Result<std::shared_ptr<platform::store::Store>> open_store() {
  auto st = platform::store::open(kStoreFile);
  if (!st) return fail(fmt::format("Não consegui abrir as contas de e-mail: {}", st.error()));
  return st;
}

// A list in which every account is told apart by its id, and no id reads
// another account's keychain items as its own secret.
Status check_ids(const std::vector<MailAccount>& list) {
  // The set holds views into the ids of `list`, which outlives it, so the ids are not copied.
  std::set<std::string_view> seen;
  for (const auto& a : list) {
    // The id comes from the file and may be of any length; only the failure text gets the cut
    // form, the checks use the whole id.
    auto shown = text::cut_bytes_ellipsis(a.id, 80);
    if (names_other_item(a.id))
      return fail(fmt::format("Não consegui ler as contas de e-mail: o id “{}” não é válido.", shown));
    if (!seen.insert(a.id).second)
      return fail(fmt::format("Não consegui ler as contas de e-mail: há duas contas com o id “{}”.", shown));
  }
  return {};
}

// The list last read, kept while its store is unchanged in memory (the
// store's generation), so that a command does not decode the list again.
struct KeptList {
  std::mutex mu;
  // Weak, so that the kept list does not hold a closed store open; once the store is gone, lock()
  // gives null and matches no open store.
  std::weak_ptr<platform::store::Store> store;
  std::uint64_t generation = 0;
  std::vector<MailAccount> list;
};
KeptList& kept_list() {
  static KeptList k;
  return k;
}

// One mutex for all accounts, because changing any of them rewrites the full list.
platform::AsyncMutex& list_mutex() {
  static platform::AsyncMutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------- the list

Result<std::vector<MailAccount>> load_blocking() {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto& kept = kept_list();
  // Read before the value: a change made meanwhile leaves a generation
  // that the next call does not take for this one's.
  const std::uint64_t generation = (*st)->generation();
  {
    std::lock_guard lk(kept.mu);
    // Both must match: two different stores may happen to have the same generation number.
    if (kept.store.lock() == *st && kept.generation == generation) return kept.list;
  }
  auto keep = [&](std::vector<MailAccount> list) {
    std::lock_guard lk(kept.mu);
    kept.store = *st;
    kept.generation = generation;
    kept.list = std::move(list);
  };
  auto value = (*st)->get(kAccountsKey);
  if (!value) {
    keep({});
    return std::vector<MailAccount>{};
  }
  auto list = shared::from_json_value<std::vector<MailAccount>>(*value);
  if (!list) {
    platform::diag("mail", "contas de e-mail ilegíveis em {} ({}); lidas como lista vazia", kStoreFile, list.error());
    // The empty result is kept too, so later loads of this generation neither decode the bad value
    // nor log it again.
    keep({});
    return std::vector<MailAccount>{};
  }
  // A refused list is not kept, so the next load checks it again and fails again instead of
  // finding a stale answer.
  if (auto ids = check_ids(*list); !ids) return fail(std::move(ids.error()));
  keep(*list);
  return list;
}

// Does not check the ids: the caller must pass a list without duplicates, since the next
// load_blocking refuses one that has them.
Status save_blocking(const std::vector<MailAccount>& list) {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto& store = **st;
  // Needed twice: to see whether the value being replaced can be read, and to put it back if the
  // file cannot be written.
  auto previous = store.get(kAccountsKey);
  // An unreadable list is kept aside before it is replaced, so that no
  // account is lost without a copy.
  if (previous && !shared::from_json_value<std::vector<MailAccount>>(*previous)) {
    auto aside = store.path();
    aside += ".accounts.bad";
    if (auto w = platform::paths::write_atomic(aside, previous->dump(2) + "\n", 0600); !w)
      return fail(fmt::format("Não consegui gravar as contas de e-mail: {}", w.error()));
    platform::diag("mail", "contas de e-mail ilegíveis guardadas em {}", aside.filename().string());
  }
  store.set(std::string(kAccountsKey), shared::to_json_value(list));
  if (auto saved = store.save(); !saved) {
    // Keep the list that is on disk in effect.
    if (previous) store.set(std::string(kAccountsKey), std::move(*previous));
    else store.remove(kAccountsKey);
    return fail(fmt::format("Não consegui gravar as contas de e-mail: {}", saved.error()));
  }
  return {};
}

asio::awaitable<Result<std::vector<MailAccount>>> load() {
  // The list kept from the last read, while its store is still the one open
  // for the data folder and unchanged in memory: what load_blocking would
  // answer, without a trip to the blocking pool.
  if (auto st = platform::store::opened(kStoreFile)) {
    auto& kept = kept_list();
    const std::uint64_t generation = st->generation();
    // Held only up to the co_return; the guard is gone before the co_await below, so the mutex is
    // never held across a suspension.
    std::lock_guard lk(kept.mu);
    if (kept.store.lock() == st && kept.generation == generation) co_return kept.list;
  }
  co_return co_await platform::run_blocking([] { return load_blocking(); });
}

asio::awaitable<Status> save(std::vector<MailAccount> list) {
  // The task owns the list, so nothing it reads depends on the caller's variables while it runs on
  // the pool.
  co_return co_await platform::run_blocking([list = std::move(list)] { return save_blocking(list); });
}

asio::awaitable<Result<MailAccount>> find(std::string id) {
  auto list = co_await load();
  if (!list) co_return fail(std::move(list.error()));
  // load refuses duplicate ids, so the first match is the only one. It is moved out of this call's
  // own copy, not out of the kept list.
  for (auto& a : *list)
    if (a.id == id) co_return std::move(a);
  co_return fail("Conta de e-mail não encontrada.");
}

void upsert(std::vector<MailAccount>& list, MailAccount account) {
  for (auto& a : list) {
    if (a.id == account.id) {
      // The whole account is replaced; a field the caller left empty is not filled in from the old
      // one.
      a = std::move(account);
      return;
    }
  }
  list.push_back(std::move(account));
}

asio::awaitable<platform::AsyncMutex::Guard> lock_list() { co_return co_await list_mutex().lock(); }

// ---------------------------------------------------------------- validation

Status check_server(MailServer& server, std::string_view label) {
  server.host = std::string(text::trim_unicode(server.host));
  if (server.host.empty()) return fail(fmt::format("Informe o servidor de {}.", label));
  if (server.port == 0) return fail(fmt::format("Informe a porta do servidor de {}.", label));
  // Judged after the trim above, so the host tested is the one that is stored.
  if (server.security == MailSecurity::Plain && !shared::mail::plain_allowed(server.host))
    return fail(fmt::format(
        "Conexão sem TLS só é permitida com servidor local (localhost). Escolha TLS ou STARTTLS para o servidor de {}.",
        label));
  return {};
}

Result<MailAccount> validate(MailAccount account) {
  account.email = std::string(text::trim_unicode(account.email));
  account.label = std::string(text::trim_unicode(account.label));
  account.display_name = std::string(text::trim_unicode(account.display_name));
  account.username = std::string(text::trim_unicode(account.username));
  const auto& email = account.email;
  // The last “@” splits the address, and both sides must be non-empty: in “ana@” it is at 3 and 3
  // + 1 equals the size 4, so it is refused, as is “@x” with position 0. Unlike detect::domain_of,
  // no dot is asked for.
  auto at = email.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size() || text::has_white_space(email))
    return fail("Informe um e-mail válido (com @).");
  // Comes after the e-mail check, so the fallback is an address that has passed it.
  if (account.username.empty()) account.username = account.email;
  if (auto s = check_server(account.imap, "entrada (IMAP)"); !s) return fail(std::move(s.error()));
  if (auto s = check_server(account.smtp, "saída (SMTP)"); !s) return fail(std::move(s.error()));
  return account;
}

Status check_provider_servers(const MailAccount& account) {
  if (account.auth == MailAuth::Password) return {};
  // Anything that is neither Password nor OauthGoogle counts as Microsoft, here and in
  // prepare_save; a further MailAuth kind needs its own branch in both.
  bool google = account.auth == MailAuth::OauthGoogle;
  auto servers = google ? shared::mail::google_servers() : shared::mail::microsoft_servers();
  auto same = [](const MailServer& a, const MailServer& b) {
    return text::ascii_iequals(a.host, b.host) && a.port == b.port && a.security == b.security;
  };
  std::string_view label;
  if (!same(account.imap, servers.first)) label = "entrada (IMAP)";
  else if (!same(account.smtp, servers.second)) label = "saída (SMTP)";
  else return {};
  return fail(fmt::format("O servidor de {} desta conta não é {}; a autorização não foi enviada. Edite a conta e "
                          "salve de novo.",
                          label, google ? "do Google" : "da Microsoft"));
}

// A password account and an OAuth account take separate paths: the first keeps the servers as
// entered, the second has its servers and user name overwritten. Both return the account together
// with what the caller must do to the keychain.
Result<Prepared> prepare_save(const std::optional<MailAccount>& previous, MailAccount account,
                              std::optional<std::string> password, std::optional<oauth::Grant> grant) {
  // A change of kind counts as new, because the secret stored for the old kind is of no use to the
  // new one.
  bool new_kind = !previous || previous->auth != account.auth;

  if (account.auth == MailAuth::Password) {
    // A stored password belongs to the hosts it was given for.
    auto same_host = [](std::string_view a, std::string_view b) {
      // Trimmed here since validate has not run yet: “Mail.example.org ” and “mail.example.org”
      // are one host, so the stored password stays.
      return text::ascii_iequals(text::trim_unicode(a), text::trim_unicode(b));
    };
    bool moved = previous && (!same_host(previous->imap.host, account.imap.host) ||
                              !same_host(previous->smtp.host, account.smtp.host));
    if ((new_kind || moved) && !password) return fail("Informe a senha da conta.");
    auto valid = validate(std::move(account));
    if (!valid) return fail(std::move(valid.error()));
    // Starts as Keep, the variant's first alternative, which tells the caller to leave the stored
    // password alone.
    Secret secret;
    if (password) secret.value = Secret::Password{std::move(*password)};
    return Prepared{std::move(*valid), std::move(secret)};
  }

  bool google = account.auth == MailAuth::OauthGoogle;
  std::string_view name = google ? "Google" : "Microsoft";
  std::string_view phrase = google ? "no Google" : "na Microsoft";

  if (new_kind && !grant) return fail(fmt::format("Clique em “Entrar com {}” antes de salvar.", name));
  std::string typed = std::string(text::trim_unicode(account.email));
  if (grant) {
    if (typed.empty() || shared::text::ascii_iequals(typed, grant->email)) {
      // The address the provider confirmed replaces the typed one, even when only the case
      // differs.
      account.email = grant->email;
      if (shared::text::trim(account.display_name).empty()) account.display_name = grant->name;
    } else {
      return fail(fmt::format("Você entrou {} como {}, mas o e-mail da conta é {}. Entre com a conta certa.", phrase,
                              grant->email, typed));
    }
  } else if (previous && shared::text::ascii_iequals(typed, previous->email)) {
    // Without a new sign-in the stored grant still belongs to the stored address, so that spelling
    // stays. An emptied e-mail field does not match and is refused below.
    account.email = previous->email;
  } else {
    return fail(fmt::format("Para trocar o e-mail, clique em “Reconectar com {}”.", name));
  }

  // Cleared so that validate sets it to the e-mail. The servers sent by the interface are dropped
  // as well, which keeps the account acceptable to check_provider_servers.
  account.username.clear();
  auto servers = google ? shared::mail::google_servers() : shared::mail::microsoft_servers();
  account.imap = servers.first;
  account.smtp = servers.second;
  auto valid = validate(std::move(account));
  if (!valid) return fail(std::move(valid.error()));
  Secret secret;
  // Without a grant the secret remains Keep; that happens only for an existing account of the same
  // kind, as the check above requires a grant otherwise.
  if (grant) {
    if (google) secret.value = Secret::Google{std::move(*grant)};
    else secret.value = Secret::Microsoft{std::move(*grant)};
  }
  return Prepared{std::move(*valid), std::move(secret)};
}

}  // namespace vrem::mail::accounts
