// JPEG reconstruction: dequantisation and the inverse DCT of each block,
// chroma upsampling and colour conversion, with their SSE2 and AVX forms.
// The decoder's other half (markers, tables, entropy decoding) is jpeg.cpp.

#include "ostrel_assets/jpeg.hpp"

#include "jpeg_reconstruct.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ostrel_assets::jpeg {

namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

struct CosineTable {
  float t[8][8];                  // t[x][u]
  V4 by_u[8][2];                  // by_u[u] = T[0..7][u], two halves
  alignas(32) float by_u8[8][8];  // the same, whole
  CosineTable() {
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) {
        if (u == 0) {
          t[x][u] = 0.35355338f;
        } else {
          float angle = static_cast<float>((2 * x + 1) * u) * 3.1415927f * 0.0625f;
          t[x][u] = 0.5f * std::cos(angle);
        }
      }
    }
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) {
        by_u[u][x / 4][x % 4] = t[x][u];
        by_u8[u][x] = t[x][u];
      }
    }
  }
};

const CosineTable& cosines() {
  static const CosineTable table;
  return table;
}

// YCbCr to RGB, with Cb and Cr less 128: red = Y + Cr x kRedCr, green =
// Y + Cb x kGreenCb + Cr x kGreenCr, blue = Y + Cb x kBlueCb. Every form
// below sums in this order, so all give the same bytes.
constexpr float kRedCr = 1.402f;
constexpr float kGreenCb = -0.344136f;
constexpr float kGreenCr = -0.714136f;
constexpr float kBlueCb = 1.772f;

V4 splat(float value) {
  return V4{value, value, value, value};
}

// Rounds halves away from zero and clamps to 0..255, in float before any
// conversion to an integer.
I4 round_clamp(V4 value) {
#if defined(__SSE2__)
  __m128 v = _mm_min_ps(_mm_max_ps(std::bit_cast<__m128>(value), _mm_setzero_ps()), _mm_set1_ps(255.0f));
  __m128i whole = _mm_cvttps_epi32(v);
  __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), _mm_set1_ps(0.5f));
  __m128i result = _mm_sub_epi32(whole, _mm_castps_si128(up));  // up is -1 where true
  return std::bit_cast<I4>(result);
#else
  value = value < splat(0.0f) ? splat(0.0f) : value;
  value = value > splat(255.0f) ? splat(255.0f) : value;
  I4 whole = __builtin_convertvector(value, I4);
  V4 fraction = value - __builtin_convertvector(whole, V4);
  I4 up = fraction >= splat(0.5f);  // -1 where true
  return whole - up;
#endif
}

// Eight values of 0 to 255 as eight bytes.
void store8(std::uint8_t* out, I4 lo, I4 hi) {
#if defined(__SSE2__)
  __m128i words = _mm_packs_epi32(std::bit_cast<__m128i>(lo), std::bit_cast<__m128i>(hi));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
#else
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(lo[i]);
    out[i + 4] = static_cast<std::uint8_t>(hi[i]);
  }
#endif
}

// A block whose only non-zero coefficient is the DC term (dequantised):
// all 64 samples are the same.
void flat_block(float dc, std::uint8_t* out, std::size_t stride) {
  const CosineTable& table = cosines();
  float s = table.t[0][0] * (table.t[0][0] * dc) + 128.0f;
  I4 value = round_clamp(splat(s));
  for (int y = 0; y < 8; ++y) std::memset(out + y * stride, static_cast<std::uint8_t>(value[0]), 8);
}

typedef std::int16_t S4 __attribute__((vector_size(8)));

// Index of the last non-zero coefficient of a row of eight, -1 for none.
inline int last_nonzero(const std::int16_t* row) {
  std::uint64_t a, b;
  std::memcpy(&a, row, 8);
  std::memcpy(&b, row + 4, 8);
  if (b != 0) return 4 + (63 - __builtin_clzll(b)) / 16;
  if (a != 0) return (63 - __builtin_clzll(a)) / 16;
  return -1;
}

