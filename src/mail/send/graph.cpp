#include "mail/send/graph.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mail/oauth/microsoft.hpp"
#include "shared/encoding.hpp"

namespace vrem::mail::graph {

namespace {

std::string_view label() { return side_label(MailSide::Smtp); }

std::optional<std::string> graph_code(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return std::nullopt;
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return std::nullopt;
  auto code = c->get<std::string>();
  if (code.empty()) return std::nullopt;
  return code;
}

asio::awaitable<GraphResult<void>> request(platform::http::Request req, const Options& options) {
  auto client = http(options);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto resp = co_await client->send(std::move(req));
  if (!resp)
    co_return std::unexpected(MailError{fmt::format("{}: não consegui falar com a Microsoft ({}).", label(),
                                                    platform::http::without_url(resp.error())),
                                        std::nullopt, MailErrorKind::Connection});
  if (resp->is_success()) co_return GraphResult<void>{};
  auto status = static_cast<std::uint16_t>(resp->status());
  auto body = co_await resp->text();
  co_return std::unexpected(graph_error(status, body ? *body : std::string()));
}

}  // namespace

GraphResult<platform::http::Client> http(const Options& options) {
  platform::http::ClientOptions o;
  o.stall = options.stall;
  o.extra_ca_file = options.extra_ca_file;
  auto c = platform::http::Client::create(std::move(o));
  if (!c) return std::unexpected(MailError::final_(c.error()));
  return std::move(*c);
}

asio::awaitable<GraphResult<void>> send_mime(std::string token, std::string_view mime, const Options& options) {
  platform::http::Request req{.method = "POST", .url = options.root + "/me/sendMail"};
  req.header("Authorization", "Bearer " + token);
  req.body = platform::http::Body::bytes(shared::encoding::base64_encode(mime), "text/plain");
  co_return co_await request(std::move(req), options);
}

asio::awaitable<GraphResult<void>> check(std::string token, const Options& options) {
  platform::http::Request req{.method = "GET", .url = options.root + "/me?$select=id"};
  req.header("Authorization", "Bearer " + token);
  co_return co_await request(std::move(req), options);
}

asio::awaitable<GraphResult<void>> with_token(const microsoft::MicrosoftAuth& auth, TokenOp op) {
  auto token = co_await auth.access_token(microsoft::TokenPurpose::Graph, false);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto first = co_await op(std::move(*token));
  if (first || first.error().kind != MailErrorKind::Auth) co_return first;
  auto again = co_await auth.access_token(microsoft::TokenPurpose::Graph, true);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await op(std::move(*again));
}

asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        const Options& options) {
  co_return co_await with_token(auth, [mime, &options](std::string token) { return send_mime(std::move(token), mime, options); });
}

asio::awaitable<GraphResult<void>> test(const microsoft::MicrosoftAuth& auth, const Options& options) {
  co_return co_await with_token(auth, [&options](std::string token) { return check(std::move(token), options); });
}

MailError graph_error(std::uint16_t status, std::string_view body) {
  auto code = graph_code(body);
  if (status == 401)
    return MailError{fmt::format("{}: a Microsoft recusou o acesso de envio.", label()), std::nullopt, MailErrorKind::Auth};
  if (status == 403)
    return MailError::final_(fmt::format(
        "{}: a Microsoft não liberou o envio para o Vrem ({}). Reconecte a conta e aceite a permissão de enviar "
        "e-mails; se continuar, peça ao TI para aprovar o Vrem.",
        label(), code.value_or("")));
  return MailError::final_(fmt::format("{}: a Microsoft recusou o envio (HTTP {}{}).", label(),
                                       platform::http::status_text(status),
                                       code ? ", " + *code : std::string()));
}

}  // namespace vrem::mail::graph
