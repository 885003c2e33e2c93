/*
 * Declares an in-process implementation of the Direct3D 11 and DXGI interfaces a renderer uses,
 * with bookkeeping that outlives the objects themselves. Interface calls arrive through Com, which
 * combines a COM interface with the two reference counts in ObjectBase. Device creates the
 * resources, views, states, shaders and queries; the context embedded in it binds them in
 * PipelineState through counted Refs, and the executor the device owns keeps its own data behind
 * their ExecObject pointers. Because an object's shell remains after death, cleanup belongs in
 * destroy() rather than in destructors, and it must drop the references the object holds on
 * others. Settings and findings are shared through settings().
 */
#pragma once
// The front: the objects the engine holds, their reference counts and
// descriptions, process-wide settings and findings. Work that draws is handed
// to an executor (null or OpenGL) already validated.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d3d11_standin/d3d11.hpp"
#include "d3d11_standin/test.hpp"
#include "shader_code.hpp"

namespace d3d11_standin {

// Bookkeeping shared by every object. `refs` are the engine's references,
// `internal` those of other objects (views on their resource, bindings in the
// context, children on their device). An object dies when both reach 0; its
// shell stays in the table so that a further Release is reported instead of
// touching freed memory.
struct ObjectBase {
  const char* type = "";
  std::uint64_t id = 0;
  // Starts at 1 for the reference handed to whoever created the object. Written as refs/internal,
  // a buffer goes from 1/0 to 1/1 when bound, to 0/1 when the engine releases it, and dies at 0/0
  // when it is unbound.
  ULONG refs = 1;
  ULONG internal = 0;
  bool dead = false;
  // Virtual because the table owns objects through ObjectBase pointers.
  virtual ~ObjectBase() = default;
  // Returns a pointer already adjusted to the requested interface, or null when it is not
  // supported. It adds no reference; QueryInterface does that once the lookup has succeeded.
  virtual void* interface_for(REFIID riid) = 0;
  // ObjectBase is not an IUnknown itself, so the COM identity has to come from the derived class
  // that knows its interface.
  virtual IUnknown* unknown() = 0;
  // Frees what the object holds when it dies (executor objects, bytes, refs).
  virtual void destroy() {}
  virtual std::string describe() const;
  void add_internal() { ++internal; }
  void release_internal();
  // Does not look at `dead`. Internal callers must already know that the object is alive, for
  // instance because they hold a Ref on it; the COM AddRef makes the check itself.
  ULONG add_ref() { return ++refs; }
  ULONG release(const char* call);
  // Called when the engine's last reference goes, before the object may die.
  virtual void last_reference_gone() {}
  void maybe_die();
};

// Once this is set, Ref::reset forgets its pointer without touching the target, so Refs destroyed
// during shutdown do not depend on the order in which objects go away.
extern bool exiting;

// A reference held by one object on another.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adds an internal reference of its own and does not take over one of the engine's. An object
  // fresh from creation therefore stands at refs 1, internal 1 after being wrapped.
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->add_internal();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  // Takes over the source's reference, so the count stays the same and the source ends up empty.
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) {
    // The new target is counted before the old one is released, when `copy` goes out of scope.
    // Releasing first could kill the new target if the old one held its last reference, or if both
    // are the same object.
    Ref copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    // The old reference moves into `o` and is released when `o` is destroyed or reset. With a
    // temporary that is the end of the statement; with a named source the old target lives on
    // until then.
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    T* p = p_;
    // Cleared before the release, because dropping the last reference can run the target's
    // destroy() and, through it, further releases. Code reached that way finds this Ref already
    // empty.
    p_ = nullptr;
    if (p && !exiting) p->release_internal();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Compares identity: two objects with equal descriptions are still different.
  bool operator==(const Ref& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

// Registers a new object in the table; the table owns it from then on.
void register_object(ObjectBase* object, const char* type);
ObjectBase* base_of(IUnknown* object);

template <class I>
class Com : public I, public ObjectBase {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // A dead object still has its shell, so the call can be answered with a failure. `*out` is
    // already null by then, as it is for an unsupported interface.
    if (dead) return E_FAIL;
    void* p = interface_for(riid);
    if (p == nullptr) return E_NOINTERFACE;
    // Counted only after the lookup succeeded, so a failed query leaves the count unchanged.
    add_ref();
    *out = p;
    return S_OK;
  }
  // A dead object is not revived: its count stays as it is and the caller gets 0.
  ULONG STDMETHODCALLTYPE AddRef() override { return dead ? 0 : add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release("Release"); }
  IUnknown* unknown() override { return static_cast<I*>(this); }
};

// Finds the interface among a class's chain of interfaces.
template <class Self, class... Is>
void* find_interface(Self* self, REFIID riid) {
  // The candidates are tried in the order listed and the first match stops the rest. Asking a
  // Buffer for ID3D11Resource fails on ID3D11Buffer, matches the second entry and skips
  // ID3D11DeviceChild. Each cast goes to the exact interface before the type is lost in void*.
  // Base interfaces are not discovered, so one left out of a class's list is refused, except
  // IUnknown, which is tried last.
  void* found = nullptr;
  ((found == nullptr && riid == __uuidof(Is) ? (found = static_cast<Is*>(self), 0) : 0), ...);
  if (found == nullptr && riid == __uuidof(IUnknown)) found = static_cast<IUnknown*>(self);
  return found;
}

// Findings, injections and settings.
void report(const char* call, const ObjectBase* object, std::string message);
// Lets code that holds a bare interface pointer, such as ID3D11Buffer*, report against it. The
// constraint excludes classes like Buffer, which are both IUnknown and ObjectBase; those convert
// directly to the overload above. A null object is passed on as null without calling base_of.
template <class T>
requires(std::is_base_of_v<IUnknown, T> &&
         !std::is_base_of_v<ObjectBase, T>) void report(const char* call, T* object, std::string message) {
  report(call, object ? base_of(object) : nullptr, std::move(message));
}
// True (with the result in *result) when a failure is injected for `method`.
bool injected(const char* method, HRESULT* result);

// The draw log keeps at most this many records, the latest: several frames of
// the heaviest scene, which draws a few hundred times a frame.
inline constexpr std::size_t kMaxDrawRecords = 1 << 16;

struct Settings {
  test::Executor executor = test::Executor::Auto;
  test::Executor active = test::Executor::Null;
  bool strict = false;
  bool dxgi_1_6 = true;
  bool adapter = true;
  std::u16string adapter_name = u"Stand-in adapter";
  HRESULT present_result = S_OK;
  bool scripted = false;
  test::TimestampScript script;
  std::size_t next_tick = 0;
  bool draw_log_on = false;
  // A plain vector with no bound of its own, so code that appends has to enforce kMaxDrawRecords.
  std::vector<test::DrawRecord> draw_log;
  std::vector<test::Finding> findings;
  // The transparent comparator allows lookup by a C string without building a std::string first.
  std::map<std::string, std::pair<HRESULT, unsigned>, std::less<>> injections;
  std::optional<test::Image> presented;
  // When the last picture went into a window on a display, it is read back
  // from there on request instead of being copied each frame.
  HWND presented_window = nullptr;
  UINT presented_width = 0, presented_height = 0;
  std::uint64_t presents = 0;
};
// Returns a reference to the shared state, so a change made through it is seen by later callers.
Settings& settings();

// Formats.
struct FormatInfo {
  unsigned bytes = 0;  // per pixel or element; 0 when unknown
  unsigned components = 0;
  bool depth = false;
  bool typeless = false;
  bool srgb = false;
  bool is_float = false;
  // DXGI_FORMAT_R8G8B8A8_UNORM and its _SRGB variant both belong to DXGI_FORMAT_R8G8B8A8_TYPELESS,
  // so comparing families ignores how the bits are interpreted.
  DXGI_FORMAT family = DXGI_FORMAT_UNKNOWN;  // the typeless format of its family
};
FormatInfo format_info(DXGI_FORMAT format);
const char* format_name(DXGI_FORMAT format);
// Whether a view of `view` may be made on a resource of `resource`.
bool view_compatible(DXGI_FORMAT resource, DXGI_FORMAT view);

struct Device;
// Opaque base for whatever an executor attaches to a front object. The virtual destructor lets the
// front delete it through unique_ptr without knowing the executor's type.
struct ExecObject {
  virtual ~ExecObject() = default;
};

// Base of the objects a device creates. The counted reference keeps a device alive after the
// engine has released it, as long as a child remains. Derived classes must reset it in destroy(),
// because the shell's destructor does not run at death and the device would otherwise never reach
// zero.
template <class I>
class Child : public Com<I> {
 public:
  Ref<Device> device;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;
};

struct Buffer final : Child<ID3D11Buffer> {
  D3D11_BUFFER_DESC desc{};
  std::vector<std::uint8_t> bytes;
  std::uint64_t version = 0;  // bumped by every write
  // The last index range scanned for its largest index, so that redrawing a
  // mesh does not read its indices again.
  struct IndexScan {
    // Starts at the largest 64-bit value because a new buffer has version 0. A scan that was never
    // filled thus cannot pass for a current one, even for offset, start and count 0.
    std::uint64_t version = ~0ull;
    UINT offset = 0, start = 0, count = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    // Holds only for the exact version, offset, start, count and format stored beside it. A write
    // changes the version, which makes it stale.
    UINT max = 0;
  } scan;
  std::unique_ptr<ExecObject> exec;
  void* interface_for(REFIID riid) override {
    return find_interface<Buffer, ID3D11Buffer, ID3D11Resource, ID3D11DeviceChild>(this, riid);
  }
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* d) override {
    if (d) *d = D3D11_RESOURCE_DIMENSION_BUFFER;
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* d) override {
    if (d) *d = desc;
  }
  void destroy() override {
    // The executor object goes first, while the device reference is still held. Dropping that
    // reference may let the device die, and the device owns the executor.
    exec.reset();
    bytes = {};
    device.reset();
  }
  std::string describe() const override;
};

