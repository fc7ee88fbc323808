/*
 * Opens and closes rows of a FioTable directly: the path is parsed, a memory or stdio file is made
 * from it, and the row goes in under the next descriptor.
 */
#include "tests/support/guest_files_double.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "iop/iop_path.h"
#include "runtime/host_paths.h"

namespace zant::test {

int32_t fakeFioOpen(FioTable& table, const Rom0FileMap& rom0, const std::string& guestPath, const char* mode) {
  IopPath parsed = parseIopPath(guestPath);
  if (parsed.kind == IopPathKind::none) return -1;
  std::unique_ptr<IPS2OpenFile> file;
  std::string hostPath;
  if (parsed.kind == IopPathKind::rom) {
    const Rom0FileMap::Bytes* bytes = rom0.find(normaliseRom0Path(parsed.relative));
    if (!bytes) return -1;
    file = std::make_unique<MemoryOpenFile>(*bytes);
  } else {
    const HostPaths& paths = HostPaths::instance();
    std::filesystem::path resolved;
    if (!resolveHostPath(guestPath, paths.hostRoot, paths.cdRoot, paths.mcRoot, resolved)) return -1;
    std::FILE* stream = std::fopen(resolved.c_str(), mode);
    if (!stream) return -1;
    file = std::make_unique<HostOpenFile>(stream);
    hostPath = resolved.string();
  }
  // Locked only once the file is open, so a failed open uses up no descriptor.
  std::lock_guard<std::mutex> guard(table.mutex);
  // Descriptors start at 3: a nextDescriptor of 0 yields 3 and leaves 4 for the next open.
  int32_t descriptor = table.nextDescriptor < 3 ? 3 : table.nextDescriptor;
  table.nextDescriptor = descriptor + 1;
  table.rows.emplace(descriptor, OpenFileEntry{descriptor, std::move(file), parsed.device, guestPath, hostPath});
  return descriptor;
}

bool fakeFioClose(FioTable& table, int32_t descriptor) {
  std::lock_guard<std::mutex> guard(table.mutex);
  // erase returns the number of rows removed, which is 0 for an unknown descriptor.
  return table.rows.erase(descriptor) == 1;
}

}  // namespace zant::test
