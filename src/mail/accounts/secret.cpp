// Account secrets in the keychain. The main item (under the account id)
// decides what the secret is: the plain value, or the manifest of a complete
// chunk set. Writes keep that true across an interruption at any point: new
// chunks go into the slot the stored manifest does not use, the main item is
// switched last, and old chunks are removed only afterwards.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mail/accounts/accounts.hpp"
#include "shared/text.hpp"
#include "platform/keychain.hpp"

namespace vrem::mail::accounts {

// ---------------------------------------------------------------- keyring

namespace {

// A keychain that cannot be addressed says so, whatever the operation.
std::string keychain_error(const platform::keychain::Error& e, std::string_view refused) {
  if (e.fault == platform::keychain::Fault::unavailable)
    return fmt::format("Chaveiro do sistema indisponível: {}", e.text);
  if (e.fault == platform::keychain::Fault::locked) return std::string(kKeyringLocked);
  return fmt::format("{}: {}", refused, e.text);
}

}  // namespace

Result<std::optional<std::string>> SystemKeyring::read(std::string_view key) {
  auto r = platform::keychain::keychain()->get(kKeychainService, key);
  if (!r) return fail(keychain_error(r.error(), "Não consegui ler a senha no chaveiro do sistema"));
  return std::move(*r);
}

Status SystemKeyring::write(std::string_view key, std::string_view value) {
  auto r = platform::keychain::keychain()->set(kKeychainService, key, value);
  if (!r) return fail(keychain_error(r.error(), "Não consegui guardar a senha no chaveiro do sistema"));
  return {};
}

void SystemKeyring::remove(std::string_view key) { (void)platform::keychain::keychain()->remove(kKeychainService, key); }

// ---------------------------------------------------------------- manifest

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > kMaxChunks) return std::nullopt;  // also stops overflow
  }
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace

