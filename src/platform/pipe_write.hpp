#pragma once
// Writing to a pipe without a trip through the context's queue. Included only
// by the sources that own such a pipe: it brings Asio's descriptor type.
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace vrem::platform::process {

// Writes the whole text with as few write calls as the pipe takes, waiting
// only while it is full: a text that fits goes out in one call. Answers the
// error of a failed write (empty when all was written); a cancelled wait
// throws, as every Asio wait does.
asio::awaitable<std::error_code> write_all(asio::posix::stream_descriptor& out, std::string_view text);

}  // namespace vrem::platform::process
