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
  std::optional<parse::UrlMap> inlined;
  if (source) {
    auto urls = co_await platform::run_blocking([bytes]() -> Result<std::vector<std::string>> {
      try {
        return parse::remote_urls(bytes);
      } catch (...) {
        return fail(job_failure(std::current_exception()));
      }
    });
    if (!urls) co_return fail(std::move(urls.error()));
    auto map = co_await remote::inline_remote_images(*source, std::move(*urls), limits);
    inlined.emplace(std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
  }
  co_return co_await platform::run_blocking(
      [bytes, &summary, &inlined]() -> Result<shared::mail::MailMessage> {
        try {
          return parse::parse_message(bytes, summary, std::move(inlined));
        } catch (...) {
          return fail(job_failure(std::current_exception()));
        }
      });
}

}  // namespace vrem::mail::service
