/*
 * Checks the Direct3D 12 back end in a build without the system libraries: calls must fail with a
 * fixed code or text, leave outputs in a known state and allow later calls on objects that were
 * not created. The tests go up through the layers, from the system entry points to the device,
 * textures, command context and whole back end. Pipeline descriptions and HLSL sources are
 * computed without a device, so their content is compared in full detail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "gpu/d3d12_backend.h"
#include "gpu/d3d12_context.h"
#include "gpu/d3d12_device.h"
#include "gpu/d3d12_system.h"
#include "gpu/gs_gpu_programs.h"

namespace video = zant::video;
namespace sys = zant::video::d3d12sys;
using GpuDevice::PipelineKey;

namespace {

// Every way in to DXGI, the system libraries and the HLSL compiler answers
// "not in this build" and leaves its output null.
TEST(D3d12System, EveryCallReportsItselfMissing) {
  EXPECT_FALSE(sys::available());
  std::string missing;
  EXPECT_FALSE(sys::loadLibraries(missing));
  EXPECT_EQ(missing, "dxgi.dll");

  // Outputs start as a non-null dummy address, so a null afterwards proves that the call wrote it.
  // Starting from null, a call that left its output alone would pass as well. The address is not
  // read through.
  void* const poison = reinterpret_cast<void*>(uintptr_t(0x1234));
  void* out = poison;
  EXPECT_EQ(sys::getDebugInterface(IID_PPV_ARGS(reinterpret_cast<ID3D12Debug**>(&out))), sys::kNotInThisBuild);
  EXPECT_EQ(out, nullptr);
  out = poison;
  EXPECT_EQ(sys::createDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), &out), sys::kNotInThisBuild);
  EXPECT_EQ(out, nullptr);
  ID3DBlob* blob = reinterpret_cast<ID3DBlob*>(poison);
  ID3DBlob* errors = reinterpret_cast<ID3DBlob*>(poison);
  D3D12_ROOT_SIGNATURE_DESC root{};
  EXPECT_EQ(sys::serializeRootSignature(&root, &blob, &errors), sys::kNotInThisBuild);
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(errors, nullptr);
  blob = errors = reinterpret_cast<ID3DBlob*>(poison);
  EXPECT_EQ(sys::compile("x", 1, "x", "ps_5_0", &blob, &errors), sys::kNotInThisBuild);
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(errors, nullptr);
  sys::Factory* factory = reinterpret_cast<sys::Factory*>(poison);
  EXPECT_EQ(sys::createFactory(&factory), sys::kNotInThisBuild);
  EXPECT_EQ(factory, nullptr);
  int tried = 0;
  // The callback would count an adapter offered to it and accept it. tried staying 0 shows that
  // the search fails before it offers one, not because an adapter was turned down.
  EXPECT_FALSE(sys::chooseAdapter(
      nullptr, false, [](IUnknown*, const char*, void* user) { return ++*static_cast<int*>(user) > 0; }, &tried));
  EXPECT_EQ(tried, 0);
  sys::SwapChain* chain = reinterpret_cast<sys::SwapChain*>(poison);
  EXPECT_EQ(sys::createSwapChain(nullptr, nullptr, nullptr, 64, 64, DXGI_FORMAT_R8G8B8A8_UNORM, &chain),
            sys::kNotInThisBuild);
  EXPECT_EQ(chain, nullptr);
  ID3D12Resource* buffer = reinterpret_cast<ID3D12Resource*>(poison);
  EXPECT_EQ(sys::buffer(nullptr, 0, &buffer), sys::kNotInThisBuild);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(sys::resizeBuffers(nullptr, 2, 64, 64, DXGI_FORMAT_R8G8B8A8_UNORM), sys::kNotInThisBuild);
  EXPECT_EQ(sys::present(nullptr, 1), sys::kNotInThisBuild);
}

TEST(D3d12Device, FailuresCarryTheirCodeInEightHexDigits) {
  // HRESULT is signed and failure codes have the top bit set, so the text must come from the
  // unsigned value. Short codes are padded: 1 prints as 0x00000001.
  EXPECT_EQ(video::d3d12Failure("no fence", HRESULT(0x887A0001L)), "no fence (0x887A0001)");
  EXPECT_EQ(video::d3d12Failure("no command queue", E_OUTOFMEMORY), "no command queue (0x8007000E)");
  EXPECT_EQ(video::d3d12Failure("root signature", HRESULT(0x1)), "root signature (0x00000001)");
}

// Without the system libraries creation stops at its first step; the words
// go to the error text, or are printed when none is given.
TEST(D3d12Device, CreateOnASystemWithoutDirect3D12) {
  video::D3d12Device device;
  std::string error;
  ::testing::internal::CaptureStderr();
  // With a string given, the reason goes there and stderr stays empty; with null the same words
  // are printed behind "[d3d12] ". A failed create may be repeated on the same object, and it
  // leaves the global d3d12Device() null.
  EXPECT_FALSE(device.create(&error));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error, "this Windows has no Direct3D 12");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(device.create(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[d3d12] this Windows has no Direct3D 12\n");
  EXPECT_EQ(video::d3d12Device(), nullptr);
  EXPECT_EQ(device.presentIndex, -1);

  // Asking an uncreated device for a texture gives an empty record. Its indices are -1 and not 0,
  // because 0 would be a valid descriptor slot.
  video::D3d12Texture t = device.createTexture(GpuDevice::TextureKind::ColourTarget, 16, 16);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.srvIndex, -1);
  EXPECT_EQ(t.targetIndex, -1);
}

// A key whose pipeline could not be made is remembered: the second request
// answers null at once, without a second attempt or message.
TEST(D3d12Device, AFailedPipelineIsAskedForOnce) {
  video::D3d12Device device;
  PipelineKey key = GpuDevice::fillKey(PipelineKey::kSwapChain);
  ::testing::internal::CaptureStderr();
  // The device was not created, so the attempt fails with 0x80004003, the code of E_POINTER. The
  // failure is stored under the key, which keeps a draw repeated in each frame from flooding the
  // log.
  EXPECT_EQ(device.pipelineState(key), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[d3d12] a pipeline state (0x80004003)\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device.pipelineState(key), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  key.format = PipelineKey::kRgba8;  // another key is tried again
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device.pipelineState(key), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[d3d12] a pipeline state (0x80004003)\n");
}

TEST(D3d12Device, PipelineDescriptionFollowsTheKey) {
  video::D3d12Device device;
  // pipelineDesc turns a key into a description without a created device, so the mapping can be
  // tested here. Colour and alpha use different factors throughout, so a mix-up between them would
  // show.
  PipelineKey draw;
  draw.blend = 1;
  draw.equation = 2;
  draw.srcColour = 2;  // second-source colour
  draw.dstColour = 3;  // destination colour
  draw.srcAlpha = 4;   // destination alpha
  draw.dstAlpha = 0;
  draw.writeMask = 0b1011;
  draw.depthTest = 3;
  draw.depthWrite = 1;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC d = device.pipelineDesc(draw);
  const D3D12_RENDER_TARGET_BLEND_DESC& b = d.BlendState.RenderTarget[0];
  EXPECT_TRUE(b.BlendEnable);
  // Equation 2 applies to colour alone; alpha is still added.
  EXPECT_EQ(b.BlendOp, D3D12_BLEND_OP_REV_SUBTRACT);
  EXPECT_EQ(b.BlendOpAlpha, D3D12_BLEND_OP_ADD);
  EXPECT_EQ(b.SrcBlend, D3D12_BLEND_SRC1_COLOR);
  EXPECT_EQ(b.DestBlend, D3D12_BLEND_DEST_COLOR);
  EXPECT_EQ(b.SrcBlendAlpha, D3D12_BLEND_DEST_ALPHA);
  EXPECT_EQ(b.DestBlendAlpha, D3D12_BLEND_ZERO);
  // The mask is passed on bit for bit. 0b1011 writes red, green and alpha and keeps blue, which is
  // bit 2.
  EXPECT_EQ(b.RenderTargetWriteMask, 0b1011);
  EXPECT_TRUE(d.DepthStencilState.DepthEnable);
  EXPECT_EQ(d.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_GREATER);
  EXPECT_EQ(d.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
  EXPECT_FALSE(d.DepthStencilState.StencilEnable);
  EXPECT_EQ(d.DSVFormat, DXGI_FORMAT_D32_FLOAT);
  ASSERT_EQ(d.NumRenderTargets, 1u);
  EXPECT_EQ(d.RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(d.RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
  EXPECT_TRUE(d.RasterizerState.DepthClipEnable);
  // A zero sample mask would throw away every pixel, and a zeroed description has exactly that, so
  // the field must be set explicitly.
  EXPECT_EQ(d.SampleMask, UINT_MAX);
  EXPECT_EQ(d.SampleDesc.Count, 1u);
  EXPECT_EQ(d.PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
  // The draw program's vertex: 32 bytes, TEXCOORD 0 to 3.
  ASSERT_EQ(d.InputLayout.NumElements, 4u);
  // Offsets follow from the sizes before them: two vectors of three floats take 12 bytes each, the
  // colour 4, the last float 4, which makes 32. A change to the vertex record must change these
  // with it.
  const UINT offsets[] = {0, 12, 24, 28};
  const DXGI_FORMAT formats[] = {DXGI_FORMAT_R32G32B32_FLOAT, DXGI_FORMAT_R32G32B32_FLOAT,
                                 DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R32_FLOAT};
  for (UINT i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The description holds just a pointer to the element array, so that array must outlive the
    // call to pipelineDesc.
    EXPECT_STREQ(d.InputLayout.pInputElementDescs[i].SemanticName, "TEXCOORD");
    EXPECT_EQ(d.InputLayout.pInputElementDescs[i].SemanticIndex, i);
    EXPECT_EQ(d.InputLayout.pInputElementDescs[i].AlignedByteOffset, offsets[i]);
    EXPECT_EQ(d.InputLayout.pInputElementDescs[i].Format, formats[i]);
  }

  // Depth tests 1 to 3 and the targets of each format.
  const struct {
    uint8_t depthTest;
    D3D12_COMPARISON_FUNC func;
  } depth[] = {{1, D3D12_COMPARISON_FUNC_ALWAYS}, {2, D3D12_COMPARISON_FUNC_GREATER_EQUAL}};
  for (const auto& c : depth) {
    // A key with no colour target describes a depth-only fill: the target count is zero while the
    // depth test is still set from the key.
    PipelineKey k = GpuDevice::fillKey(PipelineKey::kNoTarget, c.depthTest, 1);
    D3D12_GRAPHICS_PIPELINE_STATE_DESC f = device.pipelineDesc(k);
    EXPECT_EQ(f.DepthStencilState.DepthFunc, c.func);
    EXPECT_EQ(f.NumRenderTargets, 0u);
    EXPECT_EQ(f.InputLayout.NumElements, 0u);  // the fill program has no vertex input
  }
  // Left at its default, the depth test is off and the depth format is UNKNOWN, so the pipeline
  // fits a pass with no depth buffer bound. With blending off the factors are the neutral pair ONE
  // and ZERO, not zero values, which are no valid blend factors.
  PipelineKey off = GpuDevice::fillKey(PipelineKey::kR32Float);
  D3D12_GRAPHICS_PIPELINE_STATE_DESC f = device.pipelineDesc(off);
  EXPECT_FALSE(f.DepthStencilState.DepthEnable);
  EXPECT_EQ(f.DSVFormat, DXGI_FORMAT_UNKNOWN);
  EXPECT_EQ(f.RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
  EXPECT_FALSE(f.BlendState.RenderTarget[0].BlendEnable);
  EXPECT_EQ(f.BlendState.RenderTarget[0].SrcBlend, D3D12_BLEND_ONE);
  EXPECT_EQ(f.BlendState.RenderTarget[0].DestBlend, D3D12_BLEND_ZERO);
  EXPECT_EQ(device.pipelineDesc(GpuDevice::fillKey(PipelineKey::kSwapChain)).RTVFormats[0],
            DXGI_FORMAT_R8G8B8A8_UNORM);
}

TEST(D3d12Device, ShaderCompileFailureNamesTheShader) {
  std::string error;
  // The source is valid HLSL; it fails because this build has no compiler. With no compiler
  // messages to quote, the error is the given name plus "not compiled".
  EXPECT_EQ(video::d3d12CompileShader("float4 main() : SV_Target0 { return 0; }", "ps_5_0", "fill pixel shader", error),
            nullptr);
  EXPECT_EQ(error, "fill pixel shader: not compiled");
}

TEST(D3d12Texture, MovesLeaveAnEmptyRecord) {
  video::D3d12Texture a;
  EXPECT_TRUE(a.empty());
  a.srvIndex = 7;
  a.targetIndex = 3;
  a.width = 5;
  a.kind = GpuDevice::TextureKind::DepthTarget;
  // The move hands over both descriptor indices and resets the source to -1, so a slot has one
  // owner and cannot be given back twice. The size is cleared as well, which makes the source look
  // like a new record.
  video::D3d12Texture b(std::move(a));
  EXPECT_EQ(b.srvIndex, 7);
  EXPECT_EQ(b.targetIndex, 3);
  EXPECT_EQ(b.width, 5);
  EXPECT_EQ(b.kind, GpuDevice::TextureKind::DepthTarget);
  EXPECT_EQ(a.srvIndex, -1);
  EXPECT_EQ(a.targetIndex, -1);
  EXPECT_EQ(a.width, 0);
}

TEST(D3d12CommandContext, WithoutADeviceNothingIsRecorded) {
  video::D3d12CommandContext context;
  // Both ways of having no device are refused: a null pointer and a device whose create did not
  // run. The calls after it must then be harmless: submit answers 0 and uploadAlloc a null
  // pointer, so callers have to check the pointer before they write.
  EXPECT_FALSE(context.init(nullptr));
  video::D3d12Device device;  // not created
  EXPECT_FALSE(context.init(&device));
  context.begin();
  EXPECT_FALSE(context.recording());
  EXPECT_EQ(context.submit(), 0u);
  EXPECT_EQ(context.uploadAlloc(64, 4).pointer, nullptr);
}

// This build's back end answers false at once and leaves the caller's text,
// publishes no device, and every later call does nothing.
TEST(Direct3D12Backend, DoesNotStartInThisBuild) {
  video::Direct3D12 backend;
  // The text is set beforehand to show that a failed create leaves it as it was. A caller can thus
  // put its own reason there first.
  std::string error = "not in this build";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(backend.create(nullptr, 64, 64, error));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error, "not in this build");
  EXPECT_EQ(video::d3d12Device(), nullptr);
  const uint8_t pixel[4] = {1, 2, 3, 4};
  // The calls below come in the order of a normal frame, upload, begin, draw, capture, end,
  // although create failed. Sizes passed to a failed capture keep their old value.
  backend.uploadFrame(pixel, 1, 1);
  backend.beginFrame(true);
  EXPECT_EQ(backend.commandList(), nullptr);
  backend.drawFrame(false, 1, 1, 0, 0, 64, 64, false);
  std::vector<uint8_t> rgba;
  int w = -1, h = -1;
  EXPECT_FALSE(backend.captureBackBuffer(rgba, w, h));
  EXPECT_FALSE(backend.readPresentedSurface(rgba, w, h));
  EXPECT_EQ(w, -1);
  backend.endFrame();
  // The record exists even without a device; it is its fields that are null. Code that uses
  // deviceInfo must test the device field and not just the returned pointer.
  const auto* record = static_cast<const video::Direct3D12::DeviceRecord*>(backend.deviceInfo());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->device, nullptr);
  EXPECT_EQ(record->layer, nullptr);
}

// The HLSL programs declare the draw constants in the block's order, so one
// C++ record fills both the GLSL and the HLSL forms.
TEST(D3d12Programs, HlslConstantsFollowTheBlockOrder) {
  for (const std::string& source : {GSGpu::buildDrawVertexHlsl(), GSGpu::buildDrawPixelHlsl(false),
                                    GSGpu::buildDrawPixelHlsl(true)}) {
    // Cuts the text from the cbuffer line to the first "};" and collects the member names in
    // order. The pattern knows float and int types and names that start with u; a constant of
    // another type would be missed and make the comparison fail.
    const size_t open = source.find("cbuffer DrawUniforms : register(b0) {");
    ASSERT_NE(open, std::string::npos);
    const std::string block = source.substr(open, source.find("};", open) - open);
    std::vector<std::string> names;
    const std::regex member("(float[234]?|int[234]?) (u[A-Za-z0-9]+);");
    for (auto it = std::sregex_iterator(block.begin(), block.end(), member); it != std::sregex_iterator(); ++it)
      names.push_back((*it)[2]);
    // The first 30 names of the table are the members of the block. Moving or adding a constant
    // means changing that table, the shader sources and this number together, or a value written
    // for one constant is read as another.
    const std::vector<std::string> expected(std::begin(GSGpu::kDrawUniformNames),
                                            std::begin(GSGpu::kDrawUniformNames) + 30);
    EXPECT_EQ(names, expected);
  }
  const std::string fill = GSGpu::buildFillPixelHlsl();
  // The fill constants are compared as one piece of text, so even a change in spacing fails here.
  // Their order fixes where each value lies in the buffer.
  EXPECT_NE(fill.find("float4 uRect; float2 uSize; float2 uStep; float2 uOrigin; float2 uTexel; int uMode;"),
            std::string::npos);
  // The search includes "#define" because the shader may mention the bare name in both forms; only
  // the definition tells the two apart.
  EXPECT_NE(GSGpu::buildDrawPixelHlsl(true).find("#define ZANT_FRAME_BLEND 1"), std::string::npos);
  EXPECT_EQ(GSGpu::buildDrawPixelHlsl(false).find("#define ZANT_FRAME_BLEND"), std::string::npos);
}

}  // namespace