void idct_block(const std::int16_t* coefficients, const float* quant, std::uint8_t* out, std::size_t stride) {
  const CosineTable& table = cosines();
  // Terms of a zero coefficient add only zeros: leaving them out (whole rows
  // of F, or a row's zero tail) changes no sample.
  int last[8];  // last non-zero u of each row, -1 for none
  V4 f[8][2];
  bool any_ac = false;
  for (int v = 0; v < 8; ++v) {
    last[v] = last_nonzero(coefficients + v * 8);
    any_ac |= v == 0 ? last[v] > 0 : last[v] >= 0;
    V4 qlo, qhi;
    std::memcpy(&qlo, quant + v * 8, 16);
    std::memcpy(&qhi, quant + v * 8 + 4, 16);
#if defined(__SSE2__)
    __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + v * 8));
    __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(row, row), 16));
    __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(row, row), 16));
    f[v][0] = std::bit_cast<V4>(lo) * qlo;
    f[v][1] = std::bit_cast<V4>(hi) * qhi;
#else
    S4 lo, hi;
    std::memcpy(&lo, coefficients + v * 8, 8);
    std::memcpy(&hi, coefficients + v * 8 + 4, 8);
    f[v][0] = __builtin_convertvector(lo, V4) * qlo;
    f[v][1] = __builtin_convertvector(hi, V4) * qhi;
#endif
  }
  if (!any_ac) {
    flat_block(f[0][0][0], out, stride);
    return;
  }
  V4 tmp[8][2];
  int used[8];
  int used_count = 0;
  for (int v = 0; v < 8; ++v) {
    if (last[v] < 0) continue;
    used[used_count++] = v;
    V4 lo = table.by_u[0][0] * splat(f[v][0][0]);
    V4 hi = table.by_u[0][1] * splat(f[v][0][0]);
    for (int u = 1; u <= last[v]; ++u) {
      V4 coefficient = splat(f[v][u >> 2][u & 3]);
      lo = lo + table.by_u[u][0] * coefficient;
      hi = hi + table.by_u[u][1] * coefficient;
    }
    tmp[v][0] = lo;
    tmp[v][1] = hi;
  }
  for (int y = 0; y < 8; ++y) {
    V4 lo = splat(0.0f);
    V4 hi = splat(0.0f);
    for (int k = 0; k < used_count; ++k) {
      int v = used[k];
      V4 weight = splat(table.t[y][v]);
      lo = lo + weight * tmp[v][0];
      hi = hi + weight * tmp[v][1];
    }
    store8(out + y * stride, round_clamp(lo + splat(128.0f)), round_clamp(hi + splat(128.0f)));
  }
}

// OSTREL_JPEG_NO_AVX builds without the AVX path, to compare the two.
#if defined(__x86_64__) && defined(__SSE2__) && !defined(OSTREL_JPEG_NO_AVX)
#define OSTREL_JPEG_AVX 1

