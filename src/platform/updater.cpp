/*
 * Takes a release from a manifest to the program on disk in stages, each of which stops at its
 * first failure. An Updater is built only after its key has been read and its install path
 * settled, so the later stages use both without checking again. check turns the manifest into an
 * Update; download tests what that Update's signature claims, fetches the bytes and verifies them
 * whole; install hands them to install_file. The stages share only the options and the key, and
 * the release travels between them in memory.
 */
#include "platform/updater.hpp"

#include <sodium.h>

#include <charconv>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/paths.hpp"

namespace vrem::platform::updater {
namespace {

// Tries the text as it stands, then as base64 wrapped around a key text. If the base64 does not
// decode, the error of the first attempt is returned; if it does, the second parse decides.
Result<minisign::PublicKey> read_key(const std::string& text) {
  auto direct = minisign::parse_public_key(text);
  if (direct) return direct;
  // Release tooling often hands the whole ".pub" file over in base64.
  std::string decoded(text.size(), '\0');
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text has
  // room, and len then gives the part to keep.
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
  copts.stall = o.stall;
  auto client = http::Client::create(copts);
  if (!client) co_return fail(client.error());
  http::Request req;
  req.url = url;
  req.header("Accept", accept);
  req.header("User-Agent", fmt::format("vrem-client/{}", o.current_version));
  auto resp = co_await client->send(std::move(req));
  co_return resp;
}

// Whether `offered` is a release newer than `running`.
Status newer_than_running(std::string_view offered, std::string_view running) {
  auto o = parse_version(offered);
  if (!o) return fail(o.error());
  auto r = parse_version(running);
  if (!r) return fail(r.error());
  // An equal version fails too, so the running release is not installed again.
  if (!(*o > *r)) return fail(fmt::format("the offered release {} is not newer than the running {}", offered, running));
  return {};
}

}  // namespace

bool names_version(std::string_view trusted_comment, std::string_view version) {
  // An empty version would otherwise match a bare "version:" field.
  if (version.empty()) return false;
  constexpr std::string_view kBlanks = " \t";
  std::size_t pos = 0;
  while (pos < trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of(kBlanks, pos);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view field = trusted_comment.substr(pos, end - pos);
    // The rest of the field, after the 8 characters of "version:", must match in full:
    // "version:1.2.30" does not name 1.2.3.
    if (field.starts_with("version:") && field.substr(8) == version) return true;
    pos = end + 1;
  }
  return false;
}

Result<Updater> Updater::create(Options options) {
  if (options.endpoint.empty()) return fail("no update endpoint is configured");
  auto key = read_key(options.public_key);
  if (!key) return fail(fmt::format("the update public key is unusable: {}", key.error()));
  // A failure to find the program shows up here, before anything is fetched.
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
  // The body is read under a bound of its own, since its length is the server's choice.
  auto body = co_await resp->text(limits::kManifest);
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
  // The signature first: a release that could not be installed is not
  // fetched at all.
  if (update.signature.size() > limits::kSignature)
    co_return fail(fmt::format("signature verification failed: the signature is larger than {} bytes",
                               limits::kSignature));
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) co_return fail(fmt::format("signature verification failed: {}", signature.error()));
  if (auto ok = minisign::check_signer(*signature, key_); !ok)
    co_return fail(fmt::format("signature verification failed: {}", ok.error()));
  if (!names_version(signature->trusted, update.version))
    co_return fail(fmt::format("signature verification failed: the signed release is not version {}", update.version));
  // read_manifest compares versions as well, but the Update comes from the caller. Here the
  // compared version is one the signature's comment names: with 0.3.88 running, a release signed
  // as 0.3.80 fails this test under its own number and the one above under a higher number.
  if (auto ok = newer_than_running(update.version, options_.current_version); !ok) co_return fail(ok.error());

  auto resp = co_await get(options_, update.url, "application/octet-stream");
  if (!resp) co_return fail(resp.error());
  if (!resp->is_success()) co_return fail(fmt::format("Download request failed with status: {}", resp->status()));

  // No larger than announced, and never larger than the bound.
  std::size_t limit = limits::kRelease;
  // The announced length can only lower the limit. A value that is not wholly a number is ignored
  // and leaves kRelease in force.
  if (auto announced = resp->header("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), n);
    if (ec == std::errc() && end == announced->data() + announced->size()) {
      if (n > limits::kRelease)
        co_return fail(fmt::format("the release is larger than {} bytes ({} announced)", limits::kRelease, n));
      limit = static_cast<std::size_t>(n);
    }
  }
  std::string data;
  for (;;) {
    auto piece = co_await resp->next();
    if (!piece) co_return fail(piece.error());
    if (piece->kind == http::Piece::Kind::end) break;
    if (piece->kind != http::Piece::Kind::data) continue;
    // data never grows past limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a piece of 11 is refused before it is appended.
    if (piece->data.size() > limit - data.size()) {
      resp->abort();
      co_return fail(fmt::format("the release is larger than {} bytes", limit));
    }
    data += piece->data;
    if (on_chunk) on_chunk(piece->data.size());
  }
  // Runs before the signature check, so it reports the end of the transfer and not a usable
  // release.
  if (on_done) on_done();

  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // The signature covers the whole file, so the bytes can be checked only now; on failure they are
  // dropped with the coroutine.
  if (auto ok = minisign::check_file(bytes, *signature, key_); !ok)
    co_return fail(fmt::format("signature verification failed: {}", ok.error()));
  co_return data;
}

// Checks no signature itself: pass only bytes that download returned.
Status Updater::install(std::string_view verified) const {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(verified.data()), verified.size());
  return install_file(bytes, options_.install_path);
}

}  // namespace vrem::platform::updater
