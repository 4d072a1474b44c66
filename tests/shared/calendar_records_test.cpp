#include "shared/calendar.hpp"

#include <gtest/gtest.h>

#include "shared/json.hpp"

namespace vrem::shared::calendar {
namespace {

TEST(CalendarRecordsSyncScope, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    Result<SyncScope> want;
  } cases[] = {
      {R"({"card_ids":[],"user_id":"u","extra":{"x":1}})", SyncScope{"u", {}}},
      {R"(["u",["c1"]])", SyncScope{"u", {"c1"}}},
      {R"({"card_ids":[]})", std::unexpected("missing field `user_id`")},
      {R"({})", std::unexpected("missing field `user_id`")},
      {R"({"user_id":"u"})", std::unexpected("missing field `card_ids`")},
      {R"({"user_id":"u","user_id":"v","card_ids":[]})", std::unexpected("duplicate field `user_id`")},
      {R"(["u"])", std::unexpected("invalid length 1, expected struct SyncScope with 2 elements")},
      {R"(["u",[],1])", std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"({"user_id":"u","card_ids":[]} x)", std::unexpected("trailing characters")},
      {R"("u")", std::unexpected("invalid type: string \"u\", expected struct SyncScope")},
      {R"({"user_id":1,"card_ids":[]})", std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"user_id":"u","card_ids":["a",2]})", std::unexpected("invalid type: integer `2`, expected a string")},
  };
  for (const auto& c : cases) {
    Result<SyncScope> got = from_json_text<SyncScope>(c.text);
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      // The reader appends its position (" at line {} column {}").
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().substr(0, got.error().find(" at line")), c.want.error()) << c.text;
    }
  }
  // From a parsed value (no position).
  Result<SyncScope> more = from_json_value<SyncScope>(nlohmann::json::parse(R"([["u"],[]])"));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "invalid type: sequence, expected a string");
}

TEST(CalendarRecordsWrite, CompactKeysInOrderNothingLeftOut) {
  EXPECT_EQ(to_json_text(SyncReport{}),
            R"({"pushed":0,"pulled":0,"deleted":0,"conflicts":0,"errors":[],"synced_event_ids":[]})");
  EXPECT_EQ(to_json_text(SyncReport{1, 2, 3, 4294967295u, {"falhou"}, {"a", "b"}}),
            R"({"pushed":1,"pulled":2,"deleted":3,"conflicts":4294967295,"errors":["falhou"],"synced_event_ids":["a","b"]})");
  EXPECT_EQ(to_json_text(CalendarSyncStatus{}),
            R"({"available":false,"connected":false,"email":"","calendars":[],"last_sync":"","last_error":"","via_mail":false})");
  CalendarSyncStatus status{true, true, "a@b.c", {GoogleCalendar{"id1", "Vrem", "#aabbcc", true, false, true}},
                            "2024-05-01T13:00:00+00:00", "", true};
  EXPECT_EQ(to_json_text(status),
            R"({"available":true,"connected":true,"email":"a@b.c","calendars":[{"id":"id1","name":"Vrem",)"
            R"("color":"#aabbcc","dedicated":true,"shown":false,"writable":true}],)"
            R"("last_sync":"2024-05-01T13:00:00+00:00","last_error":"","via_mail":true})");
  EXPECT_EQ(to_json_text(GoogleEvent{"c", "e", "(sem título)", "2024-05-01", "2024-05-01", true, "", ""}),
            R"j({"calendar_id":"c","id":"e","title":"(sem título)","start":"2024-05-01","end":"2024-05-01",)j"
            R"("all_day":true,"location":"","html_link":""})");
}

}  // namespace
}  // namespace vrem::shared::calendar
