// seeds: tests/data/llm fuzz/seeds/model_stream
// dict: fuzz/dict/json.dict
// links: vrem_providers
// Fuzz target: a model server's streamed answer. The first byte sets the
// size of the pieces the rest arrives in; the SSE framer and the NDJSON
// splitter must give the same blocks and lines as for the whole body at
// once, each valid UTF-8, and every vendor's stream reader takes the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic.hpp"
#include "providers/lm_studio.hpp"
#include "providers/ollama.hpp"
#include "providers/openai.hpp"
#include "providers/stream.hpp"
#include "shared/text.hpp"

namespace {

namespace stream = vrem::providers::stream;

template <class Splitter, class Next>
std::vector<std::string> split(std::string_view body, std::size_t piece, Next next) {
  Splitter s;
  stream::Utf8Decoder utf8;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    s.feed(utf8, body.substr(at, piece));
    while (auto item = next(s)) out.emplace_back(*item);
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Parser>
void read_with(std::string_view body, std::size_t piece) {
  vrem::providers::provider::EventCallback on_event = [](vrem::providers::provider::StreamEvent) {};
  Parser p(&on_event);
  for (std::size_t at = 0; at < body.size(); at += piece) (void)p.feed(body.substr(at, piece));
  (void)p.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto blocks = [](stream::SseFramer& f) { return f.next_data(); };
  auto lines = [](stream::LineSplitter& l) { return l.next_line(); };
  const auto sse_whole = split<stream::SseFramer>(body, body.size() + 1, blocks);
  const auto sse_pieces = split<stream::SseFramer>(body, piece, blocks);
  check(sse_whole == sse_pieces);
  for (const auto& d : sse_pieces) check(vrem::shared::text::valid_utf8(d) && d.find("\n\n") == std::string::npos);

  const auto nd_whole = split<stream::LineSplitter>(body, body.size() + 1, lines);
  const auto nd_pieces = split<stream::LineSplitter>(body, piece, lines);
  check(nd_whole == nd_pieces);
  for (const auto& l : nd_pieces)
    check(vrem::shared::text::valid_utf8(l) && !l.empty() && l.find('\n') == std::string::npos);

  read_with<vrem::providers::openai::StreamParser>(body, piece);
  read_with<vrem::providers::anthropic::StreamParser>(body, piece);
  read_with<vrem::providers::lm_studio::StreamParser>(body, piece);
  read_with<vrem::providers::ollama::StreamParser>(body, piece);
  return 0;
}
