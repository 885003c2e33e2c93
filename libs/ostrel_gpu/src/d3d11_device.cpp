// Opening the device and swap chain, resizing, the frame bracket and the
// GPU timer ring.

#include <algorithm>
#include <cstring>

#include "d3d11_native.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"

namespace ostrel_gpu::d3d11 {

using ostrel_log::fail;
using ostrel_log::Result;

// Opens Direct3D 11 on a window, keeps the swap chain's size and view up to date, and brackets
// each frame with GPU timing. All state sits in the Native behind GpuDevice: open fills it, resize
// swaps the back-buffer view, and begin_frame picks one of four timer slots in turn. Between
// begin_frame and end_frame, timestamp adds queries to that slot; end_frame closes it and
// presents. The slot is read back only when the ring returns to it, so timings trail the current
// frame. Failing HRESULTs become text through check, which open returns to its caller and resize
// logs.
std::optional<std::string> check(std::int32_t hresult, std::string_view step) {
  if (hresult >= 0) return std::nullopt;
  // The cast prints the usual hex form, so E_INVALIDARG reads 0x80070057 and not a negative
  // number. Success codes other than S_OK, such as S_FALSE, count as success here.
  return ostrel_log::format("{} failed (error 0x{:08x})", step, static_cast<std::uint32_t>(hresult));
}

// The file and line recorded are those of this function, not of its caller, so the message itself
// has to say which step failed.
void log_error(std::string_view message) {
  ostrel_log::log::write(ostrel_log::LogLevel::Error, kLogTarget, __FILE__, __LINE__, message);
}

namespace {

// Picks the length by range, then puts six bits in each trailing byte: U+20AC takes three bytes,
// E2 82 AC. Surrogates are not checked for here; utf16_name replaces them first.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 up to the first zero unit (all of it without one); an unpaired
// surrogate becomes U+FFFD.
std::string utf16_name(const WCHAR* units, std::size_t count) {
  std::size_t n = 0;
  while (n < count && units[n] != 0) ++n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = static_cast<std::uint16_t>(units[i]);
    // A high surrogate counts only if a low one follows before the end. For D83D DE00 the sum is
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      std::uint32_t low = static_cast<std::uint16_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by ordinary units and by halves that found no partner; a low surrogate that comes
    // first also ends here.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

// The view holds its own reference to the swap chain image, so it must be released before the
// buffers can be resized.
Result<Com<ID3D11RenderTargetView>> create_back_buffer_view(ID3D11Device* device,
                                                            IDXGISwapChain1* swap_chain) {
  Com<ID3D11Texture2D> buffer;
  if (auto m =
          check(swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(buffer.put())),
                "Getting the swap chain image")) {
    return fail(std::move(*m));
  }
  D3D11_RENDER_TARGET_VIEW_DESC desc{};
  // The buffers are plain UNORM because flip-model swap chains take no sRGB format; the sRGB view
  // makes the GPU encode linear shader output on write.
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
  desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  desc.Texture2D.MipSlice = 0;
  Com<ID3D11RenderTargetView> view;
  if (auto m = check(device->CreateRenderTargetView(buffer.get(), &desc, view.put()),
                     "Creating the swap chain view")) {
    return fail(std::move(*m));
  }
  return view;
}

}  // namespace

// A GpuDevice owns its Native alone. After a move the source holds null, and the methods here
// dereference native_ unchecked, so a moved-from device may only be assigned to or destroyed.
GpuDevice::GpuDevice(std::unique_ptr<Native> native) : native_(std::move(native)) {}
GpuDevice::GpuDevice(GpuDevice&&) noexcept = default;
GpuDevice& GpuDevice::operator=(GpuDevice&&) noexcept = default;
GpuDevice::~GpuDevice() = default;

// Builds everything into a local Native and hands it over only at the end, so an early return
// releases whatever was already created.
Result<GpuDevice> GpuDevice::open(void* window, bool vsync) {
  HWND hwnd = static_cast<HWND>(window);
  Com<IDXGIFactory2> factory;
  if (auto m = check(CreateDXGIFactory2(0, __uuidof(IDXGIFactory2), reinterpret_cast<void**>(factory.put())),
                     "Creating the DXGI factory")) {
    return fail(std::move(*m));
  }

  // Without DXGI 1.6 Direct3D picks the default adapter; both misses are silent.
  Com<IDXGIAdapter1> adapter;
  {
    Com<IDXGIFactory6> factory6;
    if (factory->QueryInterface(__uuidof(IDXGIFactory6), reinterpret_cast<void**>(factory6.put())) >= 0 &&
        factory6) {
      if (factory6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                               __uuidof(IDXGIAdapter1),
                                               reinterpret_cast<void**>(adapter.put())) < 0) {
        adapter.reset();
      }
    }
  }
  std::string name = "default adapter";
  if (adapter) {
    DXGI_ADAPTER_DESC1 desc{};
    // Description is a fixed array of 128 units; if it can't be read, the name stays "default
    // adapter".
    if (adapter->GetDesc1(&desc) >= 0) name = utf16_name(desc.Description, 128);
  }

