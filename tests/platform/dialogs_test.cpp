// The dialogs as awaitables, and the paths their answers become.
#include <gtest/gtest.h>

#include <thread>

#include "platform/dialogs.hpp"
#include "platform/runtime.hpp"

namespace vrem::platform::dialogs {
namespace {

// One table covers both outcomes, so an accepted entry sits beside the near miss that must be
// refused, and a refusal has the same text whatever its cause.
TEST(DialogPaths, EntriesBecomeLocalPathsOrAreRefused) {
  struct Case {
    std::string entry;
    std::string want;  // "ERR" for a refusal
  };
  const Case cases[] = {
      {"/home/ana/relatório.pdf", "/home/ana/relatório.pdf"},
      {"/tmp/a%20b", "/tmp/a%20b"},  // a path is not decoded
      {"file:///tmp/a%20b%C3%A7.txt", "/tmp/a bç.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE://LocalHost/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///tmp/x?y#z", "/tmp/x"},
      {"file://server/share/x", "ERR"},
      {"https://example.com/x", "ERR"},
      {"smb://server/x", "ERR"},
      {"file:relative", "ERR"},
  };
  for (const auto& c : cases) {
    auto got = local_path(c.entry);
    if (c.want == "ERR") {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error(), "URL is not a valid path");
    } else {
      ASSERT_TRUE(got) << c.entry << ": " << got.error();
      EXPECT_EQ(got->string(), c.want);
    }
  }
  // Display text must be valid UTF-8 even when the path is not: the lone byte FF becomes U+FFFD,
  // the bytes EF BF BD. The literal is split before "b" because the hex escape would take that
  // letter as another digit.
  EXPECT_EQ(display(std::filesystem::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

// A shell whose dialogs answer later from another thread, or never.
class LateShell final : public shell::Backend {
 public:
  bool drop = false;
  Status emit(std::string_view, std::string_view) override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  Status notify(std::string_view, std::string_view) override { return {}; }
  void open_dialog(shell::OpenDialog, shell::OpenAnswer answer) override {
    if (drop) return;  // the dialog went away: the callback is dropped unanswered
    // The thread owns the moved callback, so it can answer after this method has returned.
    std::thread([answer = std::move(answer)] { answer(std::vector<std::string>{"/a", "/b"}); }).detach();
  }
  void save_dialog(shell::SaveDialog o, shell::SaveAnswer answer) override {
    if (drop) return;
    std::thread([answer = std::move(answer), name = o.default_name] { answer("/chosen/" + name); }).detach();
  }
  void exit(int) override {}
  Status restart() override { return {}; }
  Status set_window_icon(std::span<const unsigned char>) override { return {}; }
  Result<int> run(shell::App&) override { return 0; }
};

TEST(DialogAnswers, AnswerFromAnotherThreadOrNoneWhenTheDialogGoesAway) {
  auto backend = std::make_unique<LateShell>();
  // Taken before the move into the app, which owns the backend from then on; the pointer is good
  // only while app lives.
  auto* late = backend.get();
  shell::App app(std::move(backend));
  auto opened = block_on(ask_open(app, {}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (std::vector<std::string>{"/a", "/b"}));
  shell::SaveDialog save;
  save.default_name = "x.pdf";
  EXPECT_EQ(block_on(ask_save(app, save)), "/chosen/x.pdf");

  // Both asks must still return, with no answer, when the callback is destroyed uncalled.
  late->drop = true;
  EXPECT_FALSE(block_on(ask_open(app, {})));
  EXPECT_FALSE(block_on(ask_save(app, save)));
}

}  // namespace
}  // namespace vrem::platform::dialogs
