#include "commands/mail/send.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>

#include "commands/mail/credentials.hpp"
#include "mail/send/in_flight.hpp"
#include "mail/service/send.hpp"
#include "mail/service/service.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace vrem::commands::mail {

namespace {

namespace outbox = vrem::mail::outbox;
using outbox::OutgoingFile;
using outbox::Pending;

std::string unreadable(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("Não consegui ler o anexo {}: {}", path.string(), why);
}

// A staged file opened for a size check or a read: the size and the type
// are taken from the opening that is read, so a path swapped after its check
// changes nothing.
class OpenedFile {
 public:
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile(OpenedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
  // refused right after, as is anything else but a regular file.
  static Result<OpenedFile> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(unreadable(path, std::strerror(errno)));
    OpenedFile f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(unreadable(path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return fail(unreadable(path, "não é um arquivo comum"));
    f.size_ = static_cast<std::uint64_t>(st.st_size);
    return f;
  }

  std::uint64_t size() const { return size_; }

  // The contents, or what was read when more than `most` bytes came (the
  // caller then refuses the total); a file that grew is read as it is now.
  Result<std::string> read(const std::filesystem::path& path, std::uint64_t most) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(size_, most) + 1));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(unreadable(path, std::strerror(errno)));
      }
      if (n == 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > most) return out;
    }
  }

 private:
  explicit OpenedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The parts of one stored message among the attachments.
struct Group {
  outbox::Original message;                    // part_index unused
  std::vector<std::size_t> positions;          // in the attachment list
};

// A file job on the blocking pool; a job that itself fails reads as the
// file's failure.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(const std::filesystem::path& path, F job) {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    out.emplace(co_await platform::run_blocking(std::move(job)));
  } catch (const std::exception&) {
    out.emplace(fail(unreadable(path, "background task failed")));
  }
  co_return std::move(*out);
}

bool same_message(const outbox::Original& a, const outbox::Original& b) {
  return a.account_id == b.account_id && a.folder == b.folder && a.uidvalidity == b.uidvalidity && a.uid == b.uid;
}

}  // namespace

asio::awaitable<Result<std::vector<OutgoingFile>>> outgoing_files(MailState& state, std::vector<std::string> ids) {
  auto resolved = state.outbox.resolve(ids);
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::vector<Pending> pending = std::move(*resolved);
  if (pending.empty()) co_return std::vector<OutgoingFile>{};

  // Add up the sizes as they are now, one blocking job after another; each
  // file is closed again before the next one is opened.
  std::uint64_t current = 0;
  for (const auto& p : pending) {
    const auto* path = std::get_if<std::filesystem::path>(&p.source);
    if (!path) {
      current += p.size;
      continue;
    }
    auto size = co_await blocking(*path, [&]() -> Result<std::uint64_t> {
      auto f = OpenedFile::open(*path);
      if (!f) return fail(std::move(f.error()));
      return f->size();
    });
    if (!size) co_return fail(std::move(size.error()));
    current += *size;
  }
  if (current > outbox::kSendLimit) co_return fail(outbox::over_limit_text(current));

  std::vector<std::optional<OutgoingFile>> slots(pending.size());
  std::vector<Group> groups;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto& p = pending[i];
    if (const auto* path = std::get_if<std::filesystem::path>(&p.source)) {
      // Opened, checked, read and closed in one job: one file open at a time.
      std::uint64_t room = outbox::kSendLimit - std::min(total, outbox::kSendLimit);
      auto bytes = co_await blocking(*path, [&]() -> Result<std::string> {
        auto file = OpenedFile::open(*path);
        if (!file) return fail(std::move(file.error()));
        return file->read(*path, room);
      });
      if (!bytes) co_return fail(std::move(bytes.error()));
      total += bytes->size();
      if (total > outbox::kSendLimit) co_return fail(outbox::over_limit_text(total));
      slots[i] = OutgoingFile{p.name, p.mime, std::move(*bytes)};
      continue;
    }
    const auto& original = std::get<outbox::Original>(p.source);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return same_message(x.message, original); });
    if (g == groups.end()) {
      groups.push_back(Group{original, {}});
      g = std::prev(groups.end());
    }
    g->positions.push_back(i);
  }

  for (auto& group : groups) {
    auto cred = co_await credentials(state, group.message.account_id);
    if (!cred) co_return fail(std::move(cred.error()));
    auto raw = co_await vrem::mail::service::fetch_raw(state.sessions, std::move(cred->first), std::move(cred->second),
                                                       group.message.folder, group.message.uidvalidity,
                                                       group.message.uid, false, state.service_timings);
    if (!raw) co_return fail(std::move(raw.error()));
    if (raw->rebuilt) co_return fail(vrem::mail::service::kTooLargeToForward);
    std::vector<vrem::mail::service::ForwardedPart> parts;
    for (auto pos : group.positions) {
      const auto& p = pending[pos];
      parts.push_back({std::get<outbox::Original>(p.source).part_index, p.name, p.mime});
    }
    Result<std::vector<OutgoingFile>> files = fail("");
    try {
      files = co_await vrem::mail::service::original_files(std::move(raw->raw), std::move(parts));
    } catch (const std::exception& e) {
      co_return fail(fmt::format("Falha ao ler o anexo: {}", e.what()));
    }
    if (!files) co_return fail(std::move(files.error()));
    for (std::size_t k = 0; k < group.positions.size() && k < files->size(); ++k)
      slots[group.positions[k]] = std::move((*files)[k]);
  }

  std::vector<OutgoingFile> out;
  out.reserve(slots.size());
  std::uint64_t sum = 0;
  for (auto& s : slots) {
    if (!s) continue;
    sum += s->bytes.size();
    out.push_back(std::move(*s));
  }
  if (sum > outbox::kSendLimit) co_return fail(outbox::over_limit_text(sum));
  co_return out;
}

