// How a session started by yorbed-attach reports its exit status: its command runs the
// user's shell and then prints a private operating-system command carrying the status,
// which terminals ignore. The output filter takes the marker out of the stream and
// remembers the status; everything else passes unchanged, also when the marker is split
// across chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

// The session command: the shell of the session's environment, then the marker.
std::string sessionCommandWithExitMarker();

class exitMarkerFilter {
 public:
  // Appends the bytes to show to out.
  void feed(std::string_view in, std::string& out);
  // Whether in can be shown unchanged (no marker start in it and nothing held back);
  // a quick test for the common case.
  bool passesUnchanged(std::string_view in) const;
  std::optional<int> status() const { return status_; }

 private:
  std::string held_;  // a possible marker start carried over from the last chunk
  std::optional<int> status_;
};

}  // namespace yorbe
