#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/mime/parse.hpp"

namespace vrem::mail::parse {
namespace {

namespace fs = std::filesystem;

// Messages the fuzzers found that once kept the parser busy without end or
// ate all memory (a multipart without a usable boundary whose Content-Type
// the MIME parser re-encoded). Each must simply give an answer.
TEST(ParseHostile, FuzzFindsAnswer) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(VREM_TEST_DATA) / "mime" / "hostile")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    Bytes b{raw.data(), raw.size()};
    auto m = parse_message(b, {}, std::nullopt);
    ASSERT_TRUE(m.has_value());
    (void)remote_urls(b);
    for (std::uint32_t i = 0; i < m->attachments.size(); ++i) EXPECT_TRUE(attachment_bytes(b, i).has_value());
  }
}

}  // namespace
}  // namespace vrem::mail::parse
