// vrem-ipc: runs the back end with the headless shell and drives its command
// router from standard input, one JSON line per step:
//
//   {"cmd": NAME, "args": {...}, "id": ANY, "wait": false}
//   {"cmd": NAME, "bytes": BASE64}           (a raw-bytes payload)
//   {"sleep_ms": N}
//   {"open_dialog": [PATH, ...] or null}    (the next open dialog's answer)
//   {"save_dialog": PATH or null}           (the next save dialog's answer)
//   {"quit": true}                          (quits as the window's close does, exit 0)
//
// SIGTERM, SIGHUP and SIGINT quit the same way, whatever step is running.
// A quit waits for the mail sends in flight as the application does, or
// VREM_IPC_SEND_WAIT_MS milliseconds when that is set.
//
// Dialog answers are queued in order per kind; a dialog with no answer left
// is cancelled (null: cancelled as well).
// Each reply is written as one line, {"ok":REPLY}, {"err":TEXT} or
// {"bytes":BASE64}, with ,"id":ID when the call had one; each emitted event
// as {"event":NAME,"payload":PAYLOAD}. REPLY and PAYLOAD are the texts the
// router and the shell produce, unchanged. A call is answered before the
// next line is read unless it says "wait": false. At the end of input every
// call still running is waited for (at most VREM_IPC_DRAIN_S seconds,
// default 60) and the tool quits, exit 0.
//
// Like the application, the tool first takes the data folder's lock: on a
// folder that another process of the product holds it writes why and exits
// 1, so each run needs a data folder (XDG_DATA_HOME) of its own.
//
// Opened addresses are only recorded, unless VREM_IPC_BROWSER=follow: then
// each one is fetched as a browser would, redirects followed, on a thread of
// its own (so a sign-in's loopback redirect reaches the back end).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/shell.hpp"
#include "support/dialog_queue.hpp"

namespace shell = vrem::platform::shell;

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18 & 63], out += t[v >> 12 & 63], out += t[v >> 6 & 63], out += '=';
  }
  return out;
}

std::string unbase64(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    v = v << 6 | unsigned(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(v >> bits & 0xFF);
    }
  }
  return out;
}

