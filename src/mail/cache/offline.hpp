#pragma once
// Online first, the cache second: the mail views ask the server, write every
// answer through to the local cache before it is returned, and answer from
// the cache, marked with the server's failure text, when the server fails.
// A message known to be gone from the server loses its cached copy instead.
//
// Every function takes the cache handle first (absent: the cache could not
// be opened; nothing is written or read, failures pass unchanged) and runs
// its cache work as one blocking job after the online attempt has ended, so
// that the account's session lock and the cache are never held together.
// A failed cache write is one "[mail] cache ({label}): {text}" line and
// never changes the answer; a failed or empty cache read is silent.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/cache/cache.hpp"
#include "mail/sync.hpp"
#include "shared/mail_folder.hpp"
#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::offline {

using cache::Key;
using cache::MailCache;
using Cache = std::optional<MailCache>;
template <class T>
using Online = asio::awaitable<Result<T>>;

// The failures after which a cached copy is stale for good.
inline constexpr std::string_view kFolderChanged = "A pasta mudou no servidor; recarregue a lista.";
inline constexpr std::string_view kMessageGone = "A mensagem não existe mais nesta pasta.";
bool is_gone(std::string_view failure);

// Success: the list is stored ("pastas"). Failure: the stored list as it
// was saved (no notice), else the failure.
asio::awaitable<Result<std::vector<shared::mail::MailFolder>>> list_folders(
    const Cache& cache, std::string account_id, Online<std::vector<shared::mail::MailFolder>> online);

// A page of a folder, for a listing that reads the local copy while it
// talks to the server (`online` is given the copy of the folder, or none
// without a cache): the folder is held (MailCache::hold) from before the
// server is asked until its answer is written. Success: the page is stored
// ("lista"), with its sync when it has one (put_synced_page), else as
// put_page writes it. Failure: the cached summaries from `offset`, at most
// page_size(limit), with `offline` set to the failure text, when the folder
// has any; else the failure.
asio::awaitable<Result<shared::mail::MailPage>> list_synced(
    const Cache& cache, std::string account_id, std::string folder, std::uint32_t offset, std::uint32_t limit,
    std::function<asio::awaitable<Result<SyncedPage>>(std::shared_ptr<KnownFolder>)> online);

// The folder held against syncs (MailCache::hold) while a server answer that
// is written to it is on its way; none without a cache.
std::optional<MailCache::Hold> hold(const Cache& cache, std::string_view account_id, std::string_view folder);

// Success: the message is stored ("mensagem") unless it was rendered with
// remote images, after it is answered: by a job on the serial pool that the
// answer does not wait for, holding the folder until it is written, and
// that writes nothing when the message's summary was cached at the start
// and is gone by then (deleted, named gone by the server, its folder
// renewed). A failure holding a gone text removes the copy under `key`
// and is answered as it is; any other failure answers the cached copy with
// `offline` set to the failure text, when there is one.
//
// With `again`, a message the cache holds is not fetched and rendered anew
// (its text never changes under its key) unless remote images are allowed:
// `again` asks the server for its flags, marking it seen, and the copy is
// answered with them (stored again when they changed). Its failures are
// taken as the online attempt's.
asio::awaitable<Result<shared::mail::MailMessage>> get_message(
    const Cache& cache, Key key, bool allow_remote_images, Online<shared::mail::MailMessage> online,
    std::function<Online<FlagChange>()> again = {});

// After the server took a flag change ("flags"; absent: unchanged).
asio::awaitable<void> flags_changed(const Cache& cache, Key key, std::optional<bool> seen,
                                    std::optional<bool> flagged);
// After the server deleted the message, or when it is known to be gone ("apagar").
asio::awaitable<void> removed(const Cache& cache, Key key);

// The unified inbox's cache side, one job: the INBOX page that each
// account answered, as the server gave it, is written ("unificada"), then
// the cached INBOX of each failed account (in the order given) is read, at
// most `limit` summaries. Answers the accounts that had one, with their
// summaries.
asio::awaitable<std::vector<std::pair<std::string, std::vector<shared::mail::MailSummary>>>> list_unified(
    const Cache& cache, std::vector<std::pair<std::string, shared::mail::MailPage>> answered,
    std::vector<std::string> failed, std::uint32_t limit);

// Deletes everything cached for the account: mark_forgotten, then
// forget_marked, waiting until the file holds nothing of it. A failure is
// one "[mail] cache da conta {id} não apagado: {text}" line.
asio::awaitable<void> forget_account(const Cache& cache, std::string account_id);

// Marks the account forgotten: from then on nothing of it is read from the
// cache or written to it, and its rows wait for forget_marked (also after a
// restart: forget_unlisted). Quick. Answers whether it was marked; a
// failure is one "[mail] cache da conta {id} não apagado: {text}" line.
asio::awaitable<bool> mark_forgotten(const Cache& cache, std::string account_id);

// Removes the rows of every marked account step by step, each step a job
// of its own so that other accounts' work goes on in between, until none is
// left; the first failure ends it (the next start takes it up again).
asio::awaitable<Status> forget_marked(const MailCache& cache);

// The sweep after the cache opens: the accounts with rows that are not in
// `configured`, and the removals an earlier process did not finish, are
// removed as forget_account does. A failure is one
// "[mail] cache de contas removidas não apagado: {text}" line.
asio::awaitable<void> forget_unlisted(const Cache& cache, std::vector<std::string> configured);

}  // namespace vrem::mail::offline
