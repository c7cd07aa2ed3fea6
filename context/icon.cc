// A dark green tile with curved corners; on it a white test tube holding a band of magenta
// liquid, with two short light-green marks to its right. Drawn at compile time by coverage
// sampling, so the edges are smooth and the bytes sit in read-only data.
#include "icon.h"

#include <cstddef>
#include <utility>

namespace vetmo {
namespace {

constexpr int N = static_cast<int>(kIconSize);
constexpr int kSub = 4;       // samples per pixel side for the drawing on the tile
constexpr int kTileSub = 16;  // finer for the tile's curved corners

struct Rgba {
  double r, g, b, a;
};

// Inside a rounded rectangle [x0,x1) x [y0,y1) with corner radius rad.
constexpr bool in_round_rect(double x, double y, double x0, double y0, double x1, double y1,
                             double rad) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  double cx = x < x0 + rad ? x0 + rad : (x > x1 - rad ? x1 - rad : x);
  double cy = y < y0 + rad ? y0 + rad : (y > y1 - rad ? y1 - rad : y);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= rad * rad;
}

// Coverage (0..1) of the pixel (px, py) by a shape.
template <int Sub = kSub, class F>
constexpr double coverage(int px, int py, F inside) {
  int hits = 0;
  for (int sy = 0; sy < Sub; ++sy) {
    for (int sx = 0; sx < Sub; ++sx) {
      double x = px + (sx + 0.5) / Sub, y = py + (sy + 0.5) / Sub;
      if (inside(x, y)) ++hits;
    }
  }
  return double(hits) / (Sub * Sub);
}

constexpr Rgba over(Rgba dst, Rgba src, double cov) {
  double a = src.a * cov;
  return {src.r * a + dst.r * (1 - a), src.g * a + dst.g * (1 - a), src.b * a + dst.b * (1 - a),
          dst.a};
}

constexpr uint8_t to_byte(double v) {
  double c = v < 0 ? 0 : (v > 1 ? 1 : v);
  return static_cast<uint8_t>(c * 255 + 0.5);
}

using Row = std::array<uint8_t, kIconSize * 4>;

constexpr Row draw_row(int py) {
  Row out{};
  for (int px = 0; px < N; ++px) {
    // The corner radius leaves 6 pixels clear and 12 partly covered at each corner.
    bool near_corner = (px < 7 || px >= N - 7) && (py < 7 || py >= N - 7);
    double tile = !near_corner ? 1.0 : coverage<kTileSub>(px, py, [](double x, double y) {
      return in_round_rect(x, y, 0, 0, N, N, 6.75);
    });
    // Dark green, a little lighter at the top.
    double t = py / double(N - 1);
    Rgba c{0.11 - 0.05 * t, 0.42 - 0.14 * t, 0.22 - 0.08 * t, 1.0};
    // The tube: a white glass with a rounded bottom, and a rim at the top.
    auto glass = [](double x, double y) { return in_round_rect(x, y, 12, 6, 19, 27, 3.5); };
    auto rim = [](double x, double y) { return in_round_rect(x, y, 10.5, 4.5, 20.5, 7, 1.0); };
    auto liquid = [](double x, double y) { return in_round_rect(x, y, 13.5, 17, 17.5, 25.5, 2.0); };
    auto mark1 = [](double x, double y) { return in_round_rect(x, y, 22, 11, 27, 13, 1.0); };
    auto mark2 = [](double x, double y) { return in_round_rect(x, y, 22, 15.5, 25.5, 17.5, 1.0); };
    c = over(c, {1, 1, 1, 1}, coverage(px, py, glass));
    c = over(c, {1, 1, 1, 1}, coverage(px, py, rim));
    c = over(c, {0.85, 0.11, 0.62, 1}, coverage(px, py, liquid));
    c = over(c, {0.6, 0.92, 0.55, 1}, coverage(px, py, mark1));
    c = over(c, {0.6, 0.92, 0.55, 1}, coverage(px, py, mark2));
    std::size_t i = std::size_t(px) * 4;
    out[i] = to_byte(c.r);
    out[i + 1] = to_byte(c.g);
    out[i + 2] = to_byte(c.b);
    out[i + 3] = to_byte(tile);
  }
  return out;
}

// One constant per row: each is its own constant evaluation, so the drawing stays within the
// step limit that compilers set on a single one (clang's is the tighter).
template <int Y>
constexpr Row kRow = draw_row(Y);

template <int... Y>
constexpr std::array<uint8_t, kIconBytes> join_rows(std::integer_sequence<int, Y...>) {
  std::array<uint8_t, kIconBytes> out{};
  const Row* rows[] = {&kRow<Y>...};
  std::size_t at = 0;
  for (const Row* r : rows) {
    for (uint8_t b : *r) out[at++] = b;
  }
  return out;
}

}  // namespace

constexpr std::array<uint8_t, kIconBytes> kIconPixels =
    join_rows(std::make_integer_sequence<int, N>{});
extern const std::array<uint8_t, kIconBytes> kIconRgba = kIconPixels;

}  // namespace vetmo
