#pragma once

#include <cstddef>
#include <string>

#include "gpu/d3d12_headers.h"

// What Direct3D 12 needs beyond d3d12.h: the system libraries, DXGI (the
// factory, the adapters and the swap chain) and the HLSL compiler. A Windows
// build loads "dxgi.dll", "d3d12.dll" and "d3dcompiler_47.dll" from the system
// folder only (a bare name would also search the program's folder and the
// current directory). This build has none of them: every call answers
// kNotInThisBuild and leaves its outputs null.
namespace zant::video::d3d12sys {

// ERROR_MOD_NOT_FOUND as a result code.
inline constexpr HRESULT kNotInThisBuild = HRESULT(0x8007007EL);

// DXGI objects, opaque here: the factory (version 4 interface) and a swap
// chain (version 3 interface).
struct Factory;
struct SwapChain;

// True when this build can run Direct3D 12 at all.
bool available();
// Loads the three libraries; false with `missing` naming the first one that
// could not be loaded.
bool loadLibraries(std::string& missing);

HRESULT getDebugInterface(REFIID iid, void** out);
HRESULT createDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID iid, void** out);
HRESULT serializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, ID3DBlob** blob, ID3DBlob** errors);
// Compiles HLSL text with entry point "main", optimisation level 3 and IEEE
// strictness, no macros and no include handler.
HRESULT compile(const char* source, size_t size, const char* name, const char* profile, ID3DBlob** code,
                ID3DBlob** errors);

HRESULT createFactory(Factory** out);
void release(Factory* factory);
// Calls `tryAdapter` (adapter, description in UTF-8) for each adapter whose
// software flag equals `software`, in high-performance order when the
// factory has the version 6 interface, else in plain order, until it
// answers true; false when the adapters ran out first.
bool chooseAdapter(Factory* factory, bool software, bool (*tryAdapter)(IUnknown* adapter, const char* description,
                                                                         void* user),
                   void* user);

// A flip-discard swap chain of two buffers on the queue for the window
// (stretch scaling, alpha ignored, no flags), with the factory told to leave
// the window alone (no window-change handling, no Alt+Enter).
HRESULT createSwapChain(Factory* factory, ID3D12CommandQueue* queue, void* window, int width, int height,
                        DXGI_FORMAT format, SwapChain** out);
void release(SwapChain* swapChain);
HRESULT buffer(SwapChain* swapChain, UINT index, ID3D12Resource** out);
UINT currentBackBufferIndex(SwapChain* swapChain);
HRESULT resizeBuffers(SwapChain* swapChain, UINT count, int width, int height, DXGI_FORMAT format);
HRESULT present(SwapChain* swapChain, UINT syncInterval);

}  // namespace zant::video::d3d12sys
