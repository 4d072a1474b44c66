// iCalendar reading and patching on a generated calendar of 10,000 events.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "calendar/ics.hpp"

namespace {

using vrem::calendar::ics::new_resource;
using vrem::calendar::ics::patch_resource;
using vrem::calendar::ics::to_gevent;
using json = nlohmann::json;

constexpr int kEvents = 10'000;

json body_of(int i) {
  bool day = i % 5 == 0;
  json start = day ? json{{"date", fmt::format("2024-{:02}-{:02}", i % 12 + 1, i % 28 + 1)}}
                   : json{{"dateTime", fmt::format("2024-{:02}-{:02}T{:02}:30:00-03:00", i % 12 + 1, i % 28 + 1, i % 24)}};
  json end = day ? json{{"date", fmt::format("2024-{:02}-{:02}", i % 12 + 1, i % 28 + 2)}}
                 : json{{"dateTime", fmt::format("2024-{:02}-{:02}T{:02}:59:00-03:00", i % 12 + 1, i % 28 + 1, i % 24)}};
  return {{"summary", fmt::format("Reuni\xC3\xA3o de acompanhamento n\xC2\xBA {}, sala {}", i, i % 7)},
          {"description", fmt::format("Pauta: or\xC3\xA7" "amento; riscos, prazos.\nItem {} com um texto longo o bastante "
                                      "para ser dobrado em mais de uma linha f\xC3\xADsica.", i)},
          {"start", start},
          {"end", end},
          {"extendedProperties", {{"private", {{"vremEventId", fmt::format("65f0{:08x}", i)}}}}}};
}

// One resource per event, as a CalDAV collection holds them, with a few lines
// of another client in each.
const std::vector<std::string>& resources() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kEvents);
    const auto now = *vrem::calendar::model::instant("2024-04-30T09:00:00Z");
    for (int i = 0; i < kEvents; ++i) {
      std::string r = new_resource(fmt::format("{}@vrem-client", i), body_of(i), now);
      r.insert(r.rfind("END:VEVENT"), "SEQUENCE:2\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n");
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

// The same 10,000 events as one calendar text.
const std::string& calendar() {
  static const std::string all = [] {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n";
    for (const std::string& r : resources()) {
      std::size_t b = r.find("BEGIN:VEVENT");
      std::size_t e = r.rfind("END:VCALENDAR");
      out.append(r, b, e - b);
    }
    out += "END:VCALENDAR\r\n";
    return out;
  }();
  return all;
}

void BM_ReadEvents(benchmark::State& state) {
  const auto& all = resources();
  std::size_t bytes = 0;
  for (const auto& r : all) bytes += r.size();
  for (auto _ : state) {
    for (const auto& r : all) {
      auto e = to_gevent("href", r);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

void BM_ReadFirstEventOfCalendar(benchmark::State& state) {
  const std::string& text = calendar();
  for (auto _ : state) {
    auto e = to_gevent("href", text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFirstEventOfCalendar)->Unit(benchmark::kMillisecond);

void BM_PatchOneEventInCalendar(benchmark::State& state) {
  const std::string& text = calendar();
  const json body = body_of(424242);
  for (auto _ : state) {
    std::string out = patch_resource(text, body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PatchOneEventInCalendar)->Unit(benchmark::kMillisecond);

void BM_PatchOneResource(benchmark::State& state) {
  const std::string& text = resources()[1];
  const json body = body_of(424242);
  for (auto _ : state) {
    std::string out = patch_resource(text, body);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PatchOneResource)->Unit(benchmark::kMicrosecond);

}  // namespace
