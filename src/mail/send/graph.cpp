#include "mail/send/graph.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <numeric>
#include <optional>

#include "mail/oauth/microsoft.hpp"
#include "platform/async.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::graph {

namespace {

using microsoft::TokenPurpose;
using platform::http::Request;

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

std::string with_code(std::uint16_t status, std::string_view body) {
  auto code = graph_code(body);
  return platform::http::status_text(status) + (code ? ", " + *code : std::string());
}

// A text member of a JSON object answer.
std::optional<std::string> member(std::string_view body, const char* name) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto m = j.find(name);
  if (m == j.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  return m->get<std::string>();
}

MailError unconfirmed(std::string_view what) {
  return MailError::final_(fmt::format(
      "{}: a Microsoft recebeu a mensagem inteira, mas não confirmou o envio ({}). Ela pode ter sido enviada: confira "
      "a pasta de itens enviados da conta ou com os destinatários antes de enviar de novo.",
      label(), what));
}

MailError busy(std::uint16_t status, std::string_view body) {
  return MailError::final_(fmt::format(
      "{}: a Microsoft está sobrecarregada e pediu para esperar (HTTP {}). A mensagem não foi enviada; tente de novo "
      "daqui a alguns minutos.",
      label(), with_code(status, body)));
}

MailError unreachable(std::string text) {
  return MailError{fmt::format("{}: não consegui falar com a Microsoft ({}).", label(),
                               platform::http::without_url(std::move(text))),
                   std::nullopt, MailErrorKind::Connection};
}

// What one request is: whether it is the one that delivers the message
// (its lost answer leaves the outcome unknown).
struct Step {
  bool delivers = false;
  bool* unknown = nullptr;  // set when the outcome was left unknown
};

// One request, sent again while Graph throttles it within the bounds; the
// answer's body on 2xx. Every attempt is made from `make`.
asio::awaitable<GraphResult<std::string>> exchange(const platform::http::Client* client, std::function<Request()> make,
                                                   const Options& options, Step step = {}) {
  for (int attempt = 1;; ++attempt) {
    Request req = make();
    auto sent = std::make_shared<bool>(false);
    req.body_sent = sent;
    // Without a client given, every attempt has a connection of its own: a
    // kept one that closes unanswered is tried again by the client itself,
    // which for the request that delivers would send the mail twice.
    std::optional<platform::http::Client> own;
    if (!client) {
      auto made = http(options);
      if (!made) co_return std::unexpected(std::move(made.error()));
      own.emplace(std::move(*made));
    }
    auto resp = co_await (client ? *client : *own).send(std::move(req));
    if (!resp) {
      // A request cut or left silent after all of it went out may have been
      // carried out; one cut before that was not.
      if (step.delivers && *sent) {
        if (step.unknown) *step.unknown = true;
        co_return std::unexpected(unconfirmed(platform::http::without_url(resp.error())));
      }
      co_return std::unexpected(unreachable(resp.error()));
    }
    const auto status = static_cast<std::uint16_t>(resp->status());
    auto text = co_await resp->text();
    std::string body = text ? std::move(*text) : std::string();
    if (resp->is_success()) co_return body;
    if (status == 429 || status == 503) {
      // Throttled: nothing was carried out. Graph asks for the wait in
      // Retry-After; a wait longer than the bound is not made here.
      auto wait = resp->retry_after().value_or(options.busy_wait);
      if (attempt < options.busy_tries && wait <= options.busy_wait_max) {
        co_await platform::sleep_for(wait);
        continue;
      }
      co_return std::unexpected(busy(status, body));
    }
    // A gateway that gave up waiting for the service: the service itself
    // may have gone on with the request.
    if (step.delivers && (status == 502 || status == 504)) {
      if (step.unknown) *step.unknown = true;
      co_return std::unexpected(unconfirmed("HTTP " + platform::http::status_text(status)));
    }
    co_return std::unexpected(graph_error(status, body));
  }
}

// The same with a client of its own for every attempt.
asio::awaitable<GraphResult<std::string>> exchange(std::function<Request()> make, const Options& options,
                                                   Step step = {}) {
  co_return co_await exchange(nullptr, std::move(make), options, step);
}

Request authorized(std::string method, std::string url, const std::string& token) {
  Request req{.method = std::move(method), .url = std::move(url)};
  req.header("Authorization", "Bearer " + token);
  return req;
}

// `op` with a token of `purpose`, and once more with one refreshed by force
// after a 401.
template <class T, class Op>
asio::awaitable<GraphResult<T>> with_purpose(const microsoft::MicrosoftAuth& auth, TokenPurpose purpose, Op op) {
  auto token = co_await auth.access_token(purpose, false);
  if (!token) co_return std::unexpected(std::move(token.error()));
  GraphResult<T> first = co_await op(std::move(*token));
  if (first || first.error().kind != MailErrorKind::Auth) co_return first;
  auto again = co_await auth.access_token(purpose, true);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await op(std::move(*again));
}

// Where the upload session wants the next bytes, from its
// "nextExpectedRanges" ("start-" or "start-end"); none when it names none.
std::optional<std::size_t> next_expected(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto r = j.find("nextExpectedRanges");
  if (r == j.end() || !r->is_array() || r->empty() || !(*r)[0].is_string()) return std::nullopt;
  const auto& range = (*r)[0].get_ref<const std::string&>();
  std::size_t start = 0;
  auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), start);
  if (ec != std::errc{} || end == range.data()) return std::nullopt;
  return start;
}

