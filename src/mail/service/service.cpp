/*
 * Turns each mailbox request into one job on the account's IMAP session and its outcome into a
 * value or a text for the user. The public coroutines pack their arguments into a callable, give
 * it to SessionCache::run with a time-out, and pass the answer through text_of. Fetched bytes then
 * go to rendering or to attachment decoding, the latter on the blocking pool. A message flagged as
 * rebuilt lacks some part contents, so saving an attachment from it may take a second fetch before
 * the common decoding step.
 */
#include "mail/service/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "mail/limits.hpp"
#include "mail/imap/folders.hpp"
#include "mail/mime/remote.hpp"
#include "mail/mime/render.hpp"
#include "platform/diag.hpp"
#include "platform/runtime.hpp"

namespace vrem::mail::service {

namespace {

// Consumes the result: the value or the error is moved out. The void case needs its own branch
// because there is no value to move.
template <class T>
Result<T> text_of(std::expected<T, MailError> r) {
  if (!r) return fail(std::move(r.error()).into_text());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// An exception_ptr can be inspected only by rethrowing it, so `e` must not be null. The second
// handler covers thrown objects that do not derive from std::exception.
std::string attachment_job_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return fmt::format("Falha ao ler o anexo: {}", x.what());
  } catch (...) {
    return "Falha ao ler o anexo: erro desconhecido";
  }
}

// The steps of a deletion on one session, under the caller's one time-out.
// The message goes to the Trash folder, made when there is none; only a
// message already in the Trash is removed for good.
asio::awaitable<ops::MailResult<void>> delete_on(imap::Session& session, std::string folder,
                                                 std::uint32_t uidvalidity, std::uint32_t uid) {
  // The folder list only finds Trash: no unread counts.
  auto folders = co_await ops::list_folders(session, false);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  std::optional<std::string> trash = folders::first_of(*folders, shared::mail::FolderRole::Trash);
  if (!trash) {
    auto made = co_await ops::create_special(session, "\\Trash", "Trash");
    if (!made) {
      auto e = std::move(made.error());
      // Only the text is replaced; the rest of the error stays as it came. The promise that
      // nothing was deleted holds because no step so far has touched the message.
      e.message = fmt::format("Não há pasta Lixeira e não consegui criar uma: {} A mensagem não foi apagada.", e.message);
      co_return std::unexpected(std::move(e));
    }
    trash = std::move(*made);
  }
  // Known for this session: what the login's answer or a CAPABILITY said.
  auto caps = co_await session.capabilities();
  if (!caps) co_return std::unexpected(MailError::from(caps.error()));
  const bool uidplus = session.offers("UIDPLUS");
  const bool move = session.offers("MOVE");
  // Must be asked before the selection below, which may change the state it looks at. The answer
  // later tells whether a refusal can be blamed on a selection kept from earlier work.
  const bool kept = ops::keeps_selection(session, folder, true);
  // A UID names a message only under the UIDVALIDITY it was read with, so the check comes before
  // any command that uses `uid`; otherwise a different message could be deleted.
  auto selected = co_await ops::select_checked(session, folder, uidvalidity);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  const std::string id = std::to_string(uid);
  // Both sides are plain paths here; only `target` is in wire form. When they are equal the
  // transfer is skipped and control falls to the expunge.
  if (*trash != folder) {
    const std::string target = ops::wire(*trash);
    // A lambda, so that the same command can be issued a second time after a reselection. It
    // borrows `id` and `target`, which live in this frame across the awaits.
    auto to_trash = [&] { return move ? session.uid_move(id, target) : session.uid_copy(id, target); };
    auto sent = co_await to_trash();
    if (!sent && ops::stale_selection(kept, sent.error())) {
      // A kept selection refused: the folder is opened and checked anew.
      session.drop_selection();
      selected = co_await ops::select_checked(session, folder, uidvalidity);
      if (!selected) co_return std::unexpected(std::move(selected.error()));
      // One repeat at most: the check below takes this second answer as final.
      sent = co_await to_trash();
    }
    // Leaving here is what protects the message: without a confirmed copy in the Trash, the
    // expunge must not run.
    if (!sent) co_return std::unexpected(MailError::from(sent.error()));
    // MOVE has already taken the message out of the source folder, so nothing is left to expunge.
    if (move) co_return ops::MailResult<void>{};
  }
  // Reached in two cases: the message was copied and its original must go, or it already lay in
  // the Trash. UIDPLUS is the extension that brings UID EXPUNGE, which can limit the removal to
  // the given UID.
  co_return co_await ops::expunge_uid(session, uid, uidplus);
}

}  // namespace

