/*
 * Serves disc reads from ordinary files under one root folder, keeping what was opened, closed and
 * logged for tests to inspect. A guest path is resolved to a host path, opened for a numeric id,
 * then read and closed by that id; an empty path or id 0 signals failure.
 */
#include "tests/support/disc_host_double.h"

#include <filesystem>

#include "runtime/host_paths.h"

namespace zant::test {

PlainDiscHost::~PlainDiscHost() {
  for (auto& [id, file] : files_) std::fclose(file);
}

std::string PlainDiscHost::resolveGuestPath(std::string_view guestPath) {
  std::filesystem::path host;
  if (!resolveHostPath(guestPath, root, root, root, host)) return {};
  return host.string();
}

uint64_t PlainDiscHost::openHostFile(std::string_view hostPath) {
  if (hostPath.empty()) return 0;
  std::FILE* file = std::fopen(std::string(hostPath).c_str(), "rb");
  if (file == nullptr) return 0;
  opened.emplace_back(hostPath);
  files_[nextId_] = file;
  return nextId_++;
}

bool PlainDiscHost::readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                                 uint64_t& bytesRead) {
  bytesRead = 0;
  auto it = files_.find(file);
  if (it == files_.end() || fseeko(it->second, off_t(offset), SEEK_SET) != 0) return false;
  bytesRead = std::fread(destination, 1, length, it->second);
  // Reaching the end is no failure: asking for 100 bytes with 10 left returns true and bytesRead
  // 10.
  if (bytesRead < length && std::ferror(it->second)) {
    std::clearerr(it->second);
    return false;
  }
  return true;
}

void PlainDiscHost::closeHostFile(uint64_t file) {
  auto it = files_.find(file);
  // Unknown ids are ignored and not counted in closes.
  if (it == files_.end()) return;
  std::fclose(it->second);
  files_.erase(it);
  ++closes;
}

void PlainDiscHost::log(int, std::string_view line) { logLines.emplace_back(line); }

}  // namespace zant::test