struct SwapChain;
struct Texture2D final : Child<ID3D11Texture2D> {
  D3D11_TEXTURE2D_DESC desc{};
  // CPU copies of each subresource as uploaded (what the null executor reads back).
  std::vector<std::vector<std::uint8_t>> data;
  std::unique_ptr<ExecObject> exec;
  // A raw pointer that adds no count. A counted reference back to the chain that keeps this
  // texture would form a cycle.
  SwapChain* swap_chain = nullptr;  // set for back buffers: the chain keeps them
  void* interface_for(REFIID riid) override {
    return find_interface<Texture2D, ID3D11Texture2D, ID3D11Resource, ID3D11DeviceChild>(this, riid);
  }
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* d) override {
    if (d) *d = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* d) override {
    if (d) *d = desc;
  }
  void destroy() override {
    exec.reset();
    data = {};
    device.reset();
  }
  std::string describe() const override;
  // Each mip level halves the size, rounding down but never below 1. A 640 by 360 texture is 80 by
  // 45 at mip 3, and at mip 9 it is 1 by 1, since 360 >> 9 gives 0 and is raised. `mip` must be
  // less than 32, the width of UINT, for the shift to be defined.
  UINT width(UINT mip) const { return std::max<UINT>(desc.Width >> mip, 1); }
  UINT height(UINT mip) const { return std::max<UINT>(desc.Height >> mip, 1); }
};

