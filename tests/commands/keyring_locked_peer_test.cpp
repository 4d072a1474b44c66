// A locked keyring (gnome-keyring's Secret Service, locked and unlocked over
// D-Bus): the mail commands name it as locked, and the ERP session that could
// not be read at start-up comes back at the first command after the unlock.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/mail/credentials.hpp"
#include "commands/mail/state.hpp"
#include "commands/session_fixture.hpp"
#include "mail/accounts/accounts.hpp"
#include "platform/keychain.hpp"
#include "platform/runtime.hpp"
#include "support/peers.hpp"

namespace vrem::commands {
namespace {

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

// One call on the test's session bus; false when it failed.
bool call(const char* object, const char* interface, const char* method, GVariant* args, GVariant** reply = nullptr) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << (err ? err->message : "no bus");
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", object, interface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    ADD_FAILURE() << method << ": " << (err ? err->message : "failed");
    if (err) g_error_free(err);
    return false;
  }
  if (reply)
    *reply = r;
  else
    g_variant_unref(r);
  return true;
}

bool lock_keyring() {
  const char* paths[] = {kCollection, nullptr};
  return call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
              g_variant_new("(^ao)", paths));
}

// gnome-keyring's own unlock with the keyring's password, on a plain session
// of the same (shared) connection.
bool unlock_keyring() {
  GVariant* opened = nullptr;
  if (!call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), &opened))
    return false;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  const std::string password = "vrem-test-keyring";
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  bool ok = call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, secret));
  g_variant_unref(opened);
  return ok;
}

TEST(KeyringLocked, NamedAsLockedAndTheSessionComesBackAfterTheUnlock) {
  test::SecretServicePeer keyring;
  test::ErpApp env(platform::keychain::make_secret_service());
  vrem::mail::accounts::set_credential_store(nullptr);
  ASSERT_TRUE(env.start());
  ASSERT_TRUE(env.call("login", R"({"username":"ana","password":"pw-ana","databaseName":"acme"})"));
  const auto token = env.token();
  ASSERT_TRUE(token);
  shared::mail::MailAccount a;
  a.id = "locked-acc";
  a.email = "ana@example.com";
  a.username = a.email;
  a.imap = {"imap.example.com", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"smtp.example.com", 465, shared::mail::MailSecurity::Tls};
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::save({a})));
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("locked-acc", "pw-mail"))) << keyring.log();

  ASSERT_TRUE(lock_keyring()) << keyring.log();
  ASSERT_TRUE(env.start());  // a new start while the keyring is locked
  EXPECT_FALSE(env.token());
  auto login = platform::block_on(mail::credentials(env.app().state<mail::MailState>(), "locked-acc"));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), vrem::mail::accounts::kKeyringLocked);
  EXPECT_EQ(env.text("refresh_current_user"), "ERR: not authenticated");  // still locked: still signed out

  ASSERT_TRUE(unlock_keyring()) << keyring.log();
  EXPECT_NE(env.text("refresh_current_user"), "ERR: not authenticated");
  EXPECT_EQ(env.token(), token);
  auto unlocked = platform::block_on(mail::credentials(env.app().state<mail::MailState>(), "locked-acc"));
  ASSERT_TRUE(unlocked) << unlocked.error();
}

// A keyring locked from the daemon's start (a desktop that signs in without
// the keyring's password, a wallet that opens later) shows its items under
// hashed names: the mail commands still name it as locked, never as a
// missing password, and the first one after the unlock reads the password.
TEST(KeyringLocked, LockedFromTheStartAndUnlockedLater) {
  test::SecretServicePeer keyring;
  test::ErpApp env(platform::keychain::make_secret_service());
  vrem::mail::accounts::set_credential_store(nullptr);
  ASSERT_TRUE(env.start());
  shared::mail::MailAccount a;
  a.id = "late-acc";
  a.email = "ana@example.com";
  a.username = a.email;
  a.imap = {"imap.example.com", 993, shared::mail::MailSecurity::Tls};
  a.smtp = {"smtp.example.com", 465, shared::mail::MailSecurity::Tls};
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::save({a})));
  ASSERT_TRUE(platform::block_on(vrem::mail::accounts::set_password("late-acc", "pw-mail"))) << keyring.log();

  keyring.restart_locked();
  vrem::mail::accounts::set_credential_store(nullptr);
  ASSERT_TRUE(env.start());
  for (int i = 0; i < 2; ++i) {  // asked again: still locked, nothing kept
    auto login = platform::block_on(mail::credentials(env.app().state<mail::MailState>(), "late-acc"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), vrem::mail::accounts::kKeyringLocked) << keyring.log();
  }

  ASSERT_TRUE(unlock_keyring()) << keyring.log();
  auto unlocked = platform::block_on(mail::credentials(env.app().state<mail::MailState>(), "late-acc"));
  ASSERT_TRUE(unlocked) << unlocked.error();
}

}  // namespace
}  // namespace vrem::commands
