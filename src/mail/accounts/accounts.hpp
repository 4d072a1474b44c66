#pragma once
// The mail account list ("accounts" of the store file "mail.json"), its
// validation before a save or a test, and each account's secret in the
// keychain (service "vrem-client-mail"), split into chunk items when long.
//
// Failures are Brazilian Portuguese sentences that the commands answer as
// they stand.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/oauth/grant.hpp"
#include "platform/async.hpp"
#include "shared/mail_account.hpp"
#include "shared/result.hpp"

namespace vrem::mail::accounts {

using shared::mail::MailAccount;
using shared::mail::MailServer;

inline constexpr std::string_view kStoreFile = "mail.json";
inline constexpr std::string_view kAccountsKey = "accounts";
inline constexpr std::string_view kKeychainService = "vrem-client-mail";

// ---------------------------------------------------------------- the list

// The stored list; a missing "accounts" is the empty list. An unreadable
// value (not an array of valid accounts) also reads as empty, with one
// "[mail]" line; the next save keeps it aside (see save). Fails with
// "Não consegui abrir as contas de e-mail: {}".
asio::awaitable<Result<std::vector<MailAccount>>> load();
// Writes the whole list and saves the store file. When the stored value
// does not read as a list, it is first kept as "mail.json.accounts.bad"
// beside the store file, and nothing is written when that fails. A failed
// save leaves the previous list in effect. Fails with
// "Não consegui abrir as contas de e-mail: {}" or
// "Não consegui gravar as contas de e-mail: {}".
asio::awaitable<Status> save(std::vector<MailAccount> list);
// The stored account whose id equals `id` byte for byte;
// "Conta de e-mail não encontrada." when there is none.
asio::awaitable<Result<MailAccount>> find(std::string id);
// Replaces the first account with the same id in place, else appends.
void upsert(std::vector<MailAccount>& list, MailAccount account);

// Serialises the load-change-save sequences of the list (saving, deleting
// accounts): hold the guard from the load to the end of the save.
asio::awaitable<platform::AsyncMutex::Guard> lock_list();

// The same operations without the pool hop (they block on file I/O).
Result<std::vector<MailAccount>> load_blocking();
Status save_blocking(const std::vector<MailAccount>& list);

// ---------------------------------------------------------------- validation

// Trims the texts, checks the e-mail and both servers (IMAP first); an empty
// user name becomes the e-mail.
Result<MailAccount> validate(MailAccount account);
// Trims the host in place; checks host, port and the local-only rule of
// "plain". `label` names the server in the failure texts.
Status check_server(MailServer& server, std::string_view label);

// For an OAuth account, nothing when its IMAP and SMTP servers are both its
// provider's (shared::mail::google_servers or microsoft_servers: the host
// compared ignoring ASCII case, the port and the security exactly), since
// its access token may go nowhere else; otherwise the refusal, naming the
// first server that differs. A password account always passes.
Status check_provider_servers(const MailAccount& account);

// What a save has to write to the keychain.
struct Secret {
  struct Keep {};
  struct Password {
    std::string password;
  };
  struct Google {
    oauth::Grant grant;
  };
  struct Microsoft {
    oauth::Grant grant;
  };
  std::variant<Keep, Password, Google, Microsoft> value;
};

struct Prepared {
  MailAccount account;
  Secret secret;
};

// The account to store and its secret, checked against the stored account
// (`previous`, none for a new one) and a finished sign-in (`grant`).
// `password` is the normalised password the interface sent, none when it
// was missing or empty. A password account needs one when it is new, comes
// from another kind, or names another IMAP or SMTP host than before (the
// stored password is not carried to a new server); a change of port or
// security alone keeps the stored one.
Result<Prepared> prepare_save(const std::optional<MailAccount>& previous, MailAccount account,
                              std::optional<std::string> password, std::optional<oauth::Grant> grant);

// ---------------------------------------------------------------- secrets

// A secret store addressed by an account name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, none when there is no such item, or an error text.
  virtual Result<std::optional<std::string>> read(std::string_view key) = 0;
  // Stores the value, replacing any previous one.
  virtual Status write(std::string_view key, std::string_view value) = 0;
  // Deletes the item; a missing item and every failure are ignored.
  virtual void remove(std::string_view key) = 0;
};

// The system keychain (platform::keychain::keychain()) for the service
// "vrem-client-mail". Holds no state.
class SystemKeyring final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view key) override;
  Status write(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;
};

inline constexpr std::string_view kManifestPrefix = "vrem-client-mail:chunks:v1:";
inline constexpr std::size_t kChunkUnits = 1200;  // UTF-16 code units per chunk
inline constexpr std::size_t kMaxChunks = 32;
inline constexpr std::string_view kIncomplete = "A autorização no chaveiro está incompleta; reconecte a conta.";
inline constexpr std::string_view kTooLarge = "A autorização é grande demais para o chaveiro do sistema.";

// The main item names a chunk set.
struct Manifest {
  char slot = 'a';         // 'a' or 'b'
  std::uint32_t count = 0;  // 1 to 32
  std::string digest;       // 64 hexadecimal digits
};
struct NotManifest {};     // the value is the secret itself
struct BrokenManifest {};  // the prefix with an invalid rest
using ManifestRead = std::variant<NotManifest, Manifest, BrokenManifest>;

ManifestRead manifest(std::string_view value);
// "{prefix}{slot}:{count}:{digest}".
std::string manifest_text(const Manifest& m);
// "{id}:chunks:v1:{slot}:{index}".
std::string chunk_key(std::string_view account_id, char slot, std::uint32_t index);
// The secret cut into chunks of at most 1,200 UTF-16 units, only between
// characters; an empty secret is one empty chunk.
std::vector<std::string> split_chunks(std::string_view secret);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The algorithms on a given store, blocking.
Result<std::optional<std::string>> read_secret(CredentialStore& store, std::string_view account_id);
// A failure leaves the previously stored secret readable.
Status write_secret(CredentialStore& store, std::string_view account_id, std::string_view secret);
void remove_secret(CredentialStore& store, std::string_view account_id);

// The store the asynchronous operations below use: SystemKeyring unless a
// test installs another one (nullptr restores it).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// On the blocking pool, one operation per account at a time (two writes of
// one account never interleave their chunks).
asio::awaitable<Result<std::optional<std::string>>> get_secret(std::string account_id);
asio::awaitable<Status> set_password(std::string account_id, std::string secret);
asio::awaitable<void> delete_password(std::string account_id);

}  // namespace vrem::mail::accounts
