#pragma once
// What the four HTTP providers share: the model named in every request, the
// temperature sent when one is set, a connection pool of their own, and the
// stall time after which a silent server ends the call.
#include <memory>
#include <optional>
#include <string>

#include "platform/limits.hpp"
#include "platform/runtime.hpp"
#include "providers/provider.hpp"

namespace vrem::providers::detail {

struct HttpClient;

class HttpProvider : public provider::LlmProvider {
 public:
  ~HttpProvider() override;

  void set_temperature(std::optional<float> t) { temperature_ = t; }
  // A call ends when the server has sent nothing for this long
  // (platform::limits::kModelStall unless set).
  void set_stall(platform::Duration stall);

 protected:
  explicit HttpProvider(std::string model);

  std::string model_;
  std::optional<float> temperature_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace vrem::providers::detail
