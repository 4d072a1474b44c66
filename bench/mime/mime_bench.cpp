// Parse + sanitise throughput on a generated corpus of mail-shaped messages,
// beside the MIME parser's own parse of the same bytes, and the sanitiser
// alone on newsletter-style HTML beside the HTML parser's own parse of it.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <gumbo.h>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/mime/html_tree.hpp"
#include "mail/mime/parse.hpp"
#include "mail/mime/sanitize.hpp"

namespace {

// CPU time of this process and of its live children (the HTML parser's
// workers), in seconds: on a loaded machine real time is mostly waiting for
// a CPU, and the children's time is not in the process's own.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  double total = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return total;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::FILE* f = std::fopen(("/proc/self/task/" + std::string(t->d_name) + "/children").c_str(), "r");
    if (!f) continue;
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) {
      std::FILE* s = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
      unsigned long long ns = 0;
      if (s && std::fscanf(s, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e9;
      if (s) std::fclose(s);
    }
    std::fclose(f);
  }
  ::closedir(tasks);
  return total;
}

std::string b64_block(std::size_t raw_bytes, std::mt19937& rng) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t chars = (raw_bytes + 2) / 3 * 4;
  out.reserve(chars + chars / 76 * 2 + 2);
  for (std::size_t i = 0; i < chars; ++i) {
    out += t[rng() & 63];
    if (i % 76 == 75) out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string newsletter_html(std::size_t target, std::mt19937& rng) {
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>td{font-family:Arial}</style></head>"
      "<body style=\"margin:0;background:#f4f4f4\"><center><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
      "border=\"0\" bgcolor=\"#ffffff\">";
  int n = 0;
  while (h.size() < target) {
    ++n;
    h += "<tr><td align=\"left\" valign=\"top\" style=\"padding:12px 24px;color:#333333;font-size:14px;"
         "line-height:20px\"><h2 style=\"margin:0\">Oferta n\xC3\xBAmero " +
         std::to_string(n) +
         "</h2><p>Aproveite as condi\xC3\xA7\xC3\xB5" "es especiais &amp; frete gr\xC3\xA1tis para "
         "<b>clientes</b> cadastrados at\xC3\xA9 o fim do m\xC3\xAAs.</p><a href=\"https://shop.example.com/p/" +
         std::to_string(rng() % 100000) +
         "?utm_source=mail&amp;utm_medium=news\" target=\"_blank\" onclick=\"track()\" style=\"color:#0066cc\">"
         "Ver produto</a><br><img src=\"https://cdn.example.com/i/" +
         std::to_string(n) +
         ".jpg\" width=\"552\" height=\"200\" alt=\"Produto\" style=\"display:block;background:url(https://t.example/x)\">"
         "<!-- tracking --><font face=\"Verdana\" size=\"1\" color=\"#999999\">C\xC3\xB3" "digo " +
         std::to_string(rng()) + "</font></td></tr>";
  }
  h += "</table></center><img src=\"https://t.example/open.gif\" width=\"1\" height=\"1\"></body></html>";
  return h;
}

std::string qp_text(std::size_t target) {
  std::string s;
  while (s.size() < target) s += "Ol=C3=A1, segue o relat=C3=B3rio do m=C3=AAs com os n=C3=BAmeros combinados.=\r\n Abra=C3=A7os.\r\n";
  return s;
}

std::string message(std::size_t attach_bytes, std::size_t html_bytes, std::mt19937& rng) {
  std::string m =
      "Return-Path: <news@example.com>\r\nReceived: from mx.example.com by mx.local; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
      "From: =?UTF-8?Q?Loja_Exemplo?= <news@example.com>\r\nTo: Cliente <cliente@example.org>\r\n"
      "Subject: =?UTF-8?B?T2ZlcnRhcyBkYSBzZW1hbmE=?=\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <" + std::to_string(rng()) + "@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n--MIX\r\n"
      "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n--ALT\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      qp_text(std::max<std::size_t>(html_bytes / 4, 200)) +
      "\r\n--ALT\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string html = newsletter_html(html_bytes, rng);
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t line = 0;
  for (std::size_t i = 0; i < html.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(html[i]) << 16;
    if (i + 1 < html.size()) v |= static_cast<unsigned char>(html[i + 1]) << 8;
    if (i + 2 < html.size()) v |= static_cast<unsigned char>(html[i + 2]);
    m += t[v >> 18];
    m += t[(v >> 12) & 63];
    m += i + 1 < html.size() ? t[(v >> 6) & 63] : '=';
    m += i + 2 < html.size() ? t[v & 63] : '=';
    if (++line == 19) {
      m += "\r\n";
      line = 0;
    }
  }
  m += "\r\n--ALT--\r\n";
  if (attach_bytes) {
    m += "--MIX\r\nContent-Type: application/pdf; name=\"relatorio.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"relatorio.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64_block(attach_bytes, rng);
  }
  m += "--MIX--\r\n";
  return m;
}

struct Corpus {
  std::vector<std::string> messages;
  std::size_t bytes = 0;
  Corpus() {
    std::mt19937 rng(7);
    auto add = [&](std::string s) {
      bytes += s.size();
      messages.push_back(std::move(s));
    };
    for (int i = 0; i < 40; ++i) add(message(0, 4'000, rng));          // short notes
    for (int i = 0; i < 20; ++i) add(message(0, 60'000, rng));         // newsletters
    for (int i = 0; i < 8; ++i) add(message(300'000, 20'000, rng));    // documents
    for (int i = 0; i < 2; ++i) add(message(3'000'000, 40'000, rng));  // large attachments
    add(message(18'000'000, 30'000, rng));                             // ~25 MB on the wire
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_ParseAndSanitize(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto r = vrem::mail::parse::parse_message({m.data(), m.size()}, {}, std::nullopt);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.messages.size()));
}
// Real time: the HTML parser works in another process, whose CPU time the
// default measure would leave out.
BENCHMARK(BM_ParseAndSanitize)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GMimeParseOnly(benchmark::State& state) {
  const auto& c = corpus();
  g_mime_init();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      GMimeStream* s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
      GMimeParser* p = g_mime_parser_new_with_stream(s);
      GMimeMessage* msg = g_mime_parser_construct_message(p, nullptr);
      benchmark::DoNotOptimize(msg);
      if (msg) g_object_unref(msg);
      g_object_unref(p);
      g_object_unref(s);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.messages.size()));
}
BENCHMARK(BM_GMimeParseOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both in turn on each iteration, so that a loaded machine slows them alike:
// "ratio" is the throughput of parse + sanitise over the MIME parser's own,
// "cpu_ratio" the same in CPU time (the worker's included).
void BM_ParseAgainstGMime(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& c = corpus();
  g_mime_init();
  clock::duration gmime{}, ours{};
  double gmime_cpu = 0, ours_cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto t0 = clock::now();
    for (const auto& m : c.messages) {
      GMimeStream* s = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
      GMimeParser* p = g_mime_parser_new_with_stream(s);
      GMimeMessage* msg = g_mime_parser_construct_message(p, nullptr);
      benchmark::DoNotOptimize(msg);
      if (msg) g_object_unref(msg);
      g_object_unref(p);
      g_object_unref(s);
    }
    auto t1 = clock::now();
    double c1 = cpu_seconds();
    for (const auto& m : c.messages) {
      auto r = vrem::mail::parse::parse_message({m.data(), m.size()}, {}, std::nullopt);
      benchmark::DoNotOptimize(r);
    }
    auto t2 = clock::now();
    double c2 = cpu_seconds();
    gmime += t1 - t0;
    ours += t2 - t1;
    gmime_cpu += c1 - c0;
    ours_cpu += c2 - c1;
  }
  auto mbps = [&](clock::duration d) {
    return static_cast<double>(state.iterations() * c.bytes) / 1e6 / std::chrono::duration<double>(d).count();
  };
  state.counters["gmime_MBps"] = mbps(gmime);
  state.counters["parse_sanitize_MBps"] = mbps(ours);
  state.counters["ratio"] = std::chrono::duration<double>(gmime) / std::chrono::duration<double>(ours);
  state.counters["cpu_ratio"] = ours_cpu > 0 ? gmime_cpu / ours_cpu : 0;
}
BENCHMARK(BM_ParseAgainstGMime)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SanitizeEmailHtml(benchmark::State& state) {
  std::mt19937 rng(11);
  std::string html = newsletter_html(static_cast<std::size_t>(state.range(0)), rng);
  for (auto _ : state) {
    auto r = vrem::mail::sanitize::sanitize_html(html, nullptr, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_SanitizeEmailHtml)->Arg(60'000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of the sanitiser: the HTML parser alone (its default options,
// tree freed), over the same HTML.
void BM_GumboParseOnly(benchmark::State& state) {
  std::mt19937 rng(11);
  std::string html = newsletter_html(static_cast<std::size_t>(state.range(0)), rng);
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_GumboParseOnly)->Arg(60'000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both in turn on each iteration, so that a loaded machine slows them alike:
// "ratio" is the sanitiser's throughput over the parser's, "cpu_ratio" the
// same in CPU time (the worker's included). Each document goes to a fresh
// worker, as when a user opens one message after another: the wait for the
// spare to be ready is outside the timing. "shown" is 1 when the sanitiser
// answered the document's HTML.
void sanitize_against_gumbo(benchmark::State& state, const std::string& html) {
  using clock = std::chrono::steady_clock;
  clock::duration parse{}, clean{};
  double parse_cpu = 0, clean_cpu = 0;
  bool shown = true;
  for (auto _ : state) {
    vrem::mail::html::prestart();
    double c0 = cpu_seconds();
    auto t0 = clock::now();
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    auto t1 = clock::now();
    double c1 = cpu_seconds();
    auto r = vrem::mail::sanitize::sanitize_html(html, nullptr, {});
    shown = shown && !r.html.empty();
    benchmark::DoNotOptimize(r);
    auto t2 = clock::now();
    double c2 = cpu_seconds();
    parse += t1 - t0;
    clean += t2 - t1;
    parse_cpu += c1 - c0;
    clean_cpu += c2 - c1;
  }
  auto mbps = [&](clock::duration d) {
    return static_cast<double>(state.iterations() * html.size()) / 1e6 / std::chrono::duration<double>(d).count();
  };
  state.counters["gumbo_MBps"] = mbps(parse);
  state.counters["sanitize_MBps"] = mbps(clean);
  state.counters["ratio"] = std::chrono::duration<double>(parse) / std::chrono::duration<double>(clean);
  state.counters["cpu_ratio"] = clean_cpu > 0 ? parse_cpu / clean_cpu : 0;
  state.counters["shown"] = shown;
}

void BM_SanitizeAgainstGumbo(benchmark::State& state) {
  std::mt19937 rng(11);
  sanitize_against_gumbo(state, newsletter_html(static_cast<std::size_t>(state.range(0)), rng));
}
BENCHMARK(BM_SanitizeAgainstGumbo)->Arg(60'000)->Arg(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A cron job's report: rows as sqlite3 -html writes them (one cell a line),
// in a table; the costliest tree for its size that honest mail makes.
std::string sqlite_report(std::size_t bytes) {
  std::string h = "<html><body><table>\n<TR><TH>id</TH>\n<TH>host</TH>\n<TH>state</TH>\n<TH>ms</TH>\n</TR>\n";
  for (int r = 0; h.size() < bytes; ++r)
    h += "<TR><TD>" + std::to_string(r) + "</TD>\n<TD>web" + std::to_string(r % 7) + "</TD>\n<TD>" +
         (r % 5 ? "ok" : "") + "</TD>\n<TD>" + std::to_string(r % 100) + "</TD>\n</TR>\n";
  return h + "</table></body></html>\n";
}

// Peak resident memory of the workers, in MiB: the most any child of this
// process has reached (the rows run from small to large).
long children_peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

void BM_SanitizeReportTable(benchmark::State& state) {
  std::string html = sqlite_report(static_cast<std::size_t>(state.range(0)) << 20);
  sanitize_against_gumbo(state, html);
  vrem::mail::html::prestart();  // the last worker reaped
  state.counters["worker_peak_MiB"] = static_cast<double>(children_peak_kib()) / 1024.0;
  state.counters["doc_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SanitizeReportTable)->Arg(1)->Arg(3)->Arg(10)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Many documents handed to the pool at once, as a burst of openings does:
// "ms_per_doc" is the real time per document until the last is answered,
// "peak_threads" the most threads this process held above what it held
// before (once the pool's idle threads of the row before have ended).
long status_kib(std::string_view field);
long threads_now() { return status_kib("Threads:"); }

void BM_PoolBurst(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back("<p>Message " + std::to_string(i) + " of the <b>burst</b>");
  long peak = 0;
  int trees = 0;
  double ms = 0;
  for (auto _ : state) {
    vrem::mail::html::prestart();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    struct Left {
      std::mutex m;
      std::condition_variable cv;
      int left = 0;
      int trees = 0;
    };
    auto left = std::make_shared<Left>();
    left->left = n;
    long before = threads_now();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& d : docs)
      vrem::mail::html::parse_then(d, [left](std::optional<vrem::mail::html::Tree> t) {
        std::lock_guard lock(left->m);
        left->trees += t.has_value();
        if (--left->left == 0) left->cv.notify_all();
      });
    std::unique_lock lock(left->m);
    while (!left->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return left->left == 0; }))
      peak = std::max(peak, threads_now() - before);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    trees = left->trees;
  }
  state.counters["ms_per_doc"] = ms / static_cast<double>(state.iterations() * static_cast<std::size_t>(n));
  state.counters["peak_threads"] = static_cast<double>(peak);
  state.counters["trees"] = trees;
}
BENCHMARK(BM_PoolBurst)->Arg(100)->Arg(2000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A worker's start: from no spare to the ready byte of a new one (the
// worker shut in). "median_ms" is the median over the iterations.
void BM_WorkerStart(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (auto _ : state) {
    vrem::mail::html::set_worker_limits(vrem::mail::html::worker_limits());  // ends the spare
    auto t0 = clock::now();
    vrem::mail::html::prestart();
    auto t1 = clock::now();
    double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    ms.push_back(d * 1e3);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_WorkerStart)->UseManualTime()->Unit(benchmark::kMillisecond);

// Collecting the remote image URLs of a message that names many distinct
// images (as a hostile one can: 120,000 addresses), the document parsed once
// beforehand so that the row measures the collecting alone.
void BM_RemoteImageUrls(benchmark::State& state) {
  std::string html = "<html><body>";
  for (long i = 0; i < state.range(0); ++i) html += "<img src=\"https://img.example.com/i/" + std::to_string(i) + ".png\">";
  html += "</body></html>";
  auto tree = vrem::mail::html::parse(html);
  if (!tree) {
    state.SkipWithError("the HTML parser's worker gave no tree");
    return;
  }
  for (auto _ : state) {
    auto urls = vrem::mail::sanitize::remote_image_urls(*tree);
    benchmark::DoNotOptimize(urls);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_RemoteImageUrls)->Arg(12'000)->Arg(120'000)->Unit(benchmark::kMillisecond);

// The client's memory for one document of 20 MiB: "peak_MiB" is the most
// this process held above what it held before the document was made (the
// document itself included), "allowed_MiB" four times the document plus 64
// MiB. Row 0, the anchor, is the worker's own answer; row 1 a worker taken
// over that answers the most records the client takes for the document, as
// empty attributes of one element, the costliest records to read.
long status_kib(std::string_view field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::string_view(line).starts_with(field)) kib = std::strtol(line + field.size(), nullptr, 10);
  std::fclose(f);
  return kib;
}

void BM_AnswerPeak(benchmark::State& state) {
  constexpr std::size_t kDocument = std::size_t{20} << 20;
  bool hostile = state.range(0) == 1;
  double peak = 0;
  bool shown = false;
  for (auto _ : state) {
    if (hostile)
      vrem::mail::html::set_worker_program(VREM_HTML_STAND_IN, {"at-bound"});
    else
      vrem::mail::html::set_worker_program("");
    vrem::mail::html::prestart();
    // The high-water mark starts again from what the process holds now.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    long before = status_kib("VmRSS:");
    {
      std::string html;
      html.reserve(kDocument);
      for (int i = 0; html.size() < kDocument; ++i)
        html += "<p>Paragraph " + std::to_string(i) + " of a <b>long</b> letter, <a href=\"https://example.com/\">with a link</a>.</p>\n";
      auto r = vrem::mail::sanitize::sanitize_html(html, nullptr, {});
      shown = !r.html.empty();
      benchmark::DoNotOptimize(r);
    }
    peak = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  }
  vrem::mail::html::set_worker_program("");
  state.counters["doc_MiB"] = static_cast<double>(kDocument >> 20);
  state.counters["peak_MiB"] = peak;
  state.counters["allowed_MiB"] = static_cast<double>(4 * (kDocument >> 20) + 64);
  state.counters["shown"] = shown;
}
BENCHMARK(BM_AnswerPeak)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
