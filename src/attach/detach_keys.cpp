/*
 * Passes keystrokes through one byte at a time while watching for the detach sequence; st_
 * survives between calls, so the sequence may be split over several reads.
 */
#include "attach/detach_keys.h"

namespace yorbe {

detachKeyFilter::outcome detachKeyFilter::feed(std::string_view keys) {
  outcome out;
  out.forward.reserve(keys.size() + 1);
  for (char c : keys) {
    if (st_ == state::afterTilde) {
      if (c == '.') {
        out.detach = true;
        return out;
      }
      // The withheld "~" goes out first, then c is treated as ordinary input, so "~" and Enter are
      // both sent and a new line starts.
      out.forward += '~';
      st_ = state::inLine;
      if (c == '~') continue;  // "~~": one tilde
    } else if (st_ == state::lineStart && c == '~') {
      st_ = state::afterTilde;
      continue;
    }
    out.forward += c;
    st_ = (c == '\r' || c == '\n') ? state::lineStart : state::inLine;
  }
  return out;
}

}  // namespace yorbe
