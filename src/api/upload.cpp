/*
 * Wraps one file in a multipart/form-data body and posts it to a server. The path runs from
 * upload_entity(), which builds the record's URL, to post_file(), which picks a boundary, builds
 * the envelope and sends head, bytes and tail as three pieces, and back to upload_entity(), which
 * parses the answer. The boundary must be settled first, because the envelope, the length and the
 * Content-Type header all depend on it. Nothing is shared between calls: each upload owns its
 * strings and its HTTP client.
 */
#include "api/upload.hpp"

#include <random>
#include <utility>

#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "shared/encoding.hpp"

namespace vrem::api::upload {

namespace http = platform::http;

namespace {

bool holds(std::string_view bytes, std::string_view needle) {
  // find() reports an empty needle at position 0, so that case is ruled out first.
  return !needle.empty() && bytes.find(needle) != std::string_view::npos;
}

std::string random_boundary() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // Both ends of the range are inclusive, hence size minus one: 62 characters give indexes 0 to
  // 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out = "----";
  for (int i = 0; i < 32; ++i) out += kAlphabet[pick(rd)];
  return out;
}

}  // namespace

// A raw quote would close the filename parameter early, and a line break would start a new header
// line. For example, a"b.txt becomes a%22b.txt, and a CR LF pair becomes two spaces. A percent
// sign is left as it is.
std::string escape_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

Envelope multipart_envelope(std::string_view boundary, std::string_view file_name, std::string_view content_type) {
  Envelope out;
  // The two dashes are the delimiter's own and come on top of any in the boundary: one starting
  // with four dashes shows six in the body.
  out.head.append("--").append(boundary).append("\r\n");
  out.head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escape_file_name(file_name))
      .append("\"\r\n");
  out.head.append("Content-Type: ").append(content_type).append("\r\n\r\n");
  // The leading CR LF belongs to the delimiter, not to the file, so the receiver gets the file
  // without an extra line end. The dashes after the boundary mark the end of the whole body.
  out.tail.append("\r\n--").append(boundary).append("--\r\n");
  return out;
}

// Joins everything into one buffer, so the file is held twice while it is built; post_file()
// avoids that by sending pieces. The boundary is taken as given and not checked against the bytes.
std::vector<std::uint8_t> multipart_body(std::string_view boundary, std::string_view file_name,
                                         std::string_view content_type, std::span<const std::uint8_t> bytes) {
  Envelope env = multipart_envelope(boundary, file_name, content_type);
  std::vector<std::uint8_t> out;
  out.reserve(env.head.size() + bytes.size() + env.tail.size());
  out.insert(out.end(), env.head.begin(), env.head.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), env.tail.begin(), env.tail.end());
  return out;
}

std::string boundary_for(std::string_view bytes) {
  if (!holds(bytes, kBoundary)) return std::string(kBoundary);
  // A clash with 32 random characters is very unlikely, so the first draw nearly always ends the
  // loop, but each candidate is still searched for in the whole file.
  for (;;) {
    std::string b = random_boundary();
    if (!holds(bytes, b)) return b;
  }
}

std::string multipart_content_type(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string path_segment(std::string_view text) {
  // "." and ".." would name another path: their dots are escaped too.
  bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  // Ordinary names such as a.b go this way and keep their dots, while ".." becomes %2E%2E below.
  // Empty text also comes here, since it does not count as dots.
  if (!only_dots) return shared::encoding::percent_encode(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
  return out;
}

std::string strip_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string entity_file_url(std::string_view base_url, std::string_view collection, std::string_view doc_id,
                            std::string_view file_key) {
  return strip_base(base_url) + "/" + path_segment(collection) + "/" + path_segment(doc_id) + "/gridfs/" +
         path_segment(file_key);
}

asio::awaitable<Result<std::string>> post_file(std::string url, std::optional<std::string> token,
                                               std::string file_name, std::string content_type, std::string bytes,
                                               Timings timings) {
  std::string boundary = boundary_for(bytes);
  Envelope env = multipart_envelope(boundary, file_name, content_type);
  // Has to be summed before the three strings are moved into the pieces, and must match exactly
  // what is sent, as it becomes Content-Length.
  std::size_t length = env.head.size() + bytes.size() + env.tail.size();
  http::ClientOptions options;
  options.timeout = timings.upload;
  auto client = http::Client::create(options);
  if (!client) co_return fail("Falha ao construir HTTP client: " + client.error());

  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header("Content-Type", multipart_content_type(boundary));
  req.header("Content-Length", std::to_string(length));
  if (token) req.header("Authorization", "Bearer " + *token);
  // Filled by push_back with moves, because a braced initializer list would copy its strings, and
  // with them the whole file.
  std::vector<std::string> pieces;
  pieces.reserve(3);
  pieces.push_back(std::move(env.head));
  pieces.push_back(std::move(bytes));
  pieces.push_back(std::move(env.tail));
  req.body = http::Body::pieces(std::move(pieces));
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return fail("Request failed: " + resp.error());

  if (!resp->is_success()) {
    std::string body = co_await resp->error_summary();
    co_return fail(std::to_string(resp->status()) + " — " + body);
  }
  auto text = co_await resp->text(platform::limits::kErpAnswer);
  // The status was already 2xx, so an unreadable body is not reported as a failed upload here; the
  // caller judges the empty text.
  co_return text ? std::move(*text) : std::string();
}

asio::awaitable<Result<EntityUploadResponse>> upload_entity(EntityUpload upload, Timings timings) {
  // Built before the moves below; post_file() then takes its strings by value, so they stay alive
  // in its own coroutine frame across the waits.
  std::string url = entity_file_url(upload.base_url, upload.collection, upload.doc_id, upload.file_key);
  auto text = co_await post_file(std::move(url), std::move(upload.token), std::move(upload.file_name),
                                 std::move(upload.content_type), std::move(upload.bytes), timings);
  if (!text) co_return fail(std::move(text.error()));
  co_return parse_answer<EntityUploadResponse>(*text);
}

}  // namespace vrem::api::upload
