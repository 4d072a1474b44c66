// A second, independent reader (python3-icalendar) parses what the writer and
// the patcher produce; the fields it reads must agree with ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/patch.hpp"
#include "calendar/second_walk.hpp"
#include "support/tmpdir.hpp"

namespace vrem::calendar::ics {
namespace {

using json = nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// True when the interpreter runs and the import succeeds. An absent interpreter makes the shell
// end with a non-zero status too, so both cases lead to a skipped test.
bool python_has_icalendar() {
  std::string cmd = std::string(kPython) + " -c 'import icalendar' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Quotes a path for the shell. A single quote cannot be escaped inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the second reader over the files; its answer keyed by path.
json second_reader(const std::vector<std::string>& paths) {
  std::string cmd = std::string(kPython) + " " + quoted(std::string(VREM_SOURCE_DIR) + "/tests/calendar/ics_crosscheck.py");
  for (const auto& p : paths) cmd += " " + quoted(p);
  // Parses without exceptions: output that is no JSON gives a discarded value, which the caller's
  // object check then reports.
  return json::parse(second_walk::output_of(cmd), nullptr, false);
}

// Gives our time the shape of the second reader's answer: one key, date or date_time, or null when
// neither is set.
json gtime_json(const model::GTime& t) {
  if (t.date) return {{"date", *t.date}};
  if (t.date_time) return {{"date_time", *t.date_time}};
  return nullptr;
}

const model::Instant kNow = *model::instant("2024-04-30T09:08:07Z");

TEST(CalendarIcsCrossCheck, SecondReaderAgreesOnWrittenAndPatchedResources) {
  if (!python_has_icalendar()) GTEST_SKIP() << kPython << " cannot import icalendar";
  test::TempDir tmp("ics");

  // Mixes characters the writer has to escape, characters of two to four octets, and a run of 90
  // letters that forces folding. The literal is split after \xA7 because the "a" that follows
  // would be read as another hex digit.
  std::string long_text = "Pauta: or\xC3\xA7" "amento; custos, prazos\\ e riscos\nSegunda linha com acentos "
                          "\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA e s\xC3\xADmbolos \xE2\x82\xAC \xF0\x9F\x93\x85 " +
                          std::string(90, 'x') + " \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80 fim";
  json timed = {{"summary", "Reuni\xC3\xA3o, sala 2; bloco \"B\""},
                {"description", long_text},
                {"start", {{"dateTime", "2024-05-01T10:00:00-03:00"}}},
                {"end", {{"dateTime", "2024-05-01T11:30:00-03:00"}}},
                {"extendedProperties", {{"private", {{"vremEventId", "65f0c0ffee"}}}}}};
  json all_day = {{"summary", std::string(80, 'a') + "\xC3\xA3"},
                  {"description", ""},
                  {"start", {{"date", "2024-05-01"}}},
                  {"end", {{"date", "2024-05-04"}}},
                  {"extendedProperties", {{"private", {{"vremEventId", "ev-2"}}}}}};
  // Lies past the year 2262, where a signed 64-bit count of nanoseconds since 1970 ends.
  json far = {{"summary", "Depois de 2262"},
              {"start", {{"dateTime", "2300-01-01T12:00:00Z"}}},
              {"end", {{"dateTime", "2300-01-01T13:00:00Z"}}}};

  std::string fixture = test::read_file(std::string(VREM_TEST_DATA) + "/calendar/recurring_lf.ics");
  // The order is relied on: the checks after the loop pick resources by index. The last entry
  // turns a timed resource into a whole-day one.
  std::vector<std::pair<std::string, std::string>> resources = {
      {"new_timed.ics", new_resource("n1@vrem-client", timed, kNow)},
      {"new_all_day.ics", new_resource("n2@vrem-client", all_day, kNow)},
      {"new_far.ics", new_resource("n3@vrem-client", far, kNow)},
      {"patched_other_writer.ics", patch_resource(fixture, timed).value()},
      {"patched_all_day.ics", patch_resource(new_resource("n4@vrem-client", timed, kNow), all_day).value()},
  };
  std::vector<std::string> paths;
  for (const auto& [name, text] : resources) paths.push_back(tmp.write(name, text).string());

  json theirs = second_reader(paths);
  ASSERT_TRUE(theirs.is_object()) << "the second reader gave no JSON";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    SCOPED_TRACE(resources[i].first);
    // Indexing inserts null for a path the second reader did not answer, and the next check then
    // stops the test.
    const json& t = theirs[paths[i]];
    ASSERT_TRUE(t.is_object()) << t.dump();
    ASSERT_FALSE(t.contains("exception")) << t.dump();
    // The only complaint allowed is about the fixture's line without ":",
    // which the patcher keeps as it stands.
    for (const json& e : t["errors"]) {
      EXPECT_NE(e.get<std::string>().find("no colon here is kept"), std::string::npos) << e;
    }
    std::optional<model::GEvent> ours = to_gevent(paths[i], resources[i].second);
    ASSERT_TRUE(ours);
    EXPECT_EQ(t["summary"], ours->summary);
    EXPECT_EQ(t["description"], ours->description);
    EXPECT_EQ(t["location"], ours->location);
    EXPECT_EQ(t["start"], gtime_json(ours->start));
    EXPECT_EQ(t["end"], gtime_json(ours->end));
    EXPECT_EQ(t["vrem_id"], ours->vrem_id ? json(*ours->vrem_id) : json(nullptr));
  }
  // And what both read is what was written.
  EXPECT_EQ(theirs[paths[0]]["summary"], timed["summary"]);
  // Two readers could agree on a wrong text, so these checks compare with the input itself; 10:00
  // at -03:00 must read as 13:00Z.
  EXPECT_EQ(theirs[paths[0]]["description"], long_text);
  EXPECT_EQ(theirs[paths[0]]["start"], json({{"date_time", "2024-05-01T13:00:00Z"}}));
  EXPECT_EQ(theirs[paths[1]]["end"], json({{"date", "2024-05-04"}}));
  // UID and location come from the fixture; the body names neither, so the patch has to leave
  // them.
  EXPECT_EQ(theirs[paths[3]]["uid"], "abc123@google.com");
  EXPECT_EQ(theirs[paths[3]]["location"], "Sala 2, Bloco B");
  EXPECT_EQ(theirs[paths[4]]["uid"], "n4@vrem-client");
}

}  // namespace
}  // namespace vrem::calendar::ics
