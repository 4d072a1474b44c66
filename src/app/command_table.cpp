// The command table: one row per IPC command, in handler order. Each area
// adds its rows here, decoding its arguments with Ctx::arg / Ctx::args and
// answering through reply(...).
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/router.hpp"
#include "commands/api.hpp"
#include "commands/api_explorer.hpp"
#include "commands/auth.hpp"
#include "commands/calendar_state.hpp"
#include "commands/google_oauth.hpp"
#include "commands/identity.hpp"
#include "commands/jobs.hpp"
#include "commands/mail_detect.hpp"
#include "commands/mail_oauth.hpp"
#include "commands/mail_state.hpp"
#include "commands/notifications.hpp"
#include "commands/updater.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"
#include "shared/json.hpp"

namespace vrem::app::router {
namespace {

using api::RestClient;
using commands::identity::DualState;

// An ERP answer passed through: written again with members in name order.
Reply erp_reply(const Result<nlohmann::json>& r) {
  if (!r) return fail(r.error());
  return reply_json(shared::json::dump(*r));
}

// Uploads carry whole files as lists of numbers: their arguments are read
// from the payload text one by one, without a parsed tree of the payload
// (which would take some 16 bytes per file byte). Same texts as Ctx::arg.
using Members = std::vector<std::pair<std::string, std::string_view>>;

template <class T>
Result<T> member_arg(Ctx& c, const Members& m, std::string_view key) {
  const std::string_view* raw = nullptr;
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->first == key) {
      raw = &it->second;
      break;
    }
  auto wrap = [&](std::string_view text) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, c.command(), text);
  };
  if (!raw) {
    if constexpr (shared::codec::is_optional<T>::value) return T{};
    else return fail(wrap(fmt::format("command {} missing required key {}", c.command(), key)));
  }
  auto v = shared::from_json_fragment<T>(*raw);
  if (!v) return fail(wrap(v.error()));
  return v;
}

// The upload arguments in order; the usual decoding when the payload is
// bytes or not one JSON object.
template <class... T, class... K>
Result<std::tuple<T...>> upload_args(Ctx& c, K... keys) {
  if (c.raw_payload()) return c.args<T...>(keys...);
  auto members = shared::json::object_members(c.payload());
  if (!members) return c.args<T...>(keys...);
  std::tuple<std::optional<T>...> got;
  std::optional<std::string> error;
  auto one = [&](auto& slot, std::string_view key) {
    if (error) return;
    auto v = member_arg<typename std::decay_t<decltype(slot)>::value_type>(c, *members, key);
    if (!v) error = std::move(v.error());
    else slot.emplace(std::move(*v));
  };
  std::apply([&](auto&... slots) { (one(slots, keys), ...); }, got);
  if (error) return fail(std::move(*error));
  return std::apply([](auto&... o) { return std::tuple<T...>(std::move(*o)...); }, got);
}

using commands::calendar::CalState;
using commands::mail::MailState;

// The Google OAuth client commands act on both Google sign-in states.
template <class F>
Reply google_oauth(Ctx& c, F f) {
  return f(app::google_oauth_settings(app::config::settings()), c.state<MailState>().google,
           c.state<CalState>().google);
}

// The browser opener of the sign-in flows. Only the scheme check answers at
// once; the launch itself goes to the blocking pool, so a busy main thread
// never holds up the flow (a failed launch is logged; the flow then ends by
// its own time-out or cancel).
mail::google::Opener browser_opener(Ctx& c) {
  platform::shell::App* app = &c.app();
  return [app](const std::string& url) -> Status {
    if (!platform::shell::opener_allows(url)) return fail("Not allowed to open URL");
    asio::post(platform::blocking_pool(), [app, url] {
      if (auto opened = app->open_url(url); !opened)
        platform::diag("mail", "the browser did not open: {}", opened.error());
    });
    return {};
  };
}

