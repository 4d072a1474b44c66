// The calendar's shared rules: unfit calendars, marking and layers, and
// finding or creating the dedicated calendar.
#include "calendar/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/google_calendar.hpp"
#include "platform/runtime.hpp"

namespace vrem::calendar::service {
namespace {

using namespace std::chrono_literals;

const std::string kPrimary =
    "A agenda principal mistura o pessoal com o Vrem. Escolha ou crie uma agenda só para o Vrem.";
const std::string kClassroom =
    "Agendas do Google Sala de Aula são compartilhadas com a turma. Escolha ou crie uma agenda só para o Vrem.";

TEST(CalendarService, UnfitCalendars) {
  struct Case {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"Ana@Example.com", kPrimary},       {"ana@example.com", kPrimary},
      {"ana@example.co", std::nullopt},    {"classroom1234@group.calendar.google.com", kClassroom},
      {"Classroom1234", std::nullopt},     {"class", std::nullopt},
      {"", std::nullopt},                  {"ana@exämple.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unfit_for_vrem(c.id, "ana@example.com"), c.want) << c.id;
}

TEST(CalendarService, MarkAndLayers) {
  CalProfile p;
  p.calendar_id = "C";
  p.shown = {"A", "C"};
  std::vector<GoogleCalendar> listed(3);
  listed[0].id = "A";
  listed[1].id = "B";
  listed[2].id = "C";
  listed[1].writable = true;
  listed[1].shown = true;  // overwritten
  auto marked = mark(listed, p);
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0].id, "C");
  EXPECT_TRUE(marked[0].dedicated);
  EXPECT_FALSE(marked[0].shown);
  EXPECT_EQ(marked[1].id, "A");
  EXPECT_TRUE(marked[1].shown);
  EXPECT_EQ(marked[2].id, "B");
  EXPECT_FALSE(marked[2].shown || marked[2].dedicated);
  EXPECT_TRUE(marked[2].writable);

  p.calendar_id = "D";
  p.shown = {"X", "D", "Y", "X"};
  EXPECT_EQ(layer_ids(p), (std::vector<std::string>{"X", "Y", "X"}));
}

TEST(CalendarService, EnsureDedicatedFindsOrCreates) {
  test::FakeGoogleCalendar google;
  google_api::CalendarApi api{google.base(), google_api::Options{.timeout = 5s, .web_url = ""}};
  const std::string token = test::FakeGoogleCalendar::token();
  google.add_calendar({{"id", "shared"}, {"summary", "Vrem · Acme"}, {"accessRole", "writer"}});
  google.add_calendar({{"id", "renamed"}, {"summary", "Outro nome"}, {"accessRole", "reader"}});

  // Only shared with the user: a new one of the same name is created.
  auto made = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Acme"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(made->first, "shared");
  ASSERT_EQ(made->second.size(), 3u);
  EXPECT_EQ(made->second.back().id, made->first);
  EXPECT_EQ(made->second.back().name, "Vrem · Acme");

  // Now owned: found by name, nothing created.
  auto found = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Acme"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, made->first);
  EXPECT_EQ(found->second.size(), 3u);

  // The stored id wins whatever its name or role; an unknown one falls back to the name.
  auto by_id = platform::block_on(ensure_dedicated(api, token, "renamed", "Vrem · Acme"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->first, "renamed");
  auto lost = platform::block_on(ensure_dedicated(api, token, "deleted", "Vrem · Acme"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, made->first);

  // A calendar list that could not be read is no empty account: nothing is created.
  for (auto page : {test::Reply::text("<html>portal</html>", "text/html", 200), test::Reply::json("[]"),
                    test::Reply::status_only(500)}) {
    google.intercept([&page](const test::Recorded& r) -> std::optional<test::Reply> {
      if (r.method == "GET") return page;
      return std::nullopt;
    });
    auto failed = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Novo"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, google_api::ApiError::Kind::Other);
  }
  google.intercept(nullptr);
  auto after = platform::block_on(ensure_dedicated(api, token, "", "Vrem · Novo"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second.size(), 4u);  // the one created now, and no other before it
}

}  // namespace
}  // namespace vrem::calendar::service
