#pragma once

// The virtual disc's host operations over plain files, for the disc's tests
// and benchmarks: guest paths resolve as the runtime resolves them (the disc
// overlay first, then the root), files open with stdio, and every open,
// close and log line is recorded.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "iop/virtual_disc.h"

namespace zant::test {

class PlainDiscHost final : public zant::iop::VirtualDiscHost {
 public:
  explicit PlainDiscHost(std::string root = {}) : root(std::move(root)) {}
  ~PlainDiscHost() override;
  PlainDiscHost(const PlainDiscHost&) = delete;
  PlainDiscHost& operator=(const PlainDiscHost&) = delete;

  std::string discRoot() override { return root; }
  std::string resolveGuestPath(std::string_view guestPath) override;
  uint64_t openHostFile(std::string_view hostPath) override;
  bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length, uint64_t& bytesRead) override;
  void closeHostFile(uint64_t file) override;
  void log(int level, std::string_view line) override;

  std::string root;
  std::vector<std::string> opened;  // host paths, in the order they were opened
  int closes = 0;
  std::vector<std::string> logLines;
  size_t openCount() const { return files_.size(); }

 private:
  std::map<uint64_t, std::FILE*> files_;
  uint64_t nextId_ = 1;
};

}  // namespace zant::test