asio::awaitable<Result<RawMessage>> fetch_raw(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                              std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                              bool mark_seen, Timings timings) {
  // Copied out first because `account` is moved in the same call that builds the lambda, and the
  // order in which arguments are evaluated is not fixed. Reading `account.id` inside the capture
  // could find an empty string.
  std::string id = account.id;
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.fetch,
      [id = std::move(id), folder = std::move(folder), uidvalidity, uid, mark_seen](imap::Session& s) {
        return ops::fetch_full(s, id, folder, uidvalidity, uid, mark_seen);
      }));
}

// Opening a message this way has a side effect on the server, as the fetch is asked to mark it
// seen even if the rendering then fails.
asio::awaitable<Result<MailMessage>> get_message(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                 std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                                 bool allow_remote_images, Timings timings) {
  auto fetched = co_await fetch_raw(sessions, std::move(account), std::move(auth), std::move(folder), uidvalidity,
                                    uid, true, timings);
  if (!fetched) co_return fail(std::move(fetched.error()));
  // Stays null when remote images are not allowed; a client that could not be created gives a
  // NoFetch object instead, so the message still opens.
  std::unique_ptr<remote::ImageFetcher> source;
  if (allow_remote_images) {
    auto http = remote::HttpFetcher::create();
    if (http) {
      source = std::move(*http);
    } else {
      platform::diag("mail", "cliente HTTP de imagens indisponível: {}", http.error());
      source = std::make_unique<remote::NoFetch>();
    }
  }
  auto raw = std::make_shared<const std::string>(std::move(fetched->raw));
  // The renderer gets a bare pointer to `source`, which this frame keeps alive until the await
  // ends. Moving `raw` and `summary` leaves `rebuilt` readable. Marks count only in a rebuilt
  // message; in other mail they are ignored.
  co_return co_await render(std::move(raw), std::move(fetched->summary), source.get(), {},
                            fetched->rebuilt ? parse::Marks::Read : parse::Marks::Ignored);
}

asio::awaitable<Result<FlagChange>> opened_again(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                 std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                                 Timings timings) {
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.fetch,
      [folder = std::move(folder), uidvalidity, uid](imap::Session& s) {
        return ops::opened_again(s, folder, uidvalidity, uid);
      }));
}

asio::awaitable<Result<std::vector<MailFolder>>> list_folders(SessionCache& sessions, MailAccount account,
                                                              auth::Auth auth, Timings timings) {
  // Ahead of the account's queue: a burst of openings does not hold it up.
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.read, [](imap::Session& s) { return ops::list_folders(s, true); },
      true));
}

asio::awaitable<Result<MailPage>> page(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                       std::string folder, std::uint32_t offset, std::uint32_t limit,
                                       Timings timings) {
  std::string id = account.id;
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.read,
      [id = std::move(id), folder = std::move(folder), offset, limit](imap::Session& s) {
        return ops::list_messages(s, id, folder, offset, limit);
      }));
}

asio::awaitable<Result<SyncedPage>> list_messages_synced(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                                         std::string folder, std::uint32_t offset, std::uint32_t limit,
                                                         std::shared_ptr<KnownFolder> known, Timings timings) {
  std::string id = account.id;
  // The limit passes through page_size while the lambda is built, so the session job sees only the
  // adjusted value.
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.read,
      [id = std::move(id), folder = std::move(folder), offset, limit = page_size(limit),
       known = std::move(known)](imap::Session& s) {
        // `known` is handed on as a copy of the shared pointer, so the callable still holds it if
        // it is run again.
        return ops::list_messages_synced(s, id, folder, offset, limit, known);
      }));
}

asio::awaitable<Result<void>> delete_message(SessionCache& sessions, MailAccount account, auth::Auth auth,
                                             std::string folder, std::uint32_t uidvalidity, std::uint32_t uid,
                                             Timings timings) {
  // The read time-out spans the whole chain in delete_on, including a Trash folder that must be
  // created and a repeated transfer. If it strikes between copy and expunge, the message can exist
  // in both folders.
  co_return text_of(co_await sessions.run(
      std::move(account), std::move(auth), timings.read,
      [folder = std::move(folder), uidvalidity, uid](imap::Session& s) {
        return delete_on(s, folder, uidvalidity, uid);
      }));
}

// Failure comes in two forms: a Result that parsing returns as it is, and an exception, which
// becomes a text here. `raw` is borrowed by the job and lives in this coroutine's frame until the
// job ends.
asio::awaitable<Result<parse::AttachmentFile>> attachment(std::string raw, std::uint32_t index) {
  try {
    co_return co_await platform::run_blocking(
        [&raw, index]() -> Result<parse::AttachmentFile> { return parse::attachment_bytes(raw, index); });
  } catch (...) {
    co_return fail(attachment_job_failure(std::current_exception()));
  }
}

