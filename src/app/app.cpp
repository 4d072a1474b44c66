#include "app/app.hpp"
#include "providers/agy_bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "api/rest_client.hpp"
#include "app/assets.hpp"
#include "app/router.hpp"
#include "app/services.hpp"
#include "commands/auth.hpp"
#include "commands/calendar.hpp"
#include "commands/calendar_state.hpp"
#include "commands/chat.hpp"
#include "commands/google_oauth.hpp"
#include "commands/identity.hpp"
#include "commands/jobs.hpp"
#include "commands/mail/state.hpp"
#include "mail/mime/html_tree.hpp"
#include "mail/oauth/microsoft.hpp"
#include "platform/data_lock.hpp"
#include "platform/diag.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "providers/providers.hpp"

namespace vrem::app {

namespace shell = platform::shell;

namespace {

// The Microsoft public client of the configuration; none when no client id
// is configured or the client cannot be made.
std::shared_ptr<const mail::microsoft::MsClient> microsoft_client(const config::Settings& settings) {
  if (settings.microsoft_client_id.empty()) return nullptr;
  const std::string& base = settings.microsoft_login_url;  // already names the "common" tenant
  auto client = mail::microsoft::MsClient::create(
      settings.microsoft_client_id,
      mail::microsoft::MsEndpoints{.authorize_url = base + "/oauth2/v2.0/authorize", .token_url = base + "/oauth2/v2.0/token"});
  if (!client) {
    platform::diag("mail", "Microsoft sign-in unavailable: {}", client.error());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace

providers::Endpoints provider_endpoints(const config::Settings& settings) {
  return {settings.openai_url, settings.anthropic_url, settings.ollama_url, settings.lm_studio_url};
}

mail::google_oauth::Settings google_oauth_settings(const config::Settings& settings) {
  mail::google_oauth::Settings s;
  s.endpoints.authorize_url = settings.google_auth_url;
  s.endpoints.token_url = settings.google_token_url;
  s.build_client_id = settings.google_client_id;
  s.build_client_secret = settings.google_client_secret;
  return s;
}

bool is_bridge_switch(std::span<const char* const> argv) {
  return argv.size() >= 2 && argv[1] && std::strcmp(argv[1], "--agy-mcp-bridge") == 0;
}

std::optional<std::int32_t> agy_bridge_from_args(std::span<const char* const> argv) {
  if (!is_bridge_switch(argv)) return std::nullopt;
  return providers::agy_bridge::run();
}

void tell_unfinished_sends(shell::App& app) {
  auto state = app.try_state<commands::mail::MailState>();
  if (!state) return;
  // The page listens once its script runs, which its first call shows.
  for (const auto& left : state->sends.tell_left()) {
    if (left.delivered) {
      (void)app.emit("mail:sent-copy",
                     nlohmann::json{{"account_id", left.account_id}, {"message", vrem::mail::in_flight::copy_missing_text(left)}}
                         .dump());
    } else {
      (void)app.emit("mail:unsent", nlohmann::json{{"account_id", left.account_id},
                                                   {"message_id", left.message_id},
                                                   {"subject", left.subject},
                                                   {"message", vrem::mail::in_flight::unsent_text(left)}}
                                        .dump());
    }
  }
}

void assemble(shell::App& app, const config::Settings& settings) {
  // 1. The ERP client on the default API base URL.
  auto client = std::make_shared<api::rest_client::RestClient>(settings.api_base_url);

  // 2. The shell services, in this order.
  for (auto s : {shell::Service::opener, shell::Service::store, shell::Service::notification, shell::Service::dialog,
                 shell::Service::process, shell::Service::updater})
    app.add_service(s);
  app.set_updater(shell::UpdaterConfig{settings.update_endpoint, settings.update_public_key});

  // 3. The shared state objects, each type once, in this order.
  app.manage(std::move(client));
  app.manage(std::make_shared<commands::jobs::JobStreamRegistry>());
  app.manage(std::make_shared<commands::chat::ClaudeSessionRegistry>());
  app.manage(std::make_shared<commands::identity::DualState>());
  {
    auto mail = std::make_shared<commands::mail::MailState>(microsoft_client(settings), google_oauth_settings(settings),
                                                            provider_endpoints(settings));
    mail->sending.graph.root = settings.graph_url;
    mail->set_announcer([&app](std::string_view event, std::string_view payload) { (void)app.emit(event, payload); });
    app.manage(std::move(mail));
  }
  {
    auto cal = std::make_shared<commands::calendar::CalState>(settings.google_calendar_api(),
                                                              settings.google_calendar_web_url);
    cal->caldav_url = settings.google_caldav_url;
    cal->apis_url = settings.google_apis_url;
    app.manage(std::move(cal));
  }
  // The language-model vendors' addresses, for the assistant's commands.
  app.manage(std::make_shared<providers::Endpoints>(provider_endpoints(settings)));

  // 4. The setup hook, then the router.
  app.set_setup(setup_hook);
  app.set_router([&app](shell::Call& call) {
    tell_unfinished_sends(app);
    return router::route(app, call);
  });
  app.set_services([&app](shell::Call& call) { return services::route(app, call); });
}

Status setup_hook(shell::App& app) {
  // The saved API address and session token reach the client before the
  // first call is delivered.
  if (auto restored = platform::block_on(commands::auth::restore_session(app)); !restored)
    return fail(std::move(restored.error()));
  // The Google OAuth client in force reaches the mail and calendar sign-ins.
  auto& mail = app.state<commands::mail::MailState>();
  (void)commands::google_oauth::apply(mail.google_oauth, mail.google, app.state<commands::calendar::CalState>().google);
  // Sends an earlier run left in flight: one line each now, and an event
  // each once the page makes its first call.
  for (auto& left : mail.sends.left_over())
    platform::diag("mail", "conta {}: o envio de {} foi interrompido ao fechar{}", left.account_id, left.message_id,
                   left.delivered ? "; a cópia em Enviados pode faltar" : "; a mensagem pode não ter sido enviada");
  // The window icon; a failure to decode or set it leaves the default icon.
  (void)app.set_window_icon(window_icon_png());
  return {};
}

namespace {

// The application context is built on a thread of its own with an 8 MiB
// stack, joined before the event loop starts.
struct ContextJob {
  const config::Settings* settings = nullptr;
  bool built = false;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->built = !packed_assets().empty() && job->settings != nullptr;
  return nullptr;
}

}  // namespace

std::optional<int> claim_data_folder(bool hand_over) {
  auto refused = platform::data_lock::acquire();
  if (!refused) {
    // What an earlier process that was killed or crashed left behind.
    platform::paths::sweep_temp_leftovers();
    return std::nullopt;
  }
  if (refused->busy && hand_over && shell::present_running(std::string(config::kIdentifier))) return 0;
  std::fprintf(stderr, "%s\n", refused->text.c_str());
  std::fflush(stderr);
  return 1;
}

int run(std::span<const char* const>) {
  // One process per data folder: a second start hands over to the first.
  if (auto status = claim_data_folder(true)) return *status;
  const config::Settings& settings = config::settings();
  // Which file this process runs, read before an update can replace it.
  (void)platform::paths::installed_program();
  // The first message opened finds its HTML parser already running.
  mail::html::prestart();

  ContextJob job{&settings};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, build_context, &job); err != 0) {
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fprintf(stderr, "The generated application context failed during creation\n");
    return 101;
  }

  shell::WindowConfig window;
  shell::App app(shell::make_gtk_backend(std::string(config::kIdentifier), window, packed_assets()));
  assemble(app, settings);
  int status = run_app(app);
  wind_down(app);
  return status;
}

void wind_down(shell::App& app, std::chrono::milliseconds sends_limit) {
  // No agent outlives the client, and the run files (some hold the session's
  // token) go with it.
  platform::process::end_all();
  // A mail on its way keeps going until its server took it (or refused it)
  // and its Sent copy is filed; what cannot end in time is told at the next
  // start. A desktop gives about 90 s before it kills.
  if (auto mail = app.try_state<commands::mail::MailState>()) {
    if (!mail->sends.settle(sends_limit))
      platform::diag("mail", "quit while {} send(s) were still in flight", mail->sends.count());
    mail->set_announcer(nullptr);
  }
  if (auto cal = app.try_state<commands::calendar::CalState>())
    if (!commands::calendar::settle_sync(*cal, std::chrono::seconds(5)))
      platform::diag("calendar", "quit while a sync round was still running");
  platform::process::end_all();
  platform::paths::remove_temp_root();
}

int run_app(shell::App& app) {
  auto status = app.run();
  if (!status) {
    const std::string& e = status.error();
    if (e.starts_with("error encountered during setup hook: "))
      std::fprintf(stderr, "%s\n", fmt::format("Failed to setup app: {}", e).c_str());
    else
      std::fprintf(stderr, "%s\n", fmt::format("error while running the application: {}", e).c_str());
    std::fflush(stderr);
    return 101;
  }
  return *status;
}

}  // namespace vrem::app
