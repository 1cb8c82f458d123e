// Finding an agent program along a search path and deciding how to start it: a Node
// script runs as it is when `node` is available, through `bun` when only that is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yorbe {

// The first "<entry>/<name>" along the colon-separated search path that exists, is
// not a directory and has an execute bit; empty entries and the entry equal to skipDir
// are passed over. "" when there is none.
std::string findExecutableInPath(std::string_view name, std::string_view searchPath, std::string_view skipDir);

// True when the file's first 64 bytes hold "/env node" or "/bin/node".
bool isNodeScript(const std::string& path);

bool dirExists(const std::string& path);

struct execPlan {
  std::string program;
  std::vector<std::string> argv;  // argv[0] included
};
// How to start program with args.
execPlan resolveNodeScriptExec(const std::string& program, const std::vector<std::string>& args,
                               std::string_view searchPath, std::string_view shimDir);

}  // namespace yorbe
