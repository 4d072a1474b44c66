#include "mail/cache/offline.hpp"

#include <asio/post.hpp>

#include <exception>

#include "mail/limits.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"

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

namespace {

// The cached page answered for a failed listing, with its failure.
asio::awaitable<Result<MailPage>> cached_page(const MailCache& cache, const std::string& account_id,
                                              const std::string& folder, std::uint32_t offset, std::uint32_t limit,
                                              std::string failure) {
  const std::uint32_t size = mail::page_size(limit);
  auto stored = co_await cache.run([&](MailCache& c) { return c.page(account_id, folder, offset, size); });
  if (!stored || !*stored) co_return fail(std::move(failure));
  MailPage page = std::move(**stored);
  page.offline = std::move(failure);
  co_return page;
}

// The copy of one folder in the cache, read by a listing.
class CachedFolder final : public KnownFolder {
 public:
  CachedFolder(MailCache cache, std::string account_id, std::string folder)
      : cache_(std::move(cache)), account_id_(std::move(account_id)), folder_(std::move(folder)) {}
  asio::awaitable<std::optional<FolderState>> state() override {
    auto r = co_await cache_.run([&](MailCache& c) { return c.folder_state(account_id_, folder_); });
    co_return r ? *r : std::nullopt;
  }
  asio::awaitable<bool> holds_rows(std::uint32_t uidvalidity) override {
    auto r = co_await cache_.run([&](MailCache& c) { return c.holds_rows(account_id_, folder_, uidvalidity); });
    co_return !r || *r;
  }
  asio::awaitable<std::vector<MailSummary>> cached(std::uint32_t uidvalidity, std::vector<std::uint32_t> uids) override {
    auto r = co_await cache_.run([&](MailCache& c) { return c.summaries(account_id_, folder_, uidvalidity, uids); });
    co_return r ? std::move(*r) : std::vector<MailSummary>{};
  }
  // Both in one job: one trip to the cache's thread for the two.
  asio::awaitable<KnownRows> state_and_cached(std::uint32_t uidvalidity, std::vector<std::uint32_t> uids) override {
    auto r = co_await cache_.run([&](MailCache& c) {
      KnownRows read;
      if (auto state = c.folder_state(account_id_, folder_)) read.state = *state;
      if (auto rows = c.summaries(account_id_, folder_, uidvalidity, uids)) read.rows = std::move(*rows);
      return read;
    });
    co_return r ? std::move(*r) : KnownRows{};
  }
  // A job of the serial pool, queued behind the cache work asked for
  // before it and ahead of the listing's own write (or the read of its
  // fallback), which the listing awaits while it holds the folder: the rows
  // are in before its answer.
  bool keep_ahead(std::vector<MailSummary>& rows) override {
    struct Job {
      MailCache cache;
      std::string account_id;
      std::string folder;
      std::vector<MailSummary> rows;
    };
    auto job = std::make_shared<Job>(Job{cache_, account_id_, folder_, std::move(rows)});
    asio::post(platform::serial_pool(), [job] {
      try {
        log_write("lista", job->cache.put_ahead(job->account_id, job->folder, std::move(job->rows)));
      } catch (const std::exception& e) {
        platform::diag("mail", "cache (lista): {}", e.what());
      }
    });
    return true;
  }

 private:
  MailCache cache_;
  std::string account_id_;
  std::string folder_;
};

}  // namespace

std::optional<MailCache::Hold> hold(const Cache& cache, std::string_view account_id, std::string_view folder) {
  if (!cache) return std::nullopt;
  return cache->hold(account_id, folder);
}

asio::awaitable<Result<MailPage>> list_synced(const Cache& cache, std::string account_id, std::string folder,
                                              std::uint32_t offset, std::uint32_t limit,
                                              std::function<asio::awaitable<Result<SyncedPage>>(std::shared_ptr<KnownFolder>)> online) {
  auto held = hold(cache, account_id, folder);
  std::shared_ptr<KnownFolder> known;
  if (cache) known = std::make_shared<CachedFolder>(*cache, account_id, folder);
  auto answer = co_await online(std::move(known));
  if (!cache) {
    if (!answer) co_return fail(std::move(answer.error()));
    co_return std::move(answer->page);
  }
  if (!answer) co_return co_await cached_page(*cache, account_id, folder, offset, limit, std::move(answer.error()));
  log_write("lista", co_await cache->run([&](MailCache& c) {
    return answer->sync ? c.put_synced_page(account_id, folder, *answer->sync, answer->page)
                        : c.put_page(account_id, folder, answer->page);
  }));
  co_return std::move(answer->page);
}

