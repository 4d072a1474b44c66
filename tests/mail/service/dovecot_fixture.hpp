#pragma once
// What the mail service's Dovecot tests share: an account on a peer, the
// session cache trusting the peer's CA, and messages to store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth.hpp"
#include "mail/imap/login.hpp"
#include "mail/imap/ops.hpp"
#include "mail/imap/session_cache.hpp"
#include "platform/runtime.hpp"
#include "shared/mail_account.hpp"
#include "support/peers.hpp"

namespace vrem::test::mailsvc {

namespace imap = vrem::mail::imap;
namespace ops = vrem::mail::ops;
using vrem::platform::block_on;
using vrem::shared::mail::MailAccount;

inline MailAccount account(DovecotPeer& peer, const std::string& user) {
  MailAccount a;
  a.id = "id-" + user;
  a.email = user + "@example.com";
  a.username = user;
  a.imap = {peer.host(), peer.imaps_port(), shared::mail::MailSecurity::Tls};
  a.smtp = {"127.0.0.1", 587, shared::mail::MailSecurity::StartTls};
  return a;
}

inline imap::ConnectOptions options(DovecotPeer& peer) {
  imap::ConnectOptions o;
  o.tls.extra_ca_file = peer.ca_file();
  return o;
}

inline vrem::mail::auth::Auth password(const std::string& user) {
  return vrem::mail::auth::Auth::password("pw-" + user);
}

// A fresh user of the peer, so that tests do not see each other's mail.
inline std::string new_user(DovecotPeer& peer, const std::string& name) {
  peer.add_user({name, "pw-" + name});
  return name;
}

inline std::string message(int n, std::string_view date = "Wed, 01 May 2024 10:00:00 +0000") {
  return "From: Ana <ana@example.com>\r\nTo: x@example.com\r\nSubject: m" + std::to_string(n) +
         "\r\nDate: " + std::string(date) + "\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.com>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

// A session of its own, outside any cache.
inline imap::Session login(DovecotPeer& peer, const std::string& user) {
  auto s = block_on(imap::login_once(account(peer, user), vrem::mail::auth::PasswordCredential{"pw-" + user},
                                     options(peer)));
  if (!s) throw std::runtime_error(s.error().text() + "\n" + peer.log());
  return std::move(*s);
}

inline std::uint32_t uidvalidity(DovecotPeer& peer, const std::string& user, const std::string& folder) {
  auto s = login(peer, user);
  auto box = block_on(s.examine(ops::wire(folder)));
  return box && box->uidvalidity ? *box->uidvalidity : 0;
}

// The UIDs of a folder and the flags of one message, read on a connection of their own.
inline std::vector<std::uint32_t> uids(DovecotPeer& peer, const std::string& user, const std::string& folder) {
  auto s = login(peer, user);
  if (!block_on(s.examine(ops::wire(folder)))) return {};
  auto r = block_on(s.uid_search("ALL"));
  return r ? *r : std::vector<std::uint32_t>{};
}

inline std::vector<std::string> flags_of(DovecotPeer& peer, const std::string& user, const std::string& folder,
                                         std::uint32_t uid) {
  auto s = login(peer, user);
  if (!block_on(s.examine(ops::wire(folder)))) return {"<no folder>"};
  auto f = block_on(s.uid_fetch(std::to_string(uid), "(UID FLAGS)"));
  if (!f || f->empty() || !(*f)[0].flags) return {"<no message>"};
  return *(*f)[0].flags;
}

inline bool has(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace vrem::test::mailsvc
