/*
 * Turns a glyph outline into a bitmap of 8-bit coverage. rasterise takes its size from pixel_box,
 * moves each contour into that box with y pointing down, and feeds it to an Accumulator as lines
 * and quadratic curves. The accumulator stores changes of coverage, not coverage itself, so
 * contours must be closed before coverage() sums the cells. Work is counted against a limit along
 * the way, and once that is passed the drawing stops and no pixels are returned.
 */
#include "ostrel_ui/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace ostrel_ui::raster {
namespace {

struct P {
  float x, y;
};

// Signed area and cover per cell; a running sum over each row gives the
// winding-weighted coverage of every pixel.
class Accumulator {
 public:
  Accumulator(int w, int h, std::uint64_t work, std::uint64_t max_work)
      : w_(w), h_(h), acc_(static_cast<std::size_t>(w) * h + 1, 0.0f), work_(work), max_work_(max_work) {}

  bool cut() const { return cut_; }
  std::uint64_t work() const { return work_; }

  // Adds one edge row by row. Each row gets the edge's height within it, signed by direction,
  // spread over the columns the edge crosses so that the running sum reaches that full height to
  // the right of the edge.
  void line(P p0, P p1) {
    // A level edge changes no row's cover, and it would divide by zero in dxdy.
    if (p0.y == p1.y || cut()) return;
    float dir = 1.0f;
    if (p0.y > p1.y) {
      std::swap(p0, p1);
      dir = -1.0f;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    // An edge that starts above the box enters at y 0: from y -2 with dxdy 0.5, x moves on by 1.
    if (p0.y < 0.0f) x -= p0.y * dxdy;
    const int y_end = std::min(h_, static_cast<int>(std::ceil(p1.y)));
    for (int y = std::max(0, static_cast<int>(p0.y)); y < y_end && !cut(); ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w_;
      // The part of this row the edge spans: from y 1.25 to 2.5, row 1 gets 0.75 and row 2 gets
      // 0.5.
      const float dy = std::min(static_cast<float>(y + 1), p1.y) - std::max(static_cast<float>(y), p0.y);
      const float x_next = x + dxdy * dy;
      const float d = dy * dir;
      // Parts beyond the sides are moved onto the side, so an edge left of the box still covers
      // the whole row.
      float x0 = std::clamp(std::min(x, x_next), 0.0f, static_cast<float>(w_));
      float x1 = std::clamp(std::max(x, x_next), 0.0f, static_cast<float>(w_));
      const float x0_floor = std::floor(x0);
      const int x0i = static_cast<int>(x0_floor);
      const float x1_ceil = std::ceil(x1);
      const int x1i = static_cast<int>(x1_ceil);
      if (!charge(static_cast<std::uint64_t>(x1i - x0i) + 1)) return;
      if (x1i <= x0i + 1) {
        // Within one column the cover splits by the edge's mean x. From 2.25 to 2.75 with d 1, xmf
        // is 0.5: cells 2 and 3 get 0.5 each, and the sum reads 0.5, then 1.
        const float xmf = 0.5f * (x0 + x1) - x0_floor;
        add(row + x0i, d - d * xmf);
        add(row + x0i + 1, d * xmf);
      } else {
        // Across several columns the end cells get triangles and those between get trapezoids.
        // From x 0.5 to 2.5 with d 1, s is 0.5 and cells 0 to 3 get 0.0625, 0.4375, 0.4375 and
        // 0.0625, which add up to d.
        const float s = 1.0f / (x1 - x0);
        const float x0f = x0 - x0_floor;
        const float a0 = 0.5f * s * (1.0f - x0f) * (1.0f - x0f);
        const float x1f = x1 - x1_ceil + 1.0f;
        const float am = 0.5f * s * x1f * x1f;
        add(row + x0i, d * a0);
        if (x1i == x0i + 2) {
          add(row + x0i + 1, d * (1.0f - a0 - am));
        } else {
          const float a1 = s * (1.5f - x0f);
          add(row + x0i + 1, d * (a1 - a0));
          for (int xi = x0i + 2; xi < x1i - 1; ++xi) add(row + xi, d * s);
          const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
          add(row + x1i - 1, d * (1.0f - a2 - am));
        }
        add(row + x1i, d * am);
      }
      x = x_next;
    }
  }

  void quad(P p0, P p1, P p2) {
    const float ddx = p0.x - 2.0f * p1.x + p2.x, ddy = p0.y - 2.0f * p1.y + p2.y;
    // A chord of 1/n of the curve strays |p0 - 2 p1 + p2| / (4 n^2) from
    // it: n keeps that under 1/50 of a pixel.
    const float dd = std::sqrt(ddx * ddx + ddy * ddy);
    // With dd 8 this is the root of 100, so 10 chords.
    const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(12.5f * dd))), 1, 256);
    if (n == 1) {
      line(p0, p2);
      return;
    }
    P prev = p0;
    for (int i = 1; i <= n && !cut(); ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(n);
      const float u = 1.0f - t;
      // At i = n, u is 0 and the point is p2 itself, so the next segment joins without a gap.
      P p{u * u * p0.x + 2.0f * u * t * p1.x + t * t * p2.x,
          u * u * p0.y + 2.0f * u * t * p1.y + t * t * p2.y};
      line(prev, p);
      prev = p;
    }
  }

  std::vector<std::uint8_t> coverage() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w_) * h_);
    // Not reset between rows: a closed contour's changes cancel within a row, and an edge at x =
    // w_ puts its change in the first cell of the next row.
    float sum = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
      sum += acc_[i];
      // Either winding direction counts as ink, and overlapping contours that sum to 2 are held at
      // 1.
      const float c = std::min(1.0f, std::fabs(sum));
      out[i] = static_cast<std::uint8_t>(c * 255.0f + 0.5f);
    }
    return out;
  }

 private:
  // Counts n pixel steps; false (and cut) when they would pass the limit.
  bool charge(std::uint64_t n) {
    // Subtracting can't wrap, since work_ starts at the area, which rasterise has checked against
    // max_work.
    if (n > max_work_ - work_) {
      cut_ = true;
      return false;
    }
    work_ += n;
    return true;
  }

  void add(std::size_t at, float v) {
    if (at < acc_.size()) acc_[at] += v;
  }

  int w_, h_;
  // One cell more than there are pixels, for an edge at x = w_ in the last row.
  std::vector<float> acc_;
  std::uint64_t work_;
  std::uint64_t max_work_;
  bool cut_ = false;
};

}  // namespace

