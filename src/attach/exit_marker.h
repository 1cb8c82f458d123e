// How a session started by yorbed-attach reports its exit status: its command runs the
// user's shell and then prints a private operating-system command carrying the status,
// which terminals ignore. The marker carries a secret that only the client that made
// the session knows (it is in that session's command, never in its output before the
// end), so output that merely looks like a marker (a file shown with cat, a remote
// host's output) cannot forge the status. The output filter takes a marker with the
// secret out of the stream and remembers the status; everything else passes
// unchanged, also when the marker is split across chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

// The session command: the shell of the session's environment, then the marker with
// the secret (letters and digits only).
std::string sessionCommandWithExitMarker(std::string_view secret);

class exitMarkerFilter {
 public:
  // With an empty secret nothing is ever taken for a marker.
  explicit exitMarkerFilter(std::string_view secret = {});
  // Appends the bytes to show to out.
  void feed(std::string_view in, std::string& out);
  // Whether in can be shown unchanged (no marker start in it and nothing held back);
  // a quick test for the common case.
  bool passesUnchanged(std::string_view in) const;
  std::optional<int> status() const { return status_; }

 private:
  std::string prefix_;  // the marker up to its status digits; empty without a secret
  std::string held_;    // a possible marker start carried over from the last chunk
  std::optional<int> status_;
};

}  // namespace yorbe
