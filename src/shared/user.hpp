#pragma once
// Who is signed in to the ERP, one free-form ERP request and its answer, and
// the rule that turns a user's tenants into a role.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/codec.hpp"

namespace vrem::shared {

// One tenant (ERP database) the user may enter.
struct TenantSummary {
  std::string id;
  std::string name;
  std::string database_name;
  std::string role;
  bool suspended = false;
  bool blocked = false;
  bool archived = false;

  bool operator==(const TenantSummary&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = TenantSummary;
    return record<A>("TenantSummary", field("id", &A::id), field("name", &A::name),
                     field("database_name", &A::database_name), field("role", &A::role),
                     defaulted_or_null("suspended", &A::suspended), defaulted_or_null("blocked", &A::blocked),
                     defaulted_or_null("archived", &A::archived));
  }
};

// The signed-in identity the interface shows (written only).
struct UserInfo {
  std::string username;
  std::string database;
  std::optional<std::string> user_id;
  std::optional<std::string> ui_theme;
  std::vector<TenantSummary> accessible_tenants;
  std::string role;  // "root", "owner" or "member"

  bool operator==(const UserInfo&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = UserInfo;
    return record<A>("UserInfo", field("username", &A::username), field("database", &A::database),
                     field("user_id", &A::user_id), field("ui_theme", &A::ui_theme),
                     field("accessible_tenants", &A::accessible_tenants), field("role", &A::role));
  }
};

// The argument `options` of `api_request` (read only).
struct RequestOptions {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;

  bool operator==(const RequestOptions&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = RequestOptions;
    return record<A>("RequestOptions", field("method", &A::method), field("path", &A::path),
                     defaulted("query", &A::query), defaulted("headers", &A::headers), defaulted("body", &A::body));
  }
};

// The answer to one free-form ERP request (written only).
struct ApiResponse {
  std::uint16_t status = 0;
  bool ok = false;
  std::string body;
  std::string content_type;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint32_t> storage_warning;

  bool operator==(const ApiResponse&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = ApiResponse;
    return record<A>("ApiResponse", field("status", &A::status), field("ok", &A::ok), field("body", &A::body),
                     field("content_type", &A::content_type), field("duration_ms", &A::duration_ms),
                     field("storage_warning", &A::storage_warning));
  }
};

// State of the second identity (written only).
struct IdentityStatus {
  bool has_secondary = false;
  bool secondary_active = false;
  bool impersonated = false;

  bool operator==(const IdentityStatus&) const = default;
  static constexpr auto json_record() {
    using namespace codec;
    using A = IdentityStatus;
    return record<A>("IdentityStatus", field("has_secondary", &A::has_secondary),
                     field("secondary_active", &A::secondary_active), field("impersonated", &A::impersonated));
  }
};

// "root" when is_root; "member" for an empty database; "owner" when any tenant
// of that database (byte for byte) has role exactly "owner"; else "member".
std::string_view role_for_tenant(bool is_root, std::string_view database, const std::vector<TenantSummary>& tenants);

}  // namespace vrem::shared
