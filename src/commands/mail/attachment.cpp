/*
 * Saves one attachment in a single coroutine that goes through login, fetch, save dialog and disk
 * write, leaving at the first step that fails. The attachment's own file name goes through
 * safe_file_name before the dialog proposes it. The write runs through run_blocking, and
 * job_failure turns an exception out of it into text, so a thrown failure reaches the caller as an
 * ordinary failed Result.
 */
#include "commands/mail/attachment.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "commands/mail/credentials.hpp"
#include "commands/rows.hpp"
#include "mail/service/service.hpp"
#include "platform/dialogs.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "shared/text.hpp"

namespace vrem::commands::mail {

namespace service = vrem::mail::service;

std::string safe_file_name(std::string_view name) {
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  name = shared::text::trim(name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // Reached for a name such as "a/b/", where nothing follows the last separator, or "..", which is
  // all dots.
  if (name.empty()) return "anexo";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20,
    // which would strip every non-ASCII letter; hence the cast.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      // Only this range goes: C2 A0, the no-break space, keeps both its bytes.
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte too; left in, it would be a stray continuation byte and the name
        // invalid UTF-8.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

namespace {

// An exception_ptr can be examined only by rethrowing it. The text is copied into the returned
// string before the exception ends.
std::string job_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> mail_save_attachment(platform::shell::App& app, MailState& state,
                                                                         std::string account_id, std::string folder,
                                                                         std::uint32_t uidvalidity, std::uint32_t uid,
                                                                         std::uint32_t index) {
  auto resolved = co_await credentials(state, std::move(account_id));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto& [account, auth] = *resolved;
  auto file = co_await service::saved_attachment(state.sessions, std::move(account), std::move(auth),
                                                 std::move(folder), uidvalidity, uid, index, state.service_timings);
  if (!file) co_return fail(std::move(file.error()));

  platform::shell::SaveDialog options;
  options.default_name = safe_file_name(file->filename);
  auto chosen = co_await platform::dialogs::ask_save(app, std::move(options));
  // A cancelled dialog is a success without a value, so the caller can tell it from a failure.
  if (!chosen) co_return std::nullopt;
  auto path = platform::dialogs::local_path(*chosen);
  if (!path) co_return fail(fmt::format("Caminho inválido: {}", path.error()));
  std::string shown = platform::dialogs::display(*path);

  Status written;
  try {
    // The job uses path and file by reference. Both live in this coroutine's frame and must stay
    // untouched until the co_await returns.
    written = co_await platform::run_blocking([&] { return platform::paths::replace_user_file(*path, file->bytes, platform::paths::new_file_mode()); });
  } catch (...) {
    co_return fail(fmt::format("Falha ao gravar o anexo: {}", job_failure(std::current_exception())));
  }
  if (!written) co_return fail(fmt::format("Não consegui gravar o anexo em {}: {}", shown, written.error()));
  co_return shown;
}

// ---- router rows -----------------------------------------------------------

namespace {

// The five keys match the five parameters after app and state, in the same order.
constexpr rows::Command kRows[] = {
    rows::task<&mail_save_attachment>("mail_save_attachment", "accountId", "folder", "uidvalidity", "uid", "index"),
};

}  // namespace

std::span<const rows::Command> attachment_rows() { return kRows; }

}  // namespace vrem::commands::mail
