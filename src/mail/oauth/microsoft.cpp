/*
 * Exchanges OAuth requests with Microsoft's token endpoint and keeps an account's access tokens
 * renewed. post_token sends a form, parses the reply and has token_error sort a refusal into a
 * kind, which refresh_failure turns into the error a mail operation reports. access_token drives
 * that path: it returns the slot's token while fresh and otherwise spends the refresh token that
 * all purposes share. Its lock order is slot lock, then refresh_lock, with store_lock taken only
 * after both are released. The other functions build the authorize URL and scopes, word redirect
 * refusals and read the account's identity from an ID token.
 */
#include "mail/oauth/microsoft.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mail/oauth/oauth.hpp"
#include "mail/oauth/token_json.hpp"
#include "shared/codec.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::microsoft {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

using token_json::read_field;

constexpr std::string_view kAdminConsent =
    "A sua empresa precisa aprovar o Vrem uma vez. Envie ao TI o link de aprovação que aparece no formulário e tente "
    "de novo depois.";

constexpr std::string_view kReconnect =
    "A autorização da Microsoft expirou ou foi revogada. Edite a conta e clique em “Reconectar com Microsoft”.";

// Keeps the kind Auth except for Unreachable. Expired and SignIn share one text here; access_token
// tells them apart afterwards, marking only Expired as waiting for a sign-in.
MailError refresh_failure(const TokenError& e) {
  MailError out;
  out.kind = MailErrorKind::Auth;
  switch (e.kind) {
    case TokenError::Kind::Expired:
    case TokenError::Kind::SignIn: out.message = std::string(kReconnect); break;
    case TokenError::Kind::Policy:
      out.message =
          "Uma regra de acesso da sua empresa (Acesso Condicional) bloqueou agora o acesso do Vrem à conta "
          "Microsoft, por exemplo pelo local, pelo dispositivo ou pela frequência de login. O Vrem tenta de novo em "
          "alguns minutos; se continuar, fale com o TI.";
      break;
    case TokenError::Kind::AdminConsent: out.message = std::string(kAdminConsent); break;
    case TokenError::Kind::Unreachable:
      out.message = e.text;
      // A network failure proves nothing about the credentials, so it must not be reported as an
      // authentication error.
      out.kind = MailErrorKind::Connection;
      break;
    case TokenError::Kind::Other:
      out.message = fmt::format("A Microsoft recusou renovar o acesso ({}).", e.text);
      break;
  }
  return out;
}

// The draft road's scope was never granted to this account's sign-in.
MailError draft_grant_missing() {
  return MailError::final_(draft_grant_text());
}

bool grants_read_write(std::string_view scope) {
  std::string lower = shared::text::ascii_lower(scope);
  return lower.find("mail.readwrite") != std::string::npos;
}

}  // namespace

// All or nothing: invalid JSON, a non-object or a single field that read_field rejects gives an
// empty response, never a partly filled one. Callers therefore have to check the fields they need.
TokenResponse parse_token_response(std::string_view body) {
  // The last argument turns exceptions off, so malformed input comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  TokenResponse r;
  bool ok = read_field(j, "access_token", r.access_token) && read_field(j, "expires_in", r.expires_in) &&
            read_field(j, "refresh_token", r.refresh_token) && read_field(j, "id_token", r.id_token) &&
            read_field(j, "scope", r.scope) && read_field(j, "error", r.error) &&
            read_field(j, "error_description", r.error_description);
  return ok ? r : TokenResponse{};
}

Result<std::shared_ptr<const MsClient>> MsClient::create(std::string client_id, MsEndpoints endpoints) {
  platform::http::ClientOptions options;
  options.timeout = endpoints.timeout;
  auto http = platform::http::Client::create(options);
  if (!http) return fail(http.error());
  return std::make_shared<const MsClient>(std::move(*http), std::move(client_id), std::move(endpoints));
}

// Asks for the permissions of both resources in one consent. Access tokens are issued for one
// resource at a time, so the token requests use the narrower scopes below.
std::string MsClient::sign_in_scope() const {
  return fmt::format(
      "openid email profile offline_access {0}/IMAP.AccessAsUser.All {1}/Mail.Send {1}/User.Read {1}/Mail.ReadWrite",
      endpoints_.outlook_resource, endpoints_.graph_resource);
}
std::string MsClient::imap_scope() const {
  return fmt::format("{}/IMAP.AccessAsUser.All offline_access", endpoints_.outlook_resource);
}
std::string MsClient::graph_scope() const {
  return fmt::format("{}/Mail.Send {}/User.Read offline_access", endpoints_.graph_resource, endpoints_.graph_resource);
}

