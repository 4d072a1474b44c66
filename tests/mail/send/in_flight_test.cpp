// The sends in flight and their file: what a run that ended with sends still
// going leaves for the next one, told once; a quit's wait for them.
#include "mail/send/in_flight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/tmpdir.hpp"

namespace vrem::mail::in_flight {
namespace {

using namespace std::chrono_literals;

TEST(SendsInFlight, WhatARunLeavesIsToldOnceByTheNextAndNeverConfusedWithItsOwn) {
  vrem::test::TempDir dir("in-flight");
  const auto file = dir / "sending.json";
  FileOf at = [file]() -> Result<std::filesystem::path> { return file; };
  {
    Sends run(at);
    auto sending = run.begin({"acc-1", "<a@x>", "Proposta", {"bob@example.org"}});
    auto filing = run.begin({"acc-2", "<b@x>", "Ata", {"ana@example.org", "rui@example.org"}});
    auto done = run.begin({"acc-1", "<c@x>", "Ok", {"bob@example.org"}});
    run.delivered(filing);
    run.end(done);
    (void)sending;
    EXPECT_EQ(run.count(), 2u);
    EXPECT_FALSE(run.settle(50ms));
    // The process ends here with two sends still going.
  }
  Sends next(at);
  auto mine = next.begin({"acc-3", "<d@x>", "Nova", {"x@example.org"}});
  auto left = next.left_over();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message_id, "<a@x>");
  EXPECT_FALSE(left[0].delivered);
  EXPECT_EQ(left[1].message_id, "<b@x>");
  EXPECT_TRUE(left[1].delivered);
  EXPECT_EQ(unsent_text(left[0]),
            "A mensagem \"Proposta\" para bob@example.org pode não ter sido enviada: o programa foi fechado durante o "
            "envio. Confira em Enviados antes de enviar de novo.");
  EXPECT_EQ(copy_missing_text(left[1]),
            "A mensagem \"Ata\" para ana@example.org, rui@example.org foi enviada, mas a cópia pode não ter sido "
            "guardada em Enviados: o programa foi fechado antes.");
  EXPECT_EQ(next.tell_left().size(), 2u);
  EXPECT_TRUE(next.tell_left().empty());
  EXPECT_TRUE(next.left_over().empty());
  // The file now holds only this run's send, and goes with it.
  auto now = from_file(vrem::test::read_file(file));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].message_id, "<d@x>");
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    next.end(mine);
  });
  EXPECT_TRUE(next.settle(20s));
  ender.join();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(Sends(at).left_over().empty());
}

TEST(SendsInFlight, AnUnreadableOrForeignFileLeavesNothingToTell) {
  for (std::string text : {"", "not json", R"({"sending":{}})", R"({"sending":[{"account_id":1},"x"]})"}) {
    vrem::test::TempDir dir("in-flight");
    vrem::test::write_file(dir / "sending.json", text);
    Sends s([&]() -> Result<std::filesystem::path> { return dir / "sending.json"; });
    EXPECT_TRUE(s.left_over().empty()) << text;
  }
}

}  // namespace
}  // namespace vrem::mail::in_flight
