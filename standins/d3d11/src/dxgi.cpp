// DXGI: the factory, the adapter and the flip-model swap chain.

#include <algorithm>
#include <chrono>
#include <thread>

#include "executor.hpp"
#include "front.hpp"
#include "text.hpp"
#include "win32_standin/display.hpp"
#include "win32_standin/test.hpp"

namespace d3d11_standin {
namespace {

// Carries no state but its name, which the factory fills in after construction. Each successful
// enumeration makes a new one, so asking twice for index 0 gives two distinct objects.
struct Adapter final : Com<IDXGIAdapter1> {
  std::u16string name;
  void* interface_for(REFIID riid) override {
    return find_interface<Adapter, IDXGIAdapter1, IDXGIAdapter, IDXGIObject>(this, riid);
  }
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* d) override {
    HRESULT hr;
    // A scripted failure comes before the argument checks, and injected() writes hr only when it
    // returns true.
    if (injected("GetDesc1", &hr)) return hr;
    if (d == nullptr) return E_INVALIDARG;
    *d = DXGI_ADAPTER_DESC1{};
    // Description has room for 128 characters, so a longer name is cut; after a shorter one the
    // zeros from the reset above remain.
    std::size_t n = std::min<std::size_t>(name.size(), 128);
    std::copy_n(name.begin(), n, d->Description);
    d->VendorId = 0x10005;  // Mesa's software rasteriser
    d->Flags = 2;           // DXGI_ADAPTER_FLAG_SOFTWARE
    return S_OK;
  }
};

struct Factory final : Com<IDXGIFactory6> {
  void* interface_for(REFIID riid) override {
    // With dxgi_1_6 switched off, the interfaces from IDXGIFactory3 to IDXGIFactory6 are hidden
    // although the object implements them, so a program has to manage with IDXGIFactory2 or older.
    if (!settings().dxgi_1_6 && (riid == __uuidof(IDXGIFactory6) || riid == __uuidof(IDXGIFactory5) ||
                                 riid == __uuidof(IDXGIFactory4) || riid == __uuidof(IDXGIFactory3)))
      return nullptr;
    return find_interface<Factory, IDXGIFactory6, IDXGIFactory5, IDXGIFactory4, IDXGIFactory3, IDXGIFactory2,
                          IDXGIFactory1, IDXGIFactory, IDXGIObject>(this, riid);
  }

  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND window, UINT flags) override {
    HRESULT hr;
    if (injected("MakeWindowAssociation", &hr)) return hr;
    // Only the three low bits are accepted: 0x5 passes, 0x8 is reported. The association itself
    // has no effect here.
    if (flags & ~7u) {
      report("MakeWindowAssociation", this, format("flags 0x{:x}", flags));
      return DXGI_ERROR_INVALID_CALL;
    }
    (void)window;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference,
                                                       REFIID riid, void** out) override {
    HRESULT hr;
    // Cleared before the first check, so that each failure below leaves the caller with null
    // instead of a stale pointer.
    if (out) *out = nullptr;
    if (injected("EnumAdapterByGpuPreference", &hr)) return hr;
    if (out == nullptr || preference > DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE) return E_INVALIDARG;
    // There is at most one adapter, so index 1 already ends a caller's enumeration loop. The
    // preference is range-checked but does not change the result.
    if (!settings().adapter || index > 0) return DXGI_ERROR_NOT_FOUND;
    auto* a = new Adapter;
    register_object(a, "IDXGIAdapter1");
    a->name = settings().adapter_name;
    hr = a->QueryInterface(riid, out);
    // Gives up the creation reference. After a successful QueryInterface the caller's reference is
    // the one left; after a failed one this release lets the adapter die.
    a->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE CreateSwapChainForHwnd(IUnknown* device, HWND window,
                                                   const DXGI_SWAP_CHAIN_DESC1* desc,
                                                   const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen,
                                                   IDXGIOutput* output, IDXGISwapChain1** out) override;
};

HRESULT STDMETHODCALLTYPE Factory::CreateSwapChainForHwnd(IUnknown* unknown, HWND window,
                                                          const DXGI_SWAP_CHAIN_DESC1* pDesc,
                                                          const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen,
                                                          IDXGIOutput* output, IDXGISwapChain1** out) {
  const char* call = "CreateSwapChainForHwnd";
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected(call, &hr)) return hr;
  // Puts the message among the findings and yields the error code for the caller to return. In
  // strict mode report() aborts, so the return is not reached.
  auto fail = [&](std::string message) {
    report(call, this, std::move(message));
    return DXGI_ERROR_INVALID_CALL;
  };
  if (out == nullptr || pDesc == nullptr) return fail("no description or no result pointer");
  // base_of() passes null through and dynamic_cast does the same, so a null pointer and an object
  // that is no device both end in the failure below.
  auto* device = dynamic_cast<Device*>(base_of(unknown));
  if (device == nullptr || device->dead) return fail("the device is not a live Direct3D 11 device");
  if (window == nullptr || !win32_standin::test::is_window(window))
    return fail("the window handle is not a window");
  if (output != nullptr) return fail("output restriction is not supported");
  // A full-screen description is accepted as long as it asks for windowed mode; its other fields
  // are not read.
  if (fullscreen != nullptr && !fullscreen->Windowed)
    return fail("full-screen swap chains are not supported");
  // A copy, because zero sizes are replaced below and the caller's description is const.
  DXGI_SWAP_CHAIN_DESC1 d = *pDesc;
  bool flip =
      d.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD || d.SwapEffect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  if (!flip) return fail("only the flip model (FLIP_DISCARD, FLIP_SEQUENTIAL) is supported");
  if (d.BufferCount < 2 || d.BufferCount > 16)
    return fail(format("flip model needs 2..16 buffers, not {}", d.BufferCount));
  if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0)
    return fail(
        "flip model swap chains cannot be multisampled: render to a multisampled texture and resolve");
  if (d.Format != DXGI_FORMAT_R8G8B8A8_UNORM && d.Format != DXGI_FORMAT_B8G8R8A8_UNORM &&
      d.Format != DXGI_FORMAT_R16G16B16A16_FLOAT)
    return fail(
        format("flip model format {}: use R8G8B8A8_UNORM, B8G8R8A8_UNORM or R16G16B16A16_FLOAT (an sRGB "
               "view of the buffer encodes)",
               format_name(d.Format)));
  if (d.Scaling != DXGI_SCALING_STRETCH && d.Scaling != DXGI_SCALING_NONE)
    return fail("flip model scaling is STRETCH or NONE");
  if (!(d.BufferUsage & DXGI_USAGE_RENDER_TARGET_OUTPUT))
    return fail("buffer usage lacks RENDER_TARGET_OUTPUT");
  if (d.Stereo) return fail("stereo is not supported");
  if (d.AlphaMode != DXGI_ALPHA_MODE_UNSPECIFIED && d.AlphaMode != DXGI_ALPHA_MODE_IGNORE)
    return fail("alpha modes other than UNSPECIFIED and IGNORE are not supported for windows");
  // Each zero dimension is taken from the client area on its own: 0x600 on an 800x500 client gives
  // 800x600. The lower bound of 1 keeps an empty client area from producing an empty buffer.
  if (d.Width == 0 || d.Height == 0) {
    RECT client = win32_standin::test::client_size(window);
    if (d.Width == 0) d.Width = std::max<LONG>(client.right, 1);
    if (d.Height == 0) d.Height = std::max<LONG>(client.bottom, 1);
  }
  auto* chain = new SwapChain;
  register_object(chain, "IDXGISwapChain1");
  // The description and the device must be in place before make_back_buffer(), which reads both.
  chain->desc = d;
  chain->window = window;
  chain->device = Ref<Device>(device);
  chain->make_back_buffer();
  *out = chain;
  return S_OK;
}

}  // namespace

