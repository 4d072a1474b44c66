/*
 * Keeps two lists of e-mail links in a JSON store and uploads a raw e-mail as a file attached to
 * an ERP record. A link change runs as load, upsert on the list in memory, then save; the caller
 * holds the matching lock across all three, because load and save take no lock themselves. Both
 * lists share one pair of templates that open the store on every call and differ only in key and
 * item type. An upload checks its target and content first, then derives the file name and key,
 * and turns a failure into text for the user.
 */
#include "mail/assistant/cards.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "mail/accounts/accounts.hpp"
#include "platform/diag.hpp"
#include "platform/paths.hpp"
#include "platform/store.hpp"
#include "shared/codec.hpp"
#include "shared/text.hpp"

namespace vrem::mail::cards {

namespace text = shared::text;

namespace {

Result<std::shared_ptr<platform::store::Store>> open_store() {
  auto st = platform::store::open(accounts::kStoreFile);
  if (!st) return fail(fmt::format("Não consegui abrir os vínculos de e-mail: {}", st.error()));
  return st;
}

template <class T>
Result<std::vector<T>> load_list(std::string_view key) {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto value = (*st)->get(key);
  // A key never written is an empty list and not an error, so the first save needs no set-up.
  if (!value) return std::vector<T>{};
  auto list = shared::from_json_value<std::vector<T>>(*value);
  // An unreadable value also loads as empty but stays in the store; save_list copies it aside
  // before replacing it.
  if (!list) return std::vector<T>{};
  return list;
}

template <class T>
Status save_list(std::string_view key, const std::vector<T>& list) {
  auto st = open_store();
  if (!st) return fail(std::move(st.error()));
  auto& store = **st;
  // Read before anything is set, because it serves twice: to decide whether a copy is needed, and
  // to restore the old state if the save fails.
  auto previous = store.get(key);
  // A value that does not read as this list is kept aside before it is
  // replaced, so that no link goes without a copy.
  if (previous && !shared::from_json_value<std::vector<T>>(*previous)) {
    // The key is part of the name, so the copies of the two lists do not overwrite each other.
    auto aside = store.path();
    aside += fmt::format(".{}.bad", key);
    // Mode 0600 leaves the copy readable by its owner only. Returning here comes before the set,
    // so the unreadable value remains the stored one.
    if (auto w = platform::paths::write_atomic(aside, previous->dump(2) + "\n", 0600); !w)
      return fail(fmt::format("Não consegui gravar o vínculo do e-mail: {}", w.error()));
    platform::diag("mail", "vínculos de e-mail ilegíveis guardados em {}", aside.filename().string());
  }
  store.set(std::string(key), shared::to_json_value(list));
  // The set above has already changed the store object. Without this rollback, a later read or
  // save through the same object could carry a list whose save was reported as failed. A key that
  // did not exist before is removed again.
  if (auto saved = store.save(); !saved) {
    if (previous) store.set(std::string(key), std::move(*previous));
    else store.remove(key);
    return fail(fmt::format("Não consegui gravar o vínculo do e-mail: {}", saved.error()));
  }
  return {};
}

// A function-local static is built once, on first use, even with several threads. Each list has
// its own mutex, so work on one does not wait for the other.
platform::AsyncMutex& links_mutex() {
  static platform::AsyncMutex m;
  return m;
}
platform::AsyncMutex& requests_mutex() {
  static platform::AsyncMutex m;
  return m;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool unsafe_in_file_name(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

// The first white-space separated word of `s`.
std::string_view first_word(std::string_view s) {
  // From "413 Payload Too Large" this yields "413", the word attach_error tries to read as a
  // status.
  s = text::trim_unicode_start(s);
  std::size_t end = text::find_white_space(s);
  return s.substr(0, end);
}

// A decimal u16 with an optional leading "+", as the whole word.
std::optional<std::uint16_t> read_u16(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word must be consumed: "413:" stops before the colon and "70000" exceeds 16 bits, so
  // both give nothing.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- links

Result<std::vector<MailCardLink>> load_links() { return load_list<MailCardLink>(kCardLinksKey); }
Result<std::vector<MailRequestLink>> load_requests() { return load_list<MailRequestLink>(kRequestLinksKey); }
Status save_links(const std::vector<MailCardLink>& list) { return save_list(kCardLinksKey, list); }
Status save_requests(const std::vector<MailRequestLink>& list) { return save_list(kRequestLinksKey, list); }

// A replaced link moves to the end, so the front holds the links updated longest ago. With 5000
// links stored and the default limit, a new one makes 5001 and the first is dropped.
void upsert_link(std::vector<MailCardLink>& list, MailCardLink link, std::size_t limit) {
  upsert_by(
      list, std::move(link),
      [](const MailCardLink& a, const MailCardLink& b) {
        return a.account_id == b.account_id && a.message_id == b.message_id;
      },
      limit);
}

// The board is part of the identity here, so one e-mail can keep a link for each of several
// boards.
void upsert_request(std::vector<MailRequestLink>& list, MailRequestLink link, std::size_t limit) {
  upsert_by(
      list, std::move(link),
      [](const MailRequestLink& a, const MailRequestLink& b) {
        return a.account_id == b.account_id && a.message_id == b.message_id && a.kanban_id == b.kanban_id;
      },
      limit);
}

// The guard must be kept in a variable: a discarded result releases the lock at once.
asio::awaitable<platform::AsyncMutex::Guard> lock_links() { co_return co_await links_mutex().lock(); }
asio::awaitable<platform::AsyncMutex::Guard> lock_requests() { co_return co_await requests_mutex().lock(); }

std::string utc_now_text() {
  // Flooring drops the fraction, so 12:00:59.9 is written as 12:00:59 and never as the next
  // minute.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The tm fields count years from 1900 and months from 0: 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// ---- the e-mail upload

Status check_attach_target(std::string_view collection, std::string_view doc_id) {
  if (collection != kCardsCollection && collection != kMessagesCollection) return fail("Destino inválido para o e-mail.");
  bool valid = doc_id.size() == 24 && std::all_of(doc_id.begin(), doc_id.end(), is_hex_digit);
  if (!valid) return fail(collection == kMessagesCollection ? "Mensagem inválida." : "Cartão inválido.");
  return {};
}

// The order of the steps matters: replaced characters become blanks that step 2 can collapse, and
// trimming follows once blanks are the only white space left. "../../x" becomes ".. .. x" and then
// "x".
std::string eml_filename(std::string_view subject) {
  // 1. Controls and the characters no file system takes become blanks.
  std::string safe;
  safe.reserve(subject.size());
  for (std::size_t i = 0; i < subject.size();) {
    auto c = text::decode_utf8(subject, i);
    // Bytes that do not decode are copied unchanged; only valid characters are tested.
    if (c.valid && unsafe_in_file_name(c.cp)) safe += ' ';
    else safe.append(subject.substr(i, c.size));
    i += c.size;
  }
  // 2. White-space runs become one blank, the ends lose theirs.
  std::string joined;
  joined.reserve(safe.size());
  bool pending = false;
  for (std::size_t i = 0; i < safe.size();) {
    auto c = text::decode_utf8(safe, i);
    if (c.valid && text::is_white_space(c.cp)) {
      // A run is only remembered here and written as one blank when another character follows.
      // Leading runs are ignored because joined is still empty, and trailing ones are never
      // written.
      pending = !joined.empty();
    } else {
      if (pending) joined += ' ';
      pending = false;
      joined.append(safe.substr(i, c.size));
    }
    i += c.size;
  }
  // 3. Dots and blanks at both ends go (only blanks are left as white space).
  std::string_view name = joined;
  auto dot_or_blank = [](char c) { return c == '.' || c == ' '; };
  while (!name.empty() && dot_or_blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && dot_or_blank(name.back())) name.remove_suffix(1);
  // 4. At most 80 characters; 5. the cut may expose dots and blanks.
  std::size_t i = 0, count = 0;
  // Counts characters while i advances in bytes, so the cut falls between characters: "ção" counts
  // as 3 but takes 5 bytes.
  while (i < name.size() && count < 80) {
    i += text::decode_utf8(name, i).size;
    ++count;
  }
  name = name.substr(0, i);
  while (!name.empty() && dot_or_blank(name.back())) name.remove_suffix(1);
  // 6. and 7.
  std::string out = name.empty() ? std::string("email") : std::string(name);
  // Added after the cut, so a long subject cannot lose the extension; the full name has at most 84
  // characters. A subject of only dots, such as "...", gives "email.eml".
  out += ".eml";
  return out;
}

// A time before the epoch is written as 0, since the cast would turn it into a huge number.
// Neither part is padded: 255 and 16 give "ff10".
std::string file_key_at(std::int64_t unix_ms, std::uint32_t random) {
  return fmt::format("{:x}{:x}", unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms), random);
}

std::string new_file_key() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
  return file_key_at(ms.count(), random);
}

std::string attach_error(std::string_view failure) {
  auto status = read_u16(first_word(failure));
  if (status) {
    switch (*status) {
      case 401: return "Sua sessão no Vrem expirou; entre de novo para anexar o e-mail.";
      case 403: return "Você não tem permissão para anexar arquivos a este cartão.";
      case 404: return "O cartão não foi encontrado (ou você não pode abri-lo).";
      case 413:
      case 422: return "O e-mail é grande demais para anexar ao cartão.";
      default: break;
    }
  }
  // Reached for unlisted statuses and for failures that begin with no number, so the user still
  // sees the original text.
  return fmt::format("Não consegui anexar o e-mail ao cartão ({}).", failure);
}

// Parameters are taken by value because the coroutine may suspend, and references to the caller's
// strings could dangle by the time it resumes.
asio::awaitable<Result<std::string>> upload_eml(std::string base_url, std::optional<std::string> token,
                                                std::string collection, std::string doc_id, std::string subject,
                                                std::string raw, api::upload::Timings timings) {
  // Both checks run before a key is made or anything is sent, and before doc_id and raw are moved
  // into the request.
  if (auto target = check_attach_target(collection, doc_id); !target) co_return fail(std::move(target.error()));
  if (raw.empty()) co_return fail("O servidor devolveu a mensagem vazia; não há o que anexar.");
  api::upload::EntityUpload up{.base_url = std::move(base_url),
                               .token = std::move(token),
                               .collection = std::move(collection),
                               .doc_id = std::move(doc_id),
                               .file_key = new_file_key(),
                               .file_name = eml_filename(subject),
                               .content_type = std::string(kEmlContentType),
                               .bytes = std::move(raw)};
  auto reply = co_await api::upload::upload_entity(std::move(up), timings);
  if (!reply) co_return fail(attach_error(reply.error()));
  co_return std::move(reply->file_id);
}

}  // namespace vrem::mail::cards
