#pragma once
// Remote images of a message, fetched for one rendering within fixed bounds
// and handed to the parser as data URLs, so that the web view never loads
// anything from the network itself.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/mail_message.hpp"
#include "shared/result.hpp"

namespace vrem::mail::remote {

struct Fetched {
  std::string mime;   // the Content-Type as sent; empty when absent or not plain ASCII
  std::string bytes;  // the body
};

// A source of remote images.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual asio::awaitable<Result<Fetched>> fetch(std::string url, std::size_t max_size) = 0;
};

struct Limits {
  std::size_t max_urls = 50;
  std::size_t in_flight = 4;
  std::chrono::steady_clock::duration per_fetch = std::chrono::seconds(10);
  std::chrono::steady_clock::duration overall = std::chrono::seconds(30);
  std::size_t max_image = 5'242'880;
  std::size_t max_total = 20'971'520;
};

// One HTTP client: User-Agent "Mozilla/5.0", 10 s request and connect
// time-outs, at most 5 redirects, "Accept: image/*"; only http and https URLs
// are requested.
class HttpFetcher final : public ImageFetcher {
 public:
  static Result<std::unique_ptr<HttpFetcher>> create(Limits limits = {});
  ~HttpFetcher() override;
  asio::awaitable<Result<Fetched>> fetch(std::string url, std::size_t max_size) override;

  struct Impl;

 private:
  explicit HttpFetcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails every fetch with "indisponível", without touching the network.
class NoFetch final : public ImageFetcher {
 public:
  asio::awaitable<Result<Fetched>> fetch(std::string url, std::size_t max_size) override;
};

// The MIME type of an image Content-Type ("image/png; charset=x" -> "image/png").
std::optional<std::string> image_mime(std::string_view content_type);

using InlinedImages = std::map<std::string, std::string, std::less<>>;

// Fetches the first `max_urls` URLs, `in_flight` at a time, each bounded by
// `per_fetch` and all by `overall`; answers URL -> "data:MIME;base64,..." of
// the accepted images. Failures are logged and left out; nothing fails.
asio::awaitable<InlinedImages> inline_remote_images(ImageFetcher& source, std::vector<std::string> urls,
                                                    Limits limits = {});

}  // namespace vrem::mail::remote
