#include "mail/mime/render.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>

#include "mail/mime/parse.hpp"
#include "platform/async.hpp"

namespace vrem::mail::service {

namespace {

std::string job_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fmt::format("Falha ao ler a mensagem: {}", x.what());
  } catch (...) {
    return "Falha ao ler a mensagem: erro desconhecido";
  }
}

}  // namespace

asio::awaitable<Result<shared::mail::MailMessage>> render(std::shared_ptr<const std::string> raw,
                                                         shared::mail::MailSummary summary,
                                                         remote::ImageFetcher* source, remote::Limits limits) {
  std::string_view bytes(*raw);
  if (!source)
    co_return co_await platform::run_blocking([bytes, &summary]() -> Result<shared::mail::MailMessage> {
      try {
        return parse::parse_message(bytes, summary, std::nullopt);
      } catch (...) {
        return fail(job_failure(std::current_exception()));
      }
    });
  // The message is parsed once: the image addresses come from the same
  // trees that are cleaned once the images are in.
  using Prepared = std::shared_ptr<const parse::Prepared>;
  auto prepared = co_await platform::run_blocking([bytes]() -> Result<std::pair<Prepared, std::vector<std::string>>> {
    try {
      auto p = parse::prepare(bytes);
      auto urls = p ? parse::remote_urls(*p) : std::vector<std::string>{};
      return std::pair{std::move(p), std::move(urls)};
    } catch (...) {
      return fail(job_failure(std::current_exception()));
    }
  });
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto& [message, urls] = *prepared;
  if (!message) co_return fail(std::string(parse::kUnreadable));
  auto map = co_await remote::inline_remote_images(*source, std::move(urls), limits);
  std::optional<parse::UrlMap> inlined(std::in_place, std::make_move_iterator(map.begin()),
                                       std::make_move_iterator(map.end()));
  co_return co_await platform::run_blocking(
      [message = message, &summary, &inlined]() -> Result<shared::mail::MailMessage> {
        try {
          return parse::parse_message(*message, summary, std::move(inlined));
        } catch (...) {
          return fail(job_failure(std::current_exception()));
        }
      });
}

}  // namespace vrem::mail::service
