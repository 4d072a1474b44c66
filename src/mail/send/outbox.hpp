#pragma once
// Attachments of an e-mail being written, staged under random ids until the
// e-mail is sent: picked local files and parts of stored messages being
// forwarded. Staging reads no contents; the send path reads them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::outbox {

// The sum of the attachment sizes of one send may not pass this.
inline constexpr std::uint64_t kSendLimit = 25ull * 1024 * 1024;
inline constexpr std::string_view kDefaultMime = "application/octet-stream";
inline constexpr std::string_view kUnknownId = "Um dos anexos não está mais disponível; remova-o e anexe de novo.";

// A part of a message in one of an account's folders.
struct Original {
  std::string account_id;
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;
  std::uint32_t part_index = 0;  // the MailAttachment's index

  bool operator==(const Original&) const = default;
};

// One staged attachment.
struct Pending {
  std::string name;  // the file name the recipient sees
  std::string mime;
  std::variant<std::filesystem::path, Original> source;
  std::uint64_t size = 0;  // as known at staging time
};

// An attachment ready to be put into a message.
struct OutgoingFile {
  std::string name;
  std::string mime;
  std::string bytes;
};

// "Os anexos somam {} MB; o limite de um envio é 25 MB." for a total in bytes.
std::string over_limit_text(std::uint64_t total);

// The MIME type sent for a file name, by its last extension.
std::string_view mime_for(std::string_view file_name);

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  shared::mail::OutgoingAttachment add(Pending pending);
  // Every path must be a regular file (symbolic links followed); on the first
  // that is not, nothing is staged: "Não consegui ler {}: {}" or
  // "{} não é um arquivo.". Reads metadata only; call it off the task pool.
  Result<std::vector<shared::mail::OutgoingAttachment>> add_files(std::vector<std::filesystem::path> paths);
  // One entry per attachment of the message (`message.part_index` unused).
  std::vector<shared::mail::OutgoingAttachment> add_originals(const Original& message,
                                                              const std::vector<shared::mail::MailAttachment>& attachments);
  // Copies in id order; the entries stay. Fails on an unknown id, then on
  // recorded sizes over the limit.
  Result<std::vector<Pending>> resolve(const std::vector<std::string>& ids) const;
  // Unknown ids are ignored.
  void forget(const std::vector<std::string>& ids);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> entries_;
};

}  // namespace vrem::mail::outbox