// Kept apart from graph_scope so that an account without Mail.ReadWrite can still refresh its
// token for plain Graph sending.
std::string MsClient::graph_draft_scope() const {
  return fmt::format("{0}/Mail.ReadWrite {0}/Mail.Send {0}/User.Read offline_access", endpoints_.graph_resource);
}
std::string MsClient::scope_of(TokenPurpose purpose) const {
  switch (purpose) {
    case TokenPurpose::Imap: return imap_scope();
    case TokenPurpose::Graph: return graph_scope();
    case TokenPurpose::GraphDraft: return graph_draft_scope();
  }
  return graph_scope();
}

std::string MsClient::authorize_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state,
                                    std::optional<std::string_view> login_hint) const {
  // The parameter list holds views, so this string has to stay alive until the query is built.
  std::string scope = sign_in_scope();
  std::vector<std::pair<std::string_view, std::string_view>> params{
      {"client_id", client_id_}, {"redirect_uri", redirect_uri}, {"response_type", "code"},
      {"response_mode", "query"}, {"scope", scope}, {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"state", state}, {"prompt", "select_account"}};
  // A hint that is absent or only whitespace is left out rather than sent empty.
  std::string_view hint = login_hint ? shared::text::trim_unicode(*login_hint) : std::string_view{};
  if (!hint.empty()) params.emplace_back("login_hint", hint);
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += fmt::format("{}={}", name, shared::encoding::percent_encode(value));
  }
  return fmt::format("{}?{}", endpoints_.authorize_url, query);
}

// Failures are judged in order: transport, then the reply's own error field, then the HTTP status.
// A success means only that none of these failed; the fields may still be missing, for instance
// after a body that could not be read.
asio::awaitable<std::expected<TokenResponse, TokenError>> MsClient::post_token(platform::http::Pairs form) const {
  form.emplace_back("client_id", client_id_);
  platform::http::Request request;
  request.method = "POST";
  request.url = endpoints_.token_url;
  request.body = platform::http::Body::form(std::move(form));
  auto sent = co_await http_.send(std::move(request));
  if (!sent) {
    std::string text = sent.error();
    if (auto at = text.find(" for url ("); at != std::string::npos) text.erase(at);
    co_return std::unexpected(
        TokenError{TokenError::Kind::Unreachable, fmt::format("Não consegui falar com a Microsoft ({}).", text)});
  }
  int status = sent->status();
  auto body = co_await sent->bytes();
  TokenResponse answer = body ? parse_token_response(*body) : TokenResponse{};
  // Comes before the status check because OAuth refusals normally arrive with status 400; the
  // other order would reduce them to "HTTP 400" and lose their kind.
  if (answer.error) co_return std::unexpected(token_error(*answer.error, answer.error_description.value_or("")));
  if (status < 200 || status > 299) {
    co_return std::unexpected(TokenError{TokenError::Kind::Other, "HTTP " + platform::http::status_text(status)});
  }
  co_return answer;
}

// The AADSTS numbers in the description are tested before the generic code because they are more
// precise. For example, "invalid_grant" with AADSTS50076 gives SignIn, whereas the code alone
// gives Expired, which access_token treats as permanent. 53004 must likewise be tested before the
// "AADSTS530" prefix, which also matches it.
TokenError token_error(std::string_view code, std::string_view description) {
  if (contains(description, "AADSTS65001") || contains(description, "AADSTS90094") ||
      contains(description, "AADSTS90099"))
    return {TokenError::Kind::AdminConsent, {}};
  // Multi-factor: the user's own sign-in is asked for (50076, 50079, and
  // 53004, the registration of a second factor).
  if (contains(description, "AADSTS50076") || contains(description, "AADSTS50079") ||
      contains(description, "AADSTS53004"))
    return {TokenError::Kind::SignIn, {}};
  // Conditional Access (53000 to 53003 and their kin): location, device
  // compliance, approved app, sign-in frequency; they lift by themselves.
  if (contains(description, "AADSTS530")) return {TokenError::Kind::Policy, {}};
  if (code == "interaction_required") return {TokenError::Kind::SignIn, {}};
  if (code == "consent_required" || code == "invalid_grant") return {TokenError::Kind::Expired, {}};
  return {TokenError::Kind::Other, std::string(code)};
}

