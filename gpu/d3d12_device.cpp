/*
 * Builds the Direct3D 12 device with its queue, fence, descriptor heaps, root signature and
 * shaders, and hands out textures and cached pipeline states. Work on the GPU is tracked by one
 * rising fence value, guarded by queueLock. A texture given up goes through retireTexture with the
 * value of its last use, and drainRetired frees it and its descriptor slots once the fence is
 * there. Pipelines and retired textures have locks of their own, so several command contexts can
 * share the device.
 */
#include "gpu/d3d12_device.h"

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gs_gpu_programs.h"

namespace zant::video {

namespace {

std::atomic<D3d12Device*> published{nullptr};

template <class T>
void releaseCom(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void printFailure(const char* step, HRESULT code) { std::fprintf(stderr, "[d3d12] %s\n", d3d12Failure(step, code).c_str()); }

// The formats of one texture kind: of the resource itself, of the view a shader reads, and of the
// view it is drawn or cleared through. A target of UNKNOWN means it is never drawn to.
struct KindFormat {
  DXGI_FORMAT resource, view, target;
  D3D12_RESOURCE_FLAGS flags;
  D3D12_RESOURCE_STATES initial;
};

KindFormat kindFormat(GpuDevice::TextureKind kind) {
  switch (kind) {
    case GpuDevice::TextureKind::ColourTarget:
      return {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM,
              D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET};
    case GpuDevice::TextureKind::DepthTarget:
      // The resource is typeless because it is seen in two ways, as D32 when written as depth and
      // as R32 float when sampled.
      return {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_D32_FLOAT,
              D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, D3D12_RESOURCE_STATE_DEPTH_WRITE};
    case GpuDevice::TextureKind::FloatTarget:
      return {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT,
              D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET};
    case GpuDevice::TextureKind::FloatSampled:
      return {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE,
              D3D12_RESOURCE_STATE_COPY_DEST};
    case GpuDevice::TextureKind::Sampled: break;
  }
  // Sampled kinds start as copy destinations, so their first upload needs no barrier.
  return {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE,
          D3D12_RESOURCE_STATE_COPY_DEST};
}

// Tells which kinds may be created with a clear value; Direct3D 12 refuses one on a resource that
// is not a target.
bool isTarget(GpuDevice::TextureKind kind) {
  return kind == GpuDevice::TextureKind::ColourTarget || kind == GpuDevice::TextureKind::DepthTarget ||
         kind == GpuDevice::TextureKind::FloatTarget;
}

// Each thread waits on an auto-reset event of its own, made on first use.
// This build has no event object: a thread spins on the completed value.
void waitOnFence(ID3D12Fence* fence, uint64_t value) {
#ifdef _WIN32
  thread_local HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (fence->GetCompletedValue() >= value) return;
  // If the fence gets there between the check and this call, the event is set at once, so the
  // wakeup cannot be missed.
  if (SUCCEEDED(fence->SetEventOnCompletion(value, event))) WaitForSingleObject(event, INFINITE);
#else
  while (fence->GetCompletedValue() < value) {
  }
#endif
}

// Indexed by the factor codes of a pipeline key. Code 2 reads the pixel shader's second output,
// SRC1, which is dual-source blending.
const D3D12_BLEND kBlendFactors[] = {D3D12_BLEND_ZERO, D3D12_BLEND_ONE, D3D12_BLEND_SRC1_COLOR,
                                     D3D12_BLEND_DEST_COLOR, D3D12_BLEND_DEST_ALPHA};
// The same codes for the alpha channel. Direct3D 12 refuses colour factors there, so code 2
// becomes SRC1_ALPHA and code 3 becomes DEST_ALPHA.
const D3D12_BLEND kAlphaFactors[] = {D3D12_BLEND_ZERO, D3D12_BLEND_ONE, D3D12_BLEND_SRC1_ALPHA,
                                     D3D12_BLEND_DEST_ALPHA, D3D12_BLEND_DEST_ALPHA};
const D3D12_BLEND_OP kBlendOps[] = {D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_SUBTRACT, D3D12_BLEND_OP_REV_SUBTRACT};
// Codes 2 and 3 let greater depth win, which goes with clearing depth to 0.
const D3D12_COMPARISON_FUNC kDepthTests[] = {D3D12_COMPARISON_FUNC_ALWAYS, D3D12_COMPARISON_FUNC_ALWAYS,
                                             D3D12_COMPARISON_FUNC_GREATER_EQUAL, D3D12_COMPARISON_FUNC_GREATER};

// A code outside the table counts as ONE: code 7 reads entry 1.
D3D12_BLEND factor(const D3D12_BLEND (&table)[5], uint8_t code) { return table[code < 5 ? code : 1]; }

}  // namespace

std::string d3d12Failure(const char* step, HRESULT code) {
  char text[256];
  // The cast through uint32_t keeps a failing, negative code at eight digits where long has 64
  // bits. E_INVALIDARG after "no fence" reads "no fence (0x80070057)".
  std::snprintf(text, sizeof text, "%s (0x%08lX)", step, static_cast<unsigned long>(static_cast<uint32_t>(code)));
  return text;
}

// Takes over the other texture's resource and slots and leaves it empty. Only the old resource is
// released here; old descriptor slots are overwritten, not given back, so a texture that still
// holds slots has to be retired or have them released first.
D3d12Texture& D3d12Texture::operator=(D3d12Texture&& other) noexcept {
  if (this != &other) {
    releaseCom(resource);
    resource = other.resource;
    state = other.state;
    kind = other.kind;
    width = other.width;
    height = other.height;
    srvIndex = other.srvIndex;
    targetIndex = other.targetIndex;
    other.resource = nullptr;
    other.srvIndex = other.targetIndex = -1;
    other.width = other.height = 0;
  }
  return *this;
}

D3d12Texture::~D3d12Texture() { releaseCom(resource); }

bool D3d12DescriptorHeap::create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, int32_t count,
                                 bool shaderVisible) {
  D3D12_DESCRIPTOR_HEAP_DESC desc{};
  desc.Type = type;
  desc.NumDescriptors = UINT(count);
  desc.Flags = shaderVisible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  const HRESULT hr = device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&heap));
  if (FAILED(hr)) {
    printFailure("descriptor heap", hr);
    return false;
  }
  cpuStart = heap->GetCPUDescriptorHandleForHeapStart();
  // Only a shader-visible heap has GPU handles.
  if (shaderVisible) gpuStart = heap->GetGPUDescriptorHandleForHeapStart();
  // The distance between descriptors depends on the device and the heap type, so it is asked for
  // and not assumed.
  increment = device->GetDescriptorHandleIncrementSize(type);
  indices.reset(count, cpuStart.ptr, gpuStart.ptr, increment);
  return true;
}