ObjectBase* resource_base(ID3D11Resource* resource);
Texture2D* as_texture(ID3D11Resource* resource);
Buffer* as_buffer(ID3D11Resource* resource);

// Common part of the three view kinds. The counted texture reference keeps the texture alive after
// the engine has released it, as long as the view lives. Only a Texture2D can be held, so a view
// of a buffer cannot be represented.
template <class I, class Desc>
class View : public Child<I> {
 public:
  Desc desc{};
  Ref<Texture2D> texture;
  UINT first_mip = 0;
  UINT mips = 1;
  std::unique_ptr<ExecObject> exec;
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** out) override {
    if (out == nullptr) return;
    *out = texture.get();
    // Adds an engine reference, not an internal one, since the caller receives the pointer and
    // must Release it. After destroy() the texture is gone and the caller gets null.
    if (texture) texture->add_ref();
  }
  void STDMETHODCALLTYPE GetDesc(Desc* d) override {
    if (d) *d = desc;
  }
  void destroy() override {
    exec.reset();
    // Dropping the texture can run its destroy(), which lets go of its own device reference. The
    // view's device reference is still held at this point, so the device outlasts that.
    texture.reset();
    // `this->` is required because the base class depends on I; without it the compiler would not
    // look for `device` there. Buffer and Texture2D have a concrete base and can do without.
    this->device.reset();
  }
};

struct ShaderResourceView final : View<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<ShaderResourceView, ID3D11ShaderResourceView, ID3D11View, ID3D11DeviceChild>(this,
                                                                                                       riid);
  }
};
struct RenderTargetView final : View<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<RenderTargetView, ID3D11RenderTargetView, ID3D11View, ID3D11DeviceChild>(this,
                                                                                                   riid);
  }
};
struct DepthStencilView final : View<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<DepthStencilView, ID3D11DepthStencilView, ID3D11View, ID3D11DeviceChild>(this,
                                                                                                   riid);
  }
};