const Command kCommands[] = {
    at_once("ping", [](Ctx&) -> Reply { return reply_value(std::string(kPingGreeting)); }),
    at_once("spike_emit",
            [](Ctx& c) -> Reply { return reply(c.app().emit("spike_event", kSpikePayload)); }),
    at_once("toggle_devtools", [](Ctx& c) -> Reply {
      (void)c.webview();
      return reply_null();
    }),
    at_once("identity_status", [](Ctx& c) -> Reply {
      return reply_value(commands::identity::identity_status(c.state<commands::identity::DualState>()));
    }),

    task("install_app_update", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::updater::install_app_update(c.app()));
    }),

    // ---- ERP session ----
    task("refresh_current_user", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::auth::refresh_current_user(c.state<RestClient>(), c.state<DualState>(), c.app()));
    }),
    task("persist_ui_theme", [](Ctx& c) -> asio::awaitable<Reply> {
      auto theme = c.arg<std::string>("theme");
      if (!theme) co_return fail(std::move(theme.error()));
      co_return reply(co_await commands::auth::persist_ui_theme(c.state<DualState>(), c.app(), std::move(*theme)));
    }),
    task("logout", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::auth::logout(c.state<RestClient>(), c.state<DualState>(), c.app()));
    }),
    task("check_auth", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::auth::check_auth(c.state<RestClient>(), c.app()));
    }),
    task("login", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string, std::string>("username", "password", "databaseName");
      if (!a) co_return fail(std::move(a.error()));
      auto& [username, password, database] = *a;
      co_return reply(co_await commands::auth::login(c.state<RestClient>(), c.state<DualState>(), c.app(),
                                                     std::move(username), std::move(password), std::move(database)));
    }),
    task("switch_tenant", [](Ctx& c) -> asio::awaitable<Reply> {
      auto database = c.arg<std::string>("databaseName");
      if (!database) co_return fail(std::move(database.error()));
      co_return reply(co_await commands::auth::switch_tenant(c.state<RestClient>(), c.state<DualState>(), c.app(),
                                                             std::move(*database)));
    }),
    task("silent_reauth", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::auth::silent_reauth(c.state<RestClient>(), c.state<DualState>(), c.app()));
    }),

    // ---- second identity ----
    task("dual_login", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string, std::string>("username", "password", "databaseName");
      if (!a) co_return fail(std::move(a.error()));
      auto& [username, password, database] = *a;
      co_return reply(co_await commands::identity::dual_login(c.state<RestClient>(), c.state<DualState>(), c.app(),
                                                              std::move(username), std::move(password),
                                                              std::move(database)));
    }),
    task("impersonate_user", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string, std::string>("userId", "username", "databaseName");
      if (!a) co_return fail(std::move(a.error()));
      auto& [user_id, username, database] = *a;
      co_return reply(co_await commands::identity::impersonate_user(c.state<RestClient>(), c.state<DualState>(),
                                                                    c.app(), std::move(user_id), std::move(username),
                                                                    std::move(database)));
    }),
    task("switch_identity", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::identity::switch_identity(c.state<RestClient>(), c.state<DualState>(), c.app()));
    }),
    task("end_impersonation", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(
          co_await commands::identity::end_impersonation(c.state<RestClient>(), c.state<DualState>(), c.app()));
    }),

    // ---- small ERP commands ----
    task("get_notifications", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return erp_reply(co_await commands::notifications::get_notifications(c.state<RestClient>()));
    }),
    task("search_data_units", [](Ctx& c) -> asio::awaitable<Reply> {
      auto q = c.arg<std::optional<std::string>>("q");
      if (!q) co_return fail(std::move(q.error()));
      co_return erp_reply(co_await commands::api::search_data_units(c.state<RestClient>(), std::move(*q)));
    }),
    task("get_domains", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return erp_reply(co_await commands::api::get_domains(c.state<RestClient>()));
    }),
    task("set_locale", [](Ctx& c) -> asio::awaitable<Reply> {
      auto locale = c.arg<std::string>("locale");
      if (!locale) co_return fail(std::move(locale.error()));
      co_await commands::api::set_locale(c.state<RestClient>(), std::move(*locale));
      co_return reply_null();
    }),
    task("get_api_url", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply_value(co_await commands::api::get_api_url(c.state<RestClient>()));
    }),
    task("set_api_url", [](Ctx& c) -> asio::awaitable<Reply> {
      auto url = c.arg<std::string>("url");
      if (!url) co_return fail(std::move(url.error()));
      co_await commands::api::set_api_url(c.state<RestClient>(), std::move(*url));
      co_return reply_null();
    }),
    task("check_connection", [](Ctx& c) -> asio::awaitable<Reply> {
      co_return reply(co_await commands::api::check_connection(c.state<RestClient>()));
    }),

    // ---- ERP API explorer, file transfers and job streams ----
    task("api_request", [](Ctx& c) -> asio::awaitable<Reply> {
      auto options = c.arg<shared::RequestOptions>("options");
      if (!options) co_return fail(std::move(options.error()));
      co_return reply(co_await commands::api_explorer::execute_api_request(c.state<RestClient>(), std::move(*options)));
    }),
    task("tenant_locations", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::map<std::string, std::string>>("databaseName", "query");
      if (!a) co_return fail(std::move(a.error()));
      auto& [database, query] = *a;
      co_return reply(co_await commands::api_explorer::scoped_tenant_locations(c.state<RestClient>(), std::move(database),
                                                                               std::move(query)));
    }),
    task("fetch_file_bytes", [](Ctx& c) -> asio::awaitable<Reply> {
      auto url = c.arg<std::string>("url");
      if (!url) co_return fail(std::move(url.error()));
      auto bytes = co_await commands::api_explorer::fetch_api_bytes(c.state<RestClient>(), std::move(*url));
      if (!bytes) co_return fail(std::move(bytes.error()));
      co_return Body{std::move(*bytes), true};
    }),
    task("download_file_to_path", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string>("url", "path");
      if (!a) co_return fail(std::move(a.error()));
      auto& [url, path] = *a;
      co_return reply(
          co_await commands::api_explorer::download_file_to_path(c.state<RestClient>(), std::move(url), std::move(path)));
    }),
    task("upload_file_to_collection", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = upload_args<std::string, std::string, std::optional<std::string>, std::vector<std::uint8_t>>(
          c, "collection", "filename", "contentType", "bytes");
      if (!a) co_return fail(std::move(a.error()));
      auto& [collection, filename, content_type, bytes] = *a;
      commands::api_explorer::FileArgs file{std::move(filename), std::move(content_type), std::move(bytes)};
      co_return reply(co_await commands::api_explorer::upload_collection_file(c.state<RestClient>(), std::move(collection),
                                                                              std::move(file)));
    }),
    task("upload_file_to_entity", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = upload_args<std::string, std::string, std::string, std::string, std::optional<std::string>,
                           std::vector<std::uint8_t>>(c, "collection", "docId", "fileKey", "filename", "contentType",
                                                      "bytes");
      if (!a) co_return fail(std::move(a.error()));
      auto& [collection, doc_id, file_key, filename, content_type, bytes] = *a;
      commands::api_explorer::FileArgs file{std::move(filename), std::move(content_type), std::move(bytes)};
      co_return reply(co_await commands::api_explorer::upload_entity_file(
          c.state<RestClient>(), std::move(collection), std::move(doc_id), std::move(file_key), std::move(file)));
    }),
    task("delete_file_from_entity", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string, std::string>("collection", "docId", "fileKey");
      if (!a) co_return fail(std::move(a.error()));
      auto& [collection, doc_id, file_key] = *a;
      co_return reply(co_await commands::api_explorer::delete_file_from_entity(
          c.state<RestClient>(), std::move(collection), std::move(doc_id), std::move(file_key)));
    }),
    task("stream_job", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string, std::string>("collection", "jobId", "sessionId");
      if (!a) co_return fail(std::move(a.error()));
      auto& [collection, job_id, session_id] = *a;
      co_return reply(co_await commands::jobs::stream_job(c.state<RestClient>(), c.state<commands::jobs::JobStreamRegistry>(),
                                                          c.app(), std::move(collection), std::move(job_id),
                                                          std::move(session_id)));
    }),
    task("stream_collection_jobs", [](Ctx& c) -> asio::awaitable<Reply> {
      auto a = c.args<std::string, std::string>("collection", "sessionId");
      if (!a) co_return fail(std::move(a.error()));
      auto& [collection, session_id] = *a;
      co_return reply(co_await commands::jobs::stream_collection_jobs(c.state<RestClient>(),
                                                                      c.state<commands::jobs::JobStreamRegistry>(),
                                                                      c.app(), std::move(collection),
                                                                      std::move(session_id)));
    }),
    task("cancel_job_stream", [](Ctx& c) -> asio::awaitable<Reply> {
      auto session_id = c.arg<std::string>("sessionId");
      if (!session_id) co_return fail(std::move(session_id.error()));
      commands::jobs::cancel_job_stream(c.state<commands::jobs::JobStreamRegistry>(), *session_id);
      co_return reply_null();
    }),
    // ---- Google OAuth client ----
    at_once("google_oauth_clear", [](Ctx& c) -> Reply {
      return google_oauth(c, [](auto&& settings, auto& mail, auto& cal) -> Reply {
        return reply(commands::google_oauth::google_oauth_clear(settings, mail, cal));
      });
    }),
    at_once("google_oauth_save", [](Ctx& c) -> Reply {
      auto a = c.args<std::string, std::string>("clientId", "clientSecret");
      if (!a) return fail(std::move(a.error()));
      auto& [id, secret] = *a;
      return google_oauth(c, [&](auto&& settings, auto& mail, auto& cal) -> Reply {
        return reply(commands::google_oauth::google_oauth_save(settings, mail, cal, id, secret));
      });
    }),
    at_once("google_oauth_info", [](Ctx&) -> Reply {
      return reply_value(
          commands::google_oauth::google_oauth_info(app::google_oauth_settings(app::config::settings())));
    }),

    // ---- mail accounts ----
    task("mail_detect_provider", [](Ctx& c) -> asio::awaitable<Reply> {
      auto email = c.arg<std::string>("email");
      if (!email) co_return fail(std::move(email.error()));
      co_return reply_value(co_await commands::mail::mail_detect_provider(std::move(*email)));
    }),
    at_once("mail_microsoft_cancel", [](Ctx& c) -> Reply {
      commands::mail::mail_microsoft_cancel(c.state<MailState>().microsoft);
      return reply_null();
    }),
    task("mail_microsoft_sign_in", [](Ctx& c) -> asio::awaitable<Reply> {
      auto hint = c.arg<std::optional<std::string>>("loginHint");
      if (!hint) co_return fail(std::move(hint.error()));
      co_return reply(co_await commands::mail::mail_microsoft_sign_in(c.state<MailState>().microsoft, browser_opener(c),
                                                                      std::move(*hint)));
    }),
    at_once("mail_google_cancel", [](Ctx& c) -> Reply {
      commands::mail::mail_google_cancel(c.state<MailState>().google);
      return reply_null();
    }),
    task("mail_google_sign_in", [](Ctx& c) -> asio::awaitable<Reply> {
      auto hint = c.arg<std::optional<std::string>>("loginHint");
      if (!hint) co_return fail(std::move(hint.error()));
      co_return reply(
          co_await commands::mail::mail_google_sign_in(c.state<MailState>().google, browser_opener(c), std::move(*hint)));
    }),
    at_once("mail_google_available", [](Ctx& c) -> Reply {
      return reply_value(commands::mail::mail_google_available(c.state<MailState>().google));
    }),
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace vrem::app::router
