#pragma once

class PS2Runtime;

// A host hook: called by the runtime with itself and the hooks' user pointer.
using HostHook = void (*)(PS2Runtime* runtime, void* user);
