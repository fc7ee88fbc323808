#pragma once

// Direct3D 12's declarations. On Linux they come from the DirectX-Headers
// package through its Windows-type adapter; DXGI and the HLSL compiler have
// no declarations there and are reached only through gpu/d3d12_system.h.
#ifdef _WIN32
#include <windows.h>
#else
#include <wsl/winadapter.h>
#endif
#include <d3d12.h>
#include <d3dx12.h>
#ifndef _WIN32
#include <dxguids/dxguids.h>
#endif