// Common part of the fixed-function state objects, which hold no reference other than the one on
// their device.
template <class I, class Desc>
class State : public Child<I> {
 public:
  Desc desc{};
  std::unique_ptr<ExecObject> exec;
  void STDMETHODCALLTYPE GetDesc(Desc* d) override {
    if (d) *d = desc;
  }
  void destroy() override {
    exec.reset();
    this->device.reset();
  }
};

struct SamplerState final : State<ID3D11SamplerState, D3D11_SAMPLER_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<SamplerState, ID3D11SamplerState, ID3D11DeviceChild>(this, riid);
  }
};
struct BlendState final : State<ID3D11BlendState, D3D11_BLEND_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<BlendState, ID3D11BlendState, ID3D11DeviceChild>(this, riid);
  }
};
struct DepthStencilState final : State<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<DepthStencilState, ID3D11DepthStencilState, ID3D11DeviceChild>(this, riid);
  }
};
struct RasterizerState final : State<ID3D11RasterizerState, D3D11_RASTERIZER_DESC> {
  void* interface_for(REFIID riid) override {
    return find_interface<RasterizerState, ID3D11RasterizerState, ID3D11DeviceChild>(this, riid);
  }
};

template <class I>
class Shader : public Child<I> {
 public:
  // Shared and const, so several shader objects can use the same code. destroy() gives up this
  // object's share, and the code itself goes with its last owner.
  std::shared_ptr<const ShaderCode> code;
  std::unique_ptr<ExecObject> exec;
  void destroy() override {
    exec.reset();
    code.reset();
    this->device.reset();
  }
};
struct VertexShader final : Shader<ID3D11VertexShader> {
  void* interface_for(REFIID riid) override {
    return find_interface<VertexShader, ID3D11VertexShader, ID3D11DeviceChild>(this, riid);
  }
};
struct PixelShader final : Shader<ID3D11PixelShader> {
  void* interface_for(REFIID riid) override {
    return find_interface<PixelShader, ID3D11PixelShader, ID3D11DeviceChild>(this, riid);
  }
};

struct InputElement {
  // With stored names in one case, a match is a plain string comparison, although HLSL semantics
  // ignore case. A name to be compared has to be upper-cased first.
  std::string semantic;  // upper case
  UINT index = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT slot = 0;
  // Holds a real byte offset even where the description said D3D11_APPEND_ALIGNED_ELEMENT. After a
  // three-float position at offset 0, such an element in the same slot gets 12.
  UINT offset = 0;  // resolved
  bool per_instance = false;
  // Number of instances drawn before the next element is read; it has meaning only when
  // per_instance is set.
  UINT step_rate = 0;
  // -1 means that no input has been matched.
  int location = -1;  // of the matching vertex-shader input
};
struct InputLayout final : Child<ID3D11InputLayout> {
  std::vector<InputElement> elements;
  // Kept by value, because a layout is created from shader bytecode and not from a shader object
  // it could refer to.
  std::vector<SignatureElement> signature;  // of the shader it was made against
  std::unique_ptr<ExecObject> exec;
  void* interface_for(REFIID riid) override {
    return find_interface<InputLayout, ID3D11InputLayout, ID3D11DeviceChild>(this, riid);
  }
  void destroy() override {
    exec.reset();
    device.reset();
  }
};

struct Query final : Child<ID3D11Query> {
  D3D11_QUERY_DESC desc{};
  bool begun = false;
  bool ended = false;
  // With a value of 12 the result becomes readable once the count reaches 12; the initial 0
  // imposes no wait.
  std::uint64_t ready_at_present = 0;  // present count at which the data is readable
  UINT64 value = 0;                    // ticks, for timestamps
  // While this is set, `value` is not yet the result and `exec` is still needed to obtain it.
  bool pending = false;                // value still to be fetched from the executor
  // At the default of 10^9 ticks per second one tick is a nanosecond, so two timestamps 16,000,000
  // apart are 16 ms.
  UINT64 frequency = 1'000'000'000;
  bool disjoint = false;
  std::unique_ptr<ExecObject> exec;
  void* interface_for(REFIID riid) override {
    return find_interface<Query, ID3D11Query, ID3D11Asynchronous, ID3D11DeviceChild>(this, riid);
  }
  UINT STDMETHODCALLTYPE GetDataSize() override;
  void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* d) override {
    if (d) *d = desc;
  }
  void destroy() override {
    exec.reset();
    device.reset();
  }
};

