#include "commands/mail/settings.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/accounts/accounts.hpp"
#include "mail/auth.hpp"
#include "mail/service/test_account.hpp"
#include "mail/oauth/token.hpp"
#include "platform/random.hpp"
#include "shared/text.hpp"

namespace vrem::commands::mail {

namespace accounts = vrem::mail::accounts;
namespace oauth = vrem::mail::oauth;
using shared::mail::MailAccount;
using shared::mail::MailAccountInput;
using shared::mail::MailAuth;

Result<std::optional<oauth::Grant>> given_grant(const MailState& state, const MailAccountInput& input) {
  if (!input.oauth_session) return std::nullopt;
  const std::string& session = *input.oauth_session;
  if (input.account.auth == MailAuth::Password) return std::nullopt;
  if (shared::text::trim(session).empty()) return std::nullopt;
  auto grant = input.account.auth == MailAuth::OauthGoogle ? state.google.pending(session)
                                                          : state.microsoft.pending(session);
  if (!grant) return fail(std::move(grant.error()));
  return std::optional<oauth::Grant>(std::move(*grant));
}

asio::awaitable<Result<std::vector<MailAccount>>> mail_list_accounts() { co_return co_await accounts::load(); }

namespace {

// The password the interface sent, normalised for the account; none when
// it was missing or nothing is left of it.
std::optional<std::string> given_password(const MailAccountInput& input) {
  if (!input.password) return std::nullopt;
  auto password = vrem::mail::auth::normalize_password(input.account, *input.password);
  if (password.empty()) return std::nullopt;
  return password;
}

// Stores the secret the account rules decided, bound to the account's kind
// and hosts, and sets the account's token slots to match; nothing changes in
// memory when the write fails.
asio::awaitable<Status> store_secret(MailState& state, const MailAccount& account, accounts::Secret secret) {
  using S = accounts::Secret;
  if (std::holds_alternative<S::Keep>(secret.value)) co_return Status{};
  const std::string& id = account.id;
  auto binding = accounts::binding_of(account);
  if (auto* p = std::get_if<S::Password>(&secret.value)) {
    if (auto s = co_await accounts::set_password(id, std::move(p->password), binding); !s) co_return s;
    state.google.forget(id);
    state.microsoft.forget(id);
  } else if (auto* g = std::get_if<S::Google>(&secret.value)) {
    if (auto s = co_await accounts::set_password(id, g->grant.refresh_token, binding); !s) co_return s;
    state.google.seed(id, vrem::mail::auth::AccessToken{g->grant.access_token, g->grant.expires});
    state.microsoft.forget(id);
  } else if (auto* m = std::get_if<S::Microsoft>(&secret.value)) {
    if (auto s = co_await accounts::set_password(id, m->grant.refresh_token, binding); !s) co_return s;
    state.microsoft.seed(id, m->grant);
    state.google.forget(id);
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<MailAccount>> mail_save_account(MailState& state, MailAccountInput input) {
  auto password = given_password(input);
  auto grant = given_grant(state, input);
  if (!grant) co_return fail(std::move(grant.error()));

  // Nothing else changes the list between this read and the write below.
  auto held = co_await accounts::lock_list();
  auto list = co_await accounts::load();
  if (!list) co_return fail(std::move(list.error()));

  const bool is_new = shared::text::trim(input.account.id).empty();
  std::optional<MailAccount> previous;
  if (!is_new) {
    for (const auto& stored : *list)
      if (stored.id == input.account.id) {
        previous = stored;
        break;
      }
    if (!previous) co_return fail("Conta de e-mail não encontrada.");
  }

  auto prepared = accounts::prepare_save(previous, input.account, std::move(password), std::move(*grant));
  if (!prepared) co_return fail(std::move(prepared.error()));
  MailAccount account = std::move(prepared->account);
  if (is_new) account.id = platform::uuid_v4();

  const bool google_token = std::holds_alternative<accounts::Secret::Google>(prepared->secret.value);
  const bool microsoft_token = std::holds_alternative<accounts::Secret::Microsoft>(prepared->secret.value);
  const bool replaces = !std::holds_alternative<accounts::Secret::Keep>(prepared->secret.value);
  // The secret the stored account uses now, put back if the list cannot be
  // saved: an account left as it was keeps working with its own secret.
  std::optional<std::string> before;
  if (previous && replaces) {
    auto in_use = co_await accounts::held_secret(*previous);
    if (in_use && in_use->fit == accounts::HeldSecret::Fit::Bound) before = std::move(in_use->secret);
  }
  if (auto stored = co_await store_secret(state, account, std::move(prepared->secret)); !stored)
    co_return fail(std::move(stored.error()));

  accounts::upsert(*list, account);
  if (auto saved = co_await accounts::save(std::move(*list)); !saved) {
    if (replaces) {
      if (before) (void)co_await accounts::set_password(account.id, std::move(*before), accounts::binding_of(*previous));
      // A new account's secret goes with the account that was not saved.
      else if (is_new) co_await accounts::delete_password(account.id);
      state.google.forget(account.id);
      state.microsoft.forget(account.id);
    }
    co_return fail(std::move(saved.error()));
  }
  held.release();

  // The next IMAP command logs in with the saved settings, the next new-mail
  // check starts a new watcher.
  state.sessions.invalidate(account.id);
  state.idle.stop(account.id);
  state.refused.forget(account.id);
  if (input.oauth_session) {
    if (google_token) state.google.take_pending(*input.oauth_session);
    if (microsoft_token) state.microsoft.take_pending(*input.oauth_session);
  }
  co_return account;
}

namespace {

// The account to test and its login method, built as a save would build
// them, without storing anything or consuming the sign-in.
asio::awaitable<Result<std::pair<MailAccount, vrem::mail::auth::Auth>>> account_to_test(MailState& state,
                                                                                         const MailAccountInput& input) {
  using vrem::mail::auth::Auth;
  const std::string id(shared::text::trim(input.account.id));
  if (input.account.auth == MailAuth::Password) {
    auto password = given_password(input);
    if (!password) {
      if (id.empty()) co_return fail(kPasswordAgain);
      // The stored secret is tried only as a save would keep it: a password,
      // on the hosts of the stored account, and only when it was given for
      // that account's kind and hosts; an id the list does not hold has none.
      auto list = co_await accounts::load();
      if (!list) co_return fail(std::move(list.error()));
      auto found = std::find_if(list->begin(), list->end(), [&](const MailAccount& a) { return a.id == id; });
      if (found == list->end()) co_return fail(kNoPassword);
      auto kept = accounts::prepare_save(*found, input.account, std::nullopt, std::nullopt);
      if (!kept) co_return fail(std::move(kept.error()));
      auto held = co_await accounts::held_secret(*found);
      if (!held) co_return fail(std::move(held.error()));
      if (held->fit == accounts::HeldSecret::Fit::Foreign) co_return fail(kPasswordAgain);
      if (held->fit == accounts::HeldSecret::Fit::None) co_return fail(kNoPassword);
      password = vrem::mail::auth::normalize_password(input.account, held->secret);
    }
    auto valid = accounts::validate(input.account);
    if (!valid) co_return fail(std::move(valid.error()));
    co_return std::pair{std::move(*valid), Auth::password(std::move(*password))};
  }

  auto grant = given_grant(state, input);
  if (!grant) co_return fail(std::move(grant.error()));
  std::optional<MailAccount> previous;
  if (!id.empty())
    if (auto found = co_await accounts::find(id)) previous = std::move(*found);
  auto prepared = accounts::prepare_save(previous, input.account, std::nullopt, *grant);
  if (!prepared) co_return fail(std::move(prepared.error()));
  MailAccount account = std::move(prepared->account);

  if (!*grant) {
    auto login = co_await auth_for(state, account);
    if (!login) co_return fail(std::move(login.error()));
    co_return std::pair{std::move(account), std::move(*login)};
  }
  // A fresh sign-in: tokens of this test alone, not the account's shared ones.
  const oauth::Grant& g = **grant;
  if (account.auth == MailAuth::OauthGoogle) {
    auto client = state.google.client();
    if (!client) co_return fail(std::move(client.error()));
    vrem::mail::auth::GoogleAuth google{account.username, g.refresh_token,
                                        vrem::mail::auth::TokenSlot::seeded({g.access_token, g.expires}),
                                        std::move(*client)};
    co_return std::pair{std::move(account), Auth::google(google.source())};
  }
  auto client = state.microsoft.client();
  if (!client) co_return fail(std::move(client.error()));
  vrem::mail::microsoft::MicrosoftAuth microsoft{account.username, vrem::mail::microsoft::MsTokens::seeded(g),
                                                 std::move(*client), nullptr};
  co_return std::pair{std::move(account), Auth::microsoft(std::move(microsoft))};
}

}  // namespace

asio::awaitable<Status> mail_test_account(MailState& state, MailAccountInput input) {
  auto built = co_await account_to_test(state, input);
  if (!built) co_return fail(std::move(built.error()));
  // The sending side as mail_send reaches it (the Graph root of the settings).
  vrem::mail::service::TestOptions options;
  options.sending = state.sending;
  auto failed =
      co_await vrem::mail::service::test_account(std::move(built->first), std::move(built->second), std::move(options));
  if (failed) co_return fail(std::move(*failed));
  co_return Status{};
}

// ---- router rows -----------------------------------------------------------

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_list_accounts>("mail_list_accounts"),
    rows::task<&mail_test_account>("mail_test_account", "input"),
    rows::task<&mail_save_account>("mail_save_account", "input"),
};

}  // namespace

std::span<const rows::Command> settings_rows() { return kRows; }

}  // namespace vrem::commands::mail
