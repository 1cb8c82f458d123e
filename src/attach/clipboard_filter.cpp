#include "attach/clipboard_filter.h"

#include <cstring>

namespace yorbe {

namespace {

constexpr std::string_view kOSC52 = "\x1b]52;";
constexpr size_t kMaxSelection = 32;  // "c", "p", "s0": a longer one is not a selection

bool endsString(char c) { return c == '\a' || c == '\x18' || c == '\x1a'; }

// What a dropped sequence leaves in its place. Its ESC ended whatever string or
// sequence the terminal was in; without it, the bytes on either side would join (the
// "ESC ] 5" of an unfinished sequence before, "2;c;..." after, make an OSC 52 again).
// ESC \ ends the same way and does nothing else.
constexpr std::string_view kDropped = "\x1b\\";

}  // namespace

bool clipboardFilter::passesUnchanged(std::string_view in) const {
  return st_ == state::ground && std::memchr(in.data(), '\x1b', in.size()) == nullptr;
}

void clipboardFilter::feed(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    switch (st_) {
      case state::ground: {
        // Most escapes start other sequences (CSI above all): they are passed on in
        // bulk; only an ESC followed by ']' (or the chunk's last byte) is looked at.
        size_t from = i, stop = in.size();
        for (size_t at = i; at < in.size();) {
          const void* esc = std::memchr(in.data() + at, '\x1b', in.size() - at);
          if (!esc) break;
          size_t e = static_cast<size_t>(static_cast<const char*>(esc) - in.data());
          if (e + 1 < in.size() && in[e + 1] != ']') {
            at = e + 1;
            continue;
          }
          stop = e;
          break;
        }
        out.append(in.substr(from, stop - from));
        i = stop;
        if (i < in.size()) {
          held_.assign(1, '\x1b');
          st_ = state::prefix;
          ++i;
        }
        break;
      }
      case state::escape:  // an ESC ended a dropped string: it may start the next sequence
        held_.assign(1, '\x1b');
        st_ = state::prefix;
        break;
      case state::prefix: {
        char c = in[i];
        if (c == kOSC52[held_.size()]) {
          held_ += c;
          ++i;
          if (held_.size() == kOSC52.size()) st_ = state::selection;
          break;
        }
        // Not OSC 52: shown as it came; the byte is looked at again from the ground.
        out += held_;
        held_.clear();
        st_ = state::ground;
        if (c == '\x1b') {
          held_.assign(1, '\x1b');
          st_ = state::prefix;
          ++i;
        }
        break;
      }
      case state::selection: {
        char c = in[i];
        // The selection, then ';', then the data: "?" asks for a report.
        size_t semi = held_.find(';', kOSC52.size());
        if (semi != std::string::npos) {
          bool query = c == '?';
          if (allowWrites_ && !query) {
            out += held_;
            held_.clear();
            st_ = state::ground;  // the data up to the terminator is shown as it comes
            break;
          }
          held_.clear();
          out += kDropped;
          st_ = state::drop;
          break;
        }
        if (c == '\x1b' || endsString(c) || held_.size() - kOSC52.size() >= kMaxSelection) {
          held_.clear();
          out += kDropped;
          st_ = state::drop;
          break;
        }
        held_ += c;
        ++i;
        break;
      }
      case state::drop: {
        size_t j = i;
        while (j < in.size() && in[j] != '\x1b' && !endsString(in[j])) ++j;
        if (j == in.size()) return;
        st_ = in[j] == '\x1b' ? state::dropEscape : state::ground;
        i = j + 1;
        break;
      }
      case state::dropEscape:
        if (in[i] == '\\') {  // the string terminator
          ++i;
          st_ = state::ground;
        } else {
          st_ = state::escape;
        }
        break;
    }
  }
}

}  // namespace yorbe