// Words a refusal that came back through the browser, again with description numbers before codes.
// It differs from token_error on purpose-neutral codes: a bare "interaction_required" reads as
// missing company approval here, but as a personal sign-in there.
std::string redirect_error(std::string_view code, std::string_view d) {
  if (contains(d, "AADSTS90094") || contains(d, "AADSTS90099") || contains(d, "AADSTS65001") ||
      contains(d, "AADSTS90095"))
    return std::string(kAdminConsent);
  if (contains(d, "AADSTS65004"))
    return "Você não aceitou as permissões do Vrem. Clique em “Entrar com Microsoft” de novo e aceite para conectar "
           "a conta.";
  if (contains(d, "AADSTS530"))
    return "Uma regra da sua empresa (Acesso Condicional) bloqueou o login neste computador. Fale com o TI.";
  if (contains(d, "AADSTS700016")) return "A Microsoft não encontrou o app Vrem. Atualize o Vrem Client.";
  if (code == "consent_required" || code == "interaction_required") return std::string(kAdminConsent);
  if (code == "access_denied")
    return "O login não foi concluído. Se a Microsoft pediu aprovação do administrador, envie ao TI o link de "
           "aprovação que aparece abaixo e tente de novo depois que ele aprovar.";
  // Keeps only the first sentence or line: "AADSTS50020: User unknown. Trace ID: 1" is shown as
  // "AADSTS50020: User unknown". With no separator the whole description stays, and an empty
  // result falls back to the code.
  std::string_view first = shared::text::trim_unicode(d.substr(0, d.find_first_of(".\r\n")));
  return fmt::format("A Microsoft recusou o login ({}).", first.empty() ? code : first);
}

// Returns the address and the display name, the latter empty when the claim is absent.
Result<std::pair<std::string, std::string>> identity_from_id_token(std::string_view id_token) {
  constexpr std::string_view kInvalid = "A Microsoft devolveu uma identidade inválida.";
  auto dot = id_token.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kInvalid));
  std::string_view part = id_token.substr(dot + 1);
  // Takes the middle part: "h.p.s" gives "p". Without a second dot the rest of the string is used.
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  auto bytes = shared::encoding::base64url_decode(part);
  if (!bytes) return fail(std::string(kInvalid));
  // The strict reader refuses a member given twice, which a lenient one
  // would settle by taking one of them; only an object is a payload.
  auto text = shared::text::trim_ascii(*bytes);
  if (!text.starts_with('{')) return fail(std::string(kInvalid));
  auto claims = shared::from_json_text<IdClaims>(text);
  if (!claims) return fail(std::string(kInvalid));
  // The email claim wins; preferred_username is used only when email is absent or has no "@",
  // since a user name need not be an address.
  for (const auto* candidate : {&claims->email, &claims->preferred_username}) {
    if (!*candidate) continue;
    auto trimmed = shared::text::trim_unicode(**candidate);
    if (contains(trimmed, "@")) return std::pair{std::string(trimmed), claims->name.value_or("")};
  }
  return fail("A Microsoft não informou o e-mail da conta.");
}

std::chrono::steady_clock::time_point expiry(std::optional<std::uint64_t> seconds) { return oauth::expiry(seconds); }

// Returns a reference to the member itself; access_token relies on the slot's own lock for what it
// holds.
std::shared_ptr<auth::TokenSlot>& MsTokens::slot(TokenPurpose purpose) {
  switch (purpose) {
    case TokenPurpose::Imap: return imap;
    case TokenPurpose::Graph: return graph;
    case TokenPurpose::GraphDraft: return graph_draft;
  }
  return graph;
}

std::string draft_grant_text() {
  return "SMTP (saída): esta conta Microsoft foi conectada sem a permissão de rascunhos, e sem ela a Microsoft só "
         "aceita mensagens de até 4 MB no envio (anexos de até cerca de 2 MB no total). Edite a conta e clique em "
         "“Reconectar com Microsoft” para enviar anexos maiores, até o limite de 25 MB.";
}

std::shared_ptr<MsTokens> MsTokens::create(std::string refresh_token) {
  auto t = std::make_shared<MsTokens>();
  t->refresh = std::move(refresh_token);
  return t;
}

// The sign-in exchanges its code with the IMAP scope, so its access token fits only the IMAP slot.
// Both Graph slots start empty and refresh on first use.
std::shared_ptr<MsTokens> MsTokens::seeded(const oauth::Grant& grant) {
  auto t = create(grant.refresh_token);
  t->imap = auth::TokenSlot::seeded(auth::AccessToken{grant.access_token, grant.expires});
  return t;
}