// Overwrites back_buffer without looking at the old one, so a caller that replaces a buffer must
// detach the old texture first, as ResizeBuffers does. One texture stands for the whole chain,
// whatever BufferCount says.
HRESULT SwapChain::make_back_buffer() {
  auto* t = new Texture2D;
  register_object(t, "ID3D11Texture2D");
  t->device = Ref<Device>(device.get());
  // While this link is set, maybe_die() leaves the texture alone. That is what keeps it alive with
  // no references counted.
  t->swap_chain = this;
  // The chain's own hold is not counted, so refs shows only what the program took through
  // GetBuffer, and ResizeBuffers can demand zero.
  t->refs = 0;
  t->desc = D3D11_TEXTURE2D_DESC{desc.Width,
                                 desc.Height,
                                 1,
                                 1,
                                 desc.Format,
                                 {1, 0},
                                 D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                                 0,
                                 0};
  // One subresource with no bytes yet; Present checks for that and shows zeros instead.
  t->data.resize(1);
  back_buffer = t;
  return S_OK;
}

// Reached through maybe_die() once the chain has no references left. The link must be cut before
// maybe_die() is called on the texture, or it would return early. A texture the program still
// holds outlives the chain and dies with its last reference.
void SwapChain::destroy() {
  if (back_buffer) {
    Texture2D* t = back_buffer;
    back_buffer = nullptr;
    t->swap_chain = nullptr;
    t->maybe_die();
  }
  device.reset();
}

