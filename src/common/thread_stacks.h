// Stacks of every thread of this process, for stall dumps and crash reports.
#pragma once

#include <cstddef>
#include <string>

namespace yorbe {

// The call stack of each thread, one block per thread headed "thread <tid>:", cut
// at limit bytes. Threads that do not answer within a short time are named without
// a stack.
std::string allThreadStacks(size_t limit);

// One line per frame, each indented by two spaces.
std::string formatStackFrames(void* const* frames, int count);

// From now on a fatal signal (segmentation fault, abort, bus or arithmetic error,
// illegal instruction) writes the stacks of all threads to standard error before
// the process dies as it would have.
void installAllThreadCrashReports();

}  // namespace yorbe
