// Reference counts, live counts, interfaces and injected failures.

#include "support.hpp"

namespace d3d11_standin {
namespace {

using namespace testing_support;

// Checks the bookkeeping around Direct3D objects: who keeps whom alive, what a refused or failed
// call leaves behind, and which misuse is reported. The fixture opens its device with the Null
// executor, as nothing here draws. Tests act through the ordinary interfaces and then look from
// outside through the t:: hooks for live counts, reference counts and findings. Injected failures
// and findings are shared state, so a test that sets them off also has to account for them. The
// DXGI test needs no device and resets that state itself.
class D3dObjects : public DeviceTest {
 protected:
  void SetUp() override { open(t::Executor::Null); }
};

TEST_F(D3dObjects, CountsFollowReferencesAndViewsHoldTheirTexture) {
  D3D11_TEXTURE2D_DESC d{
      4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ID3D11Texture2D* tex = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &tex), S_OK);
  EXPECT_EQ(t::live_count("ID3D11Texture2D"), 1u);
  ID3D11ShaderResourceView* srv = nullptr;
  ASSERT_EQ(device->CreateShaderResourceView(tex, nullptr, &srv), S_OK);
  // The count is 2, not 3, although a view of the texture exists: the view's hold is kept apart
  // from the references callers own. That is why the count can reach 0 below while the texture is
  // still live.
  EXPECT_EQ(tex->AddRef(), 2u);
  EXPECT_EQ(tex->Release(), 1u);
  EXPECT_EQ(tex->Release(), 0u);
  // The view keeps the texture alive.
  EXPECT_EQ(t::live_count("ID3D11Texture2D"), 1u);
  context->PSSetShaderResources(0, 1, &srv);
  EXPECT_EQ(srv->Release(), 0u);
  // The binding keeps the view alive until it is replaced.
  EXPECT_EQ(t::live_count("ID3D11ShaderResourceView"), 1u);
  ID3D11ShaderResourceView* none = nullptr;
  // Binding null drops the last hold on the view, which in turn drops the last hold on the
  // texture. Both disappear without a further Release.
  context->PSSetShaderResources(0, 1, &none);
  EXPECT_EQ(t::live_count("ID3D11ShaderResourceView"), 0u);
  EXPECT_EQ(t::live_count("ID3D11Texture2D"), 0u);
  EXPECT_TRUE(t::findings().empty()) << findings_text();
}

TEST_F(D3dObjects, DoubleReleaseIsReported) {
  D3D11_BUFFER_DESC d{64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  ID3D11Buffer* b = nullptr;
  ASSERT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
  EXPECT_EQ(b->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
  auto f = t::findings();
  // Only the second Release counts as misuse. It returns 0 again rather than a wrapped count, and
  // the finding names both the call and the kind of object.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].call, "Release");
  EXPECT_NE(f[0].object.find("ID3D11Buffer"), std::string::npos);
  EXPECT_NE(f[0].message.find("released more times"), std::string::npos);
}

TEST_F(D3dObjects, InjectedFailuresReturnOnceEach) {
  D3D11_BUFFER_DESC d{64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
  t::fail_next("CreateBuffer", E_OUTOFMEMORY, 2);
  // The non-null start value makes the later null check meaningful: it passes only if the failing
  // call writes the out pointer.
  ID3D11Buffer* b = reinterpret_cast<ID3D11Buffer*>(1);
  EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), E_OUTOFMEMORY);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), E_OUTOFMEMORY);
  // The injection was armed for two calls, so the third one with the same arguments goes through
  // and creates the only live buffer.
  EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
  EXPECT_EQ(t::live_count("ID3D11Buffer"), 1u);
  release(b);
}

TEST_F(D3dObjects, QueryInterfaceWalksTheChain) {
  D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
  ID3D11Buffer* b = nullptr;
  ASSERT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
  ID3D11Resource* r = nullptr;
  EXPECT_EQ(b->QueryInterface(IID_PPV_ARGS(&r)), S_OK);
  ID3D11Texture2D* tex = nullptr;
  EXPECT_EQ(b->QueryInterface(IID_PPV_ARGS(&tex)), E_NOINTERFACE);
  EXPECT_EQ(tex, nullptr);
  // One reference from creation and one from the successful query. The refused query for a texture
  // must add none.
  EXPECT_EQ(t::ref_count(b), 2u);
  release(r);
  release(b);
}

