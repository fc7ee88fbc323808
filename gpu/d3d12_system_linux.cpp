/*
 * Lets code written against the Direct3D 12 seam compile and link where those system libraries
 * don't exist. available() and loadLibraries() say no, calls that return an HRESULT give
 * kNotInThisBuild, and output pointers are nulled through one helper. No state is kept, so calls
 * may come in any order.
 */
#include "gpu/d3d12_system.h"

namespace zant::video::d3d12sys {

namespace {
template <class T>
HRESULT none(T** out) {
  if (out) *out = nullptr;
  return kNotInThisBuild;
}
}  // namespace

bool available() { return false; }

bool loadLibraries(std::string& missing) {
  // Names the library that the Windows build checks first, so a caller's message has the same form
  // on both.
  missing = "dxgi.dll";
  return false;
}

HRESULT getDebugInterface(REFIID, void** out) { return none(out); }
HRESULT createDevice(IUnknown*, D3D_FEATURE_LEVEL, REFIID, void** out) { return none(out); }
HRESULT serializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC*, ID3DBlob** blob, ID3DBlob** errors) {
  // Result dropped on purpose: this call only nulls the second output.
  none(errors);
  return none(blob);
}
HRESULT compile(const char*, size_t, const char*, const char*, ID3DBlob** code, ID3DBlob** errors) {
  none(errors);
  return none(code);
}

HRESULT createFactory(Factory** out) { return none(out); }
void release(Factory*) {}
bool chooseAdapter(Factory*, bool, bool (*)(IUnknown*, const char*, void*), void*) { return false; }

HRESULT createSwapChain(Factory*, ID3D12CommandQueue*, void*, int, int, DXGI_FORMAT, SwapChain** out) {
  return none(out);
}
void release(SwapChain*) {}
HRESULT buffer(SwapChain*, UINT, ID3D12Resource** out) { return none(out); }
UINT currentBackBufferIndex(SwapChain*) { return 0; }
HRESULT resizeBuffers(SwapChain*, UINT, int, int, DXGI_FORMAT) { return kNotInThisBuild; }
HRESULT present(SwapChain*, UINT) { return kNotInThisBuild; }

}  // namespace zant::video::d3d12sys
