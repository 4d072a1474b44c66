#pragma once
// The mail assistant's commands: an e-mail draft and a card suggestion from
// the configured model, the links from e-mails to ERP cards and requests,
// and the upload of an e-mail into an ERP record.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/rest_client.hpp"
#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "providers/providers.hpp"
#include "shared/mail_assistant.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail_ai {

using shared::mail::CardSuggestion;
using shared::mail::CardSuggestRequest;
using shared::mail::MailCardLink;
using shared::mail::MailDraft;
using shared::mail::MailDraftRequest;
using shared::mail::MailRequestLink;

// The body of an e-mail written by the model from the request; the runner's
// text, or "A IA devolveu um rascunho vazio. Tente de novo.".
asio::awaitable<Result<MailDraft>> mail_ai_draft(mail::MailState& state, providers::ProviderConfig config,
                                                 MailDraftRequest request);

// A card proposal for the e-mail on one of the offered boards; fails with
// "Nenhum quadro disponível para lançar o cartão." before any model run when
// no board is offered.
asio::awaitable<Result<CardSuggestion>> mail_ai_suggest_card(mail::MailState& state, providers::ProviderConfig config,
                                                             CardSuggestRequest request);

// The stored links, oldest first (an unreadable list is answered empty).
asio::awaitable<Result<std::vector<MailCardLink>>> mail_card_links();
asio::awaitable<Result<std::vector<MailRequestLink>>> mail_request_links();

// Adds a link, replacing the earlier one of the same e-mail (and board, for
// requests); an empty `created_at` is stamped with the current UTC time.
asio::awaitable<Status> mail_link_card(MailCardLink link);
asio::awaitable<Status> mail_link_request(MailRequestLink link);

// Files one e-mail as an ".eml" document in an ERP record: checks the target
// (the document id trimmed), resolves the account, fetches the raw message
// without marking it read and uploads it; the ERP's file id. Failures: the
// target's text, the account's, the fetch's, or the upload's user text.
asio::awaitable<Result<std::string>> attach_eml(mail::MailState& state, api::RestClient& client,
                                                std::string account_id, std::string folder, std::uint32_t uidvalidity,
                                                std::uint32_t uid, std::string collection, std::string doc_id);

// attach_eml into an ERP card ("kanban-cards") and into a message of an ERP
// conversation ("conversation-messages").
asio::awaitable<Result<std::string>> mail_attach_to_card(mail::MailState& state, api::RestClient& client,
                                                         std::string account_id, std::string folder,
                                                         std::uint32_t uidvalidity, std::uint32_t uid,
                                                         std::string card_id);
asio::awaitable<Result<std::string>> mail_attach_to_message(mail::MailState& state, api::RestClient& client,
                                                            std::string account_id, std::string folder,
                                                            std::uint32_t uidvalidity, std::uint32_t uid,
                                                            std::string message_doc_id);

// The area's router rows.
std::span<const rows::Command> command_rows();

}  // namespace vrem::commands::mail_ai