D3d12DescriptorHeap::~D3d12DescriptorHeap() { releaseCom(heap); }

// Returns a blob the caller must release, or null with the compiler's text in error. On success
// error is left as it was, and any warnings are dropped.
ID3DBlob* d3d12CompileShader(const char* source, const char* profile, const char* name, std::string& error) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  const HRESULT hr = d3d12sys::compile(source, std::strlen(source), name, profile, &code, &errors);
  if (FAILED(hr) || !code) {
    error = name;
    error += ": ";
    if (errors && errors->GetBufferSize())
      error.append(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
    else
      error += "not compiled";
    releaseCom(errors);
    releaseCom(code);
    return nullptr;
  }
  releaseCom(errors);
  return code;
}

// Always answers false, so a failing step can report and return in one statement. Without an error
// string the text goes to stderr.
bool D3d12Device::fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  else std::fprintf(stderr, "[d3d12] %s\n", text.c_str());
  return false;
}

// Each step needs the ones before it. On a failure the objects made so far stay in the members,
// and the destructor releases them.
bool D3d12Device::create(std::string* error) {
  std::string missing;
  if (!d3d12sys::loadLibraries(missing)) return fail(error, "this Windows has no Direct3D 12");
  const bool debug = std::getenv("ZANT_GRAPHICS_DEBUG") != nullptr;
  if (debug) {
    ID3D12Debug* layer = nullptr;
    if (SUCCEEDED(d3d12sys::getDebugInterface(IID_PPV_ARGS(&layer))) && layer) {
      // The debug layer has to be enabled before the device is created to have an effect on it.
      layer->EnableDebugLayer();
      layer->Release();
    }
  }
  HRESULT hr = d3d12sys::createFactory(&factory);
  if (FAILED(hr)) return fail(error, d3d12Failure("no DXGI factory", hr));

  struct Choice {
    ID3D12Device* device = nullptr;
  } choice;
  const bool warp = std::getenv("ZANT_D3D12_WARP") != nullptr;
  // The callback accepts an adapter only if a device can really be made on it, and that device is
  // the one kept. It captures nothing and gets choice through the user pointer.
  const bool found = d3d12sys::chooseAdapter(
      factory, warp,
      [](IUnknown* adapter, const char* description, void* user) {
        auto* c = static_cast<Choice*>(user);
        if (FAILED(d3d12sys::createDevice(adapter, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&c->device))) || !c->device)
          return false;
        std::fprintf(stderr, "[d3d12] %.128s\n", description);
        return true;
      },
      &choice);
  if (!found) return fail(error, "no graphics card with Direct3D 12");
  device = choice.device;
  // This interface exists only under the debug layer. Without it infoQueue stays null, and
  // flushDebugMessages returns at once.
  if (debug) device->QueryInterface(IID_PPV_ARGS(&infoQueue));

  D3D12_COMMAND_QUEUE_DESC queueDesc{};
  queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  hr = device->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(&queue));
  if (FAILED(hr)) return fail(error, d3d12Failure("no command queue", hr));
  // The fence starts at 0, so waiting for value 0 never blocks.
  hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence));
  if (FAILED(hr)) return fail(error, d3d12Failure("no fence", hr));

  // Only the shader resource heap is visible to shaders; Direct3D 12 does not allow that for
  // target and depth heaps. The counts limit how many textures and targets can exist at one time,
  // retired ones included until they are drained.
  if (!shaderResources.create(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 65536, true) ||
      !renderTargets.create(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 8192, false) ||
      !depthStencils.create(device, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 2048, false))
    return fail(error, "no descriptor heaps");

  D3D12_DESCRIPTOR_HEAP_DESC samplerDesc{};
  samplerDesc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
  samplerDesc.NumDescriptors = 2;
  samplerDesc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  hr = device->CreateDescriptorHeap(&samplerDesc, IID_PPV_ARGS(&samplerHeap));
  if (FAILED(hr)) return fail(error, d3d12Failure("no sampler heap", hr));
  samplerIncrement = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  for (int slot = 0; slot < 2; ++slot) {
    D3D12_SAMPLER_DESC s{};
    // Slot 0 is the point sampler and slot 1 the linear one, the order sampler() relies on.
    s.Filter = slot ? D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT : D3D12_FILTER_MIN_MAG_MIP_POINT;
    s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    s.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    s.MinLOD = 0;
    s.MaxLOD = FLT_MAX;
    D3D12_CPU_DESCRIPTOR_HANDLE at = samplerHeap->GetCPUDescriptorHandleForHeapStart();
    at.ptr += SIZE_T(slot) * samplerIncrement;
    device->CreateSampler(&s, at);
  }

  D3D12_DESCRIPTOR_RANGE ranges[3] = {};
  for (int i = 0; i < 3; ++i) {
    ranges[i].RangeType = i < 2 ? D3D12_DESCRIPTOR_RANGE_TYPE_SRV : D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    ranges[i].NumDescriptors = 1;
    // The ranges are registers t1, t2 and s1. Textures and samplers are numbered apart, so both
    // may use 1.
    ranges[i].BaseShaderRegister = i < 2 ? UINT(i + 1) : 1;
    ranges[i].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
  }
  D3D12_ROOT_PARAMETER params[4] = {};
  params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  params[0].Descriptor.ShaderRegister = 0;
  params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  // Parameters 1 to 3 are the tables for ranges 0 to 2. drawQuad sets them by these numbers, so
  // the order must change in both places. The ranges array has to stay alive until the signature
  // is serialized.
  for (int i = 1; i < 4; ++i) {
    params[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[i].DescriptorTable.NumDescriptorRanges = 1;
    params[i].DescriptorTable.pDescriptorRanges = &ranges[i - 1];
    params[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  }
  // A fixed point sampler at s2. It is part of the root signature and takes no slot in the sampler
  // heap.
  D3D12_STATIC_SAMPLER_DESC frameSampler{};
  frameSampler.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  frameSampler.AddressU = frameSampler.AddressV = frameSampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  frameSampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  frameSampler.MinLOD = 0;
  frameSampler.MaxLOD = FLT_MAX;
  frameSampler.ShaderRegister = 2;
  frameSampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC rootDesc{};
  rootDesc.NumParameters = 4;
  rootDesc.pParameters = params;
  rootDesc.NumStaticSamplers = 1;
  rootDesc.pStaticSamplers = &frameSampler;
  // Needed by the draw pipelines, which have a vertex layout; the fill pipelines have none.
  rootDesc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  ID3DBlob* blob = nullptr;
  ID3DBlob* blobErrors = nullptr;
  hr = d3d12sys::serializeRootSignature(&rootDesc, &blob, &blobErrors);
  releaseCom(blobErrors);
  if (SUCCEEDED(hr) && blob)
    hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&rootSignature));
  releaseCom(blob);
  if (FAILED(hr) || !rootSignature) return fail(error, d3d12Failure("root signature", hr));

  struct {
    Shader slot;
    std::string source;
    const char* profile;
    const char* name;
  } const programs[] = {
      {kDrawVertex, GSGpu::buildDrawVertexHlsl(), "vs_5_0", "draw vertex shader"},
      {kDrawPixel, GSGpu::buildDrawPixelHlsl(false), "ps_5_0", "draw pixel shader"},
      {kDrawPixelBlend, GSGpu::buildDrawPixelHlsl(true), "ps_5_0", "draw pixel shader, blended by the frame's alpha"},
      {kFillVertex, GSGpu::buildFillVertexHlsl(), "vs_5_0", "fill vertex shader"},
      {kFillPixel, GSGpu::buildFillPixelHlsl(), "ps_5_0", "fill pixel shader"},
  };
  std::string compileError;
  // All programs are compiled before the check. A failure overwrites compileError and a success
  // leaves it alone, so with several failures the last one is reported.
  for (const auto& p : programs) shaders[p.slot] = d3d12CompileShader(p.source.c_str(), p.profile, p.name, compileError);
  for (ID3DBlob* s : shaders)
    if (!s) return fail(error, compileError);

  // Made directly in the sampled state, as nothing is uploaded to it, and made last because it
  // needs the shader resource heap. drawQuad binds it where a program has no second texture.
  placeholder = makeTexture(GpuDevice::TextureKind::Sampled, 1, 1, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  if (placeholder.empty()) return fail(error, "a texture");
  return true;
}

