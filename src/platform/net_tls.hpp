#pragma once
// The TLS client contexts behind net::Stream. Include only where Asio's TLS
// types are needed anyway (net.cpp, its tests).
#include <asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>

#include "platform/net.hpp"

namespace vrem::platform::net {

// The client context for a trust configuration: the system store, plus the
// extra CA file when one is set, peers verified. One context per
// configuration is built and shared by every connection that uses it while
// any of them holds it; it is never changed after it is built, so many
// connections on many threads can use it at once. The host name (SNI and the
// name or address checked) is set on each connection, never here.
//
// An extra CA file is read when its context is built. It is known by its
// path and by the file's device, inode, size and modification time: a file
// replaced or rewritten on disk gets a new context for the connections that
// start after it; those already open keep the trust they started with. A
// configuration that fails to build (a missing or bad file) is not kept.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> client_context(const TlsConfig& config);

}  // namespace vrem::platform::net
