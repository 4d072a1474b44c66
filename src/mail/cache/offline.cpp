#include "mail/cache/offline.hpp"

#include "mail/limits.hpp"
#include "platform/diag.hpp"

namespace vrem::mail::offline {

namespace {

using shared::mail::MailFolder;
using shared::mail::MailMessage;
using shared::mail::MailPage;
using shared::mail::MailSummary;

void log_write(std::string_view label, const Status& written) {
  if (!written) platform::diag("mail", "cache ({}): {}", label, written.error());
}

}  // namespace

bool is_gone(std::string_view failure) {
  return failure.find(kFolderChanged) != std::string_view::npos ||
         failure.find(kMessageGone) != std::string_view::npos;
}

asio::awaitable<Result<std::vector<MailFolder>>> list_folders(const Cache& cache, std::string account_id,
                                                              Online<std::vector<MailFolder>> online) {
  auto answer = co_await std::move(online);
  if (!cache) co_return answer;
  if (answer) {
    log_write("pastas", co_await cache->run_first([&](MailCache& c) { return c.put_folders(account_id, *answer); }));
    co_return answer;
  }
  auto stored = co_await cache->run_first([&](MailCache& c) { return c.folders(account_id); });
  if (!stored || !*stored) co_return answer;
  // Said on each folder, as a page says it: the counts are those of the last
  // list the server gave.
  for (auto& f : **stored) f.offline = answer.error();
  co_return std::move(**stored);
}

asio::awaitable<Result<MailPage>> list_messages(const Cache& cache, std::string account_id, std::string folder,
                                                std::uint32_t offset, std::uint32_t limit, Online<MailPage> online) {
  auto answer = co_await std::move(online);
  if (!cache) co_return answer;
  if (answer) {
    log_write("lista", co_await cache->run([&](MailCache& c) { return c.put_page(account_id, folder, *answer); }));
    co_return answer;
  }
  const std::uint32_t size = mail::page_size(limit);
  auto stored = co_await cache->run([&](MailCache& c) { return c.page(account_id, folder, offset, size); });
  if (!stored || !*stored) co_return answer;
  MailPage page = std::move(**stored);
  page.offline = std::move(answer.error());
  co_return page;
}

asio::awaitable<Result<MailMessage>> get_message(const Cache& cache, Key key, bool allow_remote_images,
                                                 Online<MailMessage> online) {
  auto answer = co_await std::move(online);
  if (!cache) co_return answer;
  if (answer) {
    // Images fetched from the network never reach the disk, nor a rendering
    // that lost its HTML to the parser (the next one may keep it).
    if (!allow_remote_images && !answer->html_lost)
      log_write("mensagem", co_await cache->run([&](MailCache& c) { return c.put_message(*answer); }));
    co_return answer;
  }
  if (is_gone(answer.error())) {
    co_await removed(cache, std::move(key));
    co_return answer;
  }
  auto stored = co_await cache->run([&](MailCache& c) { return c.message(key); });
  if (!stored || !*stored) co_return answer;
  MailMessage message = std::move(**stored);
  message.offline = std::move(answer.error());
  co_return message;
}

asio::awaitable<void> flags_changed(const Cache& cache, Key key, std::optional<bool> seen,
                                    std::optional<bool> flagged) {
  if (!cache) co_return;
  log_write("flags", co_await cache->run([&](MailCache& c) { return c.set_flags(key, seen, flagged); }));
}

asio::awaitable<void> removed(const Cache& cache, Key key) {
  if (!cache) co_return;
  log_write("apagar", co_await cache->run([&](MailCache& c) { return c.remove(key); }));
}

asio::awaitable<std::vector<std::pair<std::string, std::vector<MailSummary>>>> list_unified(
    const Cache& cache, std::vector<std::pair<std::string, MailPage>> answered, std::vector<std::string> failed,
    std::uint32_t limit) {
  using Contributed = std::vector<std::pair<std::string, std::vector<MailSummary>>>;
  if (!cache) co_return Contributed{};
  auto job = co_await cache->run([&](MailCache& c) -> Result<Contributed> {
    for (auto& [account_id, page] : answered) log_write("unificada", c.put_page(account_id, "INBOX", page));
    Contributed out;
    for (auto& id : failed) {
      auto stored = c.page(id, "INBOX", 0, limit);
      if (stored && *stored) out.emplace_back(id, std::move((*stored)->messages));
    }
    return out;
  });
  if (!job) {
    log_write("unificada", fail(std::move(job.error())));
    co_return Contributed{};
  }
  co_return std::move(*job);
}

namespace {

// Runs forget_step jobs until no removal is left; the first failure ends
// the removal (the next start takes it up again).
asio::awaitable<Status> forget_marked(const MailCache& cache) {
  for (;;) {
    auto more = co_await cache.run([](MailCache& c) { return c.forget_step(); });
    if (!more) co_return fail(std::move(more.error()));
    if (!*more) co_return Status{};
  }
}

}  // namespace

asio::awaitable<void> forget_account(const Cache& cache, std::string account_id) {
  if (!cache) co_return;
  auto done = co_await cache->run([&](MailCache& c) { return c.forget_account(account_id); });
  if (done) done = co_await forget_marked(*cache);
  if (!done) platform::diag("mail", "cache da conta {} não apagado: {}", account_id, done.error());
}

asio::awaitable<void> forget_unlisted(const Cache& cache, std::vector<std::string> configured) {
  if (!cache) co_return;
  auto marked = co_await cache->run([&](MailCache& c) { return c.forget_unlisted(configured); });
  Status done = marked ? Status{} : Status(fail(std::move(marked.error())));
  if (marked && *marked) done = co_await forget_marked(*cache);
  if (!done) platform::diag("mail", "cache de contas removidas não apagado: {}", done.error());
}

}  // namespace vrem::mail::offline
