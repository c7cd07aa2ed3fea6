// Pushes a 64 MiB installer in 1 MiB chunks, base64-encoded as the page sends them, through
// the shell's decode-and-append path (a fresh open of the checked folder and the file for
// every chunk, under the slot's lock) and through plain g_base64_decode + write on one open
// file, and prints MB/s of installer bytes for both and their ratio.
//
// Usage: bench_update [rounds]   (default 3; the best round of each counts)
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/download_slot.h"
#include "main/update_download.h"

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kChunks = 64;

using Clock = std::chrono::steady_clock;

double mb_per_s(size_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

std::vector<std::string> make_chunks() {
  std::vector<std::string> out;
  uint32_t x = 0x12345678;
  std::string raw(kChunk, '\0');
  for (size_t c = 0; c < kChunks; ++c) {
    for (char& b : raw) {
      x = x * 1664525u + 1013904223u;
      b = char(x >> 24);
    }
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    out.emplace_back(enc);
    g_free(enc);
  }
  return out;
}

bool run_shell_path(const std::vector<std::string>& chunks, Clock::duration& took) {
  vetmo::DownloadSlot slot;
  auto t0 = Clock::now();
  auto path = vetmo::begin_download(slot, "bench.AppImage", kChunk * kChunks);
  if (!path) {
    std::fprintf(stderr, "begin: %s\n", path.error().c_str());
    return false;
  }
  for (const std::string& c : chunks) {
    auto r = vetmo::append_chunk(slot, c);
    if (!r) {
      std::fprintf(stderr, "chunk: %s\n", r.error().c_str());
      return false;
    }
  }
  took = Clock::now() - t0;
  std::filesystem::remove(*path);
  return true;
}

bool run_plain(const std::vector<std::string>& chunks, const std::string& file,
               Clock::duration& took) {
  auto t0 = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (const std::string& c : chunks) {
    gsize n = 0;
    guchar* bytes = g_base64_decode(c.c_str(), &n);
    const guchar* p = bytes;
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        g_free(bytes);
        ::close(fd);
        return false;
      }
      p += w;
      n -= gsize(w);
    }
    g_free(bytes);
  }
  ::close(fd);
  took = Clock::now() - t0;
  std::filesystem::remove(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;

  // A private temporary directory, so the benchmark never meets another user's folder.
  char tmpl[] = "/tmp/bench-update-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("TMPDIR", tmpl, 1);

  std::vector<std::string> chunks = make_chunks();
  const size_t bytes = kChunk * kChunks;
  Clock::duration best_shell = Clock::duration::max(), best_plain = Clock::duration::max();
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    Clock::duration d{};
    ok = run_shell_path(chunks, d);
    if (ok && d < best_shell) best_shell = d;
    ok = ok && run_plain(chunks, std::string(tmpl) + "/plain.bin", d);
    if (ok && d < best_plain) best_plain = d;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (!ok) {
    std::fprintf(stderr, "bench_update: a run failed\n");
    return 1;
  }

  double shell = mb_per_s(bytes, best_shell), plain = mb_per_s(bytes, best_plain);
  std::printf("installer: %zu MiB in %zu chunks of %zu KiB (base64 text %.1f MiB), best of %d\n",
              bytes >> 20, kChunks, kChunk >> 10, double(chunks[0].size() * kChunks) / (1 << 20),
              rounds);
  std::printf("shell decode+append     %8.1f MB/s\n", shell);
  std::printf("g_base64_decode + write %8.1f MB/s\n", plain);
  std::printf("ratio shell/plain       %8.2f\n", shell / plain);
  return 0;
}
