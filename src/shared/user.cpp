#include "shared/user.hpp"

namespace vrem::shared {

std::string_view role_for_tenant(bool is_root, std::string_view database, const std::vector<TenantSummary>& tenants) {
  if (is_root) return "root";
  if (database.empty()) return "member";
  for (const auto& t : tenants)
    if (t.database_name == database && t.role == "owner") return "owner";
  return "member";
}

}  // namespace vrem::shared
