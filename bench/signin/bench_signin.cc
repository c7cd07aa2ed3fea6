// Prints the cost of the device lock and of a keyring read, each beside a baseline measured in
// the same run: a bare exclusive create and unlink for the lock, a D-Bus ping of the Secret
// Service for the keyring. Figures only; nothing is asserted.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shared-signin/device_lock.h"
#include "shared-signin/keyring.h"
#include "shared-signin/record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2] * 1000;
}

// Runs `step` for about a second; returns steps per second, or 0 when a step failed.
template <class Step>
double per_second(Step step) {
  long n = 0;
  auto start = Clock::now();
  while (seconds_since(start) < 1.0) {
    for (int i = 0; i < 100; ++i, ++n) {
      if (!step()) return 0;
    }
  }
  return n / seconds_since(start);
}

void bench_lock() {
  char tmpl[] = "/tmp/bench-signin-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::printf("device lock: no temporary directory\n");
    return;
  }
  fs::path dir = fs::path(tmpl) / "vetmo-signin-bench";
  double cycles = per_second([&] {
    auto lock = signin::acquire_device_lock(dir, std::chrono::seconds(3));
    if (!lock) return false;
    signin::release_device_lock(*lock);
    return true;
  });
  fs::path raw = dir / "raw.lock";
  double baseline = per_second([&] {
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(raw.c_str()) == 0;
  });
  std::printf(
      "device lock: %.0f acquire+release cycles/s (bare create+unlink %.0f/s, ratio %.2f)\n",
      cycles, baseline, baseline > 0 ? cycles / baseline : 0.0);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// The session bus when it has a Secret Service on it, else null (asked without activating it).
GDBusConnection* bus_with_secret_service() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (!owned) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

void bench_keyring() {
  GDBusConnection* bus = bus_with_secret_service();
  if (!bus) {
    std::printf("keyring read: skipped, no Secret Service on DBUS_SESSION_BUS_ADDRESS\n");
    return;
  }
  constexpr int kRounds = 200;
  auto ids = signin::shared_keyring_ids();
  std::vector<double> reads, pings;
  int failures = 0;
  bool present = false;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    auto rec = signin::read_shared_record(ids);
    reads.push_back(seconds_since(start));
    if (!rec)
      ++failures;
    else
      present = rec->has_value();

    start = Clock::now();
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
        "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    pings.push_back(seconds_since(start));
    if (reply) g_variant_unref(reply);
  }
  double read = median_ms(reads), ping = median_ms(pings);
  std::printf(
      "keyring read: median %.3f ms over %d reads (record %s, %d failed); "
      "D-Bus ping %.3f ms, ratio %.1f\n",
      read, kRounds, present ? "present" : "absent", failures, ping, ping > 0 ? read / ping : 0.0);
  g_object_unref(bus);
}

}  // namespace

int main() {
  bench_lock();
  bench_keyring();
  return 0;
}
