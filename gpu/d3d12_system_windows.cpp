// The Windows side of the Direct3D 12 system seam. Each library is loaded
// from the system folder only: a bare name would also search the program's
// folder and the current directory.
#include <d3dcompiler.h>
#include <dxgi1_6.h>

#include "gpu/d3d12_system.h"

namespace zant::video::d3d12sys {

// Holds one COM reference, given back by release(Factory*), which also deletes the wrapper.
struct Factory {
  IDXGIFactory4* factory = nullptr;
};
struct SwapChain {
  IDXGISwapChain3* chain = nullptr;
};

namespace {

// Entry points found by loadLibraries. Until it has run they are null, and the wrappers below
// answer kNotInThisBuild.
struct Libraries {
  bool tried = false, loaded = false;
  const char* missing = "";
  decltype(&CreateDXGIFactory1) createFactory = nullptr;
  PFN_D3D12_CREATE_DEVICE createDevice = nullptr;
  PFN_D3D12_GET_DEBUG_INTERFACE getDebugInterface = nullptr;
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serializeRootSignature = nullptr;
  pD3DCompile compile = nullptr;
};

Libraries& libraries() {
  static Libraries l;
  return l;
}

HMODULE systemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// A null module gives a null pointer, so a library that failed to load and one that lacks the
// export look the same to the caller.
template <class F>
F entry(HMODULE module, const char* name) {
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

bool available() { return true; }

bool loadLibraries(std::string& missing) {
  Libraries& l = libraries();
  if (!l.tried) {
    // Set before the attempt, so a failure is remembered too: later calls repeat the first answer
    // and load nothing again.
    l.tried = true;
    // The module handles are not kept and never freed, which leaves the entry points valid for the
    // life of the process.
    HMODULE dxgi = systemLibrary(L"dxgi.dll");
    HMODULE d3d12 = systemLibrary(L"d3d12.dll");
    HMODULE compiler = systemLibrary(L"d3dcompiler_47.dll");
    l.createFactory = entry<decltype(&CreateDXGIFactory1)>(dxgi, "CreateDXGIFactory1");
    l.createDevice = entry<PFN_D3D12_CREATE_DEVICE>(d3d12, "D3D12CreateDevice");
    l.getDebugInterface = entry<PFN_D3D12_GET_DEBUG_INTERFACE>(d3d12, "D3D12GetDebugInterface");
    l.serializeRootSignature = entry<PFN_D3D12_SERIALIZE_ROOT_SIGNATURE>(d3d12, "D3D12SerializeRootSignature");
    l.compile = entry<pD3DCompile>(compiler, "D3DCompile");
    // The first gap wins: with d3d12.dll and the compiler both absent, the answer is "d3d12.dll".
    // getDebugInterface is not tested here, so lacking it doesn't fail the load; only the debug
    // call then answers kNotInThisBuild.
    l.missing = !l.createFactory                                ? "dxgi.dll"
                : !l.createDevice || !l.serializeRootSignature ? "d3d12.dll"
                : !l.compile                                    ? "d3dcompiler_47.dll"
                                                                : "";
    l.loaded = *l.missing == '\0';
  }
  missing = l.missing;
  return l.loaded;
}

HRESULT getDebugInterface(REFIID iid, void** out) {
  *out = nullptr;
  return libraries().getDebugInterface ? libraries().getDebugInterface(iid, out) : kNotInThisBuild;
}

HRESULT createDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID iid, void** out) {
  *out = nullptr;
  return libraries().createDevice ? libraries().createDevice(adapter, level, iid, out) : kNotInThisBuild;
}

HRESULT serializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, ID3DBlob** blob, ID3DBlob** errors) {
  *blob = *errors = nullptr;
  // Failure text, when there is any, comes back in `errors` as a blob that the caller must
  // release, as it must `blob`.
  return libraries().serializeRootSignature
             ? libraries().serializeRootSignature(desc, D3D_ROOT_SIGNATURE_VERSION_1, blob, errors)
             : kNotInThisBuild;
}

HRESULT compile(const char* source, size_t size, const char* name, const char* profile, ID3DBlob** code,
                ID3DBlob** errors) {
  *code = *errors = nullptr;
  if (!libraries().compile) return kNotInThisBuild;
  // The length is passed explicitly, so the source needs no terminating null. With a null include
  // handler, an #include in the HLSL fails to compile.
  return libraries().compile(source, size, name, nullptr, nullptr, "main", profile,
                             D3DCOMPILE_OPTIMIZATION_LEVEL3 | D3DCOMPILE_IEEE_STRICTNESS, 0, code, errors);
}

HRESULT createFactory(Factory** out) {
  *out = nullptr;
  if (!libraries().createFactory) return kNotInThisBuild;
  IDXGIFactory4* factory = nullptr;
  // Asks for the version 4 interface directly, so a system without it fails here and no wrapper is
  // allocated.
  const HRESULT hr = libraries().createFactory(IID_PPV_ARGS(&factory));
  if (FAILED(hr)) return hr;
  *out = new Factory{factory};
  return S_OK;
}

void release(Factory* factory) {
  if (!factory) return;
  if (factory->factory) factory->factory->Release();
  delete factory;
}

bool chooseAdapter(Factory* factory, bool software, bool (*tryAdapter)(IUnknown*, const char*, void*), void* user) {
  if (!factory || !factory->factory) return false;
  IDXGIFactory6* ordered = nullptr;
  // Result ignored on purpose: without the version 6 interface `ordered` stays null and the loop
  // falls back to EnumAdapters1.
  factory->factory->QueryInterface(IID_PPV_ARGS(&ordered));
  bool found = false;
  for (UINT i = 0; !found; ++i) {
    IDXGIAdapter1* adapter = nullptr;
    const HRESULT hr = ordered ? ordered->EnumAdapterByGpuPreference(i, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                                     IID_PPV_ARGS(&adapter))
                               : factory->factory->EnumAdapters1(i, &adapter);
    // Asking past the last adapter gives DXGI_ERROR_NOT_FOUND, the normal end of the loop. Any
    // other failure ends it too, since no adapter was returned to look at.
    if (hr == DXGI_ERROR_NOT_FOUND || FAILED(hr)) break;
    DXGI_ADAPTER_DESC1 desc{};
    adapter->GetDesc1(&desc);
    const bool isSoftware = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    // Adapters of the other sort are skipped without calling tryAdapter. With software false and a
    // list of hardware, software, hardware, it is offered indices 0 and 2, and index 2 only if it
    // refused 0.
    if (isSoftware == software) {
      char name[129] = {};
      WideCharToMultiByte(CP_UTF8, 0, desc.Description, -1, name, 128, nullptr, nullptr);
      // Both arguments are lent for the call only: the name is a local buffer and the adapter is
      // released just below. A callback that keeps the adapter must add its own reference, and
      // must copy the name.
      found = tryAdapter(adapter, name, user);
    }
    adapter->Release();
  }
  if (ordered) ordered->Release();
  return found;
}

HRESULT createSwapChain(Factory* factory, ID3D12CommandQueue* queue, void* window, int width, int height,
                        DXGI_FORMAT format, SwapChain** out) {
  *out = nullptr;
  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = UINT(width);
  desc.Height = UINT(height);
  desc.Format = format;
  // Flip-model swap chains accept neither multisampled buffers nor fewer than two of them, so
  // these two values are tied to the swap effect below.
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  desc.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
  IDXGISwapChain1* chain = nullptr;
  const HWND hwnd = static_cast<HWND>(window);
  // In Direct3D 12 the first argument is the command queue that presents, not the device.
  HRESULT hr = factory->factory->CreateSwapChainForHwnd(queue, hwnd, &desc, nullptr, nullptr, &chain);
  if (FAILED(hr)) return hr;
  IDXGISwapChain3* chain3 = nullptr;
  // Version 3 is needed for GetCurrentBackBufferIndex. The query takes a reference of its own, so
  // the version 1 pointer can be released straight after.
  const HRESULT query = chain->QueryInterface(IID_PPV_ARGS(&chain3));
  chain->Release();
  if (FAILED(query)) return hr;
  factory->factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
  *out = new SwapChain{chain3};
  return S_OK;
}

// Accepts null. References obtained through buffer() are separate, and their holders must release
// them themselves.
void release(SwapChain* swapChain) {
  if (!swapChain) return;
  if (swapChain->chain) swapChain->chain->Release();
  delete swapChain;
}

HRESULT buffer(SwapChain* swapChain, UINT index, ID3D12Resource** out) {
  *out = nullptr;
  // GetBuffer adds a reference that the caller owns and must release before calling resizeBuffers.
  return swapChain ? swapChain->chain->GetBuffer(index, IID_PPV_ARGS(out)) : kNotInThisBuild;
}

UINT currentBackBufferIndex(SwapChain* swapChain) {
  // The answer for a null chain, 0, is also a real buffer index, so it can't be used to detect a
  // missing chain.
  return swapChain ? swapChain->chain->GetCurrentBackBufferIndex() : 0;
}

HRESULT resizeBuffers(SwapChain* swapChain, UINT count, int width, int height, DXGI_FORMAT format) {
  // ResizeBuffers fails while any reference to a back buffer is still held, and the GPU must have
  // finished with the buffers first. The final 0 matches the flags the chain was created with.
  return swapChain ? swapChain->chain->ResizeBuffers(count, UINT(width), UINT(height), format, 0) : kNotInThisBuild;
}

HRESULT present(SwapChain* swapChain, UINT syncInterval) {
  // An interval of 0 presents without waiting for vertical sync; 1 waits for the next one.
  return swapChain ? swapChain->chain->Present(syncInterval, 0) : kNotInThisBuild;
}

}  // namespace zant::video::d3d12sys