namespace {

// The rebuilt message with the content of the part left empty at `section`
// put back after its MIME header (which carries the mark); unchanged when
// the mark is not found.
void put_back(std::string& raw, std::string_view section, std::string_view content) {
  // For section 2 this is the header name followed by ": 2", which is also the beginning of the
  // line for section 2.1, hence the test of what follows each match.
  const std::string mark = fmt::format("{}: {}", ops::kLeftPartHeader, section);
  std::size_t at = 0;
  while ((at = raw.find(mark, at)) != std::string::npos) {
    const std::size_t end = at + mark.size();
    // The mark must fill a whole line: a line feed before it and a line end after it. With section
    // 2, a line for 2.1 fails because a dot follows, and the same words inside a sentence fail
    // too.
    if (at > 0 && raw[at - 1] == '\n' && (raw.compare(end, 2, "\r\n") == 0 || raw.compare(end, 1, "\n") == 0)) {
      // Steps over the mark's own line end, two characters for CRLF and one for a bare LF. With
      // CRLF and a blank line after it, the content lands four characters past the mark.
      std::size_t line_end = end + (raw[end] == '\r' ? 2 : 1);
      // The blank line that ends the part's header follows the mark.
      if (raw.compare(line_end, 2, "\r\n") == 0)
        line_end += 2;
      else if (raw.compare(line_end, 1, "\n") == 0)
        line_end += 1;
      // Only the first full match is filled. The insertion shifts everything behind it, so
      // positions found earlier are not used again.
      raw.insert(line_end, content);
      return;
    }
    // Resuming after the rejected match guarantees progress, so the loop ends once no further mark
    // is found.
    at = end;
  }
}

}  // namespace

asio::awaitable<Result<parse::AttachmentFile>> saved_attachment(SessionCache& sessions, MailAccount account,
                                                                auth::Auth auth, std::string folder,
                                                                std::uint32_t uidvalidity, std::uint32_t uid,
                                                                std::uint32_t index, Timings timings) {
  // Account, login and folder are copied, not moved, because the section fetch below may need them
  // again. Saving an attachment passes false for `mark_seen`, so it does not count as reading the
  // message.
  auto fetched = co_await fetch_raw(sessions, account, auth, folder, uidvalidity, uid, false, timings);
  if (!fetched) co_return fail(std::move(fetched.error()));
  if (fetched->rebuilt) {
    std::optional<std::string> section;
    try {
      // An empty answer means there is no section to fetch for this index, and the bytes at hand
      // are decoded as they are.
      section = co_await platform::run_blocking([&] {
        return parse::left_section(fetched->raw, index, ops::kLeftPartHeader);
      });
    } catch (...) {
      co_return fail(attachment_job_failure(std::current_exception()));
    }
    if (section) {
      // The attachment was left on the server: fetched alone by its section.
      auto content = text_of(co_await sessions.run(
          std::move(account), std::move(auth), timings.fetch,
          [folder = std::move(folder), uidvalidity, uid, sec = *section](imap::Session& s) {
            return ops::fetch_section(s, folder, uidvalidity, uid, sec);
          }));
      if (!content) co_return fail(std::move(content.error()));
      // The part is still in its place with its header, only without content. Filling it keeps the
      // numbering, so the same `index` and the same decoder serve both paths.
      put_back(fetched->raw, *section, *content);
    }
  }
  co_return co_await attachment(std::move(fetched->raw), index);
}

asio::awaitable<Result<std::vector<outbox::OutgoingFile>>> original_files(std::string raw,
                                                                         std::vector<ForwardedPart> parts) {
  // `parts` is borrowed so that names and types can be moved out of it; the frame keeps it alive
  // during the job. An empty list gives an empty result, and an index listed twice gives two
  // files.
  try {
    co_return co_await platform::run_blocking([&raw, &parts]() -> Result<std::vector<outbox::OutgoingFile>> {
      std::vector<outbox::OutgoingFile> files;
      files.reserve(parts.size());
      for (auto& part : parts) {
        auto got = parse::attachment_bytes(raw, part.index);
        // Files already decoded are dropped with the local vector, so the caller gets all the
        // parts or none.
        if (!got) return fail(std::move(got.error()));
        files.push_back({std::move(part.name), std::move(part.mime), std::move(got->bytes)});
      }
      return files;
    });
  } catch (...) {
    co_return fail(attachment_job_failure(std::current_exception()));
  }
}

// Either host is enough. "SMTP.Office365.com" is lowered to "smtp.office365.com" and matches
// "office365.com"; an empty host matches nothing.
bool server_saves_sent(const MailAccount& account) {
  auto holds_listed = [](std::string host) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes beyond ASCII. The host was taken by value, so the account
    // keeps its spelling.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kSavesSentDomains), std::end(kSavesSentDomains),
                       [&host](std::string_view d) { return host.find(d) != std::string::npos; });
  };
  return holds_listed(account.imap.host) || holds_listed(account.smtp.host);
}

}  // namespace vrem::mail::service
