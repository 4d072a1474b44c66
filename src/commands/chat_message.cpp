// The user message of a chat turn and the files it stores for Claude Code.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/chat.hpp"
#include "platform/paths.hpp"
#include "shared/encoding.hpp"
#include "shared/text.hpp"

namespace vrem::commands::chat {

using providers::provider::ContentBlock;
using providers::provider::MessageContent;

namespace {

// The attachment's text, cut to `limit` bytes and marked when longer.
std::string clipped(std::string_view data, std::size_t limit) {
  // The limit covers the data alone; the marker is added on top of it.
  if (data.size() <= limit) return std::string(data);
  std::string out(shared::text::cut_bytes(data, limit));
  out += "...\n[truncado]";
  return out;
}

// ASCII letters, digits, "-" and "." stay; every other character is one "_".
std::string name_part(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // "/" is not kept, so a name cannot add a directory to the path. "relatório 1.pdf" becomes
    // "relat_rio_1.pdf".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // Steps over a whole multi-byte character, so that it yields one "_" and not one per byte. A
    // length of 0 still advances one byte, which keeps the loop from standing still.
    std::size_t n = c < 0x80 ? 1 : shared::text::utf8_sequence(name, i);
    i += n ? n : 1;
  }
  return out;
}

// write() may take fewer bytes than offered, so the rest is offered again, also after an
// interrupting signal. On false, part of the data may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts the attachments before the user's text and adds each stored file to `paths`, from which the
// caller removes them later. A failed save adds a note but no path.
std::string file_form(std::string_view text, const std::vector<Attachment>& attachments,
                      std::vector<std::string>& paths) {
  std::string out;
  for (const auto& a : attachments) {
    if (a.kind == "image" || a.kind == "pdf") {
      bool image = a.kind == "image";
      if (auto path = save_binary_to_temp(a)) {
        out += image ? fmt::format("Imagem anexada em `{}` — use a tool Read para analisa-la.\n\n", *path)
                     : fmt::format("PDF anexado em `{}` — use a tool Read para extrair o conteudo.\n\n", *path);
        paths.push_back(std::move(*path));
      } else {
        out += image ? fmt::format("[Falha ao salvar imagem {} em temp]\n\n", a.name)
                     : fmt::format("[Falha ao salvar PDF {} em temp]\n\n", a.name);
      }
    } else if (a.kind == "text") {
      // Twice the 50,000 bytes that the block and note forms allow.
      out += fmt::format("Arquivo {}:\n```\n{}\n```\n\n", a.name, clipped(a.data, 100'000));
    } else {
      out += fmt::format("[Arquivo {} ({} bytes)]\n\n", a.name, a.size);
    }
  }
  out += text;
  return out;
}

// One attachment's text in the block and note forms.
std::string described(const Attachment& a, bool note_form) {
  // `note_form` changes only the wording for images; the other kinds read the same in both forms.
  if (a.kind == "image")
    return note_form ? fmt::format("[Imagem anexada: {} — este provider nao suporta imagens]", a.name)
                     : fmt::format("[Imagem anexada: {}]", a.name);
  if (a.kind == "pdf") return fmt::format("[PDF anexado: {} — leitura de PDF requer provider Claude Code]", a.name);
  if (a.kind == "text") return fmt::format("Arquivo {} ({}):\n```\n{}\n```", a.name, a.mime, clipped(a.data, 50'000));
  return fmt::format("[Arquivo anexado: {} ({}, {} bytes)]", a.name, a.mime, a.size);
}

}  // namespace

TempAttachmentGuard::~TempAttachmentGuard() {
  for (const auto& p : paths_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

std::optional<std::string> save_binary_to_temp(const Attachment& attachment) {
  auto bytes = shared::encoding::base64_decode(attachment.data);
  if (!bytes) return std::nullopt;
  auto dir = platform::paths::temp_root();
  if (!dir) return std::nullopt;
  // The random part keeps equal names apart; the name comes last so that the
  // extension stays.
  auto path = *dir / (platform::paths::temp_name(std::to_string(::getpid())) + "-" + name_part(attachment.name));
  // Mode 0600 leaves reading and writing to the owner alone.
  auto fd = platform::paths::create_exclusive(path, 0600);
  if (!fd) return std::nullopt;
  // The outcome is kept until the descriptor is closed, so success and failure both release it.
  bool written = write_all(*fd, *bytes);
  ::close(*fd);
  if (!written) {
    std::error_code ec;
    // The path is not returned in this case, so no guard would learn of the partial file; it has
    // to go here.
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return shared::text::utf8_lossy(path.string());
}

// The provider's exact name() selects the form, so renaming a provider there moves it to the
// plain-text branch. The caller must hand `temp_paths` to a TempAttachmentGuard and hold that for
// as long as the provider may read the files.
UserMessage build_user_message(std::string_view text, const std::optional<std::vector<Attachment>>& attachments,
                               const LlmProvider& provider) {
  UserMessage out;
  out.message.role = "user";
  // Without attachments the form is plain text for every provider.
  if (!attachments || attachments->empty()) {
    out.message.content = MessageContent::text(std::string(text));
    return out;
  }
  std::string_view name = provider.name();
  if (name == "Claude Code") {
    out.message.content = MessageContent::text(file_form(text, *attachments, out.temp_paths));
  } else if (name == "Anthropic API" || name == "OpenAI API") {
    std::vector<ContentBlock> blocks;
    for (const auto& a : *attachments) blocks.push_back({ContentBlock::Text{described(a, false)}});
    // A message with attachments and no text gets no empty block, only those of the attachments.
    if (!text.empty()) blocks.push_back({ContentBlock::Text{std::string(text)}});
    out.message.content = MessageContent::blocks(std::move(blocks));
  } else {
    std::string all;
    for (const auto& a : *attachments) {
      all += described(a, true);
      all += "\n\n";
    }
    all += text;
    out.message.content = MessageContent::text(std::move(all));
  }
  return out;
}

}  // namespace vrem::commands::chat
