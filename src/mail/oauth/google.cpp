/*
 * Runs the HTTP side of a Google sign-in with PKCE. A verifier from random_urlsafe() is hashed by
 * pkce_challenge() for the address that authorize_url() builds, and the code the browser brings
 * back goes with that same verifier to exchange(). There post_token() sends the form,
 * parse_token_response() reads the reply, and identity_from_id_token() supplies the address and
 * name of the finished Grant. The client's methods are const and keep nothing between calls, so
 * one client serves successive sign-ins.
 */
#include "mail/oauth/google.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "mail/oauth/oauth.hpp"
#include "mail/oauth/token_json.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::google {
namespace {

using platform::http::without_url;

using token_json::read_field;

}  // namespace

TokenResponse parse_token_response(std::string_view body) {
  // With exceptions turned off the parser marks bad input as discarded, so a proxy's HTML page
  // ends up as an empty answer instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  TokenResponse r;
  bool ok = read_field(j, "error", r.error) && read_field(j, "access_token", r.access_token) &&
            read_field(j, "id_token", r.id_token) && read_field(j, "expires_in", r.expires_in) &&
            read_field(j, "refresh_token", r.refresh_token) && read_field(j, "scope", r.scope);
  // One failed read throws away the fields already read, so a caller gets a whole answer or none
  // of it, never half.
  if (!ok) return {};
  return r;
}

Result<std::shared_ptr<const OAuthClient>> OAuthClient::create(std::string client_id,
                                                              std::optional<std::string> client_secret,
                                                              Endpoints endpoints) {
  platform::http::ClientOptions options;
  // The timeout has to be copied out here because endpoints is moved into the client further down.
  options.timeout = endpoints.timeout;
  auto http = platform::http::Client::create(options);
  if (!http) return fail(http.error());
  return std::make_shared<const OAuthClient>(std::move(*http), std::move(client_id), std::move(client_secret),
                                             std::move(endpoints));
}

std::shared_ptr<const OAuthClient> OAuthClient::from_build(std::string_view client_id,
                                                           std::string_view client_secret, Endpoints endpoints) {
  auto id = shared::text::trim_unicode(client_id);
  auto secret = shared::text::trim_unicode(client_secret);
  if (id.empty()) return nullptr;
  // A blank secret becomes nullopt rather than an empty string, which makes post_token() leave
  // client_secret out of the form altogether.
  auto client = create(std::string(id), secret.empty() ? std::nullopt : std::optional<std::string>(secret),
                       std::move(endpoints));
  // The reason create() failed is dropped here: to the caller, a client that cannot be built looks
  // the same as none configured.
  return client ? *client : nullptr;
}

