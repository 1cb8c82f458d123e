// The app-control command line (`yorbe`).
#pragma once

#include <string>
#include <vector>

namespace yorbe {

// Runs one CLI command with the arguments after the program name; returns the exit code.
int runCLI(const std::vector<std::string>& args);

}  // namespace yorbe
