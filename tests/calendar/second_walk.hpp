// A second, independent walk of recurring events: recurring-ical-events over
// python3-icalendar (ics_instances.py), run on resources written to files;
// and the output of such a helper.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tmpdir.hpp"

namespace vrem::calendar::second_walk {

inline constexpr const char* kPython = "/usr/bin/python3";

// What a shell command writes on its standard output.
inline std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

inline bool available() {
  const std::string cmd = std::string(kPython) + " -c 'import recurring_ical_events' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The instances each resource shows in [from, to) ("%Y-%m-%dT%H:%M:%SZ"),
// sorted, as "start end summary"; one JSON array per resource in order, or
// an object with "exception" where the second walk could not read it.
// With `wall`, each time on its own wall clock (see ics_instances.py).
inline std::vector<nlohmann::json> shown(const std::vector<std::string>& resources, const std::string& from,
                                         const std::string& to, bool wall = false) {
  test::TempDir dir("second-walk");
  std::string cmd = std::string(kPython) + " '" + VREM_SOURCE_DIR + "/tests/calendar/ics_instances.py' " +
                    (wall ? "--wall " : "") + from + " " + to;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    paths.push_back(dir.write("r" + std::to_string(i) + ".ics", resources[i]).string());
    cmd += " '" + paths.back() + "'";
  }
  const nlohmann::json all = nlohmann::json::parse(output_of(cmd), nullptr, false);
  std::vector<nlohmann::json> each;
  for (const std::string& p : paths) each.push_back(all.is_object() && all.contains(p) ? all[p] : nlohmann::json());
  return each;
}

}  // namespace vrem::calendar::second_walk
