/*
 * Looks up MX host names with libresolv and decodes the raw reply. The resolver in use is shared
 * by the process behind a mutex and made on first request; callers receive their own reference, so
 * replacing it does not disturb a look-up under way.
 */
#include "mail/accounts/dns.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/diag.hpp"

namespace vrem::mail::dns {
namespace {

class SystemResolver final : public MxResolver {
 public:
  Result<std::vector<std::string>> mx(const std::string& absolute_name, std::chrono::milliseconds limit) override {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return fail("res_ninit failed");
    // One try per server within the limit, so the whole look-up stays bounded.
    int servers = std::max(1, state.nscount);
    // In whole seconds: 5000 ms over 3 servers gives 5 / 3 = 1 second each. The floor of 1 avoids
    // a zero timeout.
    auto per_try = std::max<long>(1, static_cast<long>(limit.count() / 1000 / servers));
    state.retrans = static_cast<int>(per_try);
    state.retry = 1;
    // The largest size a DNS message can have.
    std::vector<std::uint8_t> answer(65535);
    int n = res_nquery(&state, absolute_name.c_str(), ns_c_in, ns_t_mx, answer.data(),
                       static_cast<int>(answer.size()));
    res_nclose(&state);
    if (n <= 0) return std::vector<std::string>{};
    // The reported length may exceed the buffer when a reply was truncated, hence the cap.
    answer.resize(static_cast<std::size_t>(std::min<int>(n, 65535)));
    return parse_mx_answer(answer);
  }
};

std::mutex g_mutex;
std::shared_ptr<MxResolver> g_resolver;

}  // namespace

std::shared_ptr<MxResolver> system_resolver() { return std::make_shared<SystemResolver>(); }

std::shared_ptr<MxResolver> current_resolver() {
  std::lock_guard lock(g_mutex);
  if (!g_resolver) g_resolver = system_resolver();
  return g_resolver;
}

void set_resolver(std::shared_ptr<MxResolver> resolver) {
  std::lock_guard lock(g_mutex);
  // A null pointer makes the next current_resolver call create the system resolver again.
  g_resolver = std::move(resolver);
}

std::vector<std::string> parse_mx_answer(std::span<const std::uint8_t> message) {
  std::vector<std::string> hosts;
  ns_msg msg;
  if (ns_initparse(message.data(), static_cast<int>(message.size()), &msg) != 0) return hosts;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    // Two bytes of preference and at least one of name; anything shorter cannot hold an exchange.
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    char name[NS_MAXDNAME];
    // RDATA: a 16-bit preference, then the (possibly compressed) exchange name.
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, name, sizeof name) < 0)
      continue;
    hosts.emplace_back(name);
  }
  return hosts;
}

}  // namespace vrem::mail::dns
