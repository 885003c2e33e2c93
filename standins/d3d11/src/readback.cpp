// Read-back and PNG output for tests.

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "executor.hpp"
#include "front.hpp"

namespace d3d11_standin::test {
namespace {

// A half has 1 sign bit, 5 exponent bits biased by 15 and 10 mantissa bits. Normal values get the
// implied leading bit back through man | 1024: 0x3C00 has exp 15 and man 0, so 1024 * 2^-10 = 1.
// With exp 0 there is no implied bit and the mantissa counts steps of 2^-24.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, man = h & 1023;
  float v;
  if (exp == 0)
    v = std::ldexp(static_cast<float>(man), -24);
  else if (exp == 31)
    v = man ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<float>(man | 1024), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

std::uint8_t unorm8(float v) {
  // The negated test also catches NaN, which fails every comparison, so it becomes 0 and never
  // reaches lround. Infinity ends as 255, and 0.5 gives 127.5, which rounds to 128.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// The front's copy as RGBA8 (what the null executor reads back).
std::optional<Image> from_bytes(const Texture2D& t, UINT mip) {
  // The loops below expect one sample per pixel, so multisampled textures are refused.
  if (mip >= t.data.size() || t.desc.SampleDesc.Count > 1) return std::nullopt;
  Image img;
  img.width = t.width(mip);
  img.height = t.height(mip);
  std::size_t n = std::size_t{img.width} * img.height;
  img.rgba.assign(n * 4, 0);
  // Never written: all zeros, as the null executor drew nothing.
  std::vector<std::uint8_t> zeros;
  // Sized by the source format, not by the 4 output bytes, because the loops below read up to 16
  // bytes per texel.
  if (t.data[mip].empty()) zeros.assign(n * format_info(t.desc.Format).bytes, 0);
  const std::uint8_t* src = t.data[mip].empty() ? zeros.data() : t.data[mip].data();
  switch (format_info(t.desc.Format).family) {
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      std::memcpy(img.rgba.data(), src, n * 4);
      break;
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
      for (std::size_t i = 0; i < n; ++i) {
        img.rgba[i * 4 + 0] = src[i * 4 + 2];
        img.rgba[i * 4 + 1] = src[i * 4 + 1];
        img.rgba[i * 4 + 2] = src[i * 4 + 0];
        img.rgba[i * 4 + 3] = src[i * 4 + 3];
      }
      break;
    case DXGI_FORMAT_R16G16B16A16_TYPELESS:
      for (std::size_t i = 0; i < n * 4; ++i) {
        std::uint16_t h;
        // Copied out because src is a plain byte pointer, with no promise of alignment for wider
        // types.
        std::memcpy(&h, src + i * 2, 2);
        img.rgba[i] = unorm8(half_to_float(h));
      }
      break;
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
      for (std::size_t i = 0; i < n * 4; ++i) {
        float f;
        std::memcpy(&f, src + i * 4, 4);
        img.rgba[i] = unorm8(f);
      }
      break;
    case DXGI_FORMAT_R32_TYPELESS:
      for (std::size_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, src + i * 4, 4);
        // The one channel goes to red. Green and blue keep the 0 from assign, and alpha is set so
        // that the picture is opaque.
        img.rgba[i * 4] = unorm8(f);
        img.rgba[i * 4 + 3] = 255;
      }
      break;
    default:
      return std::nullopt;
  }
  return img;
}

// Gives null for a foreign object as well as for a dead texture, so callers need one check.
Texture2D* live_texture(ID3D11Texture2D* texture) {
  auto* t = dynamic_cast<Texture2D*>(base_of(texture));
  return t && !t->dead ? t : nullptr;
}

}  // namespace

// The executor is asked first, and the front's copy is used only when it returns nothing. The
// subresource serves directly as the mip index, so it must be below MipLevels.
std::optional<Image> read_texture(ID3D11Texture2D* texture, UINT subresource) {
  Texture2D* t = live_texture(texture);
  if (t == nullptr || subresource >= t->desc.MipLevels) return std::nullopt;
  if (auto img = t->device->executor->read(*t, subresource)) return img;
  return from_bytes(*t, subresource);
}

std::optional<std::vector<float>> read_floats(ID3D11Texture2D* texture, UINT subresource) {
  Texture2D* t = live_texture(texture);
  if (t == nullptr || subresource >= t->desc.MipLevels) return std::nullopt;
  if (auto f = t->device->executor->read_floats(*t, subresource)) return f;
  // The front's copy can be handed out as raw floats only for single-channel 32-bit texels with
  // one sample. Other formats must come from the executor.
  if (format_info(t->desc.Format).family != DXGI_FORMAT_R32_TYPELESS || t->desc.SampleDesc.Count > 1)
    return std::nullopt;
  // The zero fill is the result for a mip that was never written.
  std::vector<float> out(std::size_t{t->width(subresource)} * t->height(subresource), 0.0f);
  if (!t->data[subresource].empty()) std::memcpy(out.data(), t->data[subresource].data(), out.size() * 4);
  return out;
}

bool write_png(const std::string& path, const Image& image) {
  // Checked before the file is opened, so a bad image neither creates nor truncates anything at
  // the path.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < std::size_t{image.width} * image.height * 4)
    return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  // With no error handler given, libpng reports a failure by jumping back here with a non-zero
  // value, which leads to the else branch and the shared cleanup.
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y)
      png_write_row(png, const_cast<png_bytep>(image.rgba.data() + std::size_t{y} * image.width * 4));
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  std::fclose(f);
  // Removes the partial file, after it has been closed.
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace d3d11_standin::test
