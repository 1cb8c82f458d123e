// Running git for the app: no shell, standard input from /dev/null, both outputs
// captured up to a cap that never slows the program, and a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace yorbe {

inline constexpr size_t kGitOutputCap = 8388608;

// A sink that keeps at most n more bytes and always accepts the whole input, so the
// writer never sees an error when the cap is reached.
struct limitedWriter {
  std::string w;
  size_t n = kGitOutputCap;
  size_t write(std::string_view p);
};

struct gitExecResult {
  int exitCode = 0;  // -1 when ended by a signal (the timeout kill included)
  std::string stdoutBytes;
  std::string stderrBytes;
};

// Runs program (normally "git", looked up in PATH) with args in cwd. Fails only when
// the program cannot be started or waited for.
result<gitExecResult> runCapturedProgram(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& cwd, std::chrono::milliseconds timeout);

}  // namespace yorbe
