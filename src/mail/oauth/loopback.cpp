/*
 * Receives the OAuth redirect on a small HTTP server bound to 127.0.0.1. wait_for_code() accepts
 * connections and starts an answer() for each, which reads the head, parses the request line and
 * replies with a page. Requests that do not fit the login are answered and forgotten while the
 * wait goes on; the first one with the expected state and a code or an error sets the shared
 * outcome. Setting it closes the listener, which wakes the accept loop to return the result.
 */
#include "mail/oauth/loopback.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "platform/async.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::loopback {
namespace {

using asio::ip::tcp;

constexpr std::size_t kReadSize = 2048;
// Tested after each read is appended, so a head can reach 16384 + 2048 = 18432 bytes before
// reading stops.
constexpr std::size_t kHeadLimit = 16384;

// Quotes are left alone because page() puts the text between tags, never inside an attribute.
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

// Returns the error as a value instead of throwing, so read_head() can tell the end of the stream
// from a failure. The socket and buffer are borrowed and must outlive the read.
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
  // Port 0 lets the system pick a free port, which port_of() reads back afterwards. The loopback
  // address keeps other machines from connecting.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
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
  // One deadline covers the whole head. A limit per read would let a client that sends a byte now
  // and then hold its connection indefinitely.
  const auto deadline = std::chrono::steady_clock::now() + read_limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= platform::Duration::zero()) co_return std::nullopt;
    auto op = read_some(connection, chunk.data(), chunk.size());
    auto got = co_await platform::within(std::chrono::duration_cast<platform::Duration>(left), std::move(op));
    if (!got) co_return std::nullopt;  // the head was not whole in time
    auto [ec, n] = *got;
    // A peer that stops sending early still has its bytes passed on; an empty or partial head is
    // then judged by parse_request_line().
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    if (n == 0) break;
    buffer.append(chunk.data(), n);
    // Searches the whole buffer rather than the last chunk, since the blank line that ends the
    // head may be split between two reads.
    if (buffer.find("\r\n\r\n") != std::string::npos || buffer.size() > kHeadLimit) break;
  }
  if (!shared::text::valid_utf8(buffer)) co_return std::nullopt;
  co_return buffer;
}

// Takes the path and decoded parameters from a GET line: "GET /?code=a%2Fb&state=x HTTP/1.1" gives
// path "/", code "a/b" and state "x". Other methods and lines with fewer than two words give
// nullopt.
std::optional<RequestLine> parse_request_line(std::string_view head) {
  if (head.empty()) return std::nullopt;
  // Without a newline, find() returns npos and the whole head counts as the line.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  using shared::text::is_ascii_space;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops after the method and the target; the HTTP version is not looked at.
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
    // Splits at the first '=' only, so "a=b=c" gives "a" the value "b=c", and a piece with no '='
    // becomes a key with an empty value.
    auto eq = piece.find('=');
    std::string key = shared::encoding::form_urldecode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : shared::encoding::form_urldecode(piece.substr(eq + 1));
    // A pair that decodes to invalid UTF-8 is skipped without rejecting the rest. When a key is
    // repeated, the last value wins.
    if (shared::text::valid_utf8(key) && shared::text::valid_utf8(value)) out.params[std::move(key)] = std::move(value);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Write errors are ignored on purpose of the flow: the login's outcome must not depend on whether
// the browser received its page. body is only borrowed and must stay valid until this completes.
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
  // Ends the sending side once both writes are done, so the browser sees the end of the reply
  // before forget() closes the socket.
  connection.shutdown(tcp::socket::shutdown_send, ec);
}

// Escapes both texts itself, so callers pass plain text; the message may contain an error code
// taken straight from the request.
std::string page(std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Vrem Client</title></head>"
      "<body style=\"font-family:sans-serif;max-width:32em;margin:4em auto;text-align:center\"><h2>{}</h2><p>{}</p>"
      "</body></html>",
      escape(title), escape(message));
}

// Turns the redirect's error code into text for the user and ignores the description. An unknown
// code is quoted as it came; page() escapes it for display, while the outcome keeps it plain.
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

namespace {

// What the accept loop and the connections it serves share; touched only on
// the executor of the wait, where all of them run.
struct Serving {
  Serving(tcp::acceptor l, std::string s, Describer d, Timings t)
      : listener(std::move(l)), state(std::move(s)), describe(std::move(d)), timings(t) {}

  tcp::acceptor listener;
  std::string state;
  Describer describe;
  Timings timings;
  std::optional<Result<std::string>> outcome;       // the redirect's, once it came
  std::list<std::shared_ptr<tcp::socket>> open;     // being served, oldest first

