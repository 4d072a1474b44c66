/*
 * Runs the incoming and the outgoing login test of one account side by side and folds their
 * failures into one optional text.
 */
#include "mail/service/test_account.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <vector>

namespace vrem::mail::service {

asio::awaitable<std::optional<std::string>> test_account(shared::mail::MailAccount account, auth::Auth auth,
                                                         TestOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // A failure returned as a value does not cancel the other test, so both can be reported; only an
  // exception would.
  auto [incoming, outgoing] = co_await (imap::test_login(account, auth, options.imap) &&
                                        smtp::test_connection(account, auth, options.sending));
  std::vector<MailError> failures;
  if (!incoming) failures.push_back(std::move(incoming.error()));
  if (!outgoing) failures.push_back(std::move(outgoing.error()));
  if (failures.empty()) co_return std::nullopt;
  co_return error::join_errors(std::move(failures));
}

}  // namespace vrem::mail::service
