/*
 * Fetches remote images over HTTP and turns them into `data:` URLs keyed by their original
 * address. `inline_remote_images` runs a few workers that draw addresses from one list, fetch each
 * through an `ImageFetcher`, and add the accepted ones to a shared map under a mutex.
 * `HttpFetcher` refuses wrong schemes, failed statuses, non-image types and oversized bodies,
 * while the workers apply the size and type checks again to whatever a fetcher returns. An image
 * that fails is logged or skipped and does not stop the others.
 */
#include "mail/mime/remote.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>

#include "platform/async.hpp"
#include "platform/diag.hpp"
#include "platform/http.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::mail::remote {
namespace {

// Tab and printable ASCII only. A Content-Type with any other byte is blanked by `fetch`, so it
// counts as no image and its bytes do not reach the error text.
bool plain_ascii(std::string_view s) {
  for (char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

// Reduces a Content-Type to its bare lowercase type: " Image/PNG; q=1" gives "image/png". "image/"
// alone gives none, as does a subtype with a character outside a-z, 0-9, "+", "-" and ".". The
// result can therefore go into a `data:` URL without escaping.
std::optional<std::string> image_mime(std::string_view ct) {
  ct = ct.substr(0, ct.find(';'));
  ct = shared::text::trim_ascii(ct);
  if (ct.empty()) return std::nullopt;
  std::string l;
  for (char c : ct) l.push_back(shared::text::ascii_lower(c));
  if (!l.starts_with("image/") || l.size() == 6) return std::nullopt;
  for (std::size_t i = 6; i < l.size(); ++i) {
    char c = l[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return l;
}

asio::awaitable<Result<Fetched>> NoFetch::fetch(std::string, std::size_t) { co_return fail("indisponível"); }

struct HttpFetcher::Impl {
  platform::http::Client client;
  Limits limits;
};

HttpFetcher::HttpFetcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpFetcher::~HttpFetcher() = default;

Result<std::unique_ptr<HttpFetcher>> HttpFetcher::create(Limits limits) {
  platform::http::ClientOptions o;
  o.max_redirects = 5;
  o.timeout = limits.per_fetch;
  o.connect_timeout = limits.per_fetch;
  auto client = platform::http::Client::create(o);
  if (!client) return fail(client.error());
  return std::unique_ptr<HttpFetcher>(new HttpFetcher(std::make_unique<Impl>(Impl{std::move(*client), limits})));
}

asio::awaitable<Result<Fetched>> HttpFetcher::fetch(std::string url, std::size_t max_size) {
  // Only the web's own schemes; anything else never reaches the client.
  if (!shared::text::ascii_istarts_with(url, "http://") && !shared::text::ascii_istarts_with(url, "https://")) co_return fail("esquema não suportado");
  platform::http::Request req;
  req.url = url;
  req.header("Accept", "image/*").header("User-Agent", "Mozilla/5.0");
  req.timeout = impl_->limits.per_fetch;
  req.connect_timeout = impl_->limits.per_fetch;
  auto resp = co_await impl_->client.send(std::move(req));
  if (!resp) co_return fail(resp.error());
  if (!resp->is_success()) co_return fail("HTTP " + platform::http::status_text(resp->status()));
  // A declared length over the limit ends the fetch before the body is read. A missing or
  // non-numeric length decides nothing here; the count in the read loop still holds.
  if (auto len = resp->header("Content-Length")) {
    std::size_t n = 0;
    bool digits = !len->empty();
    for (char c : *len) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // Saturates at SIZE_MAX instead of wrapping, so a very long number still compares as too
      // large.
      n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX : n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && n > max_size) co_return fail("grande demais");
  }
  std::string ct = resp->header("Content-Type").value_or("");
  if (!plain_ascii(ct)) ct.clear();
  if (!image_mime(ct)) co_return fail(fmt::format("não é imagem ({})", ct));
  Fetched out;
  out.mime = ct;
  while (true) {
    auto piece = co_await resp->next();
    if (!piece) co_return fail(piece.error());
    if (piece->kind == platform::http::Piece::Kind::end) break;
    if (piece->kind != platform::http::Piece::Kind::data) continue;
    // Checked before appending, so the buffer never grows past `max_size`, whatever length the
    // server declared.
    if (out.bytes.size() + piece->data.size() > max_size) {
      resp->abort();
      co_return fail("grande demais");
    }
    out.bytes += piece->data;
  }
  co_return out;
}

asio::awaitable<InlinedImages> inline_remote_images(ImageFetcher& source, std::vector<std::string> urls, Limits limits) {
  if (urls.size() > limits.max_urls) urls.resize(limits.max_urls);
  struct Shared {
    std::mutex mutex;
    InlinedImages map;
    std::size_t total = 0;
    std::size_t next = 0;
  } st;
  auto worker = [&]() -> asio::awaitable<void> {
    while (true) {
      std::size_t i;
      {
        std::lock_guard lock(st.mutex);
        if (st.next >= urls.size()) co_return;
        // Taking the index under the lock gives each address to exactly one worker. The lock ends
        // with this block, so it is not held across the `co_await` below.
        i = st.next++;
      }
      const std::string& url = urls[i];
      // Two layers of result: an empty outer one means the deadline passed, an inner error means
      // the fetch itself failed.
      auto r = co_await platform::within(limits.per_fetch, source.fetch(url, limits.max_image));
      if (!r) {
        platform::diag("mail", "imagem remota descartada ({}): prazo", url);
        continue;
      }
      if (!*r) {
        platform::diag("mail", "imagem remota descartada ({}): {}", url, r->error());
        continue;
      }
      const Fetched& f = **r;
      auto m = image_mime(f.mime);
      std::lock_guard lock(st.mutex);
      // The budget check and the addition below share one lock, so two workers cannot both claim
      // the last free bytes. `max_total` counts raw bytes, not the longer base64 text. An image
      // that does not fit is skipped, and a smaller later one may still fit: with 10 allowed and 7
      // used, 5 is dropped but 3 is kept.
      if (!m || f.bytes.empty() || f.bytes.size() > limits.max_image || st.total + f.bytes.size() > limits.max_total)
        continue;
      st.total += f.bytes.size();
      st.map[url] = "data:" + *m + ";base64," + shared::encoding::base64_encode(f.bytes);
    }
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    std::size_t n = std::min(limits.in_flight, urls.size());
    // The fetches are operations of this task, not tasks of their own:
    // abandoning them cancels their requests.
    if (n == 0) co_return;
    if (n == 1) co_return co_await worker();
    if (n == 2) co_return co_await (worker() && worker());
    if (n == 3) co_return co_await (worker() && worker() && worker());
    // Reached only with n == 4, because `in_flight` is capped before `all` is started.
    co_await (worker() && worker() && worker() && worker());
  };
  if (limits.in_flight > 4) limits.in_flight = 4;
  // On timeout the images already stored are still returned; addresses without an image are simply
  // absent from the map.
  bool in_time = co_await platform::within(limits.overall, all());
  if (!in_time) platform::diag("mail", "prazo total das imagens remotas estourou; o resto sai");
  std::lock_guard lock(st.mutex);
  co_return std::move(st.map);
}

}  // namespace vrem::mail::remote
