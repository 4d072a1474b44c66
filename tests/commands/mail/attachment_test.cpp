// The proposed file name of a saved attachment.
#include <gtest/gtest.h>

#include "commands/mail/attachment.hpp"

namespace vrem::commands::mail {
namespace {

TEST(SafeFileName, LastComponentTrimmedWithoutLeadingDotsAndControls) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"relatorio.pdf", "relatorio.pdf"},
      {"pasta/sub/arquivo.txt", "arquivo.txt"},
      {"C:\\Users\\ana\\nota.txt", "nota.txt"},
      {"a\\b/c", "c"},
      {"  .config  ", "config"},
      {"...", "anexo"},
      {"", "anexo"},
      {"pasta/", "anexo"},
      {"\xE2\x80\x83 \t", "anexo"},  // Unicode white space only
      {". x", " x"},                // trimmed first, dots skipped after
      {"foto da reunião.jpg", "foto da reunião.jpg"},
      {"a\tb\nc.txt", "abc.txt"},
      {"x\x7F\xC2\x85\xC2\x9F" "y\xC2\xA0z", "xy\xC2\xA0z"},  // DEL, C1 dropped; U+00A0 inside stays
      {".\x01\x02", ""},  // only controls after the dots: empty, not "anexo"
      {"..\\..\\etc\\passwd", "passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vrem::commands::mail
