#pragma once
// What the front hands on once a call has been validated. The null executor
// does nothing (the front keeps CPU copies of uploads for read-back); the
// OpenGL executor draws.

#include <memory>
#include <optional>
#include <string>

#include "front.hpp"

namespace d3d11_standin {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual test::Executor kind() const = 0;

  // Resources: made lazily by the executor where it needs them; these tell it
  // of new contents.
  virtual void buffer_written(Buffer&, UINT /*offset*/, UINT /*size*/) {}
  virtual void texture_written(Texture2D&, UINT /*subresource*/) {}
  // Shaders: false (with a message) when the executor cannot use the code.
  virtual bool shader_created(ShaderCode const&, std::string* /*message*/) { return true; }

  virtual void clear_rtv(RenderTargetView&, const FLOAT[4]) {}
  virtual void clear_dsv(DepthStencilView&, UINT /*flags*/, FLOAT /*depth*/, UINT8 /*stencil*/) {}
  virtual void draw(Context&, const DrawArgs&) {}
  virtual void resolve(Texture2D& /*dst*/, UINT /*dst_sub*/, Texture2D& /*src*/, UINT /*src_sub*/,
                       DXGI_FORMAT) {}
  virtual void generate_mips(ShaderResourceView&) {}
  // Copies the back buffer to what the screen shows; returns it for read-back.
  virtual std::optional<test::Image> present(SwapChain&) { return std::nullopt; }
  // Reads the back buffer straight into a window's image: blue, green, red,
  // alpha bytes, rows `stride` bytes apart. False when the executor has no
  // pixels of its own (the front then shows the bytes it holds).
  virtual bool present_bgrx(SwapChain&, std::uint8_t* /*out*/, std::size_t /*stride*/) { return false; }
  virtual void back_buffer_resized(SwapChain&) {}
  virtual std::optional<test::Image> read(Texture2D&, UINT /*subresource*/) { return std::nullopt; }
  virtual std::optional<std::vector<float>> read_floats(Texture2D&, UINT /*subresource*/) {
    return std::nullopt;
  }
  // GPU time in nanoseconds for a timestamp query issued now.
  virtual UINT64 timestamp();
  // A timestamp taken when the work submitted so far has run: false when the
  // executor cannot, and the front takes timestamp() at once instead.
  virtual bool end_timestamp(Query&) { return false; }
  // The time end_timestamp asked for, in nanoseconds; waits for it if need be.
  virtual std::optional<UINT64> timestamp_result(Query&) { return std::nullopt; }
  virtual void flush() {}
};

std::unique_ptr<Executor> make_null_executor();
// Null (with a message) when no EGL device with OpenGL 4.5 can be opened.
std::unique_ptr<Executor> make_gl_executor(std::string* message);

}  // namespace d3d11_standin