// Fetches an address and the addresses it redirects to, detached.
void follow(std::string url) {
  std::thread([url = std::move(url)] {
    auto scheme = url.find("://");
    auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    httplib::Client client(url.substr(0, slash));
    client.set_follow_location(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    auto got = client.Get(slash == std::string::npos ? "/" : url.substr(slash));
    if (!got)
      std::fprintf(stderr, "vrem-ipc: the browser could not fetch %s: %s\n", url.c_str(),
                   httplib::to_string(got.error()).c_str());
  }).detach();
}

// Calls still running.
std::mutex run_mu;
std::condition_variable run_cv;
int running = 0;

int quit_pipe[2] = {-1, -1};

// The window's close: the wind-down, then the exit (0) without tearing down
// the runtime under calls still running. Once only.
[[noreturn]] void quit(shell::App& app) {
  static std::mutex quit_mu;
  quit_mu.lock();
  std::chrono::milliseconds sends = vrem::app::kSendsAtQuit;
  if (const char* w = std::getenv("VREM_IPC_SEND_WAIT_MS")) sends = std::chrono::milliseconds(std::strtol(w, nullptr, 10));
  vrem::app::wind_down(app, sends);
  std::lock_guard lock(out_mu);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Bridge mode like the application's own entry: an agent started from a
  // chat driven through this tool registers and runs this program.
  if (auto status = vrem::app::agy_bridge_from_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc))))
    return *status;
  // Like the application: refused on a data folder that another process of
  // the product holds (there is no window to hand over to).
  if (auto status = vrem::app::claim_data_folder(false)) return *status;
  shell::Headless::Hooks hooks;
  auto dialogs = std::make_shared<vrem::test::DialogQueue>();
  vrem::test::DialogQueue::install(dialogs, hooks);
  hooks.on_event = [](std::string_view name, std::string_view payload) {
    write_line("{\"event\":" + nlohmann::json(std::string(name)).dump() + ",\"payload\":" + std::string(payload) + "}");
  };
  if (const char* browser = std::getenv("VREM_IPC_BROWSER"); browser && std::string_view(browser) == "follow")
    hooks.on_open_url = [](std::string_view url) { follow(std::string(url)); };
  shell::App app(std::make_unique<shell::Headless>(std::move(hooks)));
  vrem::app::assemble(app, vrem::app::config::settings());
  if (int status = vrem::app::run_app(app); status != 0) return status;
  // The quit signals reach a thread of their own through a pipe, whichever
  // thread the signal interrupts.
  if (::pipe2(quit_pipe, O_CLOEXEC) == 0) {
    struct sigaction on_signal {};
    on_signal.sa_handler = +[](int) {
      char byte = 1;
      (void)!::write(quit_pipe[1], &byte, 1);
    };
    sigemptyset(&on_signal.sa_mask);
    on_signal.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &on_signal, nullptr);
    std::thread([&app] {
      char byte;
      while (::read(quit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      quit(app);
    }).detach();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json step = nlohmann::json::parse(line, nullptr, false);
    if (step.is_discarded() || !step.is_object()) {
      std::fprintf(stderr, "vrem-ipc: not a JSON object: %s\n", line.c_str());
      return 2;
    }
    if (step.contains("open_dialog")) {
      const auto& v = step["open_dialog"];
      if (v.is_null()) dialogs->answer_open(std::nullopt);
      else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& p) { return p.is_string(); }))
        dialogs->answer_open(v.get<std::vector<std::string>>());
      else {
        std::fprintf(stderr, "vrem-ipc: open_dialog takes a list of paths or null: %s\n", line.c_str());
        return 2;
      }
      continue;
    }
    if (step.contains("save_dialog")) {
      const auto& v = step["save_dialog"];
      if (v.is_null()) dialogs->answer_save(std::nullopt);
      else if (v.is_string()) dialogs->answer_save(v.get<std::string>());
      else {
        std::fprintf(stderr, "vrem-ipc: save_dialog takes a path or null: %s\n", line.c_str());
        return 2;
      }
      continue;
    }
    if (step.contains("quit")) quit(app);
    if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<long>()));
      continue;
    }
    shell::Call call;
    call.name = step.value("cmd", "");
    if (step.contains("bytes")) {
      call.raw = true;
      call.payload = unbase64(step["bytes"].get<std::string>());
    } else {
      call.payload = step.contains("args") ? step["args"].dump() : "{}";
    }
    std::string id_suffix = step.contains("id") ? ",\"id\":" + step["id"].dump() : "";
    bool wait = step.value("wait", true);

    auto done = std::make_shared<bool>(false);
    {
      std::lock_guard lock(run_mu);
      ++running;
    }
    call.respond = shell::Responder([id_suffix, done](shell::Reply r) {
      std::string out;
      if (!r) out = "{\"err\":" + nlohmann::json(r.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      else if (r->raw) out = "{\"bytes\":\"" + base64(r->data) + "\"";
      else out = "{\"ok\":" + r->data;
      write_line(out + id_suffix + "}");
      std::lock_guard lock(run_mu);
      *done = true;
      --running;
      run_cv.notify_all();
    });
    app.dispatch(std::move(call));
    if (wait) {
      std::unique_lock lock(run_mu);
      run_cv.wait(lock, [&] { return *done; });
    }
  }

  long drain = 60;
  if (const char* d = std::getenv("VREM_IPC_DRAIN_S")) drain = std::strtol(d, nullptr, 10);
  std::unique_lock lock(run_mu);
  run_cv.wait_for(lock, std::chrono::seconds(drain), [] { return running == 0; });
  lock.unlock();
  quit(app);
}
