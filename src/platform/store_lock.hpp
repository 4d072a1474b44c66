#pragma once
// The per-file lock of the settings store files (platform/store.hpp): one
// asynchronous mutex per file name and process, held from the read of the
// keys a command changes to their save.
#include <memory>
#include <string_view>

#include "platform/async.hpp"

namespace vrem::platform::store {

std::shared_ptr<AsyncMutex> file_lock(std::string_view name);

}  // namespace vrem::platform::store