// The file's bytes through its upload session: PUTs of at most one chunk,
// with Content-Range, and no Authorization (the URL carries its own right).
asio::awaitable<GraphResult<void>> upload(const platform::http::Client* client, const std::string& url,
                                          const outbox::OutgoingFile& file, const Options& options) {
  const std::size_t total = file.bytes.size();
  const std::size_t chunk = std::max<std::size_t>(options.chunk, 1);
  std::size_t at = 0;
  while (at < total) {
    const std::size_t n = std::min(chunk, total - at);
    auto put = co_await exchange(
        client,
        [&] {
          Request req{.method = "PUT", .url = url};
          req.header("Content-Range", fmt::format("bytes {}-{}/{}", at, at + n - 1, total));
          req.body = platform::http::Body::bytes(file.bytes.substr(at, n), "application/octet-stream");
          return req;
        },
        options);
    if (!put) co_return std::unexpected(std::move(put.error()));
    at += n;
    if (auto next = next_expected(*put); next && *next <= total) at = *next;
  }
  co_return GraphResult<void>{};
}

std::string session_request(const outbox::OutgoingFile& file) {
  nlohmann::json item = {{"attachmentType", "file"},
                         {"name", file.name},
                         {"size", file.bytes.size()},
                         {"contentType", file.mime.empty() ? "application/octet-stream" : file.mime},
                         {"isInline", false}};
  return nlohmann::json{{"AttachmentItem", std::move(item)}}.dump();
}

constexpr std::size_t kSessionMin = 3 * 1024 * 1024;

std::string file_attachment(const outbox::OutgoingFile& file) {
  return nlohmann::json{{"@odata.type", "#microsoft.graph.fileAttachment"},
                        {"name", file.name},
                        {"contentType", file.mime.empty() ? "application/octet-stream" : file.mime},
                        {"contentBytes", shared::encoding::base64_encode(file.bytes)}}
      .dump();
}

asio::awaitable<GraphResult<void>> send_by_draft(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                                 std::span<const outbox::OutgoingFile> uploads,
                                                 const Options& options) {
  constexpr auto kDraft = TokenPurpose::GraphDraft;
  // The draft road's grant first: an account that never gave it is told so
  // before any byte of the message goes out.
  if (auto granted = co_await auth.access_token(kDraft, false); !granted)
    co_return std::unexpected(std::move(granted.error()));

  // One client for the whole road: its connections are kept between steps.
  auto http_client = http(options);
  if (!http_client) co_return std::unexpected(std::move(http_client.error()));
  const platform::http::Client* client = &*http_client;

  const std::string encoded = shared::encoding::base64_encode(mime);
  auto made = co_await with_purpose<std::string>(auth, kDraft, [&](std::string token) {
    return exchange(
        client,
        [&, token] {
          auto req = authorized("POST", options.root + "/me/messages", token);
          req.body = platform::http::Body::bytes(encoded, "text/plain");
          return req;
        },
        options);
  });
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto id = member(*made, "id");
  if (!id) co_return std::unexpected(MailError::final_(fmt::format("{}: a Microsoft não devolveu o rascunho.", label())));
  const std::string draft = options.root + "/me/messages/" + shared::encoding::percent_encode(*id);

  // A draft that will not be sent is not left among the user's drafts.
  auto drop = [&](MailError error) -> asio::awaitable<GraphResult<void>> {
    auto dropped = co_await with_purpose<std::string>(auth, kDraft, [&](std::string token) {
      return exchange(client, [&, token] { return authorized("DELETE", draft, token); }, options);
    });
    (void)dropped;  // a draft that stays is the lesser harm; the failure is the answer
    co_return std::unexpected(std::move(error));
  };

  for (const auto& file : uploads) {
    // Graph takes a file under 3 MB in one POST of the draft's attachments,
    // a larger one through an upload session.
    if (file.bytes.size() < kSessionMin) {
      const std::string attached = file_attachment(file);
      auto posted = co_await with_purpose<std::string>(auth, kDraft, [&](std::string token) {
        return exchange(
            client,
            [&, token] {
              auto req = authorized("POST", draft + "/attachments", token);
              req.body = platform::http::Body::json(attached);
              return req;
            },
            options);
      });
      if (!posted) co_return co_await drop(std::move(posted.error()));
      continue;
    }
    const std::string asked = session_request(file);
    auto session = co_await with_purpose<std::string>(auth, kDraft, [&](std::string token) {
      return exchange(
          client,
          [&, token] {
            auto req = authorized("POST", draft + "/attachments/createUploadSession", token);
            req.body = platform::http::Body::json(asked);
            return req;
          },
          options);
    });
    if (!session) co_return co_await drop(std::move(session.error()));
    auto url = member(*session, "uploadUrl");
    if (!url)
      co_return co_await drop(
          MailError::final_(fmt::format("{}: a Microsoft não abriu o envio do anexo {}.", label(), file.name)));
    auto put = co_await upload(client, *url, file, options);
    if (!put) co_return co_await drop(std::move(put.error()));
  }

  bool unknown = false;
  auto sent = co_await with_purpose<std::string>(auth, kDraft, [&](std::string token) {
    // On a connection of its own (see exchange).
    return exchange(
        [&, token] {
          auto req = authorized("POST", draft + "/send", token);
          req.body = platform::http::Body::bytes({}, "application/json");
          return req;
        },
        options, Step{.delivers = true, .unknown = &unknown});
  });
  if (sent) co_return GraphResult<void>{};
  if (unknown) co_return std::unexpected(std::move(sent.error()));
  co_return co_await drop(std::move(sent.error()));
}

