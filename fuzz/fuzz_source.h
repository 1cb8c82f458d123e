// A fuzz input as a byte source. With a step, reads are cut short to varying small
// sizes (1 + pos * mul % mod bytes), so that records are split at every kind of place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/stream.h"

class fuzzSource : public yorbe::byteSource {
 public:
  explicit fuzzSource(std::string_view d, size_t stepMul = 0, size_t stepMod = 0)
      : d_(d), mul_(stepMul), mod_(stepMod) {}
  yorbe::result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    if (mod_ > 0) k = std::min(k, size_t{1} + (pos_ * mul_) % mod_);
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view d_;
  size_t mul_, mod_;
  size_t pos_ = 0;
};