PixelBox pixel_box(const Outline& outline, float scale) {
  PixelBox box;
  // Written as a negation so that a NaN scale is turned away too.
  if (outline.contours.empty() || !(scale > 0.0f) || !std::isfinite(scale)) return box;
  // Rounded outwards to whole pixels: 1.6 to 6.4 becomes 1 to 7, a width of 6.
  const double left = std::floor(static_cast<double>(outline.x_min) * scale);
  const double right = std::ceil(static_cast<double>(outline.x_max) * scale);
  const double bottom = std::floor(static_cast<double>(outline.y_min) * scale);
  const double top = std::ceil(static_cast<double>(outline.y_max) * scale);
  if (right - left > 4096 || top - bottom > 4096 || right <= left || top <= bottom) return box;
  box.left = static_cast<int>(left);
  box.top = static_cast<int>(top);
  box.width = static_cast<int>(right - left);
  box.height = static_cast<int>(top - bottom);
  return box;
}

GlyphBitmap rasterise(const Outline& outline, float scale, std::uint64_t max_work) {
  GlyphBitmap bitmap;
  const PixelBox box = pixel_box(outline, scale);
  if (box.width == 0) return bitmap;
  // The area is paid for whatever the edges: clearing and summing it.
  const std::uint64_t area = static_cast<std::uint64_t>(box.width) * static_cast<std::uint64_t>(box.height);
  if (area > max_work) {
    bitmap.work = 0;
    bitmap.cut = true;
    return bitmap;
  }
  const double left = box.left;
  const double top = box.top;
  Accumulator acc(box.width, box.height, area, max_work);
  auto to_pixels = [&](const OutlinePoint& p) {
    // The outline's y points up and the bitmap's down, so a point at top lands on row 0.
    return P{static_cast<float>(static_cast<double>(p.x) * scale - left),
             static_cast<float>(top - static_cast<double>(p.y) * scale)};
  };
  for (const auto& contour : outline.contours) {
    const std::size_t n = contour.size();
    if (n < 2) continue;  // encloses nothing
    // Start on an on-curve point, or on the midpoint of two off-curve ones.
    std::size_t first_on = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (contour[i].on_curve) {
        first_on = i;
        break;
      }
    }
    P start;
    std::size_t begin;
    if (first_on == n) {
      // With no on-curve point the walk begins at point 1 and ends on point 0, which is then the
      // control of the closing curve.
      P a = to_pixels(contour[0]), b = to_pixels(contour[1]);
      start = {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f};
      begin = 1;
    } else {
      start = to_pixels(contour[first_on]);
      begin = first_on + 1;
    }
    P current = start;
    std::optional<P> control;
    // The n steps come back round to the starting on-curve point, so the closing line below then
    // has no length and adds nothing.
    for (std::size_t k = 0; k < n; ++k) {
      const OutlinePoint& q = contour[(begin + k) % n];
      P p = to_pixels(q);
      if (q.on_curve) {
        if (control) {
          acc.quad(current, *control, p);
          control.reset();
        } else {
          acc.line(current, p);
        }
        current = p;
      } else if (control) {
        // Two off-curve points in a row imply an on-curve point halfway between them.
        P mid{(control->x + p.x) * 0.5f, (control->y + p.y) * 0.5f};
        acc.quad(current, *control, mid);
        current = mid;
        control = p;
      } else {
        control = p;
      }
    }
    if (control) {
      acc.quad(current, *control, start);
    } else {
      acc.line(current, start);
    }
    if (acc.cut()) break;
  }
  bitmap.work = acc.work();
  if (acc.cut()) {
    bitmap.cut = true;
    return bitmap;
  }
  bitmap.left = box.left;
  bitmap.top = box.top;
  bitmap.width = box.width;
  bitmap.height = box.height;
  bitmap.coverage = acc.coverage();
  return bitmap;
}

}  // namespace ostrel_ui::raster
