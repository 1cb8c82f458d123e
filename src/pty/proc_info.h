// What the process table says about a session: working directory and the program
// running in the foreground. Every failure reads as empty.
#pragma once

#include <string>
#include <vector>

namespace yorbe {

std::string readShellCwd(int pid);
// The command name, trimmed of white space.
std::string readComm(int pid);
// Children of the process's main thread; empty when unreadable or pid <= 0.
std::vector<int> readChildren(int pid);
// Follows the highest-numbered child at most 64 times; returns where the walk ends.
int deepestForeground(int pid);
// The comm of the deepest descendant, or empty when the process has no children.
std::string foregroundName(int pid);

}  // namespace yorbe
