#pragma once
// Byte-to-text encodings: Base64 (RFC 4648 section 4, with padding),
// Base64url (section 5, without padding) and percent-encoding (RFC 3986).
#include <optional>
#include <string>
#include <string_view>

namespace vrem::shared::encoding {

std::string base64_encode(std::string_view bytes);
// Strict: whole quanta, "=" only as the last one or two characters, unused
// bits of the last character zero, nothing outside the alphabet (no line
// breaks). Nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Strict as base64_decode, and without padding: "=" is refused.
std::optional<std::string> base64url_decode(std::string_view text);

// Every byte but the unreserved A-Z a-z 0-9 "-" "." "_" "~" written "%XX"
// (upper-case hexadecimal).
std::string percent_encode(std::string_view text);
// The application/x-www-form-urlencoded form of one name or value: A-Z a-z
// 0-9 "*" "-" "." "_" kept, a blank written "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);
// The reverse for a query component: "+" is a blank, "%XX" its byte; a "%"
// not followed by two hexadecimal digits stays as it is.
std::string form_urldecode(std::string_view text);

}  // namespace vrem::shared::encoding