// The same block transform eight lanes wide, for processors with AVX: the
// same operations in the same order (AVX has no fused multiply-add), so the
// samples are identical.
__attribute__((target("avx"))) void idct_block_avx(const std::int16_t* coefficients, const float* quant,
                                                   std::uint8_t* out, std::size_t stride) {
  const CosineTable& table = cosines();
  // Per row, a bit for each non-zero coefficient: only those terms are
  // summed, in the same order (a zero term adds only a zero).
  unsigned nonzero[8];
  alignas(32) float f[8][8];
  int used[8];
  int used_count = 0;
  const __m128i zero = _mm_setzero_si128();
  for (int v = 0; v < 8; ++v) {
    __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + v * 8));
    unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(row, zero), zero)));
    nonzero[v] = ~zeros & 0xFFu;
    if (nonzero[v] == 0) continue;
    used[used_count++] = v;
    __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(row, row), 16));
    __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(row, row), 16));
    _mm_store_ps(&f[v][0], _mm_mul_ps(lo, _mm_loadu_ps(quant + v * 8)));
    _mm_store_ps(&f[v][4], _mm_mul_ps(hi, _mm_loadu_ps(quant + v * 8 + 4)));
  }
  if (used_count == 0 || (used_count == 1 && used[0] == 0 && nonzero[0] == 1)) {
    flat_block(used_count == 0 ? 0.0f : f[0][0], out, stride);
    return;
  }
  __m256 tmp[8];
  for (int k = 0; k < used_count; ++k) {
    const int v = used[k];
    unsigned bits = nonzero[v];
    int u = std::countr_zero(bits);
    __m256 acc = _mm256_mul_ps(_mm256_load_ps(table.by_u8[u]), _mm256_set1_ps(f[v][u]));
    for (bits &= bits - 1; bits != 0; bits &= bits - 1) {
      u = std::countr_zero(bits);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_load_ps(table.by_u8[u]), _mm256_set1_ps(f[v][u])));
    }
    tmp[v] = acc;
  }
  const __m256 zero8 = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 offset = _mm256_set1_ps(128.0f);
  for (int y = 0; y < 8; ++y) {
    __m256 acc = _mm256_mul_ps(_mm256_set1_ps(table.t[y][used[0]]), tmp[used[0]]);
    for (int k = 1; k < used_count; ++k) {
      int v = used[k];
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(table.t[y][v]), tmp[v]));
    }
    __m256 value = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc, offset), zero8), top);
    __m256 whole = _mm256_round_ps(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(value, whole), half, _CMP_GE_OQ), one);
    __m256i samples = _mm256_cvttps_epi32(_mm256_add_ps(whole, up));
    __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(samples), _mm256_extractf128_si256(samples, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + y * stride), _mm_packus_epi16(words, words));
  }
}

using BlockTransform = void (*)(const std::int16_t*, const float*, std::uint8_t*, std::size_t);

BlockTransform block_transform() {
  static const BlockTransform chosen = __builtin_cpu_supports("avx") ? idct_block_avx : idct_block;
  return chosen;
}
#endif

// `count` rows of `across` blocks, stored row by row from `blocks`, into
// `out`.
void idct_rows(const std::int16_t* blocks, std::uint32_t across, const float* quant, std::uint32_t count,
               std::uint8_t* out) {
  std::size_t stride = std::size_t{across} * 8;
#if defined(OSTREL_JPEG_AVX)
  const BlockTransform transform = block_transform();
#else
  const auto transform = idct_block;
#endif
  for (std::uint32_t r = 0; r < count; ++r) {
    for (std::uint32_t bx = 0; bx < across; ++bx) {
      const std::int16_t* block = blocks + (std::size_t{r} * across + bx) * 64;
      transform(block, quant, out + std::size_t{r} * 8 * stride + std::size_t{bx} * 8, stride);
    }
  }
}

typedef std::uint8_t B4 __attribute__((vector_size(4)));

#if defined(__SSE2__)
// Eight chroma samples from column x, widened to 16 bits; a half-width row
// (Shift 1) gives each of its samples to two pixels.
template <int Shift>
inline __m128i load_chroma(const std::uint8_t* row, std::uint32_t x) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Shift == 0) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
  } else {
    std::int32_t word;
    std::memcpy(&word, row + (x >> 1), 4);
    __m128i bytes = _mm_cvtsi32_si128(word);
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(bytes, bytes), zero);
  }
}

// The colour conversion's samples, rounded half away from zero and clamped
// to 0..255 as round_clamp does, but as trunc(v + 0.5) with the clamp left
// to saturating packs: for every Y, Cb and Cr the three colour expressions
// give the same bytes both ways (each of the 2^24 cases has been compared),
// which is not true of arbitrary values (the inverse DCT keeps round_clamp).
inline __m128i colour_round(V4 value) {
  return _mm_cvttps_epi32(std::bit_cast<__m128>(value + splat(0.5f)));
}

