#include "mail/mime/render.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <memory>
#include <optional>

#include "mail/mime/html_tree.hpp"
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

// The tree of an HTML body, parsed by a worker that is waited for on a
// thread of the parser's own: a worker that never answers holds no thread of
// the blocking pool.
asio::awaitable<std::optional<html::Tree>> parsed(std::string_view html) {
  std::optional<html::Tree> tree;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        html::parse_then(html, [&tree, h](std::optional<html::Tree> t) {
          tree = std::move(t);
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  co_return tree;
}

using Prepared = std::shared_ptr<parse::Prepared>;

// The message's MIME tree (on the blocking pool) and its HTML body's tree.
asio::awaitable<Result<Prepared>> prepared(std::string_view bytes, parse::Marks marks) {
  auto p = co_await platform::run_blocking([bytes, marks]() -> Result<Prepared> {
    try {
      return parse::prepare_mime(bytes, marks);
    } catch (...) {
      return fail(job_failure(std::current_exception()));
    }
  });
  if (!p) co_return p;
  if (!*p) co_return fail(std::string(parse::kUnreadable));
  if (auto html = parse::html_source(**p)) parse::set_tree(**p, co_await parsed(*html));
  co_return p;
}

}  // namespace

asio::awaitable<Result<shared::mail::MailMessage>> render(std::shared_ptr<const std::string> raw,
                                                         shared::mail::MailSummary summary,
                                                         remote::ImageFetcher* source, remote::Limits limits,
                                                         parse::Marks marks) {
  std::string_view bytes(*raw);
  // The message is parsed once: the image addresses come from the same
  // trees that are cleaned once the images are in.
  auto message = co_await prepared(bytes, marks);
  if (!message) co_return fail(std::move(message.error()));
  std::optional<parse::UrlMap> inlined;
  if (source) {
    auto urls = co_await platform::run_blocking([message = *message]() -> Result<std::vector<std::string>> {
      try {
        return parse::remote_urls(*message);
      } catch (...) {
        return fail(job_failure(std::current_exception()));
      }
    });
    if (!urls) co_return fail(std::move(urls.error()));
    auto map = co_await remote::inline_remote_images(*source, std::move(*urls), limits);
    inlined.emplace(std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
  }
  co_return co_await platform::run_blocking(
      [message = *message, &summary, &inlined]() -> Result<shared::mail::MailMessage> {
        try {
          return parse::parse_message(*message, summary, std::move(inlined));
        } catch (...) {
          return fail(job_failure(std::current_exception()));
        }
      });
}

}  // namespace vrem::mail::service
