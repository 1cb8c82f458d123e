// The byte parser of terminal output: a DEC/ANSI state machine (escape, CSI, OSC and
// the ignored DCS/SOS/PM/APC strings) with UTF-8 decoding, resumable at any byte.
//
// The parser owns no screen. It keeps only what it is collecting (a control sequence's
// parameters and intermediates, a partial UTF-8 character, an OSC string) and hands
// each thing it recognises to an actions object (the vtActions concept below), which
// owns the screen. The actions are bound at compile time, so printable text reaches the
// screen in runs, one call per run, with no dispatch per byte.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yorbe {

// A control sequence as collected: numeric parameters (-1 where one was left out, capped
// at 65535; those written after ':' are flagged as sub-parameters), a private marker
// ('<', '=', '>', '?' or 0) and the intermediate bytes (ninter counts all of them; the
// first two are kept).
struct vtSequence {
  static constexpr int kMaxParams = 32;
  int params[kMaxParams];
  int nparams = 0;
  uint32_t subMask = 0;  // bit i: params[i] is a sub-parameter of the one before
  char privMarker = 0;
  char inter[2] = {0, 0};
  int ninter = 0;

  // Parameter i, or def when it is missing or was left out.
  int param(int i, int def) const {
    int v = i < nparams ? params[i] : -1;
    return v < 0 ? def : v;
  }
  // A count: missing, left out or 0 mean 1.
  int count(int i) const {
    int v = param(i, 1);
    return v == 0 ? 1 : v;
  }
  bool isSub(int i) const { return (subMask >> i) & 1; }
};

// What the parser calls. Text comes as runs: printASCII with bytes 0x20-0x7E, print with
// code points of complete characters (never C0 or C1 controls; invalid input arrives as
// U+FFFD). execute gets the C0 controls other than ESC, CAN and SUB, which the parser
// handles itself. escDispatch and csiDispatch get the final byte; oscDispatch gets the
// text of an OSC string ended by BEL or ST (not sent when the string was cut by CAN or
// SUB, or exceeded kMaxOSC bytes). DCS, SOS, PM and APC strings are consumed silently.
template <class A>
concept vtActions = requires(A& a, const uint8_t* bytes, const uint32_t* cps, size_t n, uint8_t b,
                             const vtSequence& seq, std::string_view text) {
  a.printASCII(bytes, n);
  a.print(cps, n);
  a.execute(b);
  a.escDispatch(seq, b);
  a.csiDispatch(seq, b);
  a.oscDispatch(text);
};

class vtParser {
 public:
  static constexpr size_t kMaxOSC = 16384;

  // Feeds output bytes to the actions; sequences and characters may be split anywhere
  // across calls.
  template <vtActions A>
  void feed(A& actions, const uint8_t* p, size_t n);

  // Heap bytes held (the OSC buffer).
  size_t memoryUsage() const { return osc_.capacity(); }

 private:
  enum class state : uint8_t {
    ground,
    escape,
    escapeIntermediate,
    csiEntry,
    csiParam,
    csiIntermediate,
    csiIgnore,
    oscString,
    ignoredString,  // DCS, SOS, PM, APC: consumed up to ST, CAN or SUB
  };
  // What one byte taken by advance() asks of the actions.
  enum class step : uint8_t { none, print, execute, esc, csi, osc };

  // Largest run of code points handed over in one print call.
  static constexpr size_t kRun = 256;

  // One byte outside the fast paths (any state; in the ground state a byte that is not
  // the start of printable text, or part of a character split across chunks).
  step advance(uint8_t b);
  step groundByte(uint8_t b);
  step oscByte(uint8_t b);
  // Decodes printable text - ASCII and complete, well-formed UTF-8 characters - into out
  // (at most kRun code points; C1 controls are dropped). Returns the bytes taken, 0 when
  // the first character needs the byte-wise path.
  size_t decodeRun(const uint8_t* p, size_t n, uint32_t* out, size_t& count) const;
  void clearSequence();
  void startParams() {
    paramStarted_ = true;
    seq_.nparams = 1;
    seq_.params[0] = -1;
    state_ = state::csiParam;
  }
  // A digit, ';' or ':' of the parameters (after startParams).
  void paramByte(uint8_t c) {
    if (unsigned(c - '0') < 10u) {
      int& v = seq_.params[seq_.nparams - 1];
      v = (v < 0 ? 0 : v) * 10 + (c - '0');
      if (v > 65535) v = 65535;
    } else if (seq_.nparams < vtSequence::kMaxParams) {
      if (c == ':') seq_.subMask |= 1u << seq_.nparams;
      seq_.params[seq_.nparams++] = -1;
    }
  }
  static bool isParamByte(uint8_t c) { return unsigned(c - '0') < 10u || c == ';' || c == ':'; }
  void intermediate(uint8_t b) {
    if (seq_.ninter < 2) seq_.inter[seq_.ninter] = char(b);
    seq_.ninter++;
  }

  state state_ = state::ground;
  vtSequence seq_;
  bool paramStarted_ = false;
  uint32_t utf8cp_ = 0;  // the character being assembled byte by byte
  int utf8need_ = 0;     // continuation bytes still missing
  uint32_t utf8min_ = 0;
  uint32_t cp_ = 0;  // the character of a step::print
  std::string osc_;
  bool oscOverflow_ = false;
};

template <vtActions A>
void vtParser::feed(A& a, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (state_ == state::ground) {
      if (utf8need_ == 0) {
        // The hot path: a run of printable ASCII goes out in one call.
        size_t j = i;
        while (j < n && p[j] >= 0x20 && p[j] < 0x7F) j++;
        if (j > i) {
          a.printASCII(p + i, j - i);
          i = j;
          continue;
        }
        if (p[i] >= 0xC2 && p[i] <= 0xF4) {
          uint32_t run[kRun];
          size_t count = 0;
          size_t used = decodeRun(p + i, n - i, run, count);
          if (used > 0) {
            if (count > 0) a.print(run, count);
            i += used;
            continue;
          }
        }
      } else if ((p[i] & 0xC0) != 0x80) {
        // A character cut short by something that is not a continuation byte.
        utf8need_ = 0;
        const uint32_t replacement = 0xFFFD;
        a.print(&replacement, 1);
        continue;
      }
    } else if (state_ == state::csiParam || state_ == state::csiEntry) {
      // Parameters are most of a CSI sequence: take them in a tight loop.
      if (!paramStarted_ && isParamByte(p[i])) startParams();
      if (paramStarted_) {
        while (i < n && isParamByte(p[i])) paramByte(p[i++]);
        if (i >= n) break;
        if (p[i] >= 0x40 && p[i] <= 0x7E) {
          state_ = state::ground;
          a.csiDispatch(seq_, p[i++]);
          continue;
        }
      }
    }
    const uint8_t b = p[i++];
    switch (advance(b)) {
      case step::none: break;
      case step::print: a.print(&cp_, 1); break;
      case step::execute: a.execute(b); break;
      case step::esc: a.escDispatch(seq_, b); break;
      case step::csi: a.csiDispatch(seq_, b); break;
      case step::osc: a.oscDispatch(std::string_view(osc_)); break;
    }
  }
}

}  // namespace yorbe