HRESULT STDMETHODCALLTYPE SwapChain::Present(UINT sync, UINT flags) {
  HRESULT hr;
  if (injected("Present", &hr)) return hr;
  if (sync > 4) {
    report("Present", this, format("sync interval {} (0..4)", sync));
    return DXGI_ERROR_INVALID_CALL;
  }
  // A test present returns the scripted result without counting a present or touching the picture.
  if (flags & DXGI_PRESENT_TEST) return settings().present_result;
  Settings& s = settings();
  // Counted before the result is looked at, so a present scripted to fail still counts. A success
  // status other than S_OK goes on and shows the picture.
  ++s.presents;
  if (!device || !back_buffer || FAILED(s.present_result)) return s.present_result;
  // The null executor shows the bytes the front holds.
  auto front_bytes = [&] {
    test::Image img{desc.Width, desc.Height, {}};
    // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic; 640x480
    // takes 1228800 bytes. The zeros stay when the format is not R8G8B8A8_UNORM or nothing was
    // uploaded.
    img.rgba.assign(std::size_t{desc.Width} * desc.Height * 4, 0);
    if (desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && !back_buffer->data[0].empty())
      img.rgba = back_buffer->data[0];
    return img;
  };
  // On a display the picture goes straight into the window's image, in the
  // server's layout; headless it is kept for read-back.
  bool shown = win32_standin::display::present_bgrx(
      window, desc.Width, desc.Height, [&](std::uint8_t* out, std::size_t stride) {
        // The executor's own pixels come first; the conversion below runs only when it has none.
        if (device->executor->present_bgrx(*this, out, stride)) return true;
        test::Image img = front_bytes();
        for (UINT y = 0; y < img.height; ++y) {
          const std::uint8_t* from = img.rgba.data() + std::size_t{y} * img.width * 4;
          std::uint8_t* to = out + y * stride;
          for (UINT x = 0; x < img.width; ++x) {
            // Swaps red and blue: the bytes 10, 20, 30, 255 become 30, 20, 10, 255. Rows are
            // located through stride, which may be larger than four times the width.
            to[4 * x] = from[4 * x + 2];
            to[4 * x + 1] = from[4 * x + 1];
            to[4 * x + 2] = from[4 * x];
            to[4 * x + 3] = from[4 * x + 3];
          }
        }
        return true;
      });
  if (shown) {
    // The stored image and the window exclude each other: test::presented() prefers a stored
    // image, so an old one left here would hide what the window shows.
    s.presented.reset();
    s.presented_window = window;
    s.presented_width = desc.Width;
    s.presented_height = desc.Height;
    // Without vertical blanks to wait for, each sync interval paces to 60 Hz.
    if (sync > 0) {
      // An interval of 2 puts the next picture 33334 microseconds after the last paced one. A late
      // caller does not sleep, and taking the time anew afterwards keeps lateness from piling up.
      auto next = last_shown + sync * std::chrono::microseconds(16667);
      if (std::chrono::steady_clock::now() < next) std::this_thread::sleep_until(next);
      last_shown = std::chrono::steady_clock::now();
    }
  } else {
    // Headless presents are not paced. An executor that returns no image, as the null executor
    // does, leaves the front's bytes to be stored.
    std::optional<test::Image> image = device->executor->present(*this);
    s.presented = image ? std::move(*image) : front_bytes();
    s.presented_window = nullptr;
  }
  return s.present_result;
}

