/*
 * Carries requests to a desktop backend and replies back. App offers a call to its routers in turn
 * and checks a URL's scheme before the backend sees it, while Responder lets one reply through per
 * shared State. Headless is a backend without a window: it records requests under mu_ and takes
 * its answers from hooks_. exec_installed() stands apart and replaces the running process with the
 * installed program.
 */
#include "platform/shell.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/data_lock.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace vrem::platform::shell {

struct Responder::State {
  std::function<void(Reply)> deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::operator()(Reply reply) const {
  // The atomic exchange lets one call through even when two threads reply at once; the rest are
  // dropped. It comes before the delivery, so answered() can be true while deliver is still
  // running.
  if (!state_ || state_->done.exchange(true)) return;
  // Moved out so that what the callback captured is released after this call, not with the last
  // holder of State.
  auto deliver = std::move(state_->deliver);
  if (deliver) deliver(std::move(reply));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

// The text before the first colon is compared in lower case: "MAILTO:a" passes as "mailto",
// "file:a" is refused, and so are "a" and ":a", which have no scheme.
bool opener_allows(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' blob:; "
         "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
         "frame-ancestors 'none'";
}

Status exec_installed() {
  auto program = paths::installed_program();
  if (!program) return fail(program.error());
  // The arguments as the process got them (GTK may have consumed some of
  // argv since).
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a zero byte, so "a\0\0b\0" splits into "a", "" and "b": empty arguments
  // are kept, and the last terminator adds none.
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (args.empty()) args.push_back(program->string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image waits for the data folder that this one lets go of at
  // the exec, instead of being refused by it.
  std::string marker = data_lock::restart_marker();
  std::vector<char*> envp;
  // Leaves out a marker inherited from an earlier restart, matched by its name and '=', so that
  // the new image finds just the one added below.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(marker.substr(0, marker.find('=') + 1))) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  ::execve(program->c_str(), argv.data(), envp.data());
  return fail(fmt::format("cannot restart {}: {}", program->string(), std::strerror(errno)));
}

// ---- App ----------------------------------------------------------------------

App::App(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

void App::add_service(Service s) {
  if (std::find(services_.begin(), services_.end(), s) == services_.end()) services_.push_back(s);
}

// A router returning true has taken the call, so the second is asked only when the first is unset
// or declines. A call neither takes still gets an error reply.
void App::dispatch(Call call) {
  if (router_ && router_(call)) return;
  if (services_router_ && services_router_(call)) return;
  call.respond(fail(fmt::format("Command {} not found", call.name)));
}

Status App::open_url(std::string_view url) {
  if (!opener_allows(url)) return fail(fmt::format("Not allowed to open URL: {}", url));
  return backend_->open_url(url);
}

// ---- Headless -------------------------------------------------------------------

Status Headless::emit(std::string_view event, std::string_view payload_json) {
  // A set emit_error fails the call before anything is recorded, unlike open_url() and restart(),
  // which record the attempt first.
  if (hooks_.emit_error) return fail(*hooks_.emit_error);
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(event), std::string(payload_json)});
  }
  // Called with mu_ released, so that a hook may call events() without locking mu_ twice on one
  // thread.
  if (hooks_.on_event) hooks_.on_event(event, payload_json);
  return {};
}

Status Headless::open_url(std::string_view url) {
  {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
    if (hooks_.open_url_error) return fail(*hooks_.open_url_error);
  }
  if (hooks_.on_open_url) hooks_.on_open_url(url);
  return {};
}

Status Headless::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notes_.emplace_back(std::string(title), std::string(body));
  return {};
}

// Answers before returning, on the caller's thread, with no value when the hook is unset; the
// other two dialogs do the same.
void Headless::open_dialog(OpenDialog options, OpenAnswer answer) {
  answer(hooks_.on_open ? hooks_.on_open(options) : std::nullopt);
}

void Headless::save_dialog(SaveDialog options, SaveAnswer answer) {
  answer(hooks_.on_save ? hooks_.on_save(options) : std::nullopt);
}

void Headless::exit(int code) {
  std::lock_guard lock(mu_);
  exit_code_ = code;
}

Status Headless::restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
  if (hooks_.restart_error) return fail(*hooks_.restart_error);
  return {};
}

void Headless::message_dialog(MessageDialog options, MessageAnswer answer) {
  answer(hooks_.on_message ? hooks_.on_message(options) : std::nullopt);
}

Status Headless::reveal(std::string_view path) {
  std::lock_guard lock(mu_);
  revealed_.emplace_back(path);
  return {};
}

Result<WindowState> Headless::window_state() { return hooks_.window; }

std::vector<std::string> Headless::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}

Status Headless::set_window_icon(std::span<const unsigned char>) { return fail("no window"); }

// Returns as soon as setup succeeds, with no event loop, so the result is 0 whatever exit()
// recorded.
Result<int> Headless::run(App& app) {
  if (auto s = app.setup(); !s) return fail("error encountered during setup hook: " + s.error());
  return 0;
}

std::vector<Headless::Event> Headless::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::string> Headless::opened_urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}
std::vector<std::pair<std::string, std::string>> Headless::notifications() const {
  std::lock_guard lock(mu_);
  return notes_;
}
std::optional<int> Headless::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}
int Headless::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

}  // namespace vrem::platform::shell