std::string OAuthClient::authorize_url(std::string_view redirect_uri, std::string_view scope,
                                       std::string_view challenge, std::string_view state,
                                       std::optional<std::string_view> login_hint) const {
  // Offline access together with the consent prompt is what makes Google issue a refresh token,
  // also to an account that has already agreed once; exchange() fails without one.
  std::vector<std::pair<std::string_view, std::string_view>> params{
      {"client_id", client_id_},      {"redirect_uri", redirect_uri},   {"response_type", "code"},
      {"scope", scope},               {"code_challenge", challenge},    {"code_challenge_method", "S256"},
      {"state", state},               {"access_type", "offline"},       {"prompt", "consent"}};
  std::string_view hint = login_hint ? shared::text::trim_unicode(*login_hint) : std::string_view{};
  if (!hint.empty()) params.emplace_back("login_hint", hint);
  std::string query;
  // Only the values are encoded, as the names are fixed literals. The '&' goes in before every
  // pair but the first, so the query has none at either end.
  for (const auto& [name, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += fmt::format("{}={}", name, shared::encoding::percent_encode(value));
  }
  return fmt::format("{}?{}", endpoints_.authorize_url, query);
}

// The coroutine works on this object's members while suspended, so the caller must keep the client
// alive until it completes; sign_in() does so with its own shared_ptr.
asio::awaitable<Result<TokenResponse>> OAuthClient::post_token(platform::http::Pairs form) const {
  form.emplace_back("client_id", client_id_);
  if (client_secret_) form.emplace_back("client_secret", *client_secret_);
  platform::http::Request request;
  request.method = "POST";
  request.url = endpoints_.token_url;
  request.body = platform::http::Body::form(std::move(form));
  auto sent = co_await http_.send(std::move(request));
  if (!sent) co_return fail(fmt::format("Não consegui falar com o Google ({}).", without_url(sent.error())));
  int status = sent->status();
  auto body = co_await sent->bytes();
  // An unreadable body counts as an empty answer and leaves the verdict to the status. With a 2xx
  // status that is a success with every field absent, so callers must check each field they need.
  TokenResponse answer = body ? parse_token_response(*body) : TokenResponse{};
  // The error code goes ahead of the status because it says more: a 400 carrying "invalid_grant"
  // fails with that word, which exchange() compares, and not with "HTTP 400".
  if (answer.error) co_return fail(*answer.error);
  if (status < 200 || status > 299) {
    co_return fail("HTTP " + platform::http::status_text(status));
  }
  co_return answer;
}

asio::awaitable<Result<oauth::Grant>> OAuthClient::exchange(const SignInScopes& scopes, std::string code,
                                                     std::string verifier, std::string redirect_uri) const {
  platform::http::Pairs form{{"grant_type", "authorization_code"},
                             {"code", std::move(code)},
                             {"code_verifier", std::move(verifier)},
                             {"redirect_uri", std::move(redirect_uri)}};
  auto answer = co_await post_token(std::move(form));
  if (!answer) {
    const std::string& t = answer.error();
    if (t == "invalid_grant") co_return fail("O código do Google expirou ou já foi usado; entre de novo.");
    // This prefix must match the start of post_token()'s transport failure, which is already a
    // full sentence for the user and would otherwise be wrapped in the refusal text below.
    if (t.starts_with("Não consegui")) co_return fail(t);
    co_return fail(fmt::format("O Google recusou o login ({}).", t));
  }
  // A user can untick single permissions on the consent page, so the granted list is compared with
  // the required one. An answer without a scope field skips the comparison.
  if (answer->scope) {
    // These views point into answer->scope, which stays untouched while they are in use.
    std::vector<std::string_view> granted;
    std::string_view rest = *answer->scope;
    using shared::text::is_ascii_space;
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_ascii_space(rest[i])) ++i;
      std::size_t start = i;
      while (i < rest.size() && !is_ascii_space(rest[i])) ++i;
      if (i > start) granted.push_back(rest.substr(start, i - start));
    }
    for (const auto& need : scopes.required) {
      if (std::find(granted.begin(), granted.end(), need) == granted.end()) co_return fail(scopes.missing_message);
    }
  }
  // Empty tokens are refused like absent ones, which keeps the Grant's promise that neither is
  // ever empty.
  if (!answer->access_token || answer->access_token->empty()) co_return fail("O Google não devolveu o acesso.");
  if (!answer->refresh_token || answer->refresh_token->empty())
    co_return fail(fmt::format(
        "O Google não devolveu a autorização permanente. Remova o acesso do Vrem Client em {} e entre de novo.",
        endpoints_.permissions_page));
  if (!answer->id_token) co_return fail("O Google não informou o e-mail da conta.");
  auto identity = identity_from_id_token(*answer->id_token);
  if (!identity) co_return fail(identity.error());
  co_return oauth::Grant{std::move(*answer->refresh_token), std::move(*answer->access_token),
                         oauth::expiry(answer->expires_in),
                  std::move(identity->email), std::move(identity->name)};
}

Result<Identity> identity_from_id_token(std::string_view id_token) {
  constexpr std::string_view kInvalid = "O Google devolveu uma identidade inválida.";
  auto first = id_token.find('.');
  if (first == std::string_view::npos) return fail(std::string(kInvalid));
  // The payload lies between the first and second dots: "aaa.bbb.ccc" gives "bbb". Without a
  // second dot, find() returns npos and the whole rest is taken.
  std::string_view segment = id_token.substr(first + 1);
  segment = segment.substr(0, segment.find('.'));
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  // Trailing '=' signs were cut off above, so padded and unpadded segments reach the decoder in
  // the same form.
  auto bytes = shared::encoding::base64url_decode(segment);
  if (!bytes) return fail(std::string(kInvalid));
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(std::string(kInvalid));
  std::optional<std::string> email, name;
  if (!read_field(j, "email", email) || !read_field(j, "name", name)) return fail(std::string(kInvalid));
  // Stays false when the claim is missing, so only an explicit yes passes, either the boolean true
  // or the string "true".
  bool verified = false;
  if (auto it = j.find("email_verified"); it != j.end())
    verified = (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
  // An address without '@' is handled as if none had been given, whatever the verified claim says.
  if (email && email->find('@') != std::string::npos) {
    if (!verified) return fail("O e-mail desta conta Google não está verificado.");
    return Identity{std::move(*email), name.value_or("")};
  }
  return fail("O Google não informou o e-mail da conta.");
}

// Gives the base64url text of n random bytes, so the result is longer than n: 48 bytes make 64
// characters.
Result<std::string> random_urlsafe(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // getentropy() refuses requests above 256 bytes, so larger sizes are filled in steps: 600
    // takes 256, 256 and 88.
    std::size_t chunk = std::min<std::size_t>(256, n - filled);
    if (getentropy(bytes.data() + filled, chunk) != 0)
      return fail(fmt::format("Sem fonte de aleatoriedade do sistema: {}", std::strerror(errno)));
    filled += chunk;
  }
  return shared::encoding::base64url_encode(bytes);
}

// Encodes the 32 raw digest bytes, not their hexadecimal text, as the S256 method named in
// authorize_url() demands.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return shared::encoding::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vrem::mail::google
