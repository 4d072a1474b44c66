#pragma once
// Saving one attachment of a message on the server to a file the user picks
// in the save dialog.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/mail/state.hpp"
#include "commands/rows_fwd.hpp"
#include "shared/result.hpp"

namespace vrem::commands::mail {

// The name the save dialog proposes for an attachment: the part after the
// last "/" or "\", trimmed of white space, without leading full stops;
// "anexo" when nothing is left; then without control characters (C0, DEL,
// C1). Never fails.
std::string safe_file_name(std::string_view name);

}  // namespace vrem::commands::mail