TEST_F(D3dObjects, FailedCreationsLeaveNothingBehind) {
  // Taken before the test creates anything, so the comparison after the releases shows whether a
  // failed creation leaked an object.
  std::size_t before = t::live_count("");
  D3D11_TEXTURE2D_DESC d{
      4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
  ID3D11Texture2D* tex = nullptr;
  ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &tex), S_OK);
  ID3D11RenderTargetView* rtv = reinterpret_cast<ID3D11RenderTargetView*>(1);
  EXPECT_EQ(device->CreateRenderTargetView(tex, nullptr, &rtv), E_INVALIDARG);  // no RENDER_TARGET flag
  EXPECT_EQ(rtv, nullptr);
  // A view that is refused must also give back its hold on the texture, leaving the caller's
  // single reference.
  EXPECT_EQ(t::ref_count(tex), 1u);
  t::fail_next("CreateShaderResourceView", E_OUTOFMEMORY);
  ID3D11ShaderResourceView* srv = nullptr;
  EXPECT_EQ(device->CreateShaderResourceView(tex, nullptr, &srv), E_OUTOFMEMORY);
  EXPECT_EQ(t::ref_count(tex), 1u);
  release(tex);
  // Validation without an out pointer creates nothing.
  EXPECT_EQ(device->CreateTexture2D(&d, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(t::live_count(""), before);

  // The failure is injected into device creation itself: both out pointers stay null and the
  // fixture's device remains the only one.
  t::fail_next("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED);
  ID3D11Device* second = nullptr;
  ID3D11DeviceContext* second_context = nullptr;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &second, nullptr, &second_context),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(second_context, nullptr);
  EXPECT_EQ(t::live_count("ID3D11Device"), 1u);
  t::clear_findings();
}

TEST_F(D3dObjects, DeviceLivesWhileItsChildrenDo) {
  D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
  ID3D11Buffer* b = nullptr;
  ASSERT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
  UINT stride = 16, offset = 0;
  context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
  release(context);
  release(device);
  // The buffer keeps the device; its binding went with the last reference.
  EXPECT_EQ(t::live_count("ID3D11Device"), 1u);
  ID3D11Device* owner = nullptr;
  // GetDevice hands out a reference of its own, which the caller must release. It works here after
  // the test gave up its device pointer because the buffer still holds the device.
  b->GetDevice(&owner);
  ASSERT_NE(owner, nullptr);
  release(owner);
  release(b);
  EXPECT_EQ(t::live_count(""), 0u);
}

TEST_F(D3dObjects, ObjectsOfAnotherDeviceAreRefused) {
  ID3D11Device* other = nullptr;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              &other, nullptr, nullptr),
            S_OK);
  D3D11_BUFFER_DESC d{64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  ID3D11Buffer* b = nullptr;
  ASSERT_EQ(other->CreateBuffer(&d, nullptr, &b), S_OK);
  // The buffer comes from the second device but is bound through the first one's context. The call
  // returns nothing, so the finding is the only sign of the refusal.
  context->PSSetConstantBuffers(0, 1, &b);
  ASSERT_EQ(t::findings().size(), 1u);
  EXPECT_EQ(t::findings()[0].call, "PSSetConstantBuffers");
  EXPECT_NE(t::findings()[0].message.find("another device"), std::string::npos);
  t::clear_findings();
  release(b);
  release(other);
}

TEST(D3dDxgi, FactoryAdapterAndMissingDxgi16) {
  // The adapter and DXGI 1.6 switches used below outlive this test, so the state is reset at both
  // ends.
  t::reset();
  IDXGIFactory2* f2 = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&f2)), S_OK);
  IDXGIFactory6* f6 = nullptr;
  ASSERT_EQ(f2->QueryInterface(IID_PPV_ARGS(&f6)), S_OK);
  IDXGIAdapter1* adapter = nullptr;
  ASSERT_EQ(f6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(&adapter)),
            S_OK);
  DXGI_ADAPTER_DESC1 desc{};
  EXPECT_EQ(adapter->GetDesc1(&desc), S_OK);
  EXPECT_EQ(std::u16string(desc.Description), u"Stand-in adapter");
  release(adapter);
  t::set_adapter(false);
  // Without an adapter even index 0 is past the end of the list, which DXGI reports as not found.
  EXPECT_EQ(f6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(&adapter)),
            DXGI_ERROR_NOT_FOUND);
  // Released before the pointer is used again as an out parameter, or this reference would be lost
  // and the final live count would not reach 0.
  release(f6);
  t::set_dxgi_1_6(false);
  EXPECT_EQ(f2->QueryInterface(IID_PPV_ARGS(&f6)), E_NOINTERFACE);
  release(f2);
  EXPECT_EQ(t::live_count(""), 0u);
  t::reset();
}

}  // namespace
}  // namespace d3d11_standin