D3d12Texture D3d12Device::createTexture(GpuDevice::TextureKind kind, int32_t width, int32_t height) {
  return makeTexture(kind, width, height, kindFormat(kind).initial);
}

// Makes the resource and the views its kind needs. A failure is printed and gives back an empty
// texture, which the context's methods skip.
D3d12Texture D3d12Device::makeTexture(GpuDevice::TextureKind kind, int32_t width, int32_t height,
                                      D3D12_RESOURCE_STATES initial) {
  D3d12Texture t;
  if (!device) return t;
  // Sizes below 1 are raised to 1, and the record keeps the raised size, not the one asked for.
  width = width < 1 ? 1 : width;
  height = height < 1 ? 1 : height;
  const KindFormat f = kindFormat(kind);
  const D3D12_HEAP_PROPERTIES heapProps = CD3DX12_HEAP_PROPERTIES(D3D12_HEAP_TYPE_DEFAULT);
  // The numbers after the size are one array slice, one mip level, one sample and sample quality
  // 0.
  const D3D12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Tex2D(f.resource, UINT64(width), UINT(height), 1, 1, 1, 0,
                                                                f.flags);
  D3D12_CLEAR_VALUE clearValue{};
  clearValue.Format = f.target;
  // The clear value is all zeros, the same depth that D3d12CommandContext::clear writes, so the
  // driver can use its fast clear.
  HRESULT hr = device->CreateCommittedResource(&heapProps, D3D12_HEAP_FLAG_NONE, &desc, initial,
                                               isTarget(kind) ? &clearValue : nullptr, IID_PPV_ARGS(&t.resource));
  if (FAILED(hr)) {
    printFailure("a texture", hr);
    t.resource = nullptr;
    return t;
  }
  t.state = initial;
  t.kind = kind;
  t.width = width;
  t.height = height;
  t.srvIndex = shaderResources.allocate();
  if (t.srvIndex < 0) {
    std::fputs("[d3d12] no room for another texture\n", stderr);
    // The resource is released by the destructor of t; no GPU work has named it yet.
    return D3d12Texture{};
  }
  D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
  // The format must be given explicitly, because a view cannot take one from a typeless depth
  // resource.
  srv.Format = f.view;
  srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Texture2D.MipLevels = 1;
  device->CreateShaderResourceView(t.resource, &srv, shaderResources.cpu(t.srvIndex));
  if (kind == GpuDevice::TextureKind::ColourTarget || kind == GpuDevice::TextureKind::FloatTarget) {
    t.targetIndex = renderTargets.allocate();
    // Without a free target slot the index stays negative: the texture can still be sampled, but
    // clear and setTargets pass it by.
    if (t.targetIndex >= 0) device->CreateRenderTargetView(t.resource, nullptr, renderTargets.cpu(t.targetIndex));
  } else if (kind == GpuDevice::TextureKind::DepthTarget) {
    t.targetIndex = depthStencils.allocate();
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
    dsv.Format = DXGI_FORMAT_D32_FLOAT;
    dsv.ViewDimension = D3D12_DSV_DIMENSION_TEXTURE2D;
    if (t.targetIndex >= 0) device->CreateDepthStencilView(t.resource, &dsv, depthStencils.cpu(t.targetIndex));
  }
  return t;
}

