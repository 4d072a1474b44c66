#pragma once
// The mail commands through the router against Dovecot: the application as
// assembled at start-up, an account of a Dovecot user saved through
// mail_save_account on the plain loopback port (which the app's own session
// cache reaches without a test CA), and a side connection for looking at the
// mailbox and storing messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace vrem::test::mailcmd {

inline nlohmann::json account_json(const DovecotPeer& imap, const std::string& user, std::uint16_t imap_port,
                                   std::uint16_t smtp_port, std::string id = "") {
  return {{"id", std::move(id)},
          {"label", user},
          {"display_name", ""},
          {"email", user + "@example.com"},
          {"username", user},
          {"imap", {{"host", imap.plain_host()}, {"port", imap_port}, {"security", "plain"}}},
          {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "plain"}}},
          {"signature", ""},
          {"auth", "password"},
          {"notify", true}};
}

inline std::string save_input(const nlohmann::json& account, std::optional<std::string> password) {
  nlohmann::json in = {{"account", account}};
  if (password) in["password"] = *password;
  return nlohmann::json{{"input", in}}.dump();
}

// A message with a date (for its place in the list) and a subject.
inline std::string message(const std::string& subject, int day = 1) {
  char date[64];
  std::snprintf(date, sizeof date, "Wed, %02d May 2024 10:00:00 +0000", day);
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nbody of " + subject + "\r\n";
}

class MailDovecot {
 public:
  explicit MailDovecot(ErpApp& env, std::string user = "alice", std::string password = "secret-a")
      : env_(env), user_(std::move(user)), password_(std::move(password)) {}

  DovecotPeer& imap() { return shared_peer<DovecotPeer>(); }
  commands::mail::MailState& state() { return env_.app().state<commands::mail::MailState>(); }

  // Saves the account (a new one, or `id` again with other ports) and answers its id.
  std::string save(std::uint16_t imap_port, std::uint16_t smtp_port = 1, std::string id = "",
                   std::optional<std::string> password = std::nullopt) {
    if (id.empty() && !password) password = password_;
    auto r = env_.text("mail_save_account",
                       save_input(account_json(imap(), user_, imap_port, smtp_port, id), password));
    if (r.starts_with("ERR")) throw std::runtime_error(r);
    return nlohmann::json::parse(r)["id"];
  }

  // A session of its own on the plain port, outside the app.
  mail::imap::Session side() {
    shared::mail::MailAccount a;
    a.id = "side";
    a.username = user_;
    a.imap = {imap().plain_host(), imap().plain_port(), shared::mail::MailSecurity::Plain};
    auto s = platform::block_on(mail::imap::login_once(a, mail::auth::PasswordCredential{password_}));
    if (!s) throw std::runtime_error(s.error().text() + "\n" + imap().log());
    return std::move(*s);
  }
  void append(const std::string& folder, const std::string& raw, const std::string& flags = "") {
    auto s = side();
    auto r = platform::block_on(mail::ops::append(s, mail::ops::wire(folder), flags, raw));
    if (!r) throw std::runtime_error(r.error().text());
  }
  // APPEND with an internal date (what a summary's date is), through a
  // non-synchronising literal.
  void append_dated(const std::string& folder, const std::string& raw, int day, const std::string& flags = "") {
    auto s = side();
    char date[40];
    std::snprintf(date, sizeof date, "\"%02d-May-2024 10:00:00 +0000\"", day);
    std::string line = "APPEND \"" + mail::ops::wire(folder) + "\" " + (flags.empty() ? "" : flags + " ") + date +
                       " {" + std::to_string(raw.size()) + "+}\r\n" + raw;
    auto r = platform::block_on(s.command(line));
    if (!r) throw std::runtime_error("APPEND failed");
  }
  std::vector<std::uint32_t> uids(const std::string& folder) {
    auto s = side();
    if (!platform::block_on(s.examine(mail::ops::wire(folder)))) return {};
    auto r = platform::block_on(s.uid_search("ALL"));
    return r ? *r : std::vector<std::uint32_t>{};
  }
  std::uint32_t uidvalidity(const std::string& folder) {
    auto s = side();
    auto box = platform::block_on(s.examine(mail::ops::wire(folder)));
    return box && box->uidvalidity ? *box->uidvalidity : 0;
  }
  std::vector<std::string> flags(const std::string& folder, std::uint32_t uid) {
    auto s = side();
    if (!platform::block_on(s.examine(mail::ops::wire(folder)))) return {"<no folder>"};
    auto f = platform::block_on(s.uid_fetch(std::to_string(uid), "(UID FLAGS)"));
    if (!f || f->empty() || !(*f)[0].flags) return {"<no message>"};
    return *(*f)[0].flags;
  }

 private:
  ErpApp& env_;
  std::string user_;
  std::string password_;
};

inline bool has(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace vrem::test::mailcmd
