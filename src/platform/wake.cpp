#include "platform/wake.hpp"

#include <gio/gio.h>

#include <atomic>
#include <mutex>

namespace vrem::platform {
namespace {

std::atomic<std::uint64_t> wakes{0};

void listen() {
  // Handlers attach to the global main context, which the window's loop runs.
  if (GNetworkMonitor* monitor = g_network_monitor_get_default())
    g_signal_connect(monitor, "network-changed",
                     G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer) { wakes.fetch_add(1); }), nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  // PrepareForSleep(false) comes when the machine resumes.
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
        gboolean going = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &going);
        if (!going) wakes.fetch_add(1);
      },
      nullptr, nullptr);
  // The connection stays for the life of the process, with its subscription.
}

}  // namespace

std::uint64_t wake_count() {
  static std::once_flag once;
  std::call_once(once, listen);
  return wakes.load();
}

WakeMarks::WakeMarks(Steady steady, Wall wall, Count signals, std::chrono::steady_clock::duration jump)
    : steady_(steady ? std::move(steady) : Steady(&std::chrono::steady_clock::now)),
      wall_(wall ? std::move(wall) : Wall(&std::chrono::system_clock::now)),
      signals_(signals ? std::move(signals) : Count([] { return wakes.load(); })),
      jump_(jump),
      last_steady_(steady_()),
      last_wall_(wall_()) {}

std::uint64_t WakeMarks::now() {
  const auto steady = steady_();
  const auto wall = wall_();
  std::lock_guard lock(mutex_);
  const auto drift = (wall - last_wall_) - (steady - last_steady_);
  if (drift > jump_ || drift < -jump_) ++jumps_;
  last_steady_ = steady;
  last_wall_ = wall;
  return signals_() + jumps_;
}

std::uint64_t wake_mark() {
  // Never destroyed: pooled connections of tasks still running at exit look.
  static WakeMarks* const marks = new WakeMarks;
  return marks->now();
}

void note_wake() { wakes.fetch_add(1); }

}  // namespace vrem::platform
