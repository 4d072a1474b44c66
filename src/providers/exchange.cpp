/*
 * Gives the HTTP model providers their common ground: a client, one way to send a POST, and small
 * helpers that read and write JSON. A request goes through post, which turns a missing client, a
 * failed send or a refused status into one error text. The readers are lenient: a missing or
 * mistyped value gives null, zero or an empty object instead of an exception.
 */
#include "providers/exchange.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "providers/http_provider.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace vrem::providers::detail {

// A client that could not be created is no failure here; its error is kept inside and comes out at
// the first post.
std::shared_ptr<const HttpClient> new_client(platform::Duration stall) {
  // A vendor call stays on the address it was given: a redirect would carry
  // the key (or at least the whole conversation) to another host.
  return std::make_shared<const HttpClient>(
      HttpClient{http::Client::create({.stall = stall, .follow_redirects = false})});
}

HttpProvider::HttpProvider(std::string model)
    : model_(std::move(model)), http_(new_client(platform::limits::kModelStall)) {}
HttpProvider::~HttpProvider() = default;

// The client is replaced, not altered, so a holder of the old shared pointer keeps the old stall
// time.
void HttpProvider::set_stall(platform::Duration stall) { http_ = new_client(stall); }

asio::awaitable<Result<http::Response>> post(const HttpClient& client, http::Request request,
                                             std::string_view label, std::string_view failed_suffix) {
  if (!client.client) co_return fail(fmt::format("{} request failed: {}{}", label, client.client.error(), failed_suffix));
  // Overwrites whatever method the caller set.
  request.method = "POST";
  auto response = co_await client.client->send(std::move(request));
  if (!response) co_return fail(fmt::format("{} request failed: {}{}", label, response.error(), failed_suffix));
  if (!response->is_success()) {
    int status = response->status();
    std::string body = co_await response->error_text();
    // `failed_suffix` belongs to failed sends and is not added here; the text reads like "Label
    // 429 — body".
    co_return fail(fmt::format("{} {} \xE2\x80\x94 {}", label, status, body));
  }
  co_return std::move(*response);
}

std::string decode_error(const http::Response& response) {
  return "error decoding response body for url (" + response.url() + ")";
}

std::string redact(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would never end; one made of spaces
  // would mask ordinary spacing.
  if (shared::text::trim(secret).empty()) return text;
  static constexpr std::string_view hidden = "[credencial omitida]";
  // The search resumes behind the inserted marker, so a secret that occurs in the marker's own
  // words is not replaced again and again.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + hidden.size()))
    text.replace(at, secret.size(), hidden);
  return text;
}

// The pointer leads into `object` and is valid only while that value lives and is not changed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::uint32_t low32(const nlohmann::json* value) {
  if (!value) return 0;
  // Tested first because is_number_integer is true for unsigned values as well. The cast keeps the
  // low 32 bits: 4294967301 gives 5, while a negative number, a fraction or a string gives 0.
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint32_t>(n) : 0;
  }
  return 0;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

void answer_piece(std::string& answer, std::string&& piece, const provider::EventCallback* on_event) {
  // Appended before the event takes the piece, since the move below leaves it without its text.
  answer += piece;
  if (on_event) (*on_event)(provider::StreamEvent{provider::StreamEvent::Chunk{std::move(piece)}});
}

nlohmann::json parse_or_empty_object(std::string_view text) {
  // Only unreadable text becomes {}; valid JSON of another kind, such as an array, is returned as
  // it is.
  auto v = shared::json::parse(text);
  return v ? std::move(*v) : nlohmann::json::object();
}

void sort_by_id(std::vector<provider::ToolCall>& calls) {
  // Indexes are sorted instead of the calls, and the index breaks ties because std::sort is not
  // stable. Ids b, a, a give the order 1, 2, 0, so equal ids keep their arrival order.
  std::vector<std::size_t> order(calls.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (calls[a].id != calls[b].id) return calls[a].id < calls[b].id;
    return a < b;
  });
  std::vector<provider::ToolCall> sorted;
  sorted.reserve(calls.size());
  for (auto i : order) sorted.push_back(std::move(calls[i]));
  calls = std::move(sorted);
}

provider::LlmResponse plain_answer(std::string text) {
  provider::LlmResponse out;
  out.text = std::move(text);
  out.stop_reason = "end_turn";
  return out;
}

void write_plain_messages(std::string& out, std::span<const provider::Message> messages,
                          std::optional<std::string_view> system) {
  shared::json::Writer w(out);
  w.raw('[');
  bool first = true;
  auto one = [&](std::string_view role, std::string_view content) {
    if (!first) w.raw(',');
    first = false;
    w.raw('{');
    w.plain_key("role");
    w.string(role);
    w.raw(',');
    w.plain_key("content");
    w.string(content);
    w.raw('}');
  };
  // A system text that is present but empty still gets its entry; an absent one gets none. With no
  // messages either, the result is [].
  if (system) one("system", *system);
  for (const auto& m : messages) one(m.role, m.content.as_text());
  w.raw(']');
}

}  // namespace vrem::providers::detail
