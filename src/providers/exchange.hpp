#pragma once
// The one HTTP exchange of an HTTP provider's call: send, refuse a status
// outside 2xx with the body, then read the answer whole or as a stream.
// Included by the provider sources only.
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "providers/provider.hpp"
#include "shared/codec.hpp"
#include "shared/result.hpp"

namespace vrem::providers::detail {

namespace http = platform::http;

// A provider's own client (no time-out but the stall time, no redirect
// followed: a 3xx is a status like any other); a client that could not be
// made is kept as its error and reported by each call.
struct HttpClient {
  Result<http::Client> client;
};
std::shared_ptr<const HttpClient> new_client(platform::Duration stall);

// POSTs the request. Failures: "{label} request failed: {}{suffix}" before a
// response head, "{label} {status} — {body}" for a status outside 200..299.
asio::awaitable<Result<http::Response>> post(const HttpClient& client, http::Request request,
                                             std::string_view label, std::string_view failed_suffix = {});

// "error decoding response body for url (URL)", the client's wording.
std::string decode_error(const http::Response& response);

// The whole body (at most limits::kModelAnswer bytes) read as T:
// "{label} parse failed: {}" with the client's description of what failed.
template <class T>
asio::awaitable<Result<T>> read_json(http::Response& response, std::string_view label) {
  auto body = co_await response.bytes(platform::limits::kModelAnswer);
  if (!body) co_return fail(std::string(label) + " parse failed: " + body.error());
  auto value = shared::from_json_text<T>(*body);
  if (!value) co_return fail(std::string(label) + " parse failed: " + decode_error(response));
  co_return std::move(*value);
}

// Feeds every piece of a streamed body to `parser` (whose feed yields a
// Status) and ends with its finish(). A failed read is "stream error: {}".
// Once the call is cancelled no piece is fed any more, even one already
// received: the transfer closes and no event follows.
template <class Parser>
asio::awaitable<Result<provider::LlmResponse>> pump(http::Response& response, Parser& parser) {
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return fail("stream error: " + piece.error());
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      response.abort();
      piece = co_await response.next();  // the client's own text for a closed transfer
      co_return fail("stream error: " + (piece ? std::string("cancelled") : piece.error()));
    }
    if (piece->kind == http::Piece::Kind::end) break;
    if (auto st = parser.feed(piece->data); !st) co_return fail(std::move(st.error()));
  }
  co_return parser.finish();
}

// `text` with every occurrence of `secret` replaced by "[credencial omitida]";
// a blank secret hides nothing.
std::string redact(std::string text, std::string_view secret);

// Reading helpers for free values of a stream.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// A non-negative integer's low 32 bits; 0 for anything else or none.
std::uint32_t low32(const nlohmann::json* value);
const std::string* string_member(const nlohmann::json& object, std::string_view key);
// The same on a value of one's own, so that a large text can be moved out.
inline nlohmann::json* member(nlohmann::json& object, std::string_view key) {
  return const_cast<nlohmann::json*>(member(std::as_const(object), key));
}
inline std::string* string_member(nlohmann::json& object, std::string_view key) {
  return const_cast<std::string*>(string_member(std::as_const(object), key));
}

// Appends a piece of answer text to `answer` and hands it to the callback,
// moved: a large piece is held once for the answer and once for its event.
void answer_piece(std::string& answer, std::string&& piece, const provider::EventCallback* on_event);
// The JSON value of `text`, or an empty object when it is not one document.
nlohmann::json parse_or_empty_object(std::string_view text);

// Tool calls in ascending byte order of their ids; equal ids keep their order.
void sort_by_id(std::vector<provider::ToolCall>& calls);

// A whole plain-text answer: the text, stop reason "end_turn".
provider::LlmResponse plain_answer(std::string text);

// Chat messages as {"role","content"} objects with plain-text content, after
// a "system" message when a system text is given.
void write_plain_messages(std::string& out, std::span<const provider::Message> messages,
                          std::optional<std::string_view> system);

}  // namespace vrem::providers::detail
