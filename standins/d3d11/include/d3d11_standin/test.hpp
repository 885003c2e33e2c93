#pragma once
// The Direct3D 11 stand-in's own controls, for tests, benchmarks and tools:
// which executor draws, strict validation, injected failures, what DXGI
// offers, scripted timestamps, and read-back of what was drawn, logged and
// found. The engine never uses this header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "d3d11_standin/d3d11.hpp"

namespace d3d11_standin::test {

// Back to a fresh process: settings to their defaults (those of the
// environment variables below), findings, injections, the draw log and the
// presented image cleared. Objects still alive stay alive and are counted.
void reset();

// Who executes the work of a device created after this call.
// Auto: the OpenGL executor when an EGL device can be opened, else the null
// executor (with one log line). Also set by OSTREL_D3D11_EXECUTOR=gl|null|auto.
enum class Executor { Auto, Gl, Null };
void set_executor(Executor executor);
// The executor of the most recently created device.
Executor active_executor();

// Validation. Every finding names the call and the object; in strict mode the
// first finding is printed and the process aborts, as a debug layer set to
// break would stop. Strict is also set by OSTREL_D3D11_STRICT=1.
struct Finding {
  std::string call;          // "DrawIndexedInstanced", "CreateTexture2D", ...
  std::string object;        // "ID3D11Buffer #12 (constant buffer 64 bytes)", or ""
  std::string message;       // what is wrong
  std::string text() const;  // "call: object: message"
};
void set_strict(bool strict);
bool strict();
std::vector<Finding> findings();
void clear_findings();

// The next `count` calls of `method` (its Windows name: "CreateBuffer",
// "CreateTexture2D", "D3D11CreateDevice", "CreateDXGIFactory2", "Present",
// "GetBuffer", "ResizeBuffers", "CreateQuery", "GetData", "D3DCompile", ...)
// return `result` and do nothing else.
void fail_next(std::string_view method, HRESULT result, unsigned count = 1);
// What every Present returns from now on (S_OK by default); Present still
// shows the frame when the result is a success code.
void set_present_result(HRESULT result);

// DXGI: whether the factory offers IDXGIFactory6 and whether it enumerates an
// adapter, with that description.
void set_dxgi_1_6(bool available);
void set_adapter(bool present, std::u16string description = u"Stand-in adapter");

// Timestamps. With a script, each End of a TIMESTAMP query takes the next
// tick (the last repeats), the disjoint query reports `frequency` and
// `disjoint`, and a query's data becomes readable once `ready_after_presents`
// Presents have happened since its End. Without one, timestamps are the
// executor's (nanoseconds, frequency 1e9) and ready at the next Present.
struct TimestampScript {
  std::vector<UINT64> ticks;
  UINT64 frequency = 1'000'000'000;
  bool disjoint = false;
  unsigned ready_after_presents = 1;
};
void set_timestamps(const TimestampScript& script);
void clear_timestamps();

// The draw log: the draw calls in order, recorded only while it is on (off
// by default and after reset()). It keeps the latest 65,536 records at most:
// when full, the older half goes.
struct DrawRecord {
  unsigned pass;  // number of OMSetRenderTargets calls before this draw
  D3D11_PRIMITIVE_TOPOLOGY topology;
  bool indexed;
  UINT count;  // indices or vertices per instance
  UINT instances;
  UINT start;  // start index or vertex
  INT base_vertex;
  UINT start_instance;
  UINT64 primitives;            // primitives over all instances
  std::uint64_t vertex_shader;  // object ids (0 when none)
  std::uint64_t pixel_shader;
  std::vector<std::uint64_t> render_targets;  // texture ids behind the views
  std::uint64_t depth_target;
  D3D11_VIEWPORT viewport;
};
void set_draw_log(bool on);
std::vector<DrawRecord> draw_log();
void clear_draw_log();

// Objects. Each stand-in object has an id (from 1, never reused) and a type
// name ("ID3D11Buffer", ...). Live objects are those not yet destroyed.
std::uint64_t object_id(IUnknown* object);
std::size_t live_count(std::string_view type);  // "" counts every type
std::vector<std::string> live_objects();        // one description each
ULONG ref_count(IUnknown* object);              // without changing it

// Read-back, as RGBA8 rows from the top: 8-bit formats as stored (sRGB bytes
// stay encoded), float formats clamped to 0..1 and rounded. Empty when the
// object is not a live texture or the subresource does not exist.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t at(std::uint32_t x, std::uint32_t y, unsigned channel) const {
    return rgba[(std::size_t{y} * width + x) * 4 + channel];
  }
};
std::optional<Image> read_texture(ID3D11Texture2D* texture, UINT subresource = 0);
// Depth or single-channel float textures as floats, rows from the top.
std::optional<std::vector<float>> read_floats(ID3D11Texture2D* texture, UINT subresource = 0);
// The image the last successful Present showed, and how many Presents did.
std::optional<Image> presented();
std::uint64_t present_count();

// Writes an image as an 8-bit RGBA PNG; false with no file on failure.
bool write_png(const std::string& path, const Image& image);

}  // namespace d3d11_standin::test
