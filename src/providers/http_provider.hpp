#pragma once
// What the four HTTP providers share: the model named in every request, the
// temperature sent when one is set, and a connection pool of their own.
#include <memory>
#include <optional>
#include <string>

#include "providers/provider.hpp"

namespace vrem::providers::detail {

struct HttpClient;

class HttpProvider : public provider::LlmProvider {
 public:
  ~HttpProvider() override;

  void set_temperature(std::optional<float> t) { temperature_ = t; }

 protected:
  explicit HttpProvider(std::string model);

  std::string model_;
  std::optional<float> temperature_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace vrem::providers::detail