HRESULT STDMETHODCALLTYPE SwapChain::GetBuffer(UINT index, REFIID riid, void** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("GetBuffer", &hr)) return hr;
  if (out == nullptr) return E_INVALIDARG;
  // With the flip model only buffer 0 is accessible.
  if (index != 0) {
    report("GetBuffer", this, format("buffer {}: with the flip model only buffer 0 can be used", index));
    return DXGI_ERROR_INVALID_CALL;
  }
  if (back_buffer == nullptr) return DXGI_ERROR_INVALID_CALL;
  void* p = back_buffer->interface_for(riid);
  if (p == nullptr) return E_NOINTERFACE;
  // Counted only once the interface is known to exist, so a failed request leaves no reference
  // behind to block ResizeBuffers.
  back_buffer->add_ref();
  *out = p;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE SwapChain::ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT fmt,
                                                   UINT flags) {
  HRESULT hr;
  if (injected("ResizeBuffers", &hr)) return hr;
  // The program must first release its references and drop views and bindings. All checks come
  // before the first change to desc, so a refused resize leaves the chain as it was.
  if (back_buffer && (back_buffer->refs != 0 || back_buffer->internal != 0)) {
    report("ResizeBuffers", back_buffer,
           format("{} references and {} views or bindings of the back buffer are still alive",
                  back_buffer->refs, back_buffer->internal));
    return DXGI_ERROR_INVALID_CALL;
  }
  // A count of 0 keeps the present number of buffers, just as DXGI_FORMAT_UNKNOWN keeps the
  // format.
  if (count != 0 && (count < 2 || count > 16)) {
    report("ResizeBuffers", this, format("flip model needs 2..16 buffers, not {}", count));
    return DXGI_ERROR_INVALID_CALL;
  }
  if (flags != 0) {
    report("ResizeBuffers", this, format("flags 0x{:x} are not supported", flags));
    return DXGI_ERROR_INVALID_CALL;
  }
  if (fmt != DXGI_FORMAT_UNKNOWN && fmt != DXGI_FORMAT_R8G8B8A8_UNORM && fmt != DXGI_FORMAT_B8G8R8A8_UNORM &&
      fmt != DXGI_FORMAT_R16G16B16A16_FLOAT) {
    report("ResizeBuffers", this, format("flip model format {}", format_name(fmt)));
    return DXGI_ERROR_INVALID_CALL;
  }
  if (width == 0 || height == 0) {
    RECT client = win32_standin::test::client_size(window);
    if (width == 0) width = std::max<LONG>(client.right, 1);
    if (height == 0) height = std::max<LONG>(client.bottom, 1);
  }
  if (count != 0) desc.BufferCount = count;
  if (fmt != DXGI_FORMAT_UNKNOWN) desc.Format = fmt;
  desc.Width = width;
  desc.Height = height;
  if (back_buffer) {
    Texture2D* old = back_buffer;
    // Both counts are zero by the check above, so cutting the link lets maybe_die() retire the old
    // texture at once.
    old->swap_chain = nullptr;
    old->maybe_die();
  }
  make_back_buffer();
  // Told last, when desc and back_buffer already describe the new buffer.
  device->executor->back_buffer_resized(*this);
  return S_OK;
}

}  // namespace d3d11_standin

using namespace d3d11_standin;

HRESULT WINAPI CreateDXGIFactory2(UINT Flags, REFIID riid, void** ppFactory) {
  if (ppFactory) *ppFactory = nullptr;
  HRESULT hr;
  if (injected("CreateDXGIFactory2", &hr)) return hr;
  if (ppFactory == nullptr) return E_INVALIDARG;
  // Only the lowest flag bit is accepted.
  if (Flags & ~1u) {
    // No factory exists yet, so the finding is recorded without an object.
    report("CreateDXGIFactory2", static_cast<const ObjectBase*>(nullptr), format("flags 0x{:x}", Flags));
    return E_INVALIDARG;
  }
  auto* f = new Factory;
  register_object(f, "IDXGIFactory2");
  // If the requested interface is hidden or unknown, the Release below drops the creation
  // reference and the factory dies.
  hr = f->QueryInterface(riid, ppFactory);
  f->Release();
  return hr;
}
