#pragma once
// MX look-ups through the system resolver, behind an interface so that tests
// can answer instead of the network.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shared/result.hpp"

namespace vrem::mail::dns {

class MxResolver {
 public:
  virtual ~MxResolver() = default;
  // The exchange host names of the MX records of `absolute_name` (which ends
  // with "."), in answer order. An error means the resolver could not be set
  // up; a failed look-up (no such domain, no records, no answer in `limit`)
  // yields an empty list.
  virtual Result<std::vector<std::string>> mx(const std::string& absolute_name,
                                              std::chrono::milliseconds limit) = 0;
};

// The system resolver (libresolv, configured from /etc/resolv.conf), a new
// resolver state per call. Blocking: callers run it on the blocking pool.
std::shared_ptr<MxResolver> system_resolver();

// The resolver used by the application; tests install their own.
std::shared_ptr<MxResolver> current_resolver();
void set_resolver(std::shared_ptr<MxResolver> resolver);

// Reads the MX exchanges out of a DNS answer message; other records are
// skipped. Malformed messages yield what was read before the fault.
std::vector<std::string> parse_mx_answer(std::span<const std::uint8_t> message);

}  // namespace vrem::mail::dns
