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

// A stretch of printable text in the input - ASCII and complete, well-formed UTF-8
// characters - decoded as the actions read it. next() gives the characters one by one
// (C1 controls are skipped) and kEnd where the text stops: at a control, an invalid or
// incomplete sequence, or the end of the input. It is inline so that the actions' loop
// over the text is one loop, with no call per character.
class vtText {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  vtText(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t next() {
    while (j_ < n_) {
      const uint8_t b = p_[j_];
      if (b < 0x80) {
        if (b < 0x20 || b == 0x7F) return kEnd;
        j_++;
        return b;
      }
      uint32_t cp;
      if (b >= 0xC2 && b < 0xE0) {
        if (j_ + 1 >= n_ || !cont(p_[j_ + 1])) return kEnd;
        cp = uint32_t(b & 0x1F) << 6 | (p_[j_ + 1] & 0x3F);
        j_ += 2;
        if (cp < 0xA0) continue;  // C1 controls are not printed
        return cp;
      }
      if (b >= 0xE0 && b < 0xF0) {
        if (j_ + 2 >= n_ || !cont(p_[j_ + 1]) || !cont(p_[j_ + 2])) return kEnd;
        cp = uint32_t(b & 0x0F) << 12 | uint32_t(p_[j_ + 1] & 0x3F) << 6 | (p_[j_ + 2] & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return kEnd;
        j_ += 3;
        return cp;
      }
      if (b >= 0xF0 && b <= 0xF4) {
        if (j_ + 3 >= n_ || !cont(p_[j_ + 1]) || !cont(p_[j_ + 2]) || !cont(p_[j_ + 3])) return kEnd;
        cp = uint32_t(b & 0x07) << 18 | uint32_t(p_[j_ + 1] & 0x3F) << 12 | uint32_t(p_[j_ + 2] & 0x3F) << 6 |
             (p_[j_ + 3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return kEnd;
        j_ += 4;
        return cp;
      }
      return kEnd;
    }
    return kEnd;
  }
  // Bytes taken so far.
  size_t used() const { return j_; }

 private:
  static bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }
  const uint8_t* p_;
  size_t n_;
  size_t j_ = 0;
};

// What the parser calls. Printable ASCII comes as runs of bytes 0x20-0x7E (printASCII).
// Text with other characters comes as a vtText, which printText reads to its end and
// returns the bytes it took (it gets the text by value, so that its reading position can
// stay in a register). A character assembled byte by byte across chunks, or U+FFFD for
// invalid input, comes alone (print). No text ever carries a C0 or C1 control. execute
// gets the C0 controls other than ESC, CAN and SUB, which the parser handles itself.
// escDispatch and csiDispatch get the sequence and its final byte; oscDispatch gets the
// text of an OSC string ended by BEL or ST (not sent when the string was cut by CAN or
// SUB, or exceeded kMaxOSC bytes). DCS, SOS, PM and APC strings are consumed silently.
template <class A>
concept vtActions = requires(A& a, const uint8_t* bytes, size_t n, vtText run, uint32_t cp, uint8_t b,
                             const vtSequence& seq, std::string_view text) {
  a.printASCII(bytes, n);
  { a.printText(run) } -> std::same_as<size_t>;
  a.print(cp);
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

  // One byte outside the fast paths (any state; in the ground state a byte that is not
  // the start of printable text, or part of a character split across chunks).
  step advance(uint8_t b);
  step groundByte(uint8_t b);
  step oscByte(uint8_t b);
  void clearSequence() {
    seq_.nparams = 0;
    seq_.subMask = 0;
    seq_.privMarker = 0;
    seq_.ninter = 0;
    seq_.inter[0] = seq_.inter[1] = 0;
    paramStarted_ = false;
  }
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
        if (p[i] == 0x1B && i + 1 < n && p[i + 1] == '[') {
          // The start of most sequences, taken without the byte-wise path.
          clearSequence();
          state_ = state::csiEntry;
          i += 2;
          continue;
        }
        if (p[i] >= 0xC2 && p[i] <= 0xF4) {
          if (size_t used = a.printText(vtText(p + i, n - i)); used > 0) {
            i += used;
            continue;
          }
        }
      } else if ((p[i] & 0xC0) != 0x80) {
        // A character cut short by something that is not a continuation byte.
        utf8need_ = 0;
        a.print(0xFFFD);
        continue;
      }
    } else if (state_ == state::csiParam || state_ == state::csiEntry) {
      // Parameters are most of a CSI sequence: take them in a tight loop.
      if (!paramStarted_ && isParamByte(p[i])) startParams();
      if (paramStarted_) {
        // The parameter being read stays in a register until a separator or the end.
        int np = seq_.nparams, v = seq_.params[np - 1];
        uint32_t sub = seq_.subMask;
        for (; i < n; i++) {
          const uint8_t c = p[i];
          if (unsigned(c - '0') < 10u) {
            v = (v < 0 ? 0 : v) * 10 + (c - '0');
            if (v > 65535) v = 65535;
          } else if (c == ';' || c == ':') {
            if (np < vtSequence::kMaxParams) {
              seq_.params[np - 1] = v;
              if (c == ':') sub |= 1u << np;
              np++;
              v = -1;
            }
          } else {
            break;
          }
        }
        seq_.params[np - 1] = v;
        seq_.nparams = np;
        seq_.subMask = sub;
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
      case step::print: a.print(cp_); break;
      case step::execute: a.execute(b); break;
      case step::esc: a.escDispatch(seq_, b); break;
      case step::csi: a.csiDispatch(seq_, b); break;
      case step::osc: a.oscDispatch(std::string_view(osc_)); break;
    }
  }
}

}  // namespace yorbe
