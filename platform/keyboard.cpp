/*
 * Asks the X server directly for the keyboard's state, over a connection opened and closed within
 * each call. Every step that fails answers "not held".
 */
#include "platform/keyboard.h"

#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>

namespace zant::platform {

bool shiftKeyHeld() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;

  // The X library is loaded only here, so the program starts on systems
  // without it; it stays loaded once asked.
  void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!x11) return false;
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  using QueryKeymap = int (*)(void*, char*);
  using KeysymToKeycode = unsigned char (*)(void*, unsigned long);
  // Resolved by name, so the program has no link-time dependency on the library.
  auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  auto query = reinterpret_cast<QueryKeymap>(dlsym(x11, "XQueryKeymap"));
  auto keycode = reinterpret_cast<KeysymToKeycode>(dlsym(x11, "XKeysymToKeycode"));
  if (!open || !close || !query || !keycode) return false;

  void* connection = open(nullptr);
  if (!connection) return false;
  // XQueryKeymap fills 256 bits, one for each keycode.
  char keys[32] = {};
  query(connection, keys);
  bool held = false;
  constexpr unsigned long kShiftLeft = 0xFFE1, kShiftRight = 0xFFE2;
  for (unsigned long sym : {kShiftLeft, kShiftRight}) {
    const unsigned code = keycode(connection, sym);
    // Keycode 50 is bit 2 of byte 6. Code 0 means that the layout has no such key. The cast avoids
    // shifting a negative char.
    if (code != 0 && ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1u)) held = true;
  }
  close(connection);
  return held;
}

}  // namespace zant::platform