namespace {

// What the cache holds of a message before it is opened.
struct Before {
  std::optional<MailMessage> stored;  // looked for only when it may be answered
  bool listed = false;                // its summary is cached
};

// Stores an opened message after it was answered: a job of its own on the
// serial pool, queued behind the cache work already asked for and ahead of
// any asked for later. An opening of the same message meanwhile sees the
// key marked and waits for the store in its lookup. The folder's hold goes
// with it until it is written. A message whose summary was cached when the
// opening began is written only while it still is, so that a deletion in
// between is not undone.
void store_later(const MailCache& cache, std::optional<MailCache::Hold> held, MailMessage message, bool listed) {
  struct Job {
    MailCache cache;
    std::optional<MailCache::Hold> held;
    MailCache::Storing storing;
    MailMessage message;
    bool listed;
  };
  const Key key{message.summary.account_id, message.summary.folder, message.summary.uidvalidity, message.summary.uid};
  auto job = std::make_shared<Job>(Job{cache, std::move(held), cache.storing(key), std::move(message), listed});
  asio::post(platform::serial_pool(), [job] {
    try {
      log_write("mensagem", job->cache.put_message(job->message, job->listed));
    } catch (const std::exception& e) {
      platform::diag("mail", "cache (mensagem): {}", e.what());
    }
    job->storing = {};
    job->held.reset();
  });
}

}  // namespace

asio::awaitable<Result<MailMessage>> get_message(const Cache& cache, Key key, bool allow_remote_images,
                                                 Online<MailMessage> online, std::function<Online<FlagChange>()> again) {
  auto held = hold(cache, key.account_id, key.folder);
  Before before;
  if (cache && !allow_remote_images) {
    const bool answerable = static_cast<bool>(again);
    auto lookup = [&](MailCache& c) -> Result<Before> {
      Before b;
      if (answerable) {
        auto stored = c.message(key);
        if (!stored) return fail(std::move(stored.error()));
        b.stored = std::move(*stored);
        if (b.stored) return b;
      }
      auto listed = c.listed(key);
      if (!listed) return fail(std::move(listed.error()));
      b.listed = *listed;
      return b;
    };
    // Read beside the writes (a store of the opening before this one among
    // them), unless this message's own store is still on its way.
    auto looked = cache->being_stored(key) ? co_await cache->run(lookup) : co_await cache->run_read(lookup);
    if (looked) before = std::move(*looked);
  }
  if (before.stored) {
    MailMessage message = std::move(*before.stored);
    auto flags = co_await again();
    if (!flags) {
      if (is_gone(flags.error())) {
        co_await removed(cache, std::move(key));
        co_return fail(std::move(flags.error()));
      }
      message.offline = std::move(flags.error());
      co_return message;
    }
    auto& s = message.summary;
    const bool changed = s.seen != flags->seen || s.flagged != flags->flagged || s.answered != flags->answered;
    s.seen = flags->seen;
    s.flagged = flags->flagged;
    s.answered = flags->answered;
    // Like a first opening's, the new flags are written after the answer and
    // only while the summary is still cached: a deletion that came during
    // the flags' round trip is not undone.
    if (changed) store_later(*cache, std::move(held), message, true);
    co_return message;
  }
  auto answer = co_await std::move(online);
  if (!cache) co_return answer;
  if (answer) {
    // Images fetched from the network never reach the disk, nor a rendering
    // that lost its HTML to the parser (the next one may keep it). The copy
    // is written after the answer: nobody waits for it.
    if (!allow_remote_images && !answer->html_lost) store_later(*cache, std::move(held), *answer, before.listed);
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

asio::awaitable<Status> forget_marked(const MailCache& cache) {
  for (;;) {
    auto more = co_await cache.run([](MailCache& c) { return c.forget_step(); });
    if (!more) co_return fail(std::move(more.error()));
    if (!*more) co_return Status{};
  }
}

asio::awaitable<bool> mark_forgotten(const Cache& cache, std::string account_id) {
  if (!cache) co_return false;
  auto marked = co_await cache->run([&](MailCache& c) { return c.forget_account(account_id); });
  if (!marked) platform::diag("mail", "cache da conta {} não apagado: {}", account_id, marked.error());
  co_return marked.has_value();
}

asio::awaitable<void> forget_account(const Cache& cache, std::string account_id) {
  if (!co_await mark_forgotten(cache, account_id)) co_return;
  if (auto done = co_await forget_marked(*cache); !done)
    platform::diag("mail", "cache da conta {} não apagado: {}", account_id, done.error());
}

asio::awaitable<void> forget_unlisted(const Cache& cache, std::vector<std::string> configured) {
  if (!cache) co_return;
  auto marked = co_await cache->run([&](MailCache& c) { return c.forget_unlisted(configured); });
  Status done = marked ? Status{} : Status(fail(std::move(marked.error())));
  if (marked && *marked) done = co_await forget_marked(*cache);
  if (!done) platform::diag("mail", "cache de contas removidas não apagado: {}", done.error());
}

}  // namespace vrem::mail::offline
