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
// "Não consegui abrir as contas de e-mail: {}", and refuses a list that an
// account could not be told apart in: two accounts of one id ("Não consegui
// ler as contas de e-mail: há duas contas com o id “{}”.") or an id that
// names another account's keychain item, a chunk or a binding ("Não consegui
// ler as contas de e-mail: o id “{}” não é válido.").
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
inline constexpr std::string_view kKeyringLocked =
    "O chaveiro do sistema está bloqueado; desbloqueie-o e tente de novo.";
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
// Also removes the binding beside the secret.
void remove_secret(CredentialStore& store, std::string_view account_id);

// ---------------------------------------------------------------- bindings

// What a stored secret was given for: the kind of its account and the IMAP
// and SMTP hosts (trimmed, ASCII lower-case). It lives beside the secret, in
// the item "{id}:binding:v1" of the same service, together with the SHA-256
// digest of the very secret it was written with, and is written whenever the
// secret is: the secret is used only for an account of that kind on those
// hosts, whatever the account list says later, and only while it is the
// secret of that digest. A new port or security keeps it.
struct Binding {
  shared::mail::MailAuth auth = shared::mail::MailAuth::Password;
  std::string imap_host;
  std::string smtp_host;
  bool operator==(const Binding&) const = default;
};

Binding binding_of(const MailAccount& account);
// "{id}:binding:v1".
std::string binding_key(std::string_view account_id);
// The item for `secret` alone: {"auth":"password","imap":"...","smtp":"...",
// "digest":"<sha-256 of the secret>"}. While a save is under way the item
// also names the new pair under "next".
std::string binding_text(const Binding& binding, std::string_view secret);
// Whether an account id is the name of another account's chunk or binding
// item, which no account may read as its own secret.
bool names_other_item(std::string_view account_id);

// What the keychain holds for an account as the list names it.
struct HeldSecret {
  enum class Fit {
    None,     // no secret is stored
    Bound,    // `secret` was given for this account's kind and hosts
    Foreign,  // given for another kind or other hosts, or its binding is unreadable: not to be used
  };
  Fit fit = Fit::None;
  std::string secret;
};

// The secret if it was given for `account`: a pair of the binding item
// names the account's kind and hosts and the digest of the stored secret. A
// secret stored before bindings existed (none beside it), or beside a
// binding from before digests, is bound here, once, to the account as given;
// a failure to write that binding is the result and the secret is not given.
Result<HeldSecret> read_held_secret(CredentialStore& store, const MailAccount& account);
// Stores the secret for `binding`. The binding item first names both the
// stored secret's pair and the new one, then the secret is written, then the
// item keeps the new pair alone. Whichever step fails or never comes, the
// secret the keychain holds is usable for its own hosts only: the previous
// one where it was before, or the new one where it is given for. Fails when
// the item or the secret cannot be written, with the previous pair put back.
Status write_bound_secret(CredentialStore& store, std::string_view account_id, std::string_view secret,
                          const Binding& binding);

// The store the asynchronous operations below use: SystemKeyring unless a
// test installs another one (nullptr restores it).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// On the blocking pool, one operation per account at a time (two writes of
// one account never interleave their chunks).
// The secret alone, whatever it was given for.
asio::awaitable<Result<std::optional<std::string>>> get_secret(std::string account_id);
// The secret as read_held_secret gives it, the only way to a secret that a
// login, a send or a test uses. A secret given is kept in memory and given
// again without a keychain read until the account's secret is set or
// deleted here, the credential store is replaced, or the account names other
// hosts or another kind; no secret, a foreign one or a failure is not kept.
asio::awaitable<Result<HeldSecret>> held_secret(MailAccount account);
// The secret and what it is given for.
asio::awaitable<Status> set_password(std::string account_id, std::string secret, Binding binding);
// The secret as it was stored before bindings (any binding is removed): its
// next use binds it.
asio::awaitable<Status> set_password(std::string account_id, std::string secret);
// The secret, its chunks and its binding.
asio::awaitable<void> delete_password(std::string account_id);

}  // namespace vrem::mail::accounts