// `force` skips only the freshness test; a recorded revocation or a hold still answers without a
// request.
asio::awaitable<std::expected<std::string, MailError>> MicrosoftAuth::access_token(TokenPurpose purpose,
                                                                                  bool force) const {
  auto& slot = tokens->slot(purpose);
  // The enumerators serve as array indexes, so TokenPurpose must stay numbered from 0 and
  // kTokenPurposes must grow with it.
  auto& held = tokens->held[static_cast<std::size_t>(purpose)];
  std::optional<std::pair<std::uint64_t, std::string>> rotated;  // (rotation, new refresh token)
  std::string token;
  {
    // Held through the whole refresh: a second unforced caller for the same purpose waits here,
    // then finds the new token instead of requesting another.
    auto slot_guard = co_await slot->lock.lock();
    if (!force && slot->token && auth::still_fresh(*slot->token, std::chrono::steady_clock::now()))
      co_return slot->token->token;
    // Serializes refreshes across purposes, because each reply may replace the one refresh token
    // they all send.
    auto refresh_guard = co_await tokens->refresh_lock.lock();
    // Read after the lock is gained, so callers queued behind a final refusal receive it without
    // asking the server again.
    if (tokens->revoked) co_return std::unexpected(*tokens->revoked);
    if (held) {
      // With the default three minutes, a refusal at 10:00 answers until just before 10:03; from
      // 10:03 on the hold is dropped and a real request goes out.
      if (tokens->now() < held->until) co_return std::unexpected(held->refusal);
      held.reset();
    }
    platform::http::Pairs form{{"grant_type", "refresh_token"},
                               {"refresh_token", tokens->refresh},
                               {"scope", client->scope_of(purpose)}};
    auto answer = co_await client->post_token(std::move(form));
    if (!answer) {
      const auto kind = answer.error().kind;
      // The draft road asks for a grant that an account signed in before it
      // never gave; only that purpose is refused, and the answer says why.
      if (purpose == TokenPurpose::GraphDraft && kind == TokenError::Kind::AdminConsent)
        co_return std::unexpected(draft_grant_missing());
      auto failure = refresh_failure(answer.error());
      // Only Expired ends the whole token set. Policy and SignIn hold back this purpose alone, and
      // the remaining kinds leave no record, so the next call tries again.
      if (kind == TokenError::Kind::Expired) {
        failure.wait = MailWait::SignIn;
        tokens->revoked = failure;
      } else if (kind == TokenError::Kind::Policy || kind == TokenError::Kind::SignIn) {
        held = MsTokens::Held{failure, tokens->now() + tokens->passing_hold};
      }
      co_return std::unexpected(std::move(failure));
    }
    // A missing or empty scope is accepted; only a scope list that lacks Mail.ReadWrite counts as
    // a refusal.
    if (purpose == TokenPurpose::GraphDraft && answer->scope && !answer->scope->empty() &&
        !grants_read_write(*answer->scope))
      co_return std::unexpected(draft_grant_missing());
    if (!answer->access_token || answer->access_token->empty())
      co_return std::unexpected(MailError::final_("A Microsoft não devolveu o acesso."));
    auto expires = expiry(answer->expires_in);
    if (answer->refresh_token && !answer->refresh_token->empty() && *answer->refresh_token != tokens->refresh) {
      tokens->refresh = *answer->refresh_token;
      // Runs after the copy above, since it moves the string out. Numbering starts at 1 while
      // `stored` starts at 0, so the first rotation always counts as newer.
      rotated.emplace(++tokens->rotations, std::move(*answer->refresh_token));
    }
    slot->token = auth::AccessToken{*answer->access_token, expires};
    // Copied while the slot is locked, because another refresh may replace the slot's token once
    // the locks are gone.
    token = slot->token->token;
  }
  // The store is written outside both locks, so a slow keychain holds up no
  // other refresh; a rotation that a later one overtook is not stored over it.
  if (rotated && on_renew) {
    auto store_guard = co_await tokens->store_lock.lock();
    // If rotation 2 reaches the store first, `stored` is 2 and the late rotation 1 fails this
    // test, so the older token cannot overwrite the newer one.
    if (rotated->first > tokens->stored) {
      tokens->stored = rotated->first;
      co_await (*on_renew)(std::move(rotated->second));
    }
  }
  co_return token;
}

auth::TokenSource MicrosoftAuth::source() const {
  // The closure owns a copy, keeping the tokens and client alive beyond this object. The awaitable
  // it returns refers to that copy, so the closure must outlive the call.
  auto self = *this;
  return auth::TokenSource{user, [self](bool force) { return self.access_token(TokenPurpose::Imap, force); }};
}

}  // namespace vrem::mail::microsoft