// Turns a key into a full pipeline description. Codes out of range fall back to a table's default
// entry or are masked, so the tables are never read past their end.
D3D12_GRAPHICS_PIPELINE_STATE_DESC D3d12Device::pipelineDesc(const GpuDevice::PipelineKey& key) const {
  const bool fill = key.program == GpuDevice::PipelineKey::kFill;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = rootSignature;
  ID3DBlob* vs = shaders[fill ? kFillVertex : kDrawVertex];
  ID3DBlob* ps = shaders[fill ? kFillPixel : key.program == GpuDevice::PipelineKey::kDrawFrameBlend ? kDrawPixelBlend
                                                                                                    : kDrawPixel];
  if (vs) desc.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  if (ps) desc.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  D3D12_RENDER_TARGET_BLEND_DESC& b = desc.BlendState.RenderTarget[0];
  b.BlendEnable = key.blend ? TRUE : FALSE;
  b.BlendOp = kBlendOps[key.equation < 3 ? key.equation : 0];
  b.SrcBlend = factor(kBlendFactors, key.srcColour);
  b.DestBlend = factor(kBlendFactors, key.dstColour);
  b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  b.SrcBlendAlpha = factor(kAlphaFactors, key.srcAlpha);
  b.DestBlendAlpha = factor(kAlphaFactors, key.dstAlpha);
  b.LogicOp = D3D12_LOGIC_OP_NOOP;
  // Four bits, one each for red, green, blue and alpha: 7 writes colour and leaves alpha
  // untouched.
  b.RenderTargetWriteMask = UINT8(key.writeMask & 15);
  desc.SampleMask = UINT_MAX;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  // Direct3D writes no depth while the test is off, so depthWrite counts only with a nonzero
  // depthTest. Code 1, ALWAYS, is the way to write depth without comparing.
  desc.DepthStencilState.DepthEnable = key.depthTest ? TRUE : FALSE;
  desc.DepthStencilState.DepthFunc = kDepthTests[key.depthTest < 4 ? key.depthTest : 0];
  desc.DepthStencilState.DepthWriteMask = key.depthWrite ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  desc.DepthStencilState.StencilEnable = FALSE;
  // One vertex is 32 bytes: three floats at 0, three more at 12, four colour bytes at 24 and one
  // float at 28. Code that fills vertex buffers has to keep to these offsets.
  static constexpr D3D12_INPUT_ELEMENT_DESC kVertexLayout[] = {
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 1, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 2, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 24, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 3, DXGI_FORMAT_R32_FLOAT, 0, 28, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
  };
  if (!fill) desc.InputLayout = {kVertexLayout, 4};
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  static const DXGI_FORMAT kTargetFormats[] = {DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R32_FLOAT,
                                               DXGI_FORMAT_UNKNOWN};
  if (key.format != GpuDevice::PipelineKey::kNoTarget) {
    // With kNoTarget the count stays 0 and only depth is written. Otherwise the format must match
    // the bound target, so the swap chain has its own case.
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = key.format == GpuDevice::PipelineKey::kSwapChain ? swapChainFormat
                                                                           : kTargetFormats[key.format & 3];
  }
  if (key.depthTest) desc.DSVFormat = DXGI_FORMAT_D32_FLOAT;
  desc.SampleDesc.Count = 1;
  return desc;
}