// Eight pixels' red, green and blue (32-bit, two halves each) saturated to
// bytes and stored as RGBA with alpha 255.
inline void store_rgba8(std::uint8_t* out, __m128i r_lo, __m128i r_hi, __m128i g_lo, __m128i g_hi,
                        __m128i b_lo, __m128i b_hi) {
  __m128i rg = _mm_packus_epi16(_mm_packs_epi32(r_lo, r_hi), _mm_packs_epi32(g_lo, g_hi));
  __m128i ba = _mm_packus_epi16(_mm_packs_epi32(b_lo, b_hi), _mm_set1_epi16(255));
  __m128i rg_pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
  __m128i ba_pairs = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg_pairs, ba_pairs));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg_pairs, ba_pairs));
}

// YCbCr rows to RGBA eight pixels at a time, for full-width luminance and
// chroma of full (Shift 0) or half (Shift 1) width; the same arithmetic as
// the general loop. Returns the pixels done (a multiple of 8).
template <int Shift>
std::uint32_t ycbcr_row(std::uint8_t* out, const std::uint8_t* luma, const std::uint8_t* blue_diff,
                        const std::uint8_t* red_diff, std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)), zero);
    __m128i b16 = load_chroma<Shift>(blue_diff, x);
    __m128i r16 = load_chroma<Shift>(red_diff, x);
    __m128i red[2], green[2], blue[2];
    for (int half = 0; half < 2; ++half) {
      __m128i y32 = half ? _mm_unpackhi_epi16(y16, zero) : _mm_unpacklo_epi16(y16, zero);
      __m128i b32 = half ? _mm_unpackhi_epi16(b16, zero) : _mm_unpacklo_epi16(b16, zero);
      __m128i r32 = half ? _mm_unpackhi_epi16(r16, zero) : _mm_unpacklo_epi16(r16, zero);
      V4 first = std::bit_cast<V4>(_mm_cvtepi32_ps(y32));
      V4 cb = std::bit_cast<V4>(_mm_cvtepi32_ps(b32)) - splat(128.0f);
      V4 cr = std::bit_cast<V4>(_mm_cvtepi32_ps(r32)) - splat(128.0f);
      red[half] = colour_round(cr * splat(kRedCr) + first);
      green[half] = colour_round(cr * splat(kGreenCr) + (cb * splat(kGreenCb) + first));
      blue[half] = colour_round(cb * splat(kBlueCb) + first);
    }
    store_rgba8(out + std::size_t{x} * 4, red[0], red[1], green[0], green[1], blue[0], blue[1]);
  }
  return x;
}
#endif

#if defined(OSTREL_JPEG_AVX)
// colour_round eight lanes wide.
__attribute__((target("avx"))) inline __m256i colour_round8(__m256 value) {
  return _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(0.5f)));
}

// Eight 16-bit values as floats.
__attribute__((target("avx"))) inline __m256 widen(__m128i values) {
  const __m128i zero = _mm_setzero_si128();
  return _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(values, zero)),
                                                    _mm_unpackhi_epi16(values, zero), 1));
}

// ycbcr_row eight lanes wide, for processors with AVX.
template <int Shift>
__attribute__((target("avx"))) std::uint32_t ycbcr_row_avx(std::uint8_t* out, const std::uint8_t* luma,
                                                           const std::uint8_t* blue_diff,
                                                           const std::uint8_t* red_diff,
                                                           std::uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 first =
        widen(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)), zero));
    __m256 cb = _mm256_sub_ps(widen(load_chroma<Shift>(blue_diff, x)), _mm256_set1_ps(128.0f));
    __m256 cr = _mm256_sub_ps(widen(load_chroma<Shift>(red_diff, x)), _mm256_set1_ps(128.0f));
    __m256i red = colour_round8(_mm256_add_ps(_mm256_mul_ps(cr, _mm256_set1_ps(kRedCr)), first));
    __m256i green =
        colour_round8(_mm256_add_ps(_mm256_mul_ps(cr, _mm256_set1_ps(kGreenCr)),
                                    _mm256_add_ps(_mm256_mul_ps(cb, _mm256_set1_ps(kGreenCb)), first)));
    __m256i blue = colour_round8(_mm256_add_ps(_mm256_mul_ps(cb, _mm256_set1_ps(kBlueCb)), first));
    store_rgba8(out + std::size_t{x} * 4, _mm256_castsi256_si128(red), _mm256_extractf128_si256(red, 1),
                _mm256_castsi256_si128(green), _mm256_extractf128_si256(green, 1),
                _mm256_castsi256_si128(blue), _mm256_extractf128_si256(blue, 1));
  }
  return x;
}
#endif

}  // namespace