// Derives from Com directly and not from Child: a blob belongs to no device and can outlive them.
struct Blob final : Com<ID3D10Blob> {
  std::vector<std::uint8_t> bytes;
  void* interface_for(REFIID riid) override { return find_interface<Blob, ID3D10Blob>(this, riid); }
  // Points into `bytes`, so it becomes invalid when the vector is resized or the blob dies.
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes.size(); }
  void destroy() override { bytes = {}; }
};
Blob* make_blob(std::vector<std::uint8_t> bytes);

// The immediate context's whole state.
struct PipelineState {
  // Bindings are counted Refs, so the engine may release an object that is still bound. The array
  // sizes are Direct3D's slot limits; a slot number has to be checked against them before
  // indexing. An empty Ref is an unbound slot.
  std::array<Ref<Buffer>, D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT> vs_cb, ps_cb;
  std::array<Ref<ShaderResourceView>, D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT> vs_srv, ps_srv;
  std::array<Ref<SamplerState>, D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT> vs_sampler, ps_sampler;
  Ref<VertexShader> vs;
  Ref<PixelShader> ps;
  Ref<InputLayout> layout;
  std::array<Ref<Buffer>, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> vb;
  // Parallel to `vb`: entry i belongs to the buffer in slot i, so the three have to be changed
  // together.
  std::array<UINT, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> vb_stride{}, vb_offset{};
  Ref<Buffer> ib;
  DXGI_FORMAT ib_format = DXGI_FORMAT_UNKNOWN;
  UINT ib_offset = 0;
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  Ref<RasterizerState> raster;
  Ref<BlendState> blend;
  // Together with the full sample mask below, these are Direct3D's defaults, so a freshly
  // constructed PipelineState matches a cleared context.
  std::array<FLOAT, 4> blend_factor{1, 1, 1, 1};
  UINT sample_mask = 0xffffffffu;
  Ref<DepthStencilState> depth;
  UINT stencil_ref = 0;
  std::array<Ref<RenderTargetView>, D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT> rtv;
  Ref<DepthStencilView> dsv;
  // Holds just the viewports that are set; empty means none.
  std::vector<D3D11_VIEWPORT> viewports;
};

// One form for indexed and plain draws. `count` and `start` are in indices when `indexed` is set
// and in vertices otherwise. `base_vertex` applies to indexed draws and is added to each index
// read: with 100, index 5 fetches vertex 105. It is signed because Direct3D permits a negative
// base.
struct DrawArgs {
  bool indexed = false;
  UINT count = 0;
  UINT instances = 0;
  UINT start = 0;
  INT base_vertex = 0;
  UINT start_instance = 0;
};

class Executor;

// Lives inside its Device as a member and has no count of its own, unlike the Com classes, so its
// lifetime is the device's.
struct Context final : ID3D11DeviceContext {
  // Raw, because a counted reference from a part of the device to the device itself would keep it
  // alive forever.
  Device* owner = nullptr;
  PipelineState state;
  unsigned passes = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override;

  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override;
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override;
  void STDMETHODCALLTYPE VSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override;
  void STDMETHODCALLTYPE PSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override;
  void STDMETHODCALLTYPE VSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override;
  void STDMETHODCALLTYPE PSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override;
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader*, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader*, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout*) override;
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT, UINT, ID3D11Buffer* const*, const UINT*,
                                            const UINT*) override;
  void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer*, DXGI_FORMAT, UINT) override;
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY) override;
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT, UINT, UINT, INT, UINT) override;
  void STDMETHODCALLTYPE DrawInstanced(UINT, UINT, UINT, UINT) override;
  void STDMETHODCALLTYPE Begin(ID3D11Asynchronous*) override;
  void STDMETHODCALLTYPE End(ID3D11Asynchronous*) override;
  HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous*, void*, UINT, UINT) override;
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT, ID3D11RenderTargetView* const*,
                                            ID3D11DepthStencilView*) override;
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState*, const FLOAT[4], UINT) override;
  void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState*, UINT) override;
  void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState*) override;
  void STDMETHODCALLTYPE RSSetViewports(UINT, const D3D11_VIEWPORT*) override;
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource*, UINT, const D3D11_BOX*, const void*, UINT,
                                           UINT) override;
  void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView*, const FLOAT[4]) override;
  void STDMETHODCALLTYPE ClearDepthStencilView(ID3D11DepthStencilView*, UINT, FLOAT, UINT8) override;
  void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView*) override;
  void STDMETHODCALLTYPE ResolveSubresource(ID3D11Resource*, UINT, ID3D11Resource*, UINT,
                                            DXGI_FORMAT) override;
  void STDMETHODCALLTYPE ClearState() override;
  void STDMETHODCALLTYPE Flush() override;

  bool validate_draw(const char* call, const DrawArgs& args);
  void draw(const char* call, const DrawArgs& args);
};