// Builds a pipeline on first use and keeps it until the device is destroyed; callers must not
// release it. The lock is held while building, so two threads asking for one key do not build it
// twice.
ID3D12PipelineState* D3d12Device::pipelineState(const GpuDevice::PipelineKey& key) {
  std::lock_guard<std::mutex> lock(pipelineLock);
  const uint64_t packed = key.packed();
  if (auto it = pipelines.find(packed); it != pipelines.end()) return it->second;
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = pipelineDesc(key);
  ID3D12PipelineState* state = nullptr;
  const HRESULT hr = device ? device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&state)) : E_POINTER;
  if (FAILED(hr)) {
    state = nullptr;
    printFailure("a pipeline state", hr);
    flushDebugMessages();
  }
  // A failure is stored as null too, so a bad key is printed once and later calls answer null
  // without trying again.
  pipelines.emplace(packed, state);
  return state;
}

void D3d12Device::waitForFence(uint64_t value) {
  if (fence) waitOnFence(fence, value);
}

// Signals a new value behind all work already queued and waits for it. With fenceValue at 41 it
// signals and awaits 42. Commands still being recorded are not covered, so submit them first.
void D3d12Device::waitIdle() {
  uint64_t value = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    if (!queue || !fence) return;
    value = ++fenceValue;
    queue->Signal(fence, value);
  }
  // The wait is outside queueLock, so other threads can go on submitting.
  waitForFence(value);
}

