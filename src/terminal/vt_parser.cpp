// The byte parser's state machine outside its fast paths: escape, CSI, OSC and the
// ignored strings byte by byte, and UTF-8 assembly across chunks. The fast paths (runs
// of text, CSI parameters) are in vt_parser.h with feed.
#include "terminal/vt_parser.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace yorbe {

vtParser::step vtParser::groundByte(uint8_t b) {
  if (utf8need_ > 0) {
    // A continuation byte (feed ends the character at anything else).
    utf8cp_ = (utf8cp_ << 6) | (b & 0x3F);
    if (--utf8need_ > 0) return step::none;
    uint32_t cp = utf8cp_;
    if (cp < utf8min_ || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0xA0) return step::none;  // a C1 control
    cp_ = cp;
    return step::print;
  }
  if (b < 0x20) {
    if (b == 0x1B) {
      state_ = state::escape;
      clearSequence();
      return step::none;
    }
    if (b == 0x18 || b == 0x1A) return step::none;
    return step::execute;
  }
  if (b < 0x7F) {
    cp_ = b;
    return step::print;
  }
  if (b == 0x7F) return step::none;  // DEL is ignored
  if (b >= 0xC2 && b <= 0xDF) {
    utf8need_ = 1;
    utf8cp_ = b & 0x1F;
    utf8min_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8need_ = 2;
    utf8cp_ = b & 0x0F;
    utf8min_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8need_ = 3;
    utf8cp_ = b & 0x07;
    utf8min_ = 0x10000;
  } else {
    cp_ = 0xFFFD;
    return step::print;
  }
  return step::none;
}

vtParser::step vtParser::oscByte(uint8_t b) {
  if (b == 0x07 || b == 0x1B) {
    // BEL, or the ESC of ST (its '\' then ends an escape sequence that does nothing).
    if (b == 0x07) {
      state_ = state::ground;
    } else {
      state_ = state::escape;
      clearSequence();
    }
    return oscOverflow_ ? step::none : step::osc;
  }
  if (b == 0x18 || b == 0x1A) {
    state_ = state::ground;
  } else if (b >= 0x20) {
    if (osc_.size() < kMaxOSC) {
      osc_ += char(b);
    } else {
      oscOverflow_ = true;
    }
  }
  return step::none;
}

vtParser::step vtParser::advance(uint8_t b) {
  if (state_ == state::ground) return groundByte(b);
  if (state_ == state::oscString) return oscByte(b);
  if (state_ == state::ignoredString) {
    if (b == 0x1B) {
      state_ = state::escape;
      clearSequence();
    } else if (b == 0x18 || b == 0x1A) {
      state_ = state::ground;
    }
    return step::none;
  }
  // Controls act inside escape and control sequences too.
  if (b == 0x1B) {
    state_ = state::escape;
    clearSequence();
    return step::none;
  }
  if (b == 0x18 || b == 0x1A) {
    state_ = state::ground;
    return step::none;
  }
  if (b < 0x20) return step::execute;
  if (b == 0x7F) return step::none;
  if (b >= 0x80) {
    // Stray bytes of the upper half inside a sequence end it.
    state_ = state::ground;
    return step::none;
  }

  switch (state_) {
    case state::escape:
      if (b < 0x30) {
        intermediate(b);
        state_ = state::escapeIntermediate;
      } else if (b == '[') {
        clearSequence();
        state_ = state::csiEntry;
      } else if (b == ']') {
        osc_.clear();
        oscOverflow_ = false;
        state_ = state::oscString;
      } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = state::ignoredString;
      } else {
        state_ = state::ground;
        return step::esc;
      }
      return step::none;
    case state::escapeIntermediate:
      if (b < 0x30) {
        intermediate(b);
        return step::none;
      }
      state_ = state::ground;
      return step::esc;
    case state::csiEntry:
    case state::csiParam:
      if (isParamByte(b)) {
        if (!paramStarted_) startParams();
        paramByte(b);
        state_ = state::csiParam;
      } else if (b >= 0x3C && b <= 0x3F) {
        if (state_ == state::csiEntry) {
          seq_.privMarker = char(b);
          state_ = state::csiParam;
        } else {
          state_ = state::csiIgnore;
        }
      } else if (b < 0x30) {
        intermediate(b);
        state_ = state::csiIntermediate;
      } else {
        state_ = state::ground;
        return step::csi;
      }
      return step::none;
    case state::csiIntermediate:
      if (b < 0x30) {
        intermediate(b);
      } else if (b < 0x40) {
        state_ = state::csiIgnore;
      } else {
        state_ = state::ground;
        return step::csi;
      }
      return step::none;
    case state::csiIgnore:
      if (b >= 0x40) state_ = state::ground;
      return step::none;
    default:
      state_ = state::ground;
      return step::none;
  }
}

}  // namespace yorbe
