# External libraries of the stack, grouped by the layer that uses them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(date REQUIRED)
find_package(pugixml REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

add_library(vrem_deps_shared INTERFACE)
add_library(vrem::deps_shared ALIAS vrem_deps_shared)
target_link_libraries(vrem_deps_shared INTERFACE fmt::fmt nlohmann_json::nlohmann_json ICU::uc ICU::i18n Threads::Threads)

add_library(vrem_deps_platform INTERFACE)
add_library(vrem::deps_platform ALIAS vrem_deps_platform)
# Asio is compiled once, in src/platform/asio_impl.cpp.
target_compile_definitions(vrem_deps_platform INTERFACE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
target_link_libraries(vrem_deps_platform INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::LIBSECRET
  PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SODIUM resolv)

add_library(vrem_deps_mail INTERFACE)
add_library(vrem::deps_mail ALIAS vrem_deps_mail)
# libseccomp is linked only by the HTML parser's worker (src/html_worker).
target_link_libraries(vrem_deps_mail INTERFACE PkgConfig::GMIME PkgConfig::GUMBO SQLite::SQLite3)

add_library(vrem_deps_providers INTERFACE)
add_library(vrem::deps_providers ALIAS vrem_deps_providers)
# toml++: the user's own Codex configuration, read as TOML reads it.
target_link_libraries(vrem_deps_providers INTERFACE PkgConfig::TOMLPP)

add_library(vrem_deps_calendar INTERFACE)
add_library(vrem::deps_calendar ALIAS vrem_deps_calendar)
target_compile_definitions(vrem_deps_calendar INTERFACE USE_OS_TZDB=1)
# libical: the recurrence rules of the events the calendar view shows.
target_link_libraries(vrem_deps_calendar INTERFACE date::date-tz pugixml::pugixml PkgConfig::LIBICAL)