void D3d12Device::retireTexture(D3d12Texture& texture, uint64_t value) {
  if (texture.empty() && texture.srvIndex < 0 && texture.targetIndex < 0) return;
  Retired r;
  r.fenceValue = value;
  r.resource = texture.resource;
  r.srvIndex = texture.srvIndex;
  r.targetIndex = texture.targetIndex;
  // Target slots come from two heaps, so the kind is remembered to return the slot to the right
  // one.
  r.depth = texture.kind == GpuDevice::TextureKind::DepthTarget;
  // Cleared first, because the assignment below would otherwise release the resource that r now
  // holds.
  texture.resource = nullptr;
  texture = D3d12Texture{};
  std::lock_guard<std::mutex> lock(retireLock);
  retired.push_back(r);
}

void D3d12Device::releaseResource(Retired& r) {
  shaderResources.release(r.srvIndex);
  (r.depth ? depthStencils : renderTargets).release(r.targetIndex);
  releaseCom(r.resource);
}

void D3d12Device::drainRetired() {
  if (!fence) return;
  const uint64_t completed = fence->GetCompletedValue();
  std::lock_guard<std::mutex> lock(retireLock);
  // Frees from the front and stops at the first value not reached: with 5, 6 and 8 queued and the
  // fence at 6, two go. An entry queued slightly out of order is only freed later, never too
  // early.
  while (!retired.empty() && retired.front().fenceValue <= completed) {
    releaseResource(retired.front());
    retired.pop_front();
  }
}

