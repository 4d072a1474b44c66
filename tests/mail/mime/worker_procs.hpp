#pragma once
// The HTML parser's worker processes a test process has started, read from
// /proc.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vrem::test {

// A file of /proc, or "" once its process has gone.
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
};

// The processes of the HTML parser's program (its fork servers and their
// workers) that are not zombies.
inline std::vector<ProcEntry> html_processes() {
  namespace fs = std::filesystem;
  std::vector<ProcEntry> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_proc_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    if (read_proc_file(e.path() / "cmdline").starts_with("vrem-html-worker"))
      out.push_back({std::stoi(name), ppid, state});
  }
  return out;
}

// The live fork servers that `client` started (one at a time, but one
// being ended may still show).
inline std::vector<pid_t> fork_servers_of(pid_t client) {
  std::vector<pid_t> out;
  for (const ProcEntry& p : html_processes())
    if (p.ppid == client) out.push_back(p.pid);
  return out;
}

// The live workers of `client`: the children of its fork servers (a dead
// one that is not yet reaped is a zombie and is left out).
inline std::vector<pid_t> workers_of(pid_t client) {
  std::vector<ProcEntry> all = html_processes();
  std::vector<pid_t> out;
  for (const ProcEntry& p : all)
    for (const ProcEntry& server : all)
      if (server.ppid == client && p.ppid == server.pid) out.push_back(p.pid);
  return out;
}

}  // namespace vrem::test
