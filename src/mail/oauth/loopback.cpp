#include "mail/oauth/loopback.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "platform/async.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::loopback {
namespace {

using asio::ip::tcp;

constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kHeadLimit = 16384;

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(tcp::socket& s, char* buf, std::size_t n) {
  std::error_code ec;
  std::size_t got = co_await s.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return std::pair{ec, got};
}

void close_quietly(tcp::socket& s) {
  std::error_code ignored;
  s.close(ignored);
}

}  // namespace

Result<tcp::acceptor> bind_listener() {
  std::error_code ec;
  tcp::acceptor acceptor(platform::io());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Não consegui abrir a porta local do login ({}).", ec.message()));
  return acceptor;
}

Result<std::uint16_t> port_of(const tcp::acceptor& listener) {
  std::error_code ec;
  auto endpoint = listener.local_endpoint(ec);
  if (ec) return fail(fmt::format("Não consegui abrir a porta local do login ({}).", ec.message()));
  return endpoint.port();
}

asio::awaitable<std::optional<std::string>> read_head(tcp::socket& connection, platform::Duration read_limit) {
  std::string buffer;
  std::array<char, kReadSize> chunk{};
  for (;;) {
    auto op = read_some(connection, chunk.data(), chunk.size());
    auto got = co_await platform::within(read_limit, std::move(op));
    if (!got) co_return std::nullopt;  // silent for a whole read
    auto [ec, n] = *got;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    if (n == 0) break;
    buffer.append(chunk.data(), n);
    if (buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > kHeadLimit) break;
  }
  if (!shared::text::valid_utf8(buffer)) co_return std::nullopt;
  co_return buffer;
}

std::optional<RequestLine> parse_request_line(std::string_view head) {
  if (head.empty()) return std::nullopt;
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  using shared::text::is_ascii_space;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  std::string_view target = words[1];
  RequestLine out;
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (q == std::string_view::npos) return out;
  std::size_t pos = 0;
  for (;;) {
    auto amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = piece.find('=');
    std::string key = shared::encoding::form_urldecode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : shared::encoding::form_urldecode(piece.substr(eq + 1));
    if (shared::text::valid_utf8(key) && shared::text::valid_utf8(value)) out.params[std::move(key)] = std::move(value);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

asio::awaitable<void> respond(tcp::socket& connection, std::string_view status, std::string_view body) {
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n\r\n",
      status, body.size());
  std::error_code ec;
  co_await asio::async_write(connection, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  ec.clear();
  co_await asio::async_write(connection, asio::buffer(body.data(), body.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  ec.clear();
  connection.shutdown(tcp::socket::shutdown_send, ec);
}

std::string page(std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Vrem Client</title></head>"
      "<body style=\"font-family:sans-serif;max-width:32em;margin:4em auto;text-align:center\"><h2>{}</h2><p>{}</p>"
      "</body></html>",
      escape(title), escape(message));
}

std::string google_error(std::string_view code, std::string_view) {
  if (code == "access_denied") return "Você não autorizou o acesso.";
  if (code == "org_internal")
    return "Este app do Google só aceita contas da organização que o criou; a sua conta não pode usá-lo. Use uma "
           "senha de app.";
  if (code == "admin_policy_enforced")
    return "O administrador do Google Workspace da sua empresa bloqueou este app. Peça para liberar o Vrem Client "
           "no Admin Console (Segurança › Controles de API) ou use uma senha de app.";
  return fmt::format("O Google recusou o login ({}).", code);
}

asio::awaitable<Result<std::string>> wait_for_code(tcp::acceptor listener, std::string state, Describer describe,
                                                   Timings timings) {
  for (;;) {
    std::error_code ec;
    tcp::socket connection = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await platform::sleep_for(timings.accept_pause);
      continue;
    }
    auto head = co_await read_head(connection, timings.read);
    if (!head) {
      close_quietly(connection);
      continue;
    }
    auto request = parse_request_line(*head);
    if (!request) {
      co_await respond(connection, "400 Bad Request", "");
      close_quietly(connection);
      continue;
    }
    if (request->path != "/") {
      co_await respond(connection, "404 Not Found", "");
      close_quietly(connection);
      continue;
    }
    auto given = request->params.find("state");
    if (given == request->params.end() || given->second != state) {
      auto body = page("Pedido recusado", "Este endereço não corresponde ao login em andamento no Vrem Client.");
      co_await respond(connection, "400 Bad Request", body);
      close_quietly(connection);
      continue;
    }
    if (auto error = request->params.find("error"); error != request->params.end()) {
      auto description = request->params.find("error_description");
      std::string message =
          describe(error->second, description == request->params.end() ? std::string_view{} : description->second);
      auto body = page("Login não concluído", message);
      co_await respond(connection, "200 OK", body);
      close_quietly(connection);
      listener.close(ec);
      co_return fail(std::move(message));
    }
    if (auto code = request->params.find("code"); code != request->params.end() && !code->second.empty()) {
      std::string value = code->second;
      auto body = page("Pronto, pode voltar ao Vrem Client.", "Já pode fechar esta aba.");
      co_await respond(connection, "200 OK", body);
      close_quietly(connection);
      listener.close(ec);
      co_return value;
    }
    co_await respond(connection, "400 Bad Request", "");
    close_quietly(connection);
  }
}

}  // namespace vrem::mail::loopback
