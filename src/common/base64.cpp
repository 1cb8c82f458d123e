/*
 * Encodes and decodes padded base64 with two tables built at compile time. The encoder sizes its
 * output first, then turns every three input bytes into four characters by two lookups in a table
 * of character pairs, and spells out the one or two bytes left over from the alphabet itself. The
 * decoder maps each character back to its 6-bit value and gives up with nullopt at the first one
 * that does not fit.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace yorbe {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Pairs of output characters for every 12-bit value: halves the table lookups.
struct pairTable {
  std::array<uint16_t, 4096> v{};
  constexpr pairTable() {
    for (int i = 0; i < 4096; ++i) {
      unsigned char a = static_cast<unsigned char>(kAlphabet[i >> 6]);
      unsigned char b = static_cast<unsigned char>(kAlphabet[i & 63]);
      // Entry 1 is "AB", stored as 0x4241; the encoder takes the low byte first by shifting, so
      // the host's byte order does not matter.
      v[i] = static_cast<uint16_t>(a | (b << 8));  // little-endian store order
    }
  }
};
constexpr pairTable kPairs;

struct decodeTable {
  std::array<int8_t, 256> v{};
  constexpr decodeTable() {
    // Zero is the value of 'A', so unused entries need -1. '=' keeps -1 too, which rejects padding
    // wherever the decoder does not test for it.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr decodeTable kDecode;

}  // namespace

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
size_t base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

namespace {

// Writes the encoding of in (base64EncodedLen(in.size()) bytes) to dst.
void encodeInto(unsigned char* dst, std::string_view in) {
  size_t n = in.size();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t w = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    // "Man" is 0x4D616E, split into 0x4D6 for "TW" and 0x16E for "Fu".
    uint16_t p1 = kPairs.v[w >> 12], p2 = kPairs.v[w & 0xFFF];
    dst[0] = static_cast<unsigned char>(p1);
    dst[1] = static_cast<unsigned char>(p1 >> 8);
    dst[2] = static_cast<unsigned char>(p2);
    dst[3] = static_cast<unsigned char>(p2 >> 8);
    dst += 4;
  }
  if (n - i == 1) {
    uint32_t w = uint32_t(src[i]) << 16;
    dst[0] = kAlphabet[(w >> 18) & 63];
    dst[1] = kAlphabet[(w >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n - i == 2) {
    uint32_t w = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8);
    dst[0] = kAlphabet[(w >> 18) & 63];
    dst[1] = kAlphabet[(w >> 12) & 63];
    dst[2] = kAlphabet[(w >> 6) & 63];
    dst[3] = '=';
  }
}

}  // namespace

// The input must not point into out, since growing out may move its buffer before the input is
// read.
void base64AppendEncode(std::string& out, std::string_view in) {
  const size_t old = out.size();
  const size_t len = base64EncodedLen(in.size());
  // The new room is written once, by the encoder, not first cleared.
  out.resize_and_overwrite(old + len, [&](char* p, size_t) {
    encodeInto(reinterpret_cast<unsigned char*>(p + old), in);
    return old + len;
  });
}

std::string base64Encode(std::string_view in) {
  std::string out;
  base64AppendEncode(out, in);
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n; i += 4) {
    bool last = i + 4 == n;
    int a = kDecode.v[s[i]], b = kDecode.v[s[i + 1]];
    if (a < 0 || b < 0) return std::nullopt;
    // "TQ==" gives a = 19 and b = 16, so the single byte is 76 | 1 = 77, 'M'.
    if (last && s[i + 2] == '=') {
      if (s[i + 3] != '=') return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    int c = kDecode.v[s[i + 2]];
    if (c < 0) return std::nullopt;
    if (last && s[i + 3] == '=') {
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    int d = kDecode.v[s[i + 3]];
    if (d < 0) return std::nullopt;
    uint32_t w = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    char tmp[3] = {static_cast<char>(w >> 16), static_cast<char>(w >> 8), static_cast<char>(w)};
    out.append(tmp, 3);
  }
  return out;
}

}  // namespace yorbe
