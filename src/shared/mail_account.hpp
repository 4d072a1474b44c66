/*
 * Defines the plain data records for mail accounts and sign-in, each carrying its own JSON
 * description. An account holds two server records, and the form input wraps an account together
 * with optional credentials. Each json_record pairs JSON names with member pointers, while the
 * enums supply their JSON texts through overloads chosen by argument type. The records hold no
 * shared state and do no checking of their own.
 */
#pragma once
// Mail account records: an account with its two servers, the account form's
// input and the small answers of the mail sign-in area.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/codec.hpp"

namespace vrem::shared::mail {

enum class MailSecurity { Tls, StartTls, Plain };
// Texts stand in enumerator order, so a new or moved enumerator needs the same change here and in
// diagnostic_name.
constexpr std::array<std::string_view, 3> json_enum_texts(MailSecurity) { return {"tls", "start_tls", "plain"}; }
// The variant's own name ("Tls", "StartTls", "Plain"), for comparison texts.
constexpr std::string_view diagnostic_name(MailSecurity s) {
  constexpr std::array<std::string_view, 3> names{"Tls", "StartTls", "Plain"};
  return names[static_cast<std::size_t>(s)];
}

enum class MailAuth { Password, OauthGoogle, OauthMicrosoft };
constexpr std::array<std::string_view, 3> json_enum_texts(MailAuth) {
  return {"password", "oauth_google", "oauth_microsoft"};
}
constexpr std::string_view diagnostic_name(MailAuth a) {
  constexpr std::array<std::string_view, 3> names{"Password", "OauthGoogle", "OauthMicrosoft"};
  // The enumerator's value is the index: OauthGoogle is 1 and yields "OauthGoogle", whereas its
  // JSON text is "oauth_google". The argument must be a declared enumerator, since nothing checks
  // the range.
  return names[static_cast<std::size_t>(a)];
}

enum class MailProvider { Microsoft, Google };
constexpr std::array<std::string_view, 2> json_enum_texts(MailProvider) { return {"microsoft", "google"}; }

struct MailServer {
  std::string host;
  std::uint16_t port = 0;
  MailSecurity security = MailSecurity::Tls;

  // Compares member by member, so hosts differing only in letter case count as different.
  bool operator==(const MailServer&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    // The quoted names are the JSON keys, independent of the C++ names; renaming a member leaves
    // the format alone, while changing a string alters it.
    return record<MailServer>("MailServer", field("host", &MailServer::host), field("port", &MailServer::port),
                              field("security", &MailServer::security));
  }
};

struct MailAccount {
  std::string id;
  std::string label;
  std::string display_name;
  std::string email;
  std::string username;
  MailServer imap;
  MailServer smtp;
  std::string signature;
  MailAuth auth = MailAuth::Password;
  bool notify = true;

  // Covers the nested servers and also label, signature and notify, so a purely cosmetic edit
  // makes two accounts unequal.
  bool operator==(const MailAccount&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = MailAccount;
    return record<A>("MailAccount", field("id", &A::id), field("label", &A::label),
                     field("display_name", &A::display_name), field("email", &A::email),
                     field("username", &A::username), field("imap", &A::imap), field("smtp", &A::smtp),
                     defaulted("signature", &A::signature), defaulted("auth", &A::auth),
                     defaulted("notify", &A::notify));
  }
};

// Credentials sit beside the account, not in it, so a MailAccount written on its own has no
// password member.
struct MailAccountInput {
  MailAccount account;
  // An empty optional is distinct from a present but empty string.
  std::optional<std::string> password;
  std::optional<std::string> oauth_session;

  static constexpr auto json_record() {
    using namespace codec;
    using A = MailAccountInput;
    return record<A>("MailAccountInput", field("account", &A::account), field("password", &A::password),
                     field("oauth_session", &A::oauth_session));
  }
};

// A finished browser sign-in waiting to be saved with an account.
struct GoogleSignIn {
  std::string session_id;
  std::string email;
  std::string display_name;

  bool operator==(const GoogleSignIn&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = GoogleSignIn;
    return record<A>("GoogleSignIn", field("session_id", &A::session_id), field("email", &A::email),
                     field("display_name", &A::display_name));
  }
};

// Which Google OAuth client is in effect: source "app", "build" or "none".
struct GoogleOAuthInfo {
  std::string source;
  std::string client_id;

  bool operator==(const GoogleOAuthInfo&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = GoogleOAuthInfo;
    return record<A>("GoogleOAuthInfo", field("source", &A::source), field("client_id", &A::client_id));
  }
};

}  // namespace vrem::shared::mail
