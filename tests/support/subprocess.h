#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zant::test {

struct ProcessResult {
  int exitCode = -1;  // exit status when the process exited, else -1
  int signal = 0;     // the signal that ended it, else 0
  std::string out;
  std::string err;
};

// An environment change: a value sets the variable, nullopt removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs a program directly (no shell) with the given arguments (argv[0] is the
// program), the current environment changed as asked, an optional working
// folder and standard input text; collects both output streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<EnvChange>& env = {}, const std::string& cwd = "",
                         const std::string& input = "");

}  // namespace zant::test
