/*
 * Keeps the registered objects, their lifetimes and the settings that tests script and read back.
 * Objects enter one table and stay there after death, marked dead, so a late call on one can still
 * be recognised. Public and internal releases meet in maybe_die(), which retires an object once
 * both counts are zero. Calls elsewhere first ask injected() for a scripted failure and send
 * misuse to report(), which stores a finding or, in strict mode, aborts. The format functions
 * decide sizes and view compatibility, and the test functions are mostly thin access to the same
 * settings and table.
 */
#include "front.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "executor.hpp"
#include "text.hpp"
#include "win32_standin/display.hpp"

namespace d3d11_standin {
namespace {

// Owns the objects through unique_ptr. Entries are not removed when an object dies, so raw
// pointers between objects stay valid until exit.
struct Table {
  std::vector<std::unique_ptr<ObjectBase>> objects;
  // Starts at 1, which leaves 0 free for object_id() to mean "not one of ours".
  std::uint64_t next_id = 1;
  // Objects still alive at exit are leaks of the program: they are listed,
  // then freed without releasing what they hold, since the order of
  // destruction is arbitrary by then.
  ~Table() {
    std::size_t live = 0;
    for (auto& o : objects) live += o->dead ? 0 : 1;
    if (live > 0) {
      std::fprintf(stderr, "[WARN] d3d11_standin: %zu objects were never released:\n", live);
      for (auto& o : objects)
        if (!o->dead) std::fprintf(stderr, "  %s (%u references)\n", o->describe().c_str(), o->refs);
    }
    // Must be set here: the vector is destroyed after this body ends, so the objects' destructors
    // already see it as true.
    exiting = true;
  }
};

Table& table() {
  // Built on first use, so objects can be registered even while other statics are still being
  // initialised.
  static Table t;
  return t;
}

test::Executor executor_from_environment() {
  const char* e = std::getenv("OSTREL_D3D11_EXECUTOR");
  // An unset variable and an unrecognised value both mean Auto. The comparison is case-sensitive,
  // so "GL" is Auto too.
  if (e == nullptr) return test::Executor::Auto;
  std::string v = e;
  if (v == "gl") return test::Executor::Gl;
  if (v == "null") return test::Executor::Null;
  return test::Executor::Auto;
}

bool strict_from_environment() {
  const char* e = std::getenv("OSTREL_D3D11_STRICT");
  // Only the exact text "1" turns strict mode on; "true" or "yes" leaves it off.
  return e != nullptr && std::string(e) == "1";
}

// Serves both the first use of settings() and test::reset(), so a reset reads the environment
// again.
Settings fresh_settings() {
  Settings s;
  s.executor = executor_from_environment();
  s.strict = strict_from_environment();
  return s;
}

}  // namespace

bool exiting = false;

Settings& settings() {
  static Settings s = fresh_settings();
  return s;
}

std::string ObjectBase::describe() const {
  return format("{} #{}", type, id);
}

// Counterpart of release() for the holds that views and bindings take. It may be the call that
// finally retires an object the program released long ago.
void ObjectBase::release_internal() {
  if (internal == 0) {
    report("Release", this, "internal reference count underflow");
    return;
  }
  --internal;
  maybe_die();
}

ULONG ObjectBase::release(const char* call) {
  // The counts are unsigned, so going below zero would wrap; the extra release is reported and
  // answered with 0 instead.
  if (dead || refs == 0) {
    report(call, this, "released more times than it was referenced");
    return 0;
  }
  ULONG left = --refs;
  // Runs when the program's last reference goes, even if internal holds keep the object alive.
  // With refs 1 and internal 1, the caller gets 0, this hook runs, and the object lives until
  // release_internal().
  if (left == 0) last_reference_gone();
  maybe_die();
  return left;
}

void ObjectBase::maybe_die() {
  if (dead || refs != 0 || internal != 0) return;
  // Back buffers live as long as their swap chain.
  if (auto* t = dynamic_cast<Texture2D*>(this); t != nullptr && t->swap_chain != nullptr) return;
  // Set before destroy(), so that releases made in there which lead back to this object stop at
  // the check above. The memory stays with the table.
  dead = true;
  destroy();
}

// Takes ownership: the object must come from new and must not be deleted by anyone else. Until
// this call it has no id or type for messages.
void register_object(ObjectBase* object, const char* type) {
  Table& t = table();
  object->type = type;
  object->id = t.next_id++;
  t.objects.emplace_back(object);
}

ObjectBase* base_of(IUnknown* object) {
  if (object == nullptr) return nullptr;
  // Every stand-in object derives from both; the context forwards to its device.
  if (auto* c = dynamic_cast<Context*>(object); c != nullptr) return c->owner;
  // A dead object is returned like a live one; callers that need a live one must test dead
  // themselves.
  return dynamic_cast<ObjectBase*>(object);
}

void report(const char* call, const ObjectBase* object, std::string message) {
  // The object is described now, so the finding keeps its state at the time of the call. A null
  // object leaves that text empty.
  test::Finding f{call, object ? object->describe() : std::string(), std::move(message)};
  if (settings().strict) {
    std::fprintf(stderr, "[ERROR] d3d11_standin: %s\n", f.text().c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  settings().findings.push_back(std::move(f));
}

// Uses up one scripted failure per call. After fail_next() with a count of 2, the first call
// leaves 1, the second erases the entry, and the third returns false with result untouched.
bool injected(const char* method, HRESULT* result) {
  auto& inj = settings().injections;
  auto it = inj.find(std::string_view(method));
  if (it == inj.end()) return false;
  *result = it->second.first;
  if (--it->second.second == 0) inj.erase(it);
  return true;
}

Blob* make_blob(std::vector<std::uint8_t> bytes) {
  auto* b = new Blob;
  register_object(b, "ID3D10Blob");
  b->bytes = std::move(bytes);
  return b;
}

ObjectBase* resource_base(ID3D11Resource* resource) {
  return resource ? base_of(resource) : nullptr;
}
// Null for a null pointer, for another kind of resource and for a dead texture, so callers need a
// single test. as_buffer() works the same way.
Texture2D* as_texture(ID3D11Resource* resource) {
  auto* t = dynamic_cast<Texture2D*>(resource_base(resource));
  return t && !t->dead ? t : nullptr;
}
Buffer* as_buffer(ID3D11Resource* resource) {
  auto* b = dynamic_cast<Buffer*>(resource_base(resource));
  return b && !b->dead ? b : nullptr;
}

std::string Buffer::describe() const {
  // The first matching flag names the buffer: one bound for both index and vertex use is called an
  // index buffer.
  const char* kind = (desc.BindFlags & D3D11_BIND_CONSTANT_BUFFER) ? "constant buffer"
                     : (desc.BindFlags & D3D11_BIND_INDEX_BUFFER)  ? "index buffer"
                     : (desc.BindFlags & D3D11_BIND_VERTEX_BUFFER) ? "vertex buffer"
                                                                   : "buffer";
  return format("{} #{} ({} of {} bytes)", type, id, kind, desc.ByteWidth);
}

std::string Texture2D::describe() const {
  std::string extra = swap_chain ? ", back buffer" : "";
  return format("{} #{} ({}x{}, {} mips, {} samples, {}{})", type, id, desc.Width, desc.Height,
                desc.MipLevels, desc.SampleDesc.Count, format_name(desc.Format), extra);
}

std::string SwapChain::describe() const {
  return format("{} #{} ({}x{})", type, id, desc.Width, desc.Height);
}

// The fallback for executors without a GPU clock. The steady clock does not run backwards, so
// differences between two stamps are not negative.
UINT64 Executor::timestamp() {
  return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

namespace {
// Inherits the do-nothing defaults. Its present() therefore returns no image and present_bgrx()
// returns false, which makes the swap chain use the front's own bytes.
class NullExecutor final : public Executor {
 public:
  test::Executor kind() const override { return test::Executor::Null; }
};
}  // namespace

std::unique_ptr<Executor> make_null_executor() {
  return std::make_unique<NullExecutor>();
}

// Formats ------------------------------------------------------------------

FormatInfo format_info(DXGI_FORMAT f) {
  // Each entry starts with the bytes per texel and ends with the typeless format that names its
  // family; view_compatible() relies on both.
  switch (f) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
      return {16, 4, false, true, false, true, DXGI_FORMAT_R32G32B32A32_TYPELESS};
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return {16, 4, false, false, false, true, DXGI_FORMAT_R32G32B32A32_TYPELESS};
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_SINT:
      return {16, 4, false, false, false, false, DXGI_FORMAT_R32G32B32A32_TYPELESS};
    case DXGI_FORMAT_R32G32B32_TYPELESS:
      return {12, 3, false, true, false, true, DXGI_FORMAT_R32G32B32_TYPELESS};
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return {12, 3, false, false, false, true, DXGI_FORMAT_R32G32B32_TYPELESS};
    case DXGI_FORMAT_R32G32B32_UINT:
    case DXGI_FORMAT_R32G32B32_SINT:
      return {12, 3, false, false, false, false, DXGI_FORMAT_R32G32B32_TYPELESS};
    case DXGI_FORMAT_R16G16B16A16_TYPELESS:
      return {8, 4, false, true, false, true, DXGI_FORMAT_R16G16B16A16_TYPELESS};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return {8, 4, false, false, false, true, DXGI_FORMAT_R16G16B16A16_TYPELESS};
    case DXGI_FORMAT_R16G16B16A16_UNORM:
      return {8, 4, false, false, false, true, DXGI_FORMAT_R16G16B16A16_TYPELESS};
    case DXGI_FORMAT_R32G32_TYPELESS:
      return {8, 2, false, true, false, true, DXGI_FORMAT_R32G32_TYPELESS};
    case DXGI_FORMAT_R32G32_FLOAT:
      return {8, 2, false, false, false, true, DXGI_FORMAT_R32G32_TYPELESS};
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32G32_SINT:
      return {8, 2, false, false, false, false, DXGI_FORMAT_R32G32_TYPELESS};
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      return {4, 4, false, true, false, true, DXGI_FORMAT_R8G8B8A8_TYPELESS};
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return {4, 4, false, false, false, true, DXGI_FORMAT_R8G8B8A8_TYPELESS};
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return {4, 4, false, false, true, true, DXGI_FORMAT_R8G8B8A8_TYPELESS};
    case DXGI_FORMAT_R8G8B8A8_UINT:
      return {4, 4, false, false, false, false, DXGI_FORMAT_R8G8B8A8_TYPELESS};
    case DXGI_FORMAT_R32_TYPELESS:
      return {4, 1, false, true, false, true, DXGI_FORMAT_R32_TYPELESS};
    // Shares its family with R32_FLOAT, so one R32_TYPELESS texture can be written as depth and
    // read as a colour value.
    case DXGI_FORMAT_D32_FLOAT:
      return {4, 1, true, false, false, true, DXGI_FORMAT_R32_TYPELESS};
    case DXGI_FORMAT_R32_FLOAT:
      return {4, 1, false, false, false, true, DXGI_FORMAT_R32_TYPELESS};
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
      return {4, 1, false, false, false, false, DXGI_FORMAT_R32_TYPELESS};
    case DXGI_FORMAT_R24G8_TYPELESS:
      return {4, 2, false, true, false, false, DXGI_FORMAT_R24G8_TYPELESS};
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
      return {4, 2, true, false, false, false, DXGI_FORMAT_R24G8_TYPELESS};
    // Not marked typeless in spite of its name: it is the format for reading the depth part of an
    // R24G8_TYPELESS texture, and view_compatible() refuses typeless views.
    case DXGI_FORMAT_R24_UNORM_X8_TYPELESS:
      return {4, 1, false, false, false, true, DXGI_FORMAT_R24G8_TYPELESS};
    case DXGI_FORMAT_R16_TYPELESS:
      return {2, 1, false, true, false, false, DXGI_FORMAT_R16_TYPELESS};
    case DXGI_FORMAT_R16_UINT:
      return {2, 1, false, false, false, false, DXGI_FORMAT_R16_TYPELESS};
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
      return {4, 4, false, true, false, true, DXGI_FORMAT_B8G8R8A8_TYPELESS};
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return {4, 4, false, false, false, true, DXGI_FORMAT_B8G8R8A8_TYPELESS};
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return {4, 4, false, false, true, true, DXGI_FORMAT_B8G8R8A8_TYPELESS};
    default:
      // Zero bytes marks a format this table does not know.
      return {};
  }
}

const char* format_name(DXGI_FORMAT f) {
  // Covers the formats of format_info() plus UNKNOWN. A format added there but not here appears in
  // messages as "unknown format".
  switch (f) {
    case DXGI_FORMAT_UNKNOWN:
      return "UNKNOWN";
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
      return "R32G32B32A32_TYPELESS";
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return "R32G32B32A32_FLOAT";
    case DXGI_FORMAT_R32G32B32A32_UINT:
      return "R32G32B32A32_UINT";
    case DXGI_FORMAT_R32G32B32A32_SINT:
      return "R32G32B32A32_SINT";
    case DXGI_FORMAT_R32G32B32_TYPELESS:
      return "R32G32B32_TYPELESS";
    case DXGI_FORMAT_R32G32B32_FLOAT:
      return "R32G32B32_FLOAT";
    case DXGI_FORMAT_R32G32B32_UINT:
      return "R32G32B32_UINT";
    case DXGI_FORMAT_R32G32B32_SINT:
      return "R32G32B32_SINT";
    case DXGI_FORMAT_R16G16B16A16_TYPELESS:
      return "R16G16B16A16_TYPELESS";
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return "R16G16B16A16_FLOAT";
    case DXGI_FORMAT_R16G16B16A16_UNORM:
      return "R16G16B16A16_UNORM";
    case DXGI_FORMAT_R32G32_TYPELESS:
      return "R32G32_TYPELESS";
    case DXGI_FORMAT_R32G32_FLOAT:
      return "R32G32_FLOAT";
    case DXGI_FORMAT_R32G32_UINT:
      return "R32G32_UINT";
    case DXGI_FORMAT_R32G32_SINT:
      return "R32G32_SINT";
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      return "R8G8B8A8_TYPELESS";
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      return "R8G8B8A8_UNORM";
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return "R8G8B8A8_UNORM_SRGB";
    case DXGI_FORMAT_R8G8B8A8_UINT:
      return "R8G8B8A8_UINT";
    case DXGI_FORMAT_R32_TYPELESS:
      return "R32_TYPELESS";
    case DXGI_FORMAT_D32_FLOAT:
      return "D32_FLOAT";
    case DXGI_FORMAT_R32_FLOAT:
      return "R32_FLOAT";
    case DXGI_FORMAT_R32_UINT:
      return "R32_UINT";
    case DXGI_FORMAT_R32_SINT:
      return "R32_SINT";
    case DXGI_FORMAT_R24G8_TYPELESS:
      return "R24G8_TYPELESS";
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
      return "D24_UNORM_S8_UINT";
    case DXGI_FORMAT_R24_UNORM_X8_TYPELESS:
      return "R24_UNORM_X8_TYPELESS";
    case DXGI_FORMAT_R16_TYPELESS:
      return "R16_TYPELESS";
    case DXGI_FORMAT_R16_UINT:
      return "R16_UINT";
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return "B8G8R8A8_UNORM";
    case DXGI_FORMAT_B8G8R8A8_TYPELESS:
      return "B8G8R8A8_TYPELESS";
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return "B8G8R8A8_UNORM_SRGB";
  }
  return "unknown format";
}

bool view_compatible(DXGI_FORMAT resource, DXGI_FORMAT view) {
  // Equal formats pass before the table is consulted, even typeless or unlisted ones.
  if (resource == view) return true;
  FormatInfo r = format_info(resource), v = format_info(view);
  // Unlisted formats and typeless views are refused. For the rest, R24G8_TYPELESS accepts
  // D24_UNORM_S8_UINT, while typed R8G8B8A8_UNORM refuses its sRGB sibling.
  if (r.bytes == 0 || v.bytes == 0 || v.typeless) return false;
  // Views of a typed resource must have its exact format; a typeless resource
  // takes any format of its family.
  return r.typeless && r.family == v.family;
}

// Test interface -------------------------------------------------------------

namespace test {

std::string Finding::text() const {
  if (object.empty()) return format("{}: {}", call, message);
  return format("{}: {}: {}", call, object, message);
}

void reset() {
  Settings& s = settings();
  // The executor in use outlives a reset, so its kind is saved across the assignment. Findings,
  // injections and counters start afresh, but the object table is untouched and live_count() still
  // sees older objects.
  Executor active = s.active;
  s = fresh_settings();
  s.active = active;
}

void set_executor(Executor executor) {
  // Changes the requested executor only; active_executor() reports a separate field.
  settings().executor = executor;
}
Executor active_executor() {
  return settings().active;
}
void set_strict(bool on) {
  settings().strict = on;
}
bool strict() {
  return settings().strict;
}
std::vector<Finding> findings() {
  return settings().findings;
}
void clear_findings() {
  settings().findings.clear();
}

void fail_next(std::string_view method, HRESULT result, unsigned count) {
  // injected() decrements before it tests for zero, so a stored 0 would not end after one failure.
  // A repeated call for the same method replaces the earlier entry.
  if (count == 0) return;
  settings().injections[std::string(method)] = {result, count};
}
void set_present_result(HRESULT result) {
  // Stays in force until changed or reset, unlike the counted failures of fail_next().
  settings().present_result = result;
}
void set_dxgi_1_6(bool available) {
  settings().dxgi_1_6 = available;
}
void set_adapter(bool present, std::u16string description) {
  settings().adapter = present;
  // Adapters copy the name when they are enumerated, so existing ones keep their old description.
  settings().adapter_name = std::move(description);
}

void set_timestamps(const TimestampScript& script) {
  settings().scripted = true;
  settings().script = script;
  // Each new script is played from its beginning.
  settings().next_tick = 0;
}
void clear_timestamps() {
  settings().scripted = false;
  settings().script = {};
}

void set_draw_log(bool on) {
  // Turning the log off keeps the records made so far.
  settings().draw_log_on = on;
}
std::vector<DrawRecord> draw_log() {
  return settings().draw_log;
}
void clear_draw_log() {
  settings().draw_log.clear();
}

std::uint64_t object_id(IUnknown* object) {
  ObjectBase* b = base_of(object);
  return b ? b->id : 0;
}

std::size_t live_count(std::string_view type) {
  std::size_t n = 0;
  for (auto& o : table().objects)
    if (!o->dead && (type.empty() || type == o->type)) ++n;
  return n;
}

std::vector<std::string> live_objects() {
  std::vector<std::string> out;
  for (auto& o : table().objects)
    if (!o->dead)
      out.push_back(format("{}: {} references, {} internal", o->describe(), o->refs, o->internal));
  return out;
}

ULONG ref_count(IUnknown* object) {
  ObjectBase* b = base_of(object);
  // Internal holds are left out, so 0 can also mean an object kept alive only by views or
  // bindings.
  return b && !b->dead ? b->refs : 0;
}

std::optional<Image> presented() {
  Settings& s = settings();
  // A stored image wins. With no window recorded either, this returns the empty optional, meaning
  // nothing has been presented.
  if (s.presented || s.presented_window == nullptr) return s.presented;
  // Uses the size recorded at the last shown present, because the chain may have been resized
  // since.
  auto rgba = win32_standin::display::shown_rgba(s.presented_window, s.presented_width, s.presented_height);
  if (!rgba) return std::nullopt;
  return Image{s.presented_width, s.presented_height, std::move(*rgba)};
}
std::uint64_t present_count() {
  // Includes presents scripted to fail through set_present_result(), but not test presents or
  // calls refused earlier.
  return settings().presents;
}

}  // namespace test
}  // namespace d3d11_standin
