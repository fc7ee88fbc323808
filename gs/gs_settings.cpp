#include "gs/gs_settings.h"

#include <cstdlib>

bool gsStatsEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_STATS");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return enabled;
}

bool gsReferenceRasteriserForced() {
  static const bool forced = [] {
    const char* v = std::getenv("ZANT_GS_REFERENCE");
    return v != nullptr && v[0] != '0';
  }();
  return forced;
}

bool gsBlockCopiesEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_BLOCK_COPIES");
    return v == nullptr || v[0] != '0';
  }();
  return enabled;
}