void D3d12Device::flushDebugMessages() {
  if (!infoQueue) return;
  const UINT64 count = infoQueue->GetNumStoredMessages();
  for (UINT64 i = 0; i < count; ++i) {
    SIZE_T size = 0;
    // The first call asks only for the size, as messages vary in length; the second fills a buffer
    // of that size.
    if (FAILED(infoQueue->GetMessage(i, nullptr, &size)) || size == 0) continue;
    std::unique_ptr<char[]> bytes(new char[size]);
    auto* message = reinterpret_cast<D3D12_MESSAGE*>(bytes.get());
    if (SUCCEEDED(infoQueue->GetMessage(i, message, &size)))
      std::fprintf(stderr, "[d3d12] %s\n", message->pDescription);
  }
  // Emptied so that the next flush does not print the same messages again.
  infoQueue->ClearStoredMessages();
}

D3D12_GPU_DESCRIPTOR_HANDLE D3d12Device::sampler(bool linear) const {
  D3D12_GPU_DESCRIPTOR_HANDLE h = samplerHeap->GetGPUDescriptorHandleForHeapStart();
  h.ptr += UINT64(linear ? 1 : 0) * samplerIncrement;
  return h;
}

D3d12Device::~D3d12Device() {
  // Withdrawn before anything is released, so d3d12Device() stops handing out this device. A
  // different published device is left in place.
  if (d3d12Device() == this) publishD3d12Device(nullptr);
  placeholder = D3d12Texture{};
  presentTargets[0] = D3d12Texture{};
  presentTargets[1] = D3d12Texture{};
  // The slots go back to heaps that are members, which still exist here and release themselves
  // after this body.
  for (Retired& r : retired) releaseResource(r);
  retired.clear();
  for (auto& [key, state] : pipelines) releaseCom(state);
  pipelines.clear();
  for (ID3DBlob*& s : shaders) releaseCom(s);
  releaseCom(rootSignature);
  releaseCom(samplerHeap);
  releaseCom(infoQueue);
  releaseCom(fence);
  releaseCom(queue);
  releaseCom(device);
  d3d12sys::release(factory);
  factory = nullptr;
}

// The acquire load pairs with the release store below: a thread that gets the pointer also sees
// everything written to the device before it was published.
D3d12Device* d3d12Device() { return published.load(std::memory_order_acquire); }
void publishD3d12Device(D3d12Device* device) { published.store(device, std::memory_order_release); }

}  // namespace zant::video