std::vector<std::uint8_t> idct_component(const JpegComponent& component, const QuantTable& quant) {
  std::size_t stride = std::size_t{component.blocks_across} * 8;
  std::vector<std::uint8_t> plane(stride * component.blocks_down * 8);
  alignas(16) float q[64];
  for (int i = 0; i < 64; ++i) q[i] = static_cast<float>(quant[i]);
  idct_rows(component.coefficients.data(), component.blocks_across, q, component.blocks_down, plane.data());
  return plane;
}

Reconstruction::Reconstruction(const JpegFrame& frame, const std::array<QuantTable, 4>& quant,
                               bool adobe_seen, std::uint8_t adobe_transform)
    : frame_(frame) {
  if (frame.components.size() == 3) {
    const auto& c = frame.components;
    bool rgb_ids = c[0].id == 82 && c[1].id == 71 && c[2].id == 66;
    mode_ = (adobe_seen && adobe_transform == 0) || rgb_ids ? Mode::Rgb : Mode::YCbCr;
  }
  image_.width = frame.width;
  image_.height = frame.height;
  // Every pixel is written, alpha 255 included.
  image_.pixels.resize(std::size_t{frame.width} * frame.height * 4);

  // The planes are made one row of MCUs at a time, into strips that stay in
  // the cache while the pixels of those rows are assembled.
  const std::size_t n = frame.components.size();
  planes_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const JpegComponent& c = frame.components[i];
    Plane& p = planes_[i];
    p.component = &c;
    for (int k = 0; k < 64; ++k) p.quant[k] = static_cast<float>(quant[c.quant_table][k]);
    p.stride = std::size_t{c.blocks_across} * 8;
    p.strip.resize(p.stride * 8 * c.v + 8);
    p.shift = c.h == frame.h_max ? 0 : c.h * 2 == frame.h_max ? 1 : 2;
    if (p.shift == 2) {
      p.columns.resize(std::size_t{frame.width} + 4, 0);
      for (std::uint32_t x = 0; x < frame.width; ++x) p.columns[x] = x * c.h / frame.h_max;
    }
  }
}