  void finish(Result<std::string> r) {
    // The first result wins; a second redirect answered at the same time cannot overwrite it.
    if (outcome) return;
    outcome = std::move(r);
    std::error_code ignored;
    listener.close(ignored);  // the accept loop wakes and answers
  }
  // By value: `c` may be the list's own element (the oldest one), which the
  // removal destroys.
  void forget(std::shared_ptr<tcp::socket> c) {
    // May run twice for one connection: closing a socket here ends its pending read, after which
    // its own answer() calls forget() again. The second removal finds nothing and the second close
    // has no effect.
    open.remove(c);
    close_quietly(*c);
  }
  void close_all() {
    std::error_code ignored;
    listener.close(ignored);
    for (auto& c : open) close_quietly(*c);
    open.clear();
  }
};

// Answers one connection; the redirect with the expected state ends the wait.
asio::awaitable<void> answer(std::shared_ptr<Serving> s, std::shared_ptr<tcp::socket> c) {
  auto head = co_await read_head(*c, s->timings.read);
  // The outcome may have been set by another connection while this one was still being read.
  if (!head || s->outcome) co_return s->forget(c);
  auto request = parse_request_line(*head);
  if (!request) {
    co_await respond(*c, "400 Bad Request", "");
    co_return s->forget(c);
  }
  // Browsers also ask for things like /favicon.ico; these get a 404 and leave the wait running.
  if (request->path != "/") {
    co_await respond(*c, "404 Not Found", "");
    co_return s->forget(c);
  }
  // The state is compared before the error or the code is looked at, so a request that does not
  // know it can neither finish nor fail the login.
  auto given = request->params.find("state");
  if (given == request->params.end() || given->second != s->state) {
    auto body = page("Pedido recusado", "Este endereço não corresponde ao login em andamento no Vrem Client.");
    co_await respond(*c, "400 Bad Request", body);
    co_return s->forget(c);
  }
  if (auto error = request->params.find("error"); error != request->params.end()) {
    auto description = request->params.find("error_description");
    std::string message =
        s->describe(error->second, description == request->params.end() ? std::string_view{} : description->second);
    // The page is sent before finish(), because the end of the wait closes every connection still
    // open.
    co_await respond(*c, "200 OK", page("Login não concluído", message));
    s->forget(c);
    co_return s->finish(fail(std::move(message)));
  }
  // An empty code counts as missing: the request gets a 400 and the wait goes on.
  if (auto code = request->params.find("code"); code != request->params.end() && !code->second.empty()) {
    std::string value = code->second;
    co_await respond(*c, "200 OK", page("Pronto, pode voltar ao Vrem Client.", "Já pode fechar esta aba."));
    s->forget(c);
    co_return s->finish(std::move(value));
  }
  co_await respond(*c, "400 Bad Request", "");
  s->forget(c);
}

// Closes the listener and every connection when the wait ends, also when it
// is dropped.
struct CloseAll {
  std::shared_ptr<Serving> s;
  ~CloseAll() { s->close_all(); }
};

}  // namespace

// Returns only once an outcome exists, and sets no time limit of its own; that is left to the
// caller.
asio::awaitable<Result<std::string>> wait_for_code(tcp::acceptor listener, std::string state, Describer describe,
                                                   Timings timings) {
  auto s = std::make_shared<Serving>(std::move(listener), std::move(state), std::move(describe), timings);
  CloseAll guard{s};
  // The connections run on the same executor as this loop, which is what lets them share Serving
  // without a lock.
  auto here = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    tcp::socket accepted = co_await s->listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Must come before the error check: finish() closes the listener, so the accept normally fails
    // just when the outcome is ready.
    if (s->outcome) co_return std::move(*s->outcome);
    if (ec) {
      // The pause keeps a lasting accept failure, such as running out of file descriptors, from
      // spinning the loop.
      co_await platform::sleep_for(timings.accept_pause);
      continue;
    }
    // The bound is at least 1, so a configured 0 still serves one connection and front() is never
    // called on an empty list.
    auto c = std::make_shared<tcp::socket>(std::move(accepted));
    // At the bound the oldest goes: it has had the most time to send its head.
    if (s->open.size() >= std::max<std::size_t>(timings.connections, 1)) s->forget(s->open.front());
    // Listed before it is started, so that forget() and close_all() can find it. The coroutine
    // holds its own references to the socket and Serving, which may outlast this wait.
    s->open.push_back(c);
    asio::co_spawn(here, answer(s, c), asio::detached);
  }
}

}  // namespace vrem::mail::loopback