  auto native = std::make_unique<Native>();
  D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  D3D_FEATURE_LEVEL got{};
  // Direct3D rejects an explicit adapter combined with the HARDWARE driver type, so a chosen
  // adapter needs UNKNOWN; a null adapter needs HARDWARE.
  HRESULT hr = D3D11CreateDevice(adapter.get(), adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
                                 nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level, 1, D3D11_SDK_VERSION,
                                 native->device.put(), &got, native->context.put());
  adapter.reset();
  if (auto m = check(hr, "Opening the GPU with Direct3D 11 (it needs a DirectX 11 graphics card)")) {
    return fail(std::move(*m));
  }

  // The rectangle starts as zeros, so a null window or an empty client area gives 1 by 1, and the
  // stored size is at least 1 each way.
  RECT rect{};
  if (hwnd != nullptr) GetClientRect(hwnd, &rect);
  std::uint32_t width = static_cast<std::uint32_t>(std::max<LONG>(rect.right - rect.left, 1));
  std::uint32_t height = static_cast<std::uint32_t>(std::max<LONG>(rect.bottom - rect.top, 1));

  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = width;
  desc.Height = height;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.Stereo = FALSE;
  // Flip-model chains can't be multisampled and need at least two buffers, so multisampled drawing
  // has to go to a texture and be resolved.
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  desc.Flags = 0;
  // No window is an invalid argument, as DXGI would answer; it is not handed on.
  const HRESULT chain = hwnd == nullptr
                            ? E_INVALIDARG
                            : factory->CreateSwapChainForHwnd(native->device.get(), hwnd, &desc, nullptr,
                                                              nullptr, native->swap_chain.put());
  if (auto m = check(chain, "Creating the swap chain")) {
    return fail(std::move(*m));
  }
  (void)factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
  factory.reset();

  native->adapter_name = ostrel_log::format("{} (Direct3D 11)", name);
  native->width = width;
  native->height = height;
  native->vsync = vsync;
  auto view = create_back_buffer_view(native->device.get(), native->swap_chain.get());
  if (!view) return fail(std::move(view.error()));
  native->back_buffer_view = std::move(*view);
  return GpuDevice(std::move(native));
}

std::uint32_t GpuDevice::width() const {
  return native_->width;
}
std::uint32_t GpuDevice::height() const {
  return native_->height;
}
const std::string& GpuDevice::adapter_name() const {
  return native_->adapter_name;
}
const GpuTimings& GpuDevice::timings() const {
  return native_->timings;
}

// Ignores zero sizes, such as a minimised window reports, and repeats of the current size. Must
// not be called in the middle of a pass, since it unbinds the render target.
void GpuDevice::resize(std::uint32_t width, std::uint32_t height) {
  Native& n = *native_;
  // Without a view (it failed before) the same size is asked for again.
  if (width == 0 || height == 0 || (width == n.width && height == n.height && n.back_buffer_view)) return;
  // ResizeBuffers fails while anything still refers to the old images, so the context's binding
  // and the view both go first.
  n.context->OMSetRenderTargets(0, nullptr, nullptr);
  n.back_buffer_view.reset();
  // Zero buffers and an UNKNOWN format mean that the count and format from open are kept.
  if (auto m = check(n.swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0),
                     "Resizing the swap chain")) {
    // The buffers keep their old size, and so does the device.
    log_error(*m);
  } else {
    n.width = width;
    n.height = height;
  }
  // Runs after a failed resize too, since the old buffers still need a view. If this fails as
  // well, begin_frame returns false until a later resize succeeds in making one.
  auto view = create_back_buffer_view(n.device.get(), n.swap_chain.get());
  if (view) {
    n.back_buffer_view = std::move(*view);
  } else {
    log_error(view.error());
  }
}