// Room in MIME for a file: Base64 lines of 76 and CRLF, and its part's
// headers.
std::size_t mime_room(std::size_t bytes) { return (bytes + 2) / 3 * 4 / 76 * 78 + 78 + 1024; }

}  // namespace

GraphResult<platform::http::Client> http(const Options& options) {
  platform::http::ClientOptions o;
  o.stall = options.stall;
  o.extra_ca_file = options.extra_ca_file;
  auto c = platform::http::Client::create(std::move(o));
  if (!c) return std::unexpected(MailError::final_(c.error()));
  return std::move(*c);
}

std::vector<bool> by_upload(const std::vector<outbox::OutgoingFile>& files, std::size_t body_bytes,
                            const Options& options) {
  std::vector<bool> out(files.size(), false);
  // The request is the MIME in Base64; headers and the text part (quoted-
  // printable at worst) are counted generously, with room for the request's
  // own margin.
  const std::size_t limit = options.request_limit / 4 * 3;
  const std::size_t margin = 64 * 1024;
  std::size_t mime = 16 * 1024 + body_bytes * 3;
  for (const auto& f : files) mime += mime_room(f.bytes.size());
  if (mime + margin <= limit) return out;
  auto forwarded = [](const outbox::OutgoingFile& f) {
    return shared::text::ascii_lower(f.mime) == "message/rfc822";
  };
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Files before forwarded messages (which Graph keeps whole only inside the
  // MIME), each group the largest first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (forwarded(files[a]) != forwarded(files[b])) return !forwarded(files[a]);
    if (files[a].bytes.size() != files[b].bytes.size()) return files[a].bytes.size() > files[b].bytes.size();
    return a < b;
  });
  for (std::size_t i : order) {
    if (mime + margin <= limit) break;
    if (files[i].bytes.empty()) continue;
    out[i] = true;
    mime -= mime_room(files[i].bytes.size());
  }
  return out;
}

asio::awaitable<GraphResult<void>> send_mime(std::string token, std::string_view mime, const Options& options) {
  const std::string encoded = shared::encoding::base64_encode(mime);
  auto r = co_await exchange(
      [&] {
        auto req = authorized("POST", options.root + "/me/sendMail", token);
        req.body = platform::http::Body::bytes(encoded, "text/plain");
        return req;
      },
      options, Step{.delivers = true});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return GraphResult<void>{};
}

asio::awaitable<GraphResult<void>> check(std::string token, const Options& options) {
  auto r = co_await exchange([&] { return authorized("GET", options.root + "/me?$select=id", token); }, options);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return GraphResult<void>{};
}

asio::awaitable<GraphResult<void>> with_token(const microsoft::MicrosoftAuth& auth, TokenOp op) {
  co_return co_await with_purpose<void>(auth, TokenPurpose::Graph, op);
}

asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        const Options& options) {
  co_return co_await with_token(auth, [mime, &options](std::string token) { return send_mime(std::move(token), mime, options); });
}

asio::awaitable<GraphResult<void>> send(const microsoft::MicrosoftAuth& auth, std::string_view mime,
                                        std::span<const outbox::OutgoingFile> uploads, const Options& options) {
  if (uploads.empty()) co_return co_await send(auth, mime, options);
  co_return co_await send_by_draft(auth, mime, uploads, options);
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
  if (status == 413)
    return MailError::final_(fmt::format(
        "{}: a Microsoft recusou o pedido por passar de {} MB (HTTP {}); nada foi enviado.", label(), 4,
        with_code(status, body)));
  return MailError::final_(fmt::format("{}: a Microsoft recusou o envio (HTTP {}).", label(), with_code(status, body)));
}

}  // namespace vrem::mail::graph
