/*
 * Runs the mail assistant's commands in three groups. The model commands build a prompt from the
 * request, run it with the endpoints and time-outs of the mail state, and turn the answer into a
 * draft or a card suggestion. The link commands read or rewrite two separate stored lists, with
 * the file work off the coroutine's thread and each rewrite under its list's lock. The attach
 * commands share one path, from target check through login and fetch to the upload.
 */
#include "commands/mail_ai.hpp"

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/assistant/ai.hpp"
#include "mail/assistant/cards.hpp"
#include "mail/assistant/llm.hpp"
#include "mail/service/service.hpp"
#include "platform/runtime.hpp"
#include "shared/text.hpp"

namespace vrem::commands::mail_ai {

namespace ai = vrem::mail::ai;
namespace cards = vrem::mail::cards;
namespace llm = vrem::mail::llm;

namespace {

// Text of nothing but whitespace counts as missing, so an id of three spaces is refused like an
// empty one.
bool blank(std::string_view s) { return shared::text::trim(s).empty(); }

// Fills in the time only when it is blank; a time given by the caller is kept as it came, without
// a check of its format.
void stamp(std::string& created_at) {
  if (blank(created_at)) created_at = cards::utc_now_text();
}

}  // namespace

asio::awaitable<Result<MailDraft>> mail_ai_draft(mail::MailState& state, providers::ProviderConfig config,
                                                 MailDraftRequest request) {
  // The endpoints and time-outs come from the shared state, so every run follows the same
  // settings; only the provider configuration comes with the call.
  auto answer = co_await llm::complete(std::move(config), state.llm_endpoints, ai::system_text(ai::DRAFT_SYSTEM_PROMPT),
                                       ai::draft_user_prompt(request), state.llm_timings);
  if (!answer) co_return fail(std::move(answer.error()));
  // The check comes after the cleaning, because an answer that is not empty may have nothing left
  // once it is cleaned.
  std::string body = ai::clean_draft(*answer);
  if (body.empty()) co_return fail(std::string(ai::kEmptyDraft));
  co_return MailDraft{std::move(body)};
}

asio::awaitable<Result<CardSuggestion>> mail_ai_suggest_card(mail::MailState& state, providers::ProviderConfig config,
                                                             CardSuggestRequest request) {
  // Checked first, so that a request without boards costs no model run.
  if (request.boards.empty()) co_return fail(std::string(ai::kNoBoards));
  auto answer = co_await llm::complete(std::move(config), state.llm_endpoints, ai::system_text(ai::CARD_SYSTEM_PROMPT),
                                       ai::card_user_prompt(request), state.llm_timings);
  if (!answer) co_return fail(std::move(answer.error()));
  // The request goes along with the answer, so the parser can hold the suggestion against what was
  // offered; its failure is the command's failure.
  co_return ai::parse_suggestion(*answer, request);
}

asio::awaitable<Result<std::vector<MailCardLink>>> mail_card_links() {
  co_return co_await platform::run_blocking([] { return cards::load_links(); });
}

asio::awaitable<Result<std::vector<MailRequestLink>>> mail_request_links() {
  co_return co_await platform::run_blocking([] { return cards::load_requests(); });
}

asio::awaitable<Status> mail_link_card(MailCardLink link) {
  // The ids are checked before the lock is taken, so a refused link neither waits for another
  // writer nor touches the stored list.
  if (blank(link.message_id)) co_return fail("Esta mensagem não tem Message-ID; não dá para vinculá-la ao cartão.");
  if (blank(link.card_id)) co_return fail("Cartão inválido.");
  stamp(link.created_at);
  // Held until the coroutine ends, across load, change and save. Without it two commands could
  // load the same list, and the later save would drop the link the earlier one had added.
  auto guard = co_await cards::lock_links();
  // Capturing `link` by reference is sound because it lives in the coroutine frame, which stays
  // suspended here until the blocking work is done.
  co_return co_await platform::run_blocking([&link]() -> Status {
    auto list = cards::load_links();
    // A failed load ends the command before the save, so the stored list is not overwritten with
    // one that holds only the new link.
    if (!list) return fail(std::move(list.error()));
    cards::upsert_link(*list, std::move(link));
    return cards::save_links(*list);
  });
}

asio::awaitable<Status> mail_link_request(MailRequestLink link) {
  if (blank(link.message_id)) co_return fail("Esta mensagem não tem Message-ID; não dá para vinculá-la ao pedido.");
  // A request link needs both ids, the board's and the thread's; one blank id is enough to refuse
  // it.
  if (blank(link.kanban_id) || blank(link.thread_id)) co_return fail("Pedido inválido.");
  stamp(link.created_at);
  // The requests have their own lock, so saving one does not wait for a card link being saved. The
  // same rule holds: load, change and save stay under one guard.
  auto guard = co_await cards::lock_requests();
  co_return co_await platform::run_blocking([&link]() -> Status {
    auto list = cards::load_requests();
    if (!list) return fail(std::move(list.error()));
    cards::upsert_request(*list, std::move(link));
    return cards::save_requests(*list);
  });
}

asio::awaitable<Result<std::string>> attach_eml(mail::MailState& state, api::RestClient& client,
                                                std::string account_id, std::string folder, std::uint32_t uidvalidity,
                                                std::uint32_t uid, std::string collection, std::string doc_id) {
  // The trimmed copy is both what is checked and what is uploaded to, so " abc " and "abc" name
  // the same record.
  std::string id(shared::text::trim(doc_id));
  // The cheap local check runs before the login and the fetch, so a bad target causes no mail
  // traffic.
  if (auto target = cards::check_attach_target(collection, id); !target) co_return fail(std::move(target.error()));
  auto login = co_await mail::credentials(state, std::move(account_id));
  if (!login) co_return fail(std::move(login.error()));
  auto fetched = co_await vrem::mail::service::fetch_raw(state.sessions, std::move(login->first),
                                                         std::move(login->second), std::move(folder), uidvalidity, uid,
                                                         /*mark_seen=*/false);
  if (!fetched) co_return fail(std::move(fetched.error()));
  // Only the message as the server holds it may be filed; one that had to be rebuilt is refused
  // with the too-large text.
  if (fetched->rebuilt) co_return fail(vrem::mail::service::kTooLargeToUpload);
  // The address and token are asked for only after the fetch, so a long download does not leave
  // the upload with a token read before it.
  std::string base_url = co_await client.base_url();
  std::optional<std::string> token = co_await client.get_jwt();
  // The fetched text itself is what goes out: the message is held once.
  co_return co_await cards::upload_eml(std::move(base_url), std::move(token), std::move(collection), std::move(id),
                                       std::move(fetched->summary.subject), std::move(fetched->raw));
}

asio::awaitable<Result<std::string>> mail_attach_to_card(mail::MailState& state, api::RestClient& client,
                                                         std::string account_id, std::string folder,
                                                         std::uint32_t uidvalidity, std::uint32_t uid,
                                                         std::string card_id) {
  // The collection is fixed here and not taken from the page, which chooses only the document id.
  co_return co_await attach_eml(state, client, std::move(account_id), std::move(folder), uidvalidity, uid,
                                std::string(cards::kCardsCollection), std::move(card_id));
}

asio::awaitable<Result<std::string>> mail_attach_to_message(mail::MailState& state, api::RestClient& client,
                                                            std::string account_id, std::string folder,
                                                            std::uint32_t uidvalidity, std::uint32_t uid,
                                                            std::string message_doc_id) {
  co_return co_await attach_eml(state, client, std::move(account_id), std::move(folder), uidvalidity, uid,
                                std::string(cards::kMessagesCollection), std::move(message_doc_id));
}

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_ai_draft>("mail_ai_draft", "providerConfig", "request"),
    rows::task<&mail_ai_suggest_card>("mail_ai_suggest_card", "providerConfig", "request"),
    rows::task<&mail_card_links>("mail_card_links"),
    rows::task<&mail_link_card>("mail_link_card", "link"),
    rows::task<&mail_request_links>("mail_request_links"),
    rows::task<&mail_link_request>("mail_link_request", "link"),
    rows::task<&mail_attach_to_card>("mail_attach_to_card", "accountId", "folder", "uidvalidity", "uid", "cardId"),
    rows::task<&mail_attach_to_message>("mail_attach_to_message", "accountId", "folder", "uidvalidity", "uid",
                                        "messageDocId"),
};

}  // namespace

std::span<const rows::Command> command_rows() { return kRows; }

}  // namespace vrem::commands::mail_ai