void Reconstruction::mcu_row(std::uint32_t my, const std::int16_t* const* blocks) {
  const JpegFrame& frame = frame_;
  const Mode mode = mode_;
  std::vector<Plane>& planes = planes_;
  const std::size_t n = planes.size();
  const I4 opaque = {255 << 24, 255 << 24, 255 << 24, 255 << 24};
  auto load = [&](const Plane& p, const std::uint8_t* row, std::uint32_t x) -> V4 {
    B4 bytes;
    if (p.shift == 0) {
      std::memcpy(&bytes, row + x, 4);
    } else if (p.shift == 1) {
      bytes = B4{row[x >> 1], row[x >> 1], row[(x >> 1) + 1], row[(x >> 1) + 1]};
    } else {
      const std::uint32_t* map = p.columns.data() + x;
      bytes = B4{row[map[0]], row[map[1]], row[map[2]], row[map[3]]};
    }
#if defined(__SSE2__)
    std::int32_t word;
    std::memcpy(&word, &bytes, 4);
    __m128i zero = _mm_setzero_si128();
    __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    return std::bit_cast<V4>(_mm_cvtepi32_ps(wide));
#else
    return __builtin_convertvector(bytes, V4);
#endif
  };
  const std::uint32_t mcu_rows = frame.v_max * 8;
#if defined(OSTREL_JPEG_AVX)
  static const bool has_avx = __builtin_cpu_supports("avx");
#endif
  for (std::size_t i = 0; i < n; ++i) {
    Plane& p = planes[i];
    idct_rows(blocks[i], p.component->blocks_across, p.quant, p.component->v, p.strip.data());
  }
  std::uint32_t y_end = std::min(frame.height, (my + 1) * mcu_rows);
  for (std::uint32_t y = my * mcu_rows; y < y_end; ++y) {
    std::uint8_t* out = image_.pixels.data() + std::size_t{y} * frame.width * 4;
    const std::uint8_t* rows[3] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const JpegComponent& c = *planes[i].component;
      std::uint32_t plane_row = y * c.v / frame.v_max - my * 8 * c.v;
      rows[i] = planes[i].strip.data() + std::size_t{plane_row} * planes[i].stride;
    }
    std::uint32_t x = 0;
#if defined(__SSE2__)
    if (mode == Mode::YCbCr && planes[0].shift == 0 && planes[1].shift == planes[2].shift) {
#if defined(OSTREL_JPEG_AVX)
      if (has_avx) {
        if (planes[1].shift == 0) x = ycbcr_row_avx<0>(out, rows[0], rows[1], rows[2], frame.width);
        if (planes[1].shift == 1) x = ycbcr_row_avx<1>(out, rows[0], rows[1], rows[2], frame.width);
      } else
#endif
      {
        if (planes[1].shift == 0) x = ycbcr_row<0>(out, rows[0], rows[1], rows[2], frame.width);
        if (planes[1].shift == 1) x = ycbcr_row<1>(out, rows[0], rows[1], rows[2], frame.width);
      }
    }
#endif
    for (; x < frame.width; x += 4) {
      V4 first = load(planes[0], rows[0], x);
      I4 red, green, blue;
      if (mode == Mode::Grey) {
        red = green = blue = __builtin_convertvector(first, I4);
      } else {
        V4 second = load(planes[1], rows[1], x);
        V4 third = load(planes[2], rows[2], x);
        if (mode == Mode::Rgb) {
          red = __builtin_convertvector(first, I4);
          green = __builtin_convertvector(second, I4);
          blue = __builtin_convertvector(third, I4);
        } else {
          V4 cb = second - splat(128.0f);
          V4 cr = third - splat(128.0f);
          red = round_clamp(cr * splat(kRedCr) + first);
          green = round_clamp(cr * splat(kGreenCr) + (cb * splat(kGreenCb) + first));
          blue = round_clamp(cb * splat(kBlueCb) + first);
        }
      }
      I4 rgba = red | (green << 8) | (blue << 16) | opaque;
      if (x + 4 <= frame.width) {
        std::memcpy(out + std::size_t{x} * 4, &rgba, 16);
      } else {
        std::memcpy(out + std::size_t{x} * 4, &rgba, std::size_t{frame.width - x} * 4);
      }
    }
  }
}

Image reconstruct(const JpegFrame& frame, const std::array<QuantTable, 4>& quant, bool adobe_seen,
                  std::uint8_t adobe_transform) {
  Reconstruction out(frame, quant, adobe_seen, adobe_transform);
  const std::int16_t* rows[3] = {};
  for (std::uint32_t my = 0; my < frame.mcus_down; ++my) {
    for (std::size_t i = 0; i < frame.components.size() && i < 3; ++i) {
      const JpegComponent& c = frame.components[i];
      rows[i] = c.coefficients.data() + std::size_t{my} * c.v * c.blocks_across * 64;
    }
    out.mcu_row(my, rows);
  }
  return out.take();
}

}  // namespace ostrel_assets::jpeg
