/*
 * Checks how remote images in a mail are fetched and turned into data URLs, on three levels: the
 * batch routine driven by a scripted source, the HTTP client against a local fake server, and
 * message rendering with a source or with none. The scripted source counts calls and overlap, so
 * limits are observed without a network. Each test runs its coroutines to the end through
 * platform::block_on, and those that compare log lines capture stderr around that call. The Limits
 * builders choose the time bounds: short where a time-out is the subject, wide where it would only
 * disturb the result.
 */
#include "mail/mime/remote.hpp"
#include "mail/mime/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>

#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "support/fake_http.hpp"

namespace vrem::mail::remote {
namespace {

using namespace std::chrono_literals;

// Parameters after the semicolon are cut, case is folded and outer spaces are trimmed. A wildcard,
// an empty subtype or a second word after the type gives no value at all.
TEST(RemoteMime, ImageMimeTable) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  } rows[] = {
      {"image/png; charset=binary", "image/png"}, {"IMAGE/JPEG", "image/jpeg"}, {" image/svg+xml ", "image/svg+xml"},
      {"image/*", std::nullopt},                 {"text/html", std::nullopt}, {"image/", std::nullopt},
      {"", std::nullopt},                        {"image/png x", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(image_mime(r.in), r.out) << r.in;
}

// A scripted source: each URL's answer, after a delay; counts concurrency.
class Scripted final : public ImageFetcher {
 public:
  struct Answer {
    Result<Fetched> result;
    std::chrono::milliseconds delay{0};
  };
  // Asked once per fetch, before the delay. It must be set before the first fetch, because calling
  // an empty std::function throws.
  std::function<Answer(const std::string&)> script;
  // Atomics keep the counts right even if fetches run on several threads; peak is the highest
  // in_flight seen so far.
  std::atomic<int> in_flight{0}, peak{0}, calls{0};
  std::vector<std::size_t> max_sizes;

  asio::awaitable<Result<Fetched>> fetch(std::string url, std::size_t max_size) override {
    ++calls;
    int now = ++in_flight;
    int p = peak.load();
    // Raises peak to now unless a higher value is already there. A failed exchange reloads p: with
    // now 3 and p 2, if another fetch stores 4 first, p becomes 4 and the loop ends without
    // writing.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    Answer a = script(url);
    // The count drops in a destructor so that it also falls when a time-out destroys the coroutine
    // while it sleeps. A plain decrement before co_return would be skipped then, and peak would
    // drift upwards.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight};
    if (a.delay.count() > 0) co_await platform::sleep_for(a.delay);
    (void)max_size;
    co_return a.result;
  }
};

Limits quick() {
  Limits l;
  // Far below the 2000 ms answer scripted in FailuresAndTimeoutsAreLogged and above the 150 ms
  // ones in OverallDeadlineAbandonsTheRest; changing it can alter which limit those tests hit.
  l.per_fetch = 200ms;
  l.overall = 2s;
  return l;
}

// For the real HTTP client: nothing here tests its time-outs, and a loaded
// machine can take longer than quick()'s 200 ms to set up a first transfer.
Limits against_server() {
  Limits l;
  l.per_fetch = 10s;
  return l;
}

// For tests of what is kept, not of time: bounds no loaded machine reaches.
Limits roomy() {
  Limits l;
  l.per_fetch = 60s;
  l.overall = 120s;
  return l;
}

// The numbers make every URL distinct, so a map's size counts images and a script can pick one by
// its index, starting at 0.
std::vector<std::string> urls(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("http://img/" + std::to_string(i));
  return out;
}

TEST(RemoteInline, FirstFiftyAtMostFourInFlight) {
  Scripted s;
  // The 5 ms pause makes the fetches overlap. Without it each could finish before the next began,
  // and peak would not show the limit.
  s.script = [](const std::string&) { return Scripted::Answer{Fetched{"image/png", "x"}, 5ms}; };
  auto map = platform::block_on(inline_remote_images(s, urls(60), roomy()));
  EXPECT_EQ(s.calls.load(), 50);
  // An exact 4 proves both that the bound holds and that fetches really run side by side.
  EXPECT_EQ(s.peak.load(), 4);
  EXPECT_EQ(map.size(), 50u);
  // The single byte of "x" is 0x78, which is eA== in base64. The key is the URL as it was asked
  // for.
  EXPECT_EQ(map.at("http://img/0"), "data:image/png;base64,eA==");
  EXPECT_FALSE(map.contains("http://img/55"));
}

TEST(RemoteInline, SizeRulesAndTotalCap) {
  Scripted s;
  const std::size_t mib5 = 5'242'880;
  s.script = [&](const std::string& url) -> Scripted::Answer {
    if (url == "http://img/0") return {Fetched{"image/png", ""}};             // empty: silent
    if (url == "http://img/1") return {Fetched{"text/html", "x"}};            // not an image: silent
    // One byte over 5 MiB. The scripted source ignores max_size and hands it over, so the batch
    // routine has to refuse it by itself.
    if (url == "http://img/2") return {Fetched{"image/png", std::string(mib5 + 1, 'a')}};
    return {Fetched{"image/gif", std::string(mib5, 'a')}};
  };
  testing::internal::CaptureStderr();
  auto map = platform::block_on(inline_remote_images(s, urls(8), roomy()));
  std::string err = testing::internal::GetCapturedStderr();
  // URLs 0 to 2 give nothing, and 3 to 7 offer 5,242,880 bytes each. Four of them make 20,971,520,
  // which fills the total exactly, so the fifth has no room.
  EXPECT_EQ(map.size(), 4u);  // exactly 20 MiB of the five 5 MiB images
  EXPECT_FALSE(map.contains("http://img/0"));
  EXPECT_FALSE(map.contains("http://img/2"));
  // Images refused for emptiness, type, size or the total leave no log line, unlike failed
  // fetches. A time-out would write one, hence roomy().
  EXPECT_EQ(err, "");
}

TEST(RemoteInline, FailuresAndTimeoutsAreLogged) {
  Scripted s;
  s.script = [](const std::string& url) -> Scripted::Answer {
    if (url == "http://img/0") return {fail("HTTP 404 Not Found")};
    // Ten times the per-fetch limit of quick(), so a good answer is lost to the time-out and
    // logged as "prazo". URL 2 must still arrive: one bad image does not cost the others.
    if (url == "http://img/1") return {Fetched{"image/png", "x"}, 2000ms};
    return {Fetched{"image/png", "y"}};
  };
  testing::internal::CaptureStderr();
  auto map = platform::block_on(inline_remote_images(s, urls(3), quick()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mail] imagem remota descartada (http://img/0): HTTP 404 Not Found\n"), std::string::npos);
  EXPECT_NE(err.find("[mail] imagem remota descartada (http://img/1): prazo\n"), std::string::npos);
  EXPECT_EQ(map.size(), 1u);
}

TEST(RemoteInline, OverallDeadlineAbandonsTheRest) {
  Scripted s;
  // 150 ms stays under the 200 ms per fetch, so only the overall limit can end the batch. With
  // four at a time, 400 ms has room for two full rounds, about 8 of the 50 images.
  s.script = [](const std::string&) { return Scripted::Answer{Fetched{"image/png", "x"}, 150ms}; };
  Limits l = quick();
  l.overall = 400ms;
  testing::internal::CaptureStderr();
  auto map = platform::block_on(inline_remote_images(s, urls(50), l));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mail] prazo total das imagens remotas estourou; o resto sai\n"), std::string::npos);
  // Only upper bounds, because the number finished in time depends on how loaded the machine is.
  EXPECT_LT(map.size(), 50u);
  EXPECT_LT(s.calls.load(), 50);
}

TEST(RemoteInline, NoFetchLogsEveryUrl) {
  NoFetch none;
  testing::internal::CaptureStderr();
  auto map = platform::block_on(inline_remote_images(none, urls(2), quick()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(map.empty());
  EXPECT_NE(err.find("[mail] imagem remota descartada (http://img/1): indisponível\n"), std::string::npos);
}

TEST(RemoteHttp, FetchRulesAgainstServer) {
  test::FakeHttp server;
  server.on("GET", "/ok.png", test::Reply::text("PNG", "image/png; charset=binary"));
  server.on("GET", "/missing", test::Reply::status_only(404));
  // The phrase is the standard one whatever the server sent (HTTP/2 sends none).
  server.on("GET", "/gone", test::Reply::status_only(410, "Whatever"));
  server.on("GET", "/page", test::Reply::text("<p>", "text/html"));
  server.on("GET", "/big", test::Reply::text(std::string(11, 'a'), "image/png"));
  // Chunks of 6 and 5 bytes each fit the limit of 10 but add up to 11, so the client must check
  // the running sum. The single chunk of /exact is exactly 10 and passes.
  server.on("GET", "/bigstream", test::Reply::stream({{0ms, std::string(6, 'a')}, {0ms, std::string(5, 'a')}}, "image/png"));
  server.on("GET", "/exact", test::Reply::stream({{0ms, std::string(10, 'a')}}, "image/png"));
  auto f = HttpFetcher::create(against_server());
  ASSERT_TRUE(f);
  auto get = [&](const std::string& path) { return platform::block_on((*f)->fetch(server.url(path), 10)); };
  auto ok = get("/ok.png");
  ASSERT_TRUE(ok) << ok.error();
  // The fetcher hands the content type on with its parameters, which image_mime would cut.
  EXPECT_EQ(ok->mime, "image/png; charset=binary");
  EXPECT_EQ(ok->bytes, "PNG");
  // last() is the latest request, so the headers are read before the next get().
  EXPECT_EQ(server.last().header("Accept"), "image/*");
  EXPECT_EQ(server.last().header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(get("/missing").error(), "HTTP 404 Not Found");
  EXPECT_EQ(get("/gone").error(), "HTTP 410 Gone");
  EXPECT_EQ(get("/page").error(), "não é imagem (text/html)");
  EXPECT_EQ(get("/big").error(), "grande demais");
  EXPECT_EQ(get("/bigstream").error(), "grande demais");
  auto exact = get("/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), 10u);
  auto scheme = platform::block_on((*f)->fetch("file:///etc/passwd", 10));
  EXPECT_FALSE(scheme);
  // One request for each of the seven get() calls above, so nothing was retried. The check has to
  // stay ahead of the redirects, which add requests of their own.
  EXPECT_EQ(server.request_count(), 7u);

  // Five redirects are followed, a sixth is not.
  for (int n = 1; n <= 6; ++n)
    server.on("GET", "/hop" + std::to_string(n), test::Reply::redirect("/hop" + std::to_string(n - 1)));
  server.on("GET", "/hop0", test::Reply::text("PNG", "image/png"));
  // Each /hopN points to the one below it and /hop0 holds the image, so /hop5 needs exactly five
  // redirects and /hop6 six.
  auto five = get("/hop5");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->bytes, "PNG");
  auto six = get("/hop6");
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().find("error following redirect"), std::string::npos) << six.error();
}

}  // namespace
}  // namespace vrem::mail::remote

namespace vrem::mail::remote {
namespace {

const std::string kHtmlMail =
    "Subject: x\r\nContent-Type: text/html\r\n\r\n<p><img src=\"http://127.0.0.1:1/a.png\"><img src=\"http://127.0.0.1:1/b.png\"></p>\r\n";

TEST(RemoteRender, WithoutSourceBlocks) {
  shared::mail::MailSummary summary;
  auto raw = std::make_shared<const std::string>(kHtmlMail);
  // A null source means that fetching is not allowed: both images lose their src and the flag is
  // raised.
  auto m = platform::block_on(service::render(raw, summary, nullptr));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->html, "<p><img><img></p>\n");
  EXPECT_TRUE(m->remote_images_blocked);
}

TEST(RemoteRender, NoFetchLogsAndDoesNotBlock) {
  shared::mail::MailSummary summary;
  auto raw = std::make_shared<const std::string>(kHtmlMail);
  NoFetch none;
  testing::internal::CaptureStderr();
  auto m = platform::block_on(service::render(raw, summary, &none));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->html, "<p><img><img></p>\n");
  // The HTML is the same as with no source, yet the flag stays down: it tells that images were not
  // allowed, not that fetching them failed.
  EXPECT_FALSE(m->remote_images_blocked);
  // The fetches run side by side, so their lines come in completion order.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < err.size();) {
    auto nl = err.find('\n', at);
    // Without a final newline nl is npos, so the length is huge and substr simply takes the rest;
    // at then moves to the end and stops the loop.
    lines.push_back(err.substr(at, nl - at));
    at = nl == std::string::npos ? err.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[mail] imagem remota descartada (http://127.0.0.1:1/a.png): indisponível",
                       "[mail] imagem remota descartada (http://127.0.0.1:1/b.png): indisponível"}));
}

TEST(RemoteRender, FetchedImagesInlined) {
  shared::mail::MailSummary summary;
  test::FakeHttp server;
  server.on("GET", "/a.png", test::Reply::text("PNG", "image/png"));
  std::string mail = "Subject: x\r\nContent-Type: text/html\r\n\r\n<img src=\"" + server.url("/a.png") + "\">";
  auto f = HttpFetcher::create(against_server());
  ASSERT_TRUE(f);
  auto m = platform::block_on(service::render(std::make_shared<const std::string>(mail), summary, f->get()));
  ASSERT_TRUE(m);
  // The three bytes of "PNG" encode to UE5H, with no padding.
  EXPECT_EQ(m->html, "<img src=\"data:image/png;base64,UE5H\">");
  EXPECT_FALSE(m->remote_images_blocked);
}

TEST(RemoteRender, UnreadableMessageMakesNoRequest) {
  shared::mail::MailSummary summary;
  Scripted s;
  s.script = [](const std::string&) { return Scripted::Answer{fail("x")}; };
  auto m = platform::block_on(service::render(std::make_shared<const std::string>(""), summary, &s));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Não consegui ler o conteúdo desta mensagem.");
  // The empty message is refused before the source is asked for anything.
  EXPECT_EQ(s.calls.load(), 0);
}

// HTML its parser cannot get through, with remote images allowed: parsed
// once (one worker lost, one log line); with no text body the message is
// shown as the HTML's text under the line that says its formatting could
// not be shown, beside a text body with that text.
TEST(RemoteRender, LostHtmlIsParsedOnceAndNeverBlank) {
  shared::mail::MailSummary summary;
  const std::string killers[] = {"<table><math><th><mo><select></table>", "<table><math><select><mi><select></table>"};
  for (const auto& h : killers) {
    SCOPED_TRACE(h);
    std::string only = "Subject: x\r\nContent-Type: text/html\r\n\r\n" + h;
    std::string beside =
        "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\n"
        "Content-Type: text/plain\r\n\r\npalavras\r\n--B\r\nContent-Type: text/html\r\n\r\n" +
        h + "\r\n--B--\r\n";
    for (bool allowed : {false, true}) {
      SCOPED_TRACE(allowed ? "remote images allowed" : "remote images blocked");
      Scripted s;
      s.script = [](const std::string&) { return Scripted::Answer{fail("x")}; };
      testing::internal::CaptureStderr();
      auto m = platform::block_on(service::render(std::make_shared<const std::string>(only), summary, allowed ? &s : nullptr));
      std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(m) << m.error();
      // Neither input contains any text of its own, so the notice stands alone.
      EXPECT_EQ(m->text, "A formatação desta mensagem não pôde ser mostrada.");
      EXPECT_FALSE(m->html);
      EXPECT_TRUE(m->html_lost);
      EXPECT_EQ(s.calls.load(), 0);
      std::size_t ended = 0;
      // Each search starts one past the last hit, so every occurrence is counted once.
      for (auto at = err.find("HTML parser worker ended"); at != std::string::npos;
           at = err.find("HTML parser worker ended", at + 1))
        ++ended;
      EXPECT_EQ(ended, 1u) << err;

      auto t = platform::block_on(service::render(std::make_shared<const std::string>(beside), summary, allowed ? &s : nullptr));
      ASSERT_TRUE(t) << t.error();
      // The plain part is shown without the notice, while html_lost still reports that the HTML
      // part was dropped.
      EXPECT_EQ(t->text, "palavras");
      EXPECT_FALSE(t->html);
      EXPECT_TRUE(t->html_lost);
    }
  }
}

}  // namespace
}  // namespace vrem::mail::remote
