// Measures what decoding takes from the heap: this program counts every block that malloc and
// its kin hand out, and each picture of the image corpus (refused or decoded) must stay within
// the UI process's budget while it is decoded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/image_decode.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* noted(void* p) {
  if (p != nullptr) {
    const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void forget(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(size_t n) { return noted(__libc_malloc(n)); }
void* calloc(size_t n, size_t m) { return noted(__libc_calloc(n, m)); }
void free(void* p) {
  forget(p);
  __libc_free(p);
}
void* realloc(void* p, size_t n) {
  forget(p);
  return noted(__libc_realloc(p, n));
}
void* memalign(size_t a, size_t n) { return noted(__libc_memalign(a, n)); }
void* aligned_alloc(size_t a, size_t n) { return noted(__libc_memalign(a, n)); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = noted(__libc_memalign(a, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

constexpr size_t kBudget = size_t(256) << 20;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The peak of the heap above what it held before, over one decode.
size_t decode_peak(const std::string& bytes, std::string* answer) {
  const size_t before = g_live.load();
  g_peak.store(before);
  {
    auto img = fw::decode_image(bytes);
    *answer = img ? std::to_string(img->width) + "x" + std::to_string(img->height) : img.error();
  }
  return g_peak.load() - before;
}

TEST(ImageAllocation, CountingSeesTheDecoder) {
  // A 2048 x 2048 picture must show at least its own 16 MiB of pixels: the count is live.
  std::string answer;
  const std::string dir = VETMO_IMAGE_CORPUS;
  const size_t peak = decode_peak(read_file(dir + "/png_2048_square"), &answer);
  EXPECT_EQ(answer, "2048x2048");
  EXPECT_GE(peak, size_t(16) << 20);
}

TEST(ImageAllocation, EveryCorpusPictureStaysWithinTheBudget) {
  const std::string dir = VETMO_IMAGE_CORPUS;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    const std::string bytes = read_file(dir + "/" + name);
    ASSERT_LE(bytes.size(), size_t(1) << 20) << name;
    std::string answer;
    const size_t peak = decode_peak(bytes, &answer);
    std::printf("%-36s %8zu bytes  peak %7.1f MiB  %s\n", name.c_str(), bytes.size(),
                double(peak) / (1 << 20), answer.c_str());
    EXPECT_LE(peak, kBudget) << name << ": " << answer;
    // The regression inputs of oversized claims are refused as such.
    if (name.starts_with("huge_")) {
      EXPECT_NE(answer.find("too large"), std::string::npos) << name;
    }
  }
}

}  // namespace
