#include "mail/mime/html_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/mime/parse.hpp"
#include "mail/mime/sanitize.hpp"

namespace vrem::mail {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Inputs that make the HTML parser assert or dereference NULL: the two of the
// report, their SVG twins, and every one the fuzzers found.
std::vector<fs::path> killers() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(VREM_TEST_DATA) / "html" / "parser-killers")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string with_html(std::string_view text_part, std::string_view html) {
  std::string m = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  if (text_part.empty()) return m + "Content-Type: text/html; charset=utf-8\r\n\r\n" + std::string(html);
  return m + "Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n" +
         std::string(text_part) + "\r\n--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + std::string(html) +
         "\r\n--B--\r\n";
}

class HtmlWorker : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = html::worker_limits(); }
  void TearDown() override { html::set_worker_limits(saved_); }
  // After any failure the next document is parsed by a fresh worker.
  static void expect_alive() {
    auto c = sanitize::sanitize_html("<p>still <b>here</b>", nullptr, {});
    EXPECT_EQ(c.html, "<p>still <b>here</b></p>");
  }
  html::WorkerLimits saved_;
};

TEST_F(HtmlWorker, ParserKillersCostOnlyTheirHtml) {
  auto files = killers();
  ASSERT_GE(files.size(), 2u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string h = read(f);
    EXPECT_FALSE(html::parse(h));  // the worker died on it
    EXPECT_EQ(sanitize::sanitize_html(h, nullptr, {}).html, "");
    EXPECT_TRUE(sanitize::remote_image_urls(h).empty());
    EXPECT_EQ(parse::html_to_text(h), "");

    std::string raw = with_html("plain words", h);
    auto m = parse::parse_message({raw.data(), raw.size()}, {}, std::nullopt);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "plain words");
    EXPECT_FALSE(m->html);
    EXPECT_FALSE(m->remote_images_blocked);

    std::string only = with_html("", h);
    auto o = parse::parse_message({only.data(), only.size()}, {}, std::nullopt);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->text, "");
    EXPECT_FALSE(o->html);
    expect_alive();
  }
}

TEST_F(HtmlWorker, TimeBoundEndsTheParseNotTheProcess) {
  std::string big;
  while (big.size() < (8u << 20)) big += "<table><tr><td><p>cell <b>bold</b> <i>it</i></td></tr></table>";
  html::set_worker_limits({.base = std::chrono::milliseconds(1), .per_mib = std::chrono::milliseconds(0)});
  EXPECT_FALSE(html::parse(big));
  html::set_worker_limits(saved_);
  expect_alive();
}

#if !defined(__SANITIZE_ADDRESS__) && !(defined(__has_feature) && __has_feature(address_sanitizer))
TEST_F(HtmlWorker, MemoryBoundEndsTheParseNotTheProcess) {
  std::string big;
  while (big.size() < (4u << 20)) big += "<div title=\"a long attribute value\"><span>x</span></div>";
  html::set_worker_limits({.memory = std::size_t{8} << 20});
  EXPECT_FALSE(html::parse(big));
  html::set_worker_limits(saved_);
  EXPECT_TRUE(html::parse(big));
}
#endif

TEST_F(HtmlWorker, ConcurrentDocumentsEachGetTheirOwnTree) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 20; ++k)
        got[i] = sanitize::sanitize_html("<p>n" + std::to_string(i) + "</p>", nullptr, {}).html;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "<p>n" + std::to_string(i) + "</p>");
}

// The records come from another process: whatever it answers, reading them
// never goes past their end.
TEST(HtmlTreeRecords, MalformedRecordsReadAsBad) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string element = std::string("E\0\0\x10\0", 5) + u32(0) + u32(0);
  struct Case {
    const char* what;
    std::string records;
    bool ok;
  };
  const Case cases[] = {
      {"empty document", "", true},
      {"element and its end", element + "X", true},
      {"text", "T" + u32(2) + "hi", true},
      {"element left open", element, false},
      {"end with nothing open", "X", false},
      {"text longer than the records", "T" + u32(100) + "hi", false},
      {"length cut short", "T\x01", false},
      {"unknown namespace", std::string("E\x07\0\x10\0", 5) + u32(0) + u32(0) + "X", false},
      {"attribute count past the end", std::string("E\0\0\x10\0", 5) + u32(0) + u32(1000) + "X", false},
      {"unknown record kind", "Q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    html::Tree t{c.records};
    html::TreeReader r(t);
    auto k = r.next();
    while (k != html::TreeReader::Kind::Done && k != html::TreeReader::Kind::Bad) k = r.next();
    EXPECT_EQ(k == html::TreeReader::Kind::Done, c.ok);
    EXPECT_EQ(sanitize::sanitize_tree(t, nullptr, {}).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace vrem::mail
