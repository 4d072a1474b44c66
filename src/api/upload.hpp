#pragma once
// Uploads into the ERP's file store: the multipart/form-data body of one file
// and the upload of a file under a file key of one ERP record. Both the file
// commands and the e-mail upload of the mail assistant go through here.
//
//   api::upload::EntityUpload up{.base_url = base, .token = jwt, .collection = "cards",
//                                .doc_id = id, .file_key = "attachment", .file_name = "a.eml",
//                                .content_type = "message/rfc822", .bytes = std::move(raw)};
//   auto reply = co_await api::upload::upload_entity(std::move(up));
//
// Failures are single texts:
//   "Falha ao construir HTTP client: {}"   the HTTP client could not be built
//   "Request failed: {}"                   no answer (connection, TLS, time-out)
//   "{} — {}"                              status outside 2xx, then the whole body
//   "Parse failed: {} — body: {}"          the answer is not the expected record
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::api::upload {

// The boundary of every multipart body, unless the file itself holds it.
inline constexpr std::string_view kBoundary = "----JndiSpunxjCgmszfbp6NJ5LHbcGdEa8kL";
// The content type of a part when the caller names none.
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

struct Timings {
  platform::Duration upload = std::chrono::seconds(300);  // the whole exchange
};

// The ERP's answer to an upload into a record.
struct EntityUploadResponse {
  std::string key;
  std::string file_id;
  bool ok = false;

  bool operator==(const EntityUploadResponse&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = EntityUploadResponse;
    return record<A>("EntityUploadResponse", field("key", &A::key), field("file_id", &A::file_id),
                     field("ok", &A::ok));
  }
};

// The ERP's answer to an upload into a collection's file store.
struct CollectionUploadResponse {
  std::string file_id;

  bool operator==(const CollectionUploadResponse&) const = default;
  static constexpr auto json_record() {
    using namespace shared::codec;
    using A = CollectionUploadResponse;
    return record<A>("CollectionUploadResponse", field("file_id", &A::file_id));
  }
};

// The file name as written into the part header: every '"' as "%22", then
// every CR and every LF as one space; nothing else changes.
std::string escape_file_name(std::string_view name);

// What goes around the bytes of the one part named "file": before them the
// delimiter, Content-Disposition with the escaped file name, Content-Type as
// given and a blank line; after them the closing delimiter; every line ending
// in CR LF.
struct Envelope {
  std::string head;
  std::string tail;
};
Envelope multipart_envelope(std::string_view boundary, std::string_view file_name, std::string_view content_type);

// The whole body: the envelope's head, the bytes unchanged, its tail. Never
// fails.
std::vector<std::uint8_t> multipart_body(std::string_view boundary, std::string_view file_name,
                                         std::string_view content_type, std::span<const std::uint8_t> bytes);

// kBoundary, or, when the bytes themselves hold it, a fresh random boundary
// that they do not hold (so the file can neither end early nor add parts).
std::string boundary_for(std::string_view bytes);

// "multipart/form-data; boundary={}".
std::string multipart_content_type(std::string_view boundary);

// Every byte but ASCII letters, digits and "-._~" as "%XX"; a segment made
// only of dots has them encoded too, so it cannot climb the path.
std::string path_segment(std::string_view text);

// The base URL without its trailing slashes.
std::string strip_base(std::string_view base_url);

// One upload of a file under a file key of a record.
struct EntityUpload {
  std::string base_url;             // as RestClient holds it (trailing "/" allowed)
  std::optional<std::string> token; // "Authorization: Bearer {}" when set
  std::string collection;
  std::string doc_id;
  std::string file_key;
  std::string file_name;
  std::string content_type;         // written into the part header as given
  std::string bytes;                // the file's bytes, sent from here
};

// The URL of a record's file key: "{base}/{collection}/{doc}/gridfs/{key}",
// the three ids encoded as path segments.
std::string entity_file_url(std::string_view base_url, std::string_view collection, std::string_view doc_id,
                            std::string_view file_key);

// POSTs the multipart body to entity_file_url(...) with "Content-Type",
// "Content-Length" and the bearer token (when set), and reads the answer as
// EntityUploadResponse (its fields are not checked). Nothing is retried.
asio::awaitable<Result<EntityUploadResponse>> upload_entity(EntityUpload upload, Timings timings = {});

// The shared steps of both uploads: POST the file as the multipart body of
// boundary_for(bytes) to `url` and answer the text of a 2xx answer. The bytes
// go out from their own buffer with the envelope around them, never copied
// into one body. An unreadable answer body counts as empty text.
asio::awaitable<Result<std::string>> post_file(std::string url, std::optional<std::string> token,
                                               std::string file_name, std::string content_type, std::string bytes,
                                               Timings timings);

// An answer's text read as record T, or "Parse failed: {} — body: {}".
template <class T>
Result<T> parse_answer(const std::string& text) {
  auto v = shared::from_json_text<T>(text);
  if (!v) return fail("Parse failed: " + v.error() + " — body: " + text);
  return v;
}

}  // namespace vrem::api::upload
