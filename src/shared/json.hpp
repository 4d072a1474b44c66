#pragma once
// JSON text reader and writer of free values, and the entry points of the
// record codec. Free values are nlohmann values whose objects keep their
// members in ascending byte order of the names (the last of a repeated name
// wins).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/codec.hpp"
#include "shared/json_io.hpp"
#include "shared/result.hpp"

namespace vrem::shared::json {

// Strict RFC 8259 reader: one value, white space around it, errors as
// "{} at line {} column {}" ("expected value at line 1 column 1",
// "EOF while parsing a value at line 1 column 0", "trailing characters ...").
Result<nlohmann::json> parse(std::string_view text);
// Compact text of a free value.
std::string dump(const nlohmann::json& v);
void dump_to(std::string& out, const nlohmann::json& v);

// `bytes`: a JSON array of integers 0..255.
Result<std::vector<std::uint8_t>> read_bytes(std::string_view text);
Result<std::vector<std::uint8_t>> read_bytes_value(const nlohmann::json& v);

// The members of the JSON object `text` as (name, raw value text) in text
// order, values checked for syntax but not decoded: read each with
// from_json_fragment<T>. Fails when `text` is not one valid JSON object.
Result<std::vector<std::pair<std::string, std::string_view>>> object_members(std::string_view text);

}  // namespace vrem::shared::json
