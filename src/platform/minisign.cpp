/*
 * Reads minisign keys and signatures from text and checks them against file bytes with libsodium.
 * Text is split into trimmed lines, base64 is decoded into blobs of fixed layout, and the fields
 * are copied out by offset. Parsing a signature checks only its form; its claims are proven once
 * check_file has matched the file and check_signer the trusted comment, which verify does in one
 * call.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vrem::platform::minisign {
namespace {

// Two algorithm letters, eight bytes of key id, then the key: 42 bytes, or 74 for a signature. The
// copies by offset below rely on these sizes having been checked.
constexpr std::size_t kKeyBlob = 2 + 8 + 32;
constexpr std::size_t kSigBlob = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure. The
  // static keeps the first answer.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The views point into text, which must outlive them. Empty lines inside are kept, since
// signatures are read by line position, but a final newline adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view b64) {
  // Room enough for the decoded bytes: 56 characters get 45, of which a key uses 42, and the
  // resize drops the rest. As no end pointer is passed, libsodium fails on input it cannot consume
  // whole.
  std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  std::string_view line;
  for (auto l : lines_of(text)) {
    if (l.empty() || l.starts_with(kUntrusted)) continue;
    line = l;
    break;
  }
  // If no key line was found, line is empty, decodes to zero bytes and fails the size check.
  auto blob = from_base64(line);
  if (!blob || blob->size() != kKeyBlob || (*blob)[0] != 'E' || (*blob)[1] != 'd')
    return fail("invalid public key");
  PublicKey key{};
  std::memcpy(key.key_id, blob->data() + 2, 8);
  std::memcpy(key.key, blob->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view signature) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  // Must live as long as text and lines, which point into it once the base64 form has been
  // decoded.
  std::string decoded;
  std::string_view text = trim_line(signature);
  if (!text.starts_with(kUntrusted)) {
    auto raw = from_base64(text);
    if (!raw) return fail("invalid signature encoding");
    decoded.assign(raw->begin(), raw->end());
    text = decoded;
  }
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("malformed signature");

  auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != kSigBlob) return fail("malformed signature");
  // Only prehashed signatures are accepted: the whole file is hashed first.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail("unsupported signature algorithm");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("malformed signature");

  Signature out{};
  std::memcpy(out.key_id, sig->data() + 2, 8);
  std::memcpy(out.sig, sig->data() + 10, 64);
  out.trusted = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global, global->data(), 64);
  return out;
}

Status check_signer(const Signature& signature, const PublicKey& key) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  if (std::memcmp(signature.key_id, key.key_id, 8) != 0) return fail("signature was made by another key");
  // Rebuilds the signed message: the 64 signature bytes, then the comment, so 20 characters of
  // comment make 84 bytes. A comment moved over from another signature therefore fails.
  std::vector<std::uint8_t> signed_comment(signature.sig, signature.sig + 64);
  signed_comment.insert(signed_comment.end(), signature.trusted.begin(), signature.trusted.end());
  if (crypto_sign_verify_detached(signature.global, signed_comment.data(), signed_comment.size(), key.key) != 0)
    return fail("trusted comment signature does not match");
  return {};
}

Status check_file(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key) {
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  std::uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.sig, hash, sizeof hash, key.key) != 0)
    return fail("signature does not match the file");
  return {};
}

Status verify(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key) {
  auto parsed = parse_signature(signature);
  if (!parsed) return fail(std::move(parsed.error()));
  // Tested before the file is hashed, so that a wrong key is reported as such and not as a file
  // mismatch.
  if (std::memcmp(parsed->key_id, key.key_id, 8) != 0) return fail("signature was made by another key");
  if (auto ok = check_file(data, *parsed, key); !ok) return ok;
  return check_signer(*parsed, key);
}

}  // namespace vrem::platform::minisign