ManifestRead manifest(std::string_view value) {
  if (value.size() < kManifestPrefix.size() || !value.starts_with(kManifestPrefix)) return NotManifest{};
  std::string_view rest = value.substr(kManifestPrefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return BrokenManifest{};
  if (parts[0] != "a" && parts[0] != "b") return BrokenManifest{};
  auto count = parse_count(parts[1]);
  if (!count) return BrokenManifest{};
  if (parts[2].size() != 64 || !std::all_of(parts[2].begin(), parts[2].end(), is_hex)) return BrokenManifest{};
  return Manifest{parts[0][0], *count, std::string(parts[2])};
}

std::string manifest_text(const Manifest& m) {
  return fmt::format("{}{}:{}:{}", kManifestPrefix, m.slot, m.count, m.digest);
}

std::string chunk_key(std::string_view account_id, char slot, std::uint32_t index) {
  return fmt::format("{}:chunks:v1:{}:{}", account_id, slot, index);
}

std::vector<std::string> split_chunks(std::string_view secret) {
  std::vector<std::string> chunks(1);
  std::size_t units = 0;
  for (std::size_t i = 0; i < secret.size();) {
    std::size_t n = shared::text::decode_utf8(secret, i).size;
    std::size_t u = n == 4 ? 2 : 1;  // outside the Basic Multilingual Plane: a surrogate pair
    if (units + u > kChunkUnits) {
      chunks.emplace_back();
      units = 0;
    }
    chunks.back().append(secret.substr(i, n));
    units += u;
    i += n;
  }
  return chunks;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// ---------------------------------------------------------------- algorithms

Result<std::optional<std::string>> read_secret(CredentialStore& store, std::string_view account_id) {
  auto main = store.read(account_id);
  if (!main) return fail(std::move(main.error()));
  if (!*main) return std::optional<std::string>{};
  auto m = manifest(**main);
  if (std::holds_alternative<BrokenManifest>(m)) return fail(std::string(kIncomplete));
  if (std::holds_alternative<NotManifest>(m)) return main;
  const auto& mf = std::get<Manifest>(m);
  std::string joined;
  for (std::uint32_t i = 0; i < mf.count; ++i) {
    auto chunk = store.read(chunk_key(account_id, mf.slot, i));
    if (!chunk) return fail(std::move(chunk.error()));
    if (!*chunk) return fail(std::string(kIncomplete));
    joined += **chunk;
  }
  if (sha256_hex(joined) != mf.digest) return fail(std::string(kIncomplete));
  return std::optional<std::string>{std::move(joined)};
}

Status write_secret(CredentialStore& store, std::string_view account_id, std::string_view secret) {
  auto current = store.read(account_id);
  if (!current) return fail(std::move(current.error()));
  ManifestRead old = NotManifest{};
  if (*current) old = manifest(**current);

  auto chunks = split_chunks(secret);
  if (chunks.size() > kMaxChunks) return fail(std::string(kTooLarge));

  char new_slot = 0;  // none: the secret sits in the main item
  std::uint32_t new_count = 0;
  if (chunks.size() == 1) {
    if (auto w = store.write(account_id, secret); !w) return w;
  } else {
    auto* old_m = std::get_if<Manifest>(&old);
    new_slot = old_m && old_m->slot == 'a' ? 'b' : 'a';
    new_count = static_cast<std::uint32_t>(chunks.size());
    for (std::uint32_t i = 0; i < new_count; ++i) {
      if (auto w = store.write(chunk_key(account_id, new_slot, i), chunks[i]); !w) {
        for (std::uint32_t j = 0; j < i; ++j) store.remove(chunk_key(account_id, new_slot, j));
        return w;
      }
    }
    Manifest m{new_slot, new_count, sha256_hex(secret)};
    if (auto w = store.write(account_id, manifest_text(m)); !w) {
      for (std::uint32_t j = 0; j < new_count; ++j) store.remove(chunk_key(account_id, new_slot, j));
      return w;
    }
  }

  if (auto* old_m = std::get_if<Manifest>(&old)) {
    // A chunked save never writes into the old slot, so the old set can go.
    for (std::uint32_t i = 0; i < old_m->count; ++i) store.remove(chunk_key(account_id, old_m->slot, i));
  } else if (std::holds_alternative<BrokenManifest>(old)) {
    for (char slot : {'a', 'b'})
      for (std::uint32_t i = 0; i < kMaxChunks; ++i)
        if (!(slot == new_slot && i < new_count)) store.remove(chunk_key(account_id, slot, i));
  }
  return {};
}

void remove_secret(CredentialStore& store, std::string_view account_id) {
  auto current = store.read(account_id);
  if (current && *current) {
    auto m = manifest(**current);
    if (auto* mf = std::get_if<Manifest>(&m)) {
      for (std::uint32_t i = 0; i < mf->count; ++i) store.remove(chunk_key(account_id, mf->slot, i));
    } else if (std::holds_alternative<BrokenManifest>(m)) {
      for (char slot : {'a', 'b'})
        for (std::uint32_t i = 0; i < kMaxChunks; ++i) store.remove(chunk_key(account_id, slot, i));
    }
  }
  store.remove(account_id);
  store.remove(binding_key(account_id));
}

// ---------------------------------------------------------------- bindings

namespace {

constexpr std::string_view kBindingSuffix = ":binding:v1";

std::string host_of(std::string_view host) { return shared::text::ascii_lower(shared::text::trim_unicode(host)); }

std::string_view auth_text(shared::mail::MailAuth auth) {
  return shared::mail::json_enum_texts(auth)[static_cast<std::size_t>(auth)];
}

// What one binding vouches for: an account's kind and hosts, and the digest
// of the one secret it was written with. A binding written before digests
// were kept has none, and vouches for the secret stored beside it until
// that secret is next used and its digest added.
struct Vouch {
  Binding binding;
  std::optional<std::string> digest;
};

// The binding item: the pair in force, and during a save the pair of the
// secret being saved ("next"), so that the old secret keeps its pair until
// the new one is complete.
struct BindingItem {
  std::optional<Vouch> current;
  std::optional<Vouch> next;
};

void put_vouch(nlohmann::ordered_json& j, const Vouch& v) {
  j["auth"] = auth_text(v.binding.auth);
  j["imap"] = v.binding.imap_host;
  j["smtp"] = v.binding.smtp_host;
  if (v.digest) j["digest"] = *v.digest;
}

std::string item_text(const BindingItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (item.current) put_vouch(j, *item.current);
  if (item.next) {
    nlohmann::ordered_json n = nlohmann::ordered_json::object();
    put_vouch(n, *item.next);
    j["next"] = std::move(n);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// None when the members are missing or not texts; a digest, when present,
// must be 64 hexadecimal digits.
std::optional<Vouch> vouch_from(const nlohmann::json& j, bool digest_required) {
  auto auth = j.find("auth"), imap = j.find("imap"), smtp = j.find("smtp"), digest = j.find("digest");
  if (auth == j.end() || imap == j.end() || smtp == j.end() || !auth->is_string() || !imap->is_string() ||
      !smtp->is_string())
    return std::nullopt;
  const auto& kinds = shared::mail::json_enum_texts(shared::mail::MailAuth{});
  auto kind = std::find(kinds.begin(), kinds.end(), auth->get<std::string>());
  if (kind == kinds.end()) return std::nullopt;
  Vouch v{Binding{static_cast<shared::mail::MailAuth>(kind - kinds.begin()), imap->get<std::string>(),
                  smtp->get<std::string>()},
          std::nullopt};
  if (digest != j.end()) {
    if (!digest->is_string()) return std::nullopt;
    auto d = digest->get<std::string>();
    if (d.size() != 64 || !std::all_of(d.begin(), d.end(), is_hex)) return std::nullopt;
    v.digest = std::move(d);
  } else if (digest_required) {
    return std::nullopt;
  }
  return v;
}

// None when the text is no binding item. A pending pair always has its digest.
std::optional<BindingItem> item_from(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  BindingItem item;
  item.current = vouch_from(j, false);
  if (auto n = j.find("next"); n != j.end()) {
    if (!n->is_object()) return std::nullopt;
    item.next = vouch_from(*n, true);
    if (!item.next) return std::nullopt;
  }
  if (!item.current && !item.next) return std::nullopt;
  return item;
}

enum class Owner { This, Legacy, Other };

// Whose the stored secret (of that digest) is: a pair of `wanted` written
// with it, only a pair of `wanted` from before digests, or another.
Owner owner(const BindingItem& item, std::string_view digest, const Binding& wanted) {
  bool other = false, legacy = false;
  for (const auto* v : {item.current ? &*item.current : nullptr, item.next ? &*item.next : nullptr}) {
    if (!v) continue;
    if (!v->digest) legacy = legacy || v->binding == wanted;
    else if (*v->digest == digest) {
      if (v->binding == wanted) return Owner::This;
      other = true;
    }
  }
  return !other && legacy ? Owner::Legacy : Owner::Other;
}

}  // namespace

Binding binding_of(const MailAccount& account) {
  return Binding{account.auth, host_of(account.imap.host), host_of(account.smtp.host)};
}

std::string binding_key(std::string_view account_id) { return fmt::format("{}{}", account_id, kBindingSuffix); }

std::string binding_text(const Binding& binding, std::string_view secret) {
  return item_text(BindingItem{Vouch{binding, sha256_hex(secret)}, std::nullopt});
}

bool names_other_item(std::string_view account_id) {
  return account_id.find(":chunks:v1:") != std::string_view::npos || account_id.ends_with(kBindingSuffix);
}

Result<HeldSecret> read_held_secret(CredentialStore& store, const MailAccount& account) {
  const std::string key = binding_key(account.id);
  auto bound = store.read(key);
  if (!bound) return fail(std::move(bound.error()));
  const Binding wanted = binding_of(account);
  std::optional<BindingItem> item;
  if (*bound) {
    item = item_from(**bound);
    const bool fits = item && ((item->current && item->current->binding == wanted) ||
                               (item->next && item->next->binding == wanted));
    if (!fits) return HeldSecret{HeldSecret::Fit::Foreign, {}};
  }
  auto secret = read_secret(store, account.id);
  if (!secret) return fail(std::move(secret.error()));
  if (!*secret) return HeldSecret{};
  const std::string digest = sha256_hex(**secret);
  if (item) {
    // The secret must be the very one its pair was written with: a pair
    // left beside another secret (a save cut short) vouches for nothing.
    switch (owner(*item, digest, wanted)) {
      case Owner::This: return HeldSecret{HeldSecret::Fit::Bound, std::move(**secret)};
      case Owner::Legacy: break;
      case Owner::Other: return HeldSecret{HeldSecret::Fit::Foreign, {}};
    }
  }
  // Stored before its binding existed, or before bindings kept the digest of
  // their secret: it is taken to belong to the account as the list names it
  // now, from here on.
  if (auto w = store.write(key, binding_text(wanted, **secret)); !w) return fail(std::move(w.error()));
  return HeldSecret{HeldSecret::Fit::Bound, std::move(**secret)};
}

Status write_bound_secret(CredentialStore& store, std::string_view account_id, std::string_view secret,
                          const Binding& binding) {
  const std::string key = binding_key(account_id);
  auto old = store.read(key);
  if (!old) return fail(std::move(old.error()));
  auto held = read_secret(store, account_id);
  // A stored secret that cannot be read (a broken chunk set) has no pair to keep.
  if (!held && held.error() != kIncomplete) return fail(std::move(held.error()));

  // The pair of the secret stored now, if the item vouches for it: it stays
  // in force until the new secret is in, and an account that still names its
  // hosts keeps using it if this save stops half-way.
  std::optional<Vouch> kept;
  if (held && *held && *old) {
    const std::string digest = sha256_hex(**held);
    if (auto item = item_from(**old)) {
      for (const auto* v : {item->current ? &*item->current : nullptr, item->next ? &*item->next : nullptr})
        if (v && v->digest == digest) kept = *v;
      if (!kept && item->current && !item->current->digest && !(item->next && item->next->digest == digest))
        kept = Vouch{item->current->binding, digest};
    }
  }
  const Vouch wanted{binding, sha256_hex(secret)};
  // In between, the item names both pairs; each holds only its own secret,
  // so whichever secret the keychain holds when a step fails goes only to
  // the hosts it was given for.
  if (auto w = store.write(key, item_text(BindingItem{kept, wanted})); !w) return w;
  if (auto w = write_secret(store, account_id, secret); !w) {
    // The previous secret stays; so does its item, as it was.
    if (*old) (void)store.write(key, **old);
    else store.remove(key);
    return w;
  }
  // The new pair is complete; a failure to drop the old pair leaves it
  // vouching for a secret that is no longer stored.
  (void)store.write(key, item_text(BindingItem{wanted, std::nullopt}));
  return {};
}

// ---------------------------------------------------------------- async forms

namespace {

std::mutex g_mu;  // guards the two below, only for look-ups
std::shared_ptr<CredentialStore> g_store;
std::map<std::string, std::shared_ptr<platform::AsyncMutex>, std::less<>> g_locks;

std::shared_ptr<platform::AsyncMutex> account_lock(const std::string& id) {
  std::lock_guard lk(g_mu);
  auto& m = g_locks[id];
  if (!m) m = std::make_shared<platform::AsyncMutex>();
  return m;
}

// The secret held_secret gave each account, kept until a change of the
// account's secret (a save, a rotated token, a deletion) or of the store
// voids it: a command reads no keychain item that an earlier one has read.
// Secrets only, never an absence or a failure: a keychain that answers
// nothing while it is locked (a wallet that unlocks later), that cannot be
// reached, or whose item is another's is asked again by the next caller.
struct Kept {
  // The store it was read from and the keychain behind that; weak, so that
  // another one made where a dropped one was is not taken for it.
  std::weak_ptr<CredentialStore> store;
  std::weak_ptr<platform::keychain::Keychain> chain;
  Binding binding;
  HeldSecret answer;
};
std::map<std::string, Kept, std::less<>> g_kept;  // guarded by g_mu

void forget_kept(std::map<std::string, Kept, std::less<>>::iterator it) {
  std::fill(it->second.answer.secret.begin(), it->second.answer.secret.end(), '\0');
  g_kept.erase(it);
}

// The answer kept for the account read from `store` as `binding` gives it.
std::optional<HeldSecret> kept_answer(const std::string& id, const CredentialStore* store,
                                      const platform::keychain::Keychain* chain, const Binding& binding) {
  std::lock_guard lk(g_mu);
  auto it = g_kept.find(id);
  if (it == g_kept.end() || it->second.store.lock().get() != store || it->second.chain.lock().get() != chain ||
      it->second.binding != binding)
    return std::nullopt;
  return it->second.answer;
}

// The account's lock for a change of its secret: no answer from before it
// answers anyone after it.
asio::awaitable<platform::AsyncMutex::Guard> lock_for_change(const std::string& id) {
  auto lock = account_lock(id);
  auto guard = co_await lock->lock();
  std::lock_guard lk(g_mu);
  if (auto it = g_kept.find(id); it != g_kept.end()) forget_kept(it);
  co_return guard;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lk(g_mu);
  if (!g_store) g_store = std::make_shared<SystemKeyring>();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lk(g_mu);
  g_store = std::move(store);
  while (!g_kept.empty()) forget_kept(g_kept.begin());
}

asio::awaitable<Result<std::optional<std::string>>> get_secret(std::string account_id) {
  auto lock = account_lock(account_id);
  auto guard = co_await lock->lock();
  auto store = credential_store();
  co_return co_await platform::run_blocking([store, id = std::move(account_id)] { return read_secret(*store, id); });
}

asio::awaitable<Status> set_password(std::string account_id, std::string secret) {
  auto guard = co_await lock_for_change(account_id);
  auto store = credential_store();
  co_return co_await platform::run_blocking([store, id = std::move(account_id), value = std::move(secret)]() -> Status {
    if (auto w = write_secret(*store, id, value); !w) return w;
    store->remove(binding_key(id));
    return {};
  });
}

asio::awaitable<Result<HeldSecret>> held_secret(MailAccount account) {
  const Binding binding = binding_of(account);
  auto store = credential_store();
  const auto chain = platform::keychain::keychain();
  if (auto kept = kept_answer(account.id, store.get(), chain.get(), binding)) co_return std::move(*kept);
  auto lock = account_lock(account.id);
  auto guard = co_await lock->lock();
  // A caller ahead in line may have read it meanwhile.
  if (auto kept = kept_answer(account.id, store.get(), chain.get(), binding)) co_return std::move(*kept);
  std::string id = account.id;
  auto answer = co_await platform::run_blocking(
      [store, account = std::move(account)] { return read_held_secret(*store, account); });
  if (answer && answer->fit == HeldSecret::Fit::Bound) {
    std::lock_guard lk(g_mu);
    if (auto it = g_kept.find(id); it != g_kept.end()) forget_kept(it);
    // Kept only for the store still in use: a store replaced meanwhile has
    // voided what was read from the old one.
    if (g_store == store) g_kept.emplace(std::move(id), Kept{store, chain, binding, *answer});
  }
  co_return answer;
}

asio::awaitable<Status> set_password(std::string account_id, std::string secret, Binding binding) {
  auto guard = co_await lock_for_change(account_id);
  auto store = credential_store();
  co_return co_await platform::run_blocking(
      [store, id = std::move(account_id), value = std::move(secret), binding = std::move(binding)] {
        return write_bound_secret(*store, id, value, binding);
      });
}

asio::awaitable<void> delete_password(std::string account_id) {
  auto guard = co_await lock_for_change(account_id);
  auto store = credential_store();
  co_await platform::run_blocking([store, id = std::move(account_id)] { remove_secret(*store, id); });
}

}  // namespace vrem::mail::accounts
