#pragma once
// vrem-ipc (the back end on the headless shell, a process of its own) as a
// child process, driven one line at a time: steps written to its input,
// replies read by call id, and the events it printed meanwhile kept in order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace vrem::test {

// vrem-ipc as a child process, driven one line at a time.
class IpcChild {
  using json = nlohmann::json;
 public:
  explicit IpcChild(const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> texts;
    for (const auto& [k, v] : all) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string bin = VREM_IPC_BIN;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    pid_ = pid;
  }
  ~IpcChild() {
    kill();
    (void)wait(std::chrono::seconds(10));
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  IpcChild(const IpcChild&) = delete;
  IpcChild& operator=(const IpcChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes one step; false once the child is gone.
  bool send(const json& step) {
    std::string line = step.dump() + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The reply line of the call with that id, or none within the time.
  std::optional<json> reply(const std::string& id, std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        json line = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (line.is_object() && line.contains("event")) events_.push_back(line);
        if (line.is_object() && line.value("id", json()) == json(id)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Calls a command and answers its "ok" value, or {"ERR": ...}.
  json call(const std::string& name, const json& args) {
    const std::string id = fmt::format("c{}", ++calls_);
    if (!send({{"cmd", name}, {"args", args}, {"id", id}})) return {{"ERR", "the child is gone"}};
    auto r = reply(id);
    if (!r) return {{"ERR", "no answer"}};
    if (r->contains("ok")) return (*r)["ok"];
    return {{"ERR", r->value("err", json())}};
  }
  // The events read so far ({"event": NAME, "payload": ...}), oldest first;
  // `settle` reads what the child printed until it ends or that time passed.
  const std::vector<json>& events(std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    (void)reply("\x01 no such call", std::chrono::duration_cast<std::chrono::seconds>(settle));
    return events_;
  }
  // Sends a signal to the child.
  void signal(int sig) {
    if (pid_t pid = pid_.load(); pid > 0) ::kill(pid, sig);
  }
  void kill() {
    if (pid_t pid = pid_.load(); pid > 0) ::kill(pid, SIGKILL);
  }
  // The exit status, -1 when killed by a signal, none while it still runs.
  std::optional<int> wait(std::chrono::seconds within) {
    if (pid_ <= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      int st = 0;
      pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::atomic<pid_t> pid_{-1};
  std::optional<int> status_;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<json> events_;
  int calls_ = 0;
};

}  // namespace vrem::test
