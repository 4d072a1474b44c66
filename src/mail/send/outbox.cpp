/*
 * Holds staged attachments in a map guarded by a mutex, and picks MIME types by file extension.
 * Local files and forwarded parts both enter through add, which returns the id that callers later
 * pass to resolve. resolve copies entries without consuming them, so they stay until forget
 * removes them.
 */
#include "mail/send/outbox.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/random.hpp"
#include "shared/text.hpp"

namespace vrem::mail::outbox {

namespace {

// Keys are lower case and without the dot, because mime_for lowers the extension before comparing;
// a key with a capital would never match.
constexpr std::pair<std::string_view, std::string_view> kMimeTable[] = {
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"eml", "message/rfc822"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
};

bool blank(std::string_view s) { return shared::text::trim_unicode(s).empty(); }

}  // namespace

std::string over_limit_text(std::uint64_t total) {
  // The unit is 1024 × 1024 bytes, as in kSendLimit: 31457280 bytes read as 30.0 MB.
  return fmt::format("Os anexos somam {:.1f} MB; o limite de um envio é 25 MB.",
                     static_cast<double>(total) / (1024.0 * 1024.0));
}

std::string_view mime_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // "notas" and "notas." both end here. "Foto.PNG" goes on as "png" and gives image/png, while
  // "a.tar.gz" is looked up as "gz", is not in the table and gets the default.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return kDefaultMime;
  auto ext = shared::text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, mime] : kMimeTable)
    if (e == ext) return mime;
  return kDefaultMime;
}

shared::mail::OutgoingAttachment Outbox::add(Pending pending) {
  // Takes its copies of the name and size before `pending` is moved into the map.
  shared::mail::OutgoingAttachment out{platform::uuid_v4(), pending.name, pending.size};
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(out.id, std::move(pending));
  return out;
}

Result<std::vector<shared::mail::OutgoingAttachment>> Outbox::add_files(std::vector<std::filesystem::path> paths) {
  // Checked files gather here first and enter the map only after the whole list has passed, so a
  // failure on the third path leaves no trace of the first two. No lock is held during the disk
  // calls.
  std::vector<Pending> staged;
  staged.reserve(paths.size());
  for (auto& path : paths) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec) return fail(fmt::format("Não consegui ler {}: {}", path.string(), ec.message()));
    if (!std::filesystem::is_regular_file(status)) return fail(fmt::format("{} não é um arquivo.", path.string()));
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(fmt::format("Não consegui ler {}: {}", path.string(), ec.message()));
    std::string name = path.has_filename() ? shared::text::utf8_lossy(path.filename().native()) : "anexo";
    // Must come before the name is moved on the next line.
    std::string mime(mime_for(name));
    staged.push_back(Pending{std::move(name), std::move(mime), std::move(path), size});
  }
  std::vector<shared::mail::OutgoingAttachment> out;
  out.reserve(staged.size());
  for (auto& p : staged) out.push_back(add(std::move(p)));
  return out;
}

std::vector<shared::mail::OutgoingAttachment> Outbox::add_originals(
    const Original& message, const std::vector<shared::mail::MailAttachment>& attachments) {
  std::vector<shared::mail::OutgoingAttachment> out;
  out.reserve(attachments.size());
  for (const auto& a : attachments) {
    // A fresh copy per attachment, so that each entry points to its own part of the same message.
    Original source = message;
    source.part_index = a.index;
    // A type of blanks only counts as missing: the file name's extension decides instead.
    std::string mime = blank(a.mime) ? std::string(mime_for(a.filename)) : a.mime;
    out.push_back(add(Pending{a.filename, std::move(mime), std::move(source), a.size}));
  }
  return out;
}

Result<std::vector<Pending>> Outbox::resolve(const std::vector<std::string>& ids) const {
  std::vector<Pending> out;
  out.reserve(ids.size());
  std::uint64_t total = 0;
  {
    // The lock covers just the lookups and copies. An id given twice is copied twice and counts
    // twice in the total.
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
      auto it = entries_.find(id);
      if (it == entries_.end()) return fail(std::string(kUnknownId));
      out.push_back(it->second);
    }
  }
  for (const auto& p : out) total += p.size;
  // Exactly 26214400 bytes still pass; one more fails. The sizes are those recorded at staging, so
  // a file that has grown since is not noticed here.
  if (total > kSendLimit) return fail(over_limit_text(total));
  return out;
}

// Drops the staged entries only; the files on disk are not touched.
void Outbox::forget(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids)
    if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

}  // namespace vrem::mail::outbox
