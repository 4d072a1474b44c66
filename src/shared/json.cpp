/*
 * Offers whole-document calls on top of the reader, the codec and the writer. parse and
 * object_members read one value from a TextSource and then call finish, so text after the value is
 * an error; the byte readers leave the work to the codec, and dumping appends through Writer.
 */
#include "shared/json.hpp"

namespace vrem::shared::json {

Result<nlohmann::json> parse(std::string_view text) {
  TextSource s(text, true);
  nlohmann::json v;
  if (auto st = read_value(s, v); !st) return Fail(std::move(st.error()));
  if (auto st = s.finish(); !st) return Fail(std::move(st.error()));
  return v;
}

void dump_to(std::string& out, const nlohmann::json& v) {
  Writer w(out);
  w.value(v);
}

std::string dump(const nlohmann::json& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

Result<std::vector<std::uint8_t>> read_bytes(std::string_view text) { return from_json_text<std::vector<std::uint8_t>>(text); }

Result<std::vector<std::uint8_t>> read_bytes_value(const nlohmann::json& v) { return from_json_value<std::vector<std::uint8_t>>(v); }

Result<std::vector<std::pair<std::string, std::string_view>>> object_members(std::string_view text) {
  TextSource s(text, true);
  auto k = s.peek();
  if (!k) return Fail(std::move(k.error()));
  // Tested before begin_object so that the error can name what was found instead.
  if (*k != Kind::Object) return s.invalid_type("a map");
  if (auto st = s.begin_object(); !st) return Fail(std::move(st.error()));
  std::vector<std::pair<std::string, std::string_view>> out;
  std::string_view key;
  for (;;) {
    auto more = s.next_key(key);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    // Copied before the value is skipped: key may point into the source's scratch buffer, which an
    // escaped key inside the value overwrites.
    std::string name(key);
    auto raw = s.skip_raw();
    if (!raw) return Fail(std::move(raw.error()));
    // The raw view points into text, which the caller must keep alive. A repeated name gets an
    // entry each time.
    out.emplace_back(std::move(name), *raw);
  }
  if (auto st = s.finish(); !st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace vrem::shared::json