namespace {

// Reads the slot's results into `timings`. False when they are not ready.
bool read_slot(ID3D11DeviceContext* context, TimerSlot& slot, GpuTimings& timings,
               std::vector<UINT64>& ticks) {
  D3D11_QUERY_DATA_TIMESTAMP_DISJOINT data{};
  // Compared with S_OK because "not ready yet" is S_FALSE, which is also a success code.
  // DONOTFLUSH keeps polling from forcing a flush of the command buffer.
  if (context->GetData(slot.disjoint.get(), &data, sizeof(data), D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK) {
    return false;
  }
  // Cleared before the checks below, so a slot with unusable results is given up and reused;
  // `timings` then keeps its earlier values.
  slot.pending = false;
  // Disjoint means the clock changed or was interrupted during the frame, so its ticks can't be
  // compared.
  if (data.Disjoint || data.Frequency == 0 || slot.passes.empty()) return true;
  ticks.resize(slot.used);
  for (std::uint32_t i = 0; i < slot.used; ++i) {
    if (context->GetData(slot.queries[i].get(), &ticks[i], sizeof(UINT64), D3D11_ASYNC_GETDATA_DONOTFLUSH) !=
        S_OK) {
      return true;
    }
  }
  const double freq = static_cast<double>(data.Frequency);
  auto ms = [&](UINT64 begin, UINT64 end) {
    // A reversed pair would wrap in unsigned subtraction, so it counts as zero. At 10,000,000
    // ticks a second, a difference of 25,000 gives 2.5 ms.
    double d = end > begin ? static_cast<double>(end - begin) : 0.0;
    return d * 1000.0 / freq;
  };
  std::array<float, kTimerBuckets> pass_ms{};
  UINT64 first = ~UINT64{0};
  UINT64 last = 0;
  for (const PassTiming& p : slot.passes) {
    if (p.begin >= slot.used || p.end >= slot.used) continue;
    // Passes with the same slot add up in one bucket.
    if (p.slot < kTimerBuckets) pass_ms[p.slot] += static_cast<float>(ms(ticks[p.begin], ticks[p.end]));
    first = std::min(first, ticks[p.begin]);
    last = std::max(last, ticks[p.end]);
  }
  timings.valid = true;
  timings.pass_ms = pass_ms;
  // Spans the earliest begin to the latest end, gaps included: passes at 100-200 and 250-300 give
  // 200 ticks here but 150 across the buckets.
  timings.frame_ms = static_cast<float>(ms(first, last));
  return true;
}

}  // namespace

// Returns false when there is no view to draw into. Trouble with timers doesn't stop the frame; it
// only leaves it untimed.
bool GpuDevice::begin_frame() {
  Native& n = *native_;
  if (!n.back_buffer_view || n.width == 0 || n.height == 0) return false;
  n.timing_active = false;
  n.pass_begin.reset();
  if (n.timers_unavailable) return true;
  n.current_slot = (n.current_slot + 1) % 4;
  TimerSlot& slot = n.timer_slots[n.current_slot];
  if (slot.pending && slot.disjoint) {
    // Results still not ready after a full turn of the ring: the slot is left pending and this
    // frame goes untimed, so the CPU doesn't wait for the GPU.
    if (!read_slot(n.context.get(), slot, n.timings, n.ticks)) return true;
  }
  if (!slot.disjoint) {
    D3D11_QUERY_DESC desc{D3D11_QUERY_TIMESTAMP_DISJOINT, 0};
    if (n.device->CreateQuery(&desc, slot.disjoint.put()) < 0 || !slot.disjoint) {
      slot.disjoint.reset();
      n.timers_unavailable = true;
      return true;
    }
  }
  // The query objects stay and are reused; only the count and the pass list start again.
  slot.passes.clear();
  slot.used = 0;
  n.context->Begin(slot.disjoint.get());
  n.timing_active = true;
  return true;
}

// Returns the index of the new timestamp within the current slot, or nothing when the frame is
// untimed. Queries are created on demand, so their number settles at the most one frame has used.
std::optional<std::uint32_t> GpuDevice::timestamp() {
  Native& n = *native_;
  if (!n.timing_active) return std::nullopt;
  TimerSlot& slot = n.timer_slots[n.current_slot];
  if (slot.used == slot.queries.size()) {
    D3D11_QUERY_DESC desc{D3D11_QUERY_TIMESTAMP, 0};
    Com<ID3D11Query> query;
    if (n.device->CreateQuery(&desc, query.put()) < 0 || !query) {
      // Stops timing from the next begin_frame on; the current frame still closes its disjoint
      // query in end_frame.
      n.timers_unavailable = true;
      return std::nullopt;
    }
    slot.queries.push_back(std::move(query));
  }
  // Timestamp queries have no Begin; End alone records the time.
  n.context->End(slot.queries[slot.used].get());
  return slot.used++;
}

void GpuDevice::end_frame() {
  Native& n = *native_;
  if (n.timing_active) {
    n.timing_active = false;
    TimerSlot& slot = n.timer_slots[n.current_slot];
    if (slot.disjoint) {
      // Must come after the frame's last timestamp, as the disjoint query vouches only for ticks
      // taken between its Begin and End.
      n.context->End(slot.disjoint.get());
      slot.pending = true;
    }
  }
  // An interval of 1 waits for the vertical blank, 0 doesn't. A failure is only logged, so the
  // caller isn't told of it.
  HRESULT hr = n.swap_chain->Present(n.vsync ? 1 : 0, 0);
  if (hr < 0) {
    log_error(ostrel_log::format("Showing the frame failed (error 0x{:08x}); the GPU may have been reset",
                                 static_cast<std::uint32_t>(hr)));
  }
}

}  // namespace ostrel_gpu::d3d11
