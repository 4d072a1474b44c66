#include "platform/updater.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/paths.hpp"

namespace vrem::platform::updater {
namespace {

Result<minisign::PublicKey> read_key(const std::string& text) {
  auto direct = minisign::parse_public_key(text);
  if (direct) return direct;
  // Release tooling often hands the whole ".pub" file over in base64.
  std::string decoded(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_init() >= 0 &&
      sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                        "\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0) {
    decoded.resize(len);
    return minisign::parse_public_key(decoded);
  }
  return direct;
}

// A GET of the updater's own, carrying its user agent; fails before the head.
asio::awaitable<Result<http::Response>> get(const Options& o, const std::string& url, const char* accept) {
  http::ClientOptions copts;
  copts.extra_ca_file = o.extra_ca_file;
  auto client = http::Client::create(copts);
  if (!client) co_return fail(client.error());
  http::Request req;
  req.url = url;
  req.header("Accept", accept);
  req.header("User-Agent", fmt::format("vrem-client/{}", o.current_version));
  auto resp = co_await client->send(std::move(req));
  co_return resp;
}

}  // namespace

Result<Updater> Updater::create(Options options) {
  if (options.endpoint.empty()) return fail("no update endpoint is configured");
  auto key = read_key(options.public_key);
  if (!key) return fail(fmt::format("the update public key is unusable: {}", key.error()));
  if (options.install_path.empty()) {
    auto program = paths::installed_program();
    if (!program) return fail(fmt::format("cannot locate the running executable: {}", program.error()));
    options.install_path = *program;
  }
  return Updater(std::move(options), *key);
}

asio::awaitable<Result<std::optional<Update>>> Updater::check() const {
  auto resp = co_await get(options_, options_.endpoint, "application/json");
  if (!resp) co_return fail(resp.error());
  if (!resp->is_success()) co_return fail(fmt::format("Could not fetch a valid release JSON from the remote (status {})", resp->status()));
  auto body = co_await resp->text();
  if (!body) co_return fail(body.error());
  co_return read_manifest(*body, options_.current_version);
}

asio::awaitable<Status> Updater::download_and_install(const Update& update, std::function<void(std::size_t)> on_chunk,
                                                      std::function<void()> on_done) const {
  auto verified = co_await download(update, std::move(on_chunk), std::move(on_done));
  if (!verified) co_return fail(verified.error());
  co_return install(*verified);
}

asio::awaitable<Result<std::string>> Updater::download(const Update& update, std::function<void(std::size_t)> on_chunk,
                                                       std::function<void()> on_done) const {
  auto resp = co_await get(options_, update.url, "application/octet-stream");
  if (!resp) co_return fail(resp.error());
  if (!resp->is_success()) co_return fail(fmt::format("Download request failed with status: {}", resp->status()));

  std::string data;
  for (;;) {
    auto piece = co_await resp->next();
    if (!piece) co_return fail(piece.error());
    if (piece->kind == http::Piece::Kind::end) break;
    if (piece->kind != http::Piece::Kind::data) continue;
    data += piece->data;
    if (on_chunk) on_chunk(piece->data.size());
  }
  if (on_done) on_done();

  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (auto ok = minisign::verify(bytes, update.signature, key_); !ok)
    co_return fail(fmt::format("signature verification failed: {}", ok.error()));
  co_return data;
}

Status Updater::install(std::string_view verified) const {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(verified.data()), verified.size());
  return install_file(bytes, options_.install_path);
}

}  // namespace vrem::platform::updater
