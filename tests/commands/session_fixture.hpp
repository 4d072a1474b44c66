#pragma once
// The application assembled as at start-up on the headless shell, pointed at
// a fake ERP, with its data directory in a temporary folder and an in-memory
// keychain. Commands are called by name through the router; the file dialogs
// take the answers queued in dialogs().
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/rest_client.hpp"
#include "app/app.hpp"
#include "app/config.hpp"
#include "commands/auth.hpp"
#include "commands/mail/state.hpp"
#include "fakes/erp.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/store.hpp"
#include "support/dialog_queue.hpp"
#include "support/tmpdir.hpp"

namespace vrem::test {

class ErpApp {
 public:
  explicit ErpApp(std::shared_ptr<platform::keychain::Keychain> keys = platform::keychain::make_memory())
      : keys_(std::move(keys)) {
    old_data_home_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    previous_keys_ = platform::keychain::set_keychain(keys_);
  }
  ~ErpApp() {
    // A mail's Sent copy may still be on its way after its send answered.
    if (app_)
      if (auto mail = app_->try_state<commands::mail::MailState>()) {
        (void)mail->sends.settle(std::chrono::seconds(30));
        mail->set_announcer(nullptr);
      }
    app_.reset();
    platform::store::reset_for_tests();
    platform::keychain::set_keychain(previous_keys_);
    if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  // Assembles a fresh application (as a new process would, reading the
  // store files again) and runs its setup hook.
  Result<int> start() {
    app_.reset();
    platform::store::reset_for_tests();
    auto hooks = shell_hooks;
    DialogQueue::install(dialogs_, hooks);
    app_ = std::make_unique<platform::shell::App>(std::make_unique<platform::shell::Headless>(std::move(hooks)));
    auto settings = app::config::built_in();
    settings.api_base_url = erp.url();
    if (adjust) adjust(settings);
    app::assemble(*app_, settings);
    return app_->run();
  }

  // Calls a command through the router; the answer comes later.
  std::future<platform::shell::Reply> call_async(std::string name, std::string payload = "{}") {
    auto promise = std::make_shared<std::promise<platform::shell::Reply>>();
    auto answer = promise->get_future();
    platform::shell::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.respond = platform::shell::Responder([promise](platform::shell::Reply r) { promise->set_value(std::move(r)); });
    app_->dispatch(std::move(c));
    return answer;
  }
  // Calls a command through the router and waits for its answer.
  platform::shell::Reply call(std::string name, std::string payload = "{}") { return wait(call_async(std::move(name), std::move(payload))); }
  // A command that moves much data (a send of the largest allowed message) is given a longer wait.
  static platform::shell::Reply wait(std::future<platform::shell::Reply> answer,
                                     std::chrono::seconds within = std::chrono::seconds(20)) {
    if (answer.wait_for(within) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }
  // A reply's JSON text, or "ERR: " and the error text.
  static std::string text_of(const platform::shell::Reply& r) { return r ? r->data : "ERR: " + r.error(); }
  // The successful answer's JSON text, or "ERR: " and the error text.
  std::string text(std::string name, std::string payload = "{}") { return text_of(call(std::move(name), std::move(payload))); }

  platform::shell::App& app() { return *app_; }
  platform::shell::Headless& headless() { return static_cast<platform::shell::Headless&>(app_->backend()); }
  // Answers of the file dialogs, in order; "cancelled" once they run out.
  DialogQueue& dialogs() { return *dialogs_; }
  api::RestClient& client() { return app_->state<api::RestClient>(); }
  std::optional<std::string> token() { return platform::block_on(client().get_jwt()); }
  std::string base_url() { return platform::block_on(client().base_url()); }

  std::filesystem::path session_path() const { return tmp_.path() / "data" / "com.vrem.client" / "session.json"; }
  // The saved "session.json", or null when there is no file.
  nlohmann::json session_file() const {
    if (!std::filesystem::exists(session_path())) return nullptr;
    return nlohmann::json::parse(read_file(session_path()));
  }
  void write_session_file(const nlohmann::json& v) const {
    std::filesystem::create_directories(session_path().parent_path());
    write_file(session_path(), v.dump());
  }
  std::optional<std::string> secret(std::string_view service, std::string_view account) {
    auto r = keys_->get(service, account);
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> password_of(std::string_view user) { return secret(commands::auth::kPasswordService, user); }
  platform::keychain::Keychain& keys() { return *keys_; }
  std::optional<std::string> session_secret() {
    return secret(commands::auth::kSessionService, commands::auth::kSessionAccount);
  }
  const TempDir& tmp() const { return tmp_; }

  FakeErp erp;
  // The shell's other hooks (events, emit and opener failures), read by start().
  platform::shell::Headless::Hooks shell_hooks;
  // Changes the settings start() assembles with (other peers' addresses).
  std::function<void(app::config::Settings&)> adjust;

 private:
  TempDir tmp_{"erp"};
  std::shared_ptr<platform::keychain::Keychain> keys_;
  std::shared_ptr<platform::keychain::Keychain> previous_keys_;
  std::optional<std::string> old_data_home_;
  std::shared_ptr<DialogQueue> dialogs_ = std::make_shared<DialogQueue>();
  std::unique_ptr<platform::shell::App> app_;
};

}  // namespace vrem::test
