#pragma once
// One fetched message made ready to show: parsed, sanitised, with its remote
// images inlined when a source is given.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "mail/mime/parse.hpp"
#include "mail/mime/remote.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::service {

// The MailMessage of one fetched message. With a source, the remote image
// URLs are collected and fetched first; parsing runs on the blocking pool on
// the shared buffer (never copied), and the HTML parser's worker is waited
// for on a thread of the parser's own, never on the blocking pool. Without a source remote images are
// removed and flagged. A failed blocking job gives "Falha ao ler a mensagem: {}".
asio::awaitable<Result<shared::mail::MailMessage>> render(std::shared_ptr<const std::string> raw,
                                                         shared::mail::MailSummary summary,
                                                         remote::ImageFetcher* source, remote::Limits limits = {},
                                                         parse::Marks marks = parse::Marks::Ignored);

}  // namespace vrem::mail::service
