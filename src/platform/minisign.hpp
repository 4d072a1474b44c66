#pragma once
// Verification of minisign signatures: Ed25519 over the BLAKE2b-512 hash of
// the file ("ED" signatures), plus the signature over the trusted comment.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace vrem::platform::minisign {

// A public key given as the one base64 line of a minisign ".pub" file, or the
// whole file text (its comment line is skipped).
struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};
Result<PublicKey> parse_public_key(std::string_view text);

// A signature read from the text of a ".minisig" file, or from that text in
// base64 (the form release manifests carry it in).
struct Signature {
  std::uint8_t key_id[8];
  std::uint8_t sig[64];     // over the BLAKE2b-512 hash of the file
  std::string trusted;      // the trusted comment, signed together with `sig`
  std::uint8_t global[64];  // over sig + trusted
};
// Fails with "invalid signature encoding", "malformed signature" or
// "unsupported signature algorithm".
Result<Signature> parse_signature(std::string_view text);
// Whether the signature was made by `key` and its trusted comment is the one
// signed: "signature was made by another key", "trusted comment signature
// does not match". Needs no file, so it can run before the file is fetched.
Status check_signer(const Signature& signature, const PublicKey& key);
// Whether the file matches: "signature does not match the file".
Status check_file(std::span<const std::uint8_t> data, const Signature& signature, const PublicKey& key);

// All three: the signature read, its signer and comment checked, the data
// matched. Fails with the first description of the three.
Status verify(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key);

}  // namespace vrem::platform::minisign