namespace {

namespace in_flight = vrem::mail::in_flight;

// The Sent copy of a mail that left, after the command answered; the send
// stays in flight (a quit waits for it) until the copy is filed or its
// failure told by "mail:sent-copy".
asio::awaitable<void> file_after_answer(std::shared_ptr<MailState> state, shared::mail::MailAccount account,
                                        vrem::mail::auth::Auth auth,
                                        std::shared_ptr<const vrem::mail::smtp::Message> message, std::uint64_t ticket) {
  const std::string account_id = account.id;
  auto filed = co_await vrem::mail::service::file_copy(state->sessions, std::move(account), std::move(auth),
                                                       std::move(message));
  if (filed.copy_failure)
    state->announce("mail:sent-copy", nlohmann::json{{"account_id", account_id}, {"message", *filed.copy_failure}}.dump());
  co_await platform::run_blocking([&] { state->sends.end(ticket); });
}

}  // namespace

asio::awaitable<Status> mail_send(platform::shell::App& app, MailState& state, shared::mail::OutgoingMail mail) {
  auto cred = co_await credentials(state, mail.account_id);
  if (!cred) co_return fail(std::move(cred.error()));
  auto files = co_await outgoing_files(state, mail.attachments);
  if (!files) co_return fail(std::move(files.error()));
  auto ids = mail.attachments;
  auto& [account, auth] = *cred;
  auto built = co_await vrem::mail::service::build(state.sending, account, auth, mail, std::move(*files));
  if (!built) co_return fail(std::move(built.error()));
  auto& message = built->message;

  // In flight from the first byte to the server: a quit waits for it, and
  // what a quit cannot wait for is told at the next start.
  in_flight::Send what{account.id, message->message_id, mail.subject, message->recipients, false};
  const auto ticket = co_await platform::run_blocking([&] { return state.sends.begin(std::move(what)); });
  auto sent = co_await vrem::mail::service::deliver(state.sending, account, auth, *built);
  if (!sent) {
    co_await platform::run_blocking([&] { state.sends.end(ticket); });
    co_return fail(std::move(sent.error()));
  }
  state.outbox.forget(ids);
  // The mail left: the answer says so now, and its Sent copy follows. A copy
  // that is not filed is told apart, so that nobody sends it again for that.
  auto shared = app.try_state<MailState>();
  const bool own_copy = vrem::mail::service::files_own_copy(account, auth);
  if (own_copy || !shared || shared.get() != &state) {
    if (!own_copy) {
      auto filed = co_await vrem::mail::service::file_copy(state.sessions, account, auth, message);
      if (filed.copy_failure)
        (void)app.emit("mail:sent-copy",
                       nlohmann::json{{"account_id", account.id}, {"message", *filed.copy_failure}}.dump());
    }
    co_await platform::run_blocking([&] { state.sends.end(ticket); });
    co_return Status{};
  }
  co_await platform::run_blocking([&] { state.sends.delivered(ticket); });
  (void)platform::spawn(
      file_after_answer(std::move(shared), std::move(account), std::move(auth), std::move(message), ticket));
  co_return Status{};
}

namespace {

constexpr rows::Command kRows[] = {
    rows::task<&mail_send>("mail_send", "mail"),
};

}  // namespace

std::span<const rows::Command> send_rows() { return kRows; }

}  // namespace vrem::commands::mail