struct Device final : Com<ID3D11Device> {
  Context context;
  // Executor is an incomplete type here, so the constructor and destructor of Device are only
  // declared; they must be defined where Executor is complete.
  std::unique_ptr<Executor> executor;
  std::uint64_t presents_seen = 0;

  Device();
  ~Device() override;
  // Apart from IUnknown this is the one interface offered; asking the device for IDXGIDevice gives
  // E_NOINTERFACE.
  void* interface_for(REFIID riid) override { return find_interface<Device, ID3D11Device>(this, riid); }
  void destroy() override;
  // Bindings hold their objects, and those hold the device: drop them.
  void last_reference_gone() override { context.ClearState(); }

  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                         ID3D11Buffer**) override;
  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture2D**) override;
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource*, const D3D11_SHADER_RESOURCE_VIEW_DESC*,
                                                     ID3D11ShaderResourceView**) override;
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource*, const D3D11_RENDER_TARGET_VIEW_DESC*,
                                                   ID3D11RenderTargetView**) override;
  HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource*, const D3D11_DEPTH_STENCIL_VIEW_DESC*,
                                                   ID3D11DepthStencilView**) override;
  HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC*, UINT, const void*, SIZE_T,
                                              ID3D11InputLayout**) override;
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11VertexShader**) override;
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                              ID3D11PixelShader**) override;
  HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC*, ID3D11BlendState**) override;
  HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC*,
                                                    ID3D11DepthStencilState**) override;
  HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC*,
                                                  ID3D11RasterizerState**) override;
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC*, ID3D11SamplerState**) override;
  HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC*, ID3D11Query**) override;
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_0; }
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** out) override;
};

// Defined down here because converting Device* to ID3D11Device* and calling add_ref need the
// complete Device. The caller receives an engine reference to release, or null once the child has
// died and dropped its device.
template <class I>
void STDMETHODCALLTYPE Child<I>::GetDevice(ID3D11Device** out) {
  if (out == nullptr) return;
  *out = device.get();
  if (device) device->add_ref();
}

struct SwapChain final : Com<IDXGISwapChain1> {
  DXGI_SWAP_CHAIN_DESC1 desc{};
  HWND window = nullptr;
  Ref<Device> device;
  // Not a Ref, so no destructor or reset lets go of it. Code that replaces the buffer or tears
  // down the chain has to release it explicitly.
  Texture2D* back_buffer = nullptr;  // owned: released with the chain
  std::chrono::steady_clock::time_point last_shown{};
  void* interface_for(REFIID riid) override {
    // Lists the whole chain down to IDXGIObject, so callers that know only the older
    // IDXGISwapChain are served; newer interfaces such as IDXGISwapChain2 are refused.
    return find_interface<SwapChain, IDXGISwapChain1, IDXGISwapChain, IDXGIDeviceSubObject, IDXGIObject>(
        this, riid);
  }
  HRESULT STDMETHODCALLTYPE Present(UINT SyncInterval, UINT Flags) override;
  HRESULT STDMETHODCALLTYPE GetBuffer(UINT Buffer, REFIID riid, void** ppSurface) override;
  HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT BufferCount, UINT Width, UINT Height, DXGI_FORMAT NewFormat,
                                          UINT SwapChainFlags) override;
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1* pDesc) override {
    // Reports a null pointer as an error, whereas the GetDesc methods of the device children
    // return void and ignore it.
    if (pDesc == nullptr) return E_INVALIDARG;
    *pDesc = desc;
    return S_OK;
  }
  HRESULT make_back_buffer();
  void destroy() override;
  std::string describe() const override;
};

}  // namespace d3d11_standin
