#pragma once
// E-mails and ERP records: the links from an e-mail to an ERP card or
// request that the interface keeps in "mail.json", and the upload of an
// e-mail as an ".eml" file into an ERP record's file store.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/upload.hpp"
#include "platform/async.hpp"
#include "shared/mail_assistant.hpp"
#include "shared/result.hpp"

namespace vrem::mail::cards {

using shared::mail::MailCardLink;
using shared::mail::MailRequestLink;

inline constexpr std::string_view kCardLinksKey = "card_links";
inline constexpr std::string_view kRequestLinksKey = "request_links";
// Links kept per list; the oldest go first.
inline constexpr std::size_t kLinkLimit = 5000;

// ---- links

// The stored list in stored order. A missing key, or a value that is not a
// list of valid links of the kind, reads as the empty list. Fails only when
// the store cannot be opened: "Não consegui abrir os vínculos de e-mail: {}".
// Both block on file I/O.
Result<std::vector<MailCardLink>> load_links();
Result<std::vector<MailRequestLink>> load_requests();

// Writes the whole list under its key and saves "mail.json". A stored value
// that does not read as such a list is first kept whole beside the store
// file ("mail.json.card_links.bad", "mail.json.request_links.bad"); when
// that fails nothing is written. A failed save leaves the previous value in
// effect. Fails with "Não consegui abrir os vínculos de e-mail: {}" or
// "Não consegui gravar o vínculo do e-mail: {}".
Status save_links(const std::vector<MailCardLink>& list);
Status save_requests(const std::vector<MailRequestLink>& list);

// Removes every item of the same identity as `item`, appends `item` and
// drops items from the front until at most `limit` remain.
template <class T, class Same>
void upsert_by(std::vector<T>& list, T item, Same same, std::size_t limit) {
  std::erase_if(list, [&](const T& old) { return same(old, item); });
  list.push_back(std::move(item));
  if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}
// A card link is one per account and Message-ID; a request link one per
// account, Message-ID and board. Compared byte for byte.
void upsert_link(std::vector<MailCardLink>& list, MailCardLink link, std::size_t limit = kLinkLimit);
void upsert_request(std::vector<MailRequestLink>& list, MailRequestLink link, std::size_t limit = kLinkLimit);

// Serialise the load-upsert-save of each list: hold the guard from the load
// to the end of the save.
asio::awaitable<platform::AsyncMutex::Guard> lock_links();
asio::awaitable<platform::AsyncMutex::Guard> lock_requests();

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

// ---- the e-mail upload

inline constexpr std::string_view kCardsCollection = "kanban-cards";
inline constexpr std::string_view kMessagesCollection = "conversation-messages";
inline constexpr std::string_view kEmlContentType = "message/rfc822";

// The collection must be one of the two; the document id 24 ASCII hex
// digits. "Destino inválido para o e-mail.", "Cartão inválido." or
// "Mensagem inválida.".
Status check_attach_target(std::string_view collection, std::string_view doc_id);

// The subject made safe for a file name (controls and \/:*?"<>| as blanks,
// white space collapsed, dots and blanks trimmed, at most 80 characters),
// or "email", followed by ".eml".
std::string eml_filename(std::string_view subject);

// The current time in milliseconds since the epoch in lower-case hex, then a
// fresh random 32-bit number from the system's secure source, also in hex.
std::string new_file_key();
// As new_file_key at a given time and random number (for tests).
std::string file_key_at(std::int64_t unix_ms, std::uint32_t random);

// The user's text for an upload failure: by the HTTP status that begins it
// (401, 403, 404, 413, 422), else "Não consegui anexar o e-mail ao cartão ({})."
// holding the whole failure text.
std::string attach_error(std::string_view failure);

// Checks the target, names the file after the subject and uploads the raw
// message as "message/rfc822" under a new file key; the reply's file_id, or
// the user's error text. An empty message fails with
// "O servidor devolveu a mensagem vazia; não há o que anexar."
asio::awaitable<Result<std::string>> upload_eml(std::string base_url, std::optional<std::string> token,
                                                std::string collection, std::string doc_id, std::string subject,
                                                std::string raw, api::upload::Timings timings = {});

}  // namespace vrem::mail::cards
