// SHA-256 of a whole file, for the fingerprints of executables.
#pragma once

#include <string>

namespace yorbe {

// The digest, as 64 lowercase hex digits, of the regular file open on fd (read from
// its start, whatever its offset); empty when the file is empty, not a regular file
// or cannot be read.
std::string fileSha256Hex(int fd);
// The same for the file at path (for a process, /proc/PID/exe reads as the file it
// runs even after that was replaced).
std::string fileSha256Hex(const std::string& path);

}  // namespace yorbe
