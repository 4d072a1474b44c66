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

// Verifies `data` against a signature given as the text of a ".minisig" file,
// or as that text in base64 (the form release manifests carry it in).
// Fails with a description when the signature is malformed, was made by
// another key, or does not match the data or its trusted comment.
Status verify(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key);

}  // namespace vrem::platform::minisign
