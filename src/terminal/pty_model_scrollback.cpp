// The main screen's scrollback: trimmed lines packed into large blocks, oldest first.
#include <algorithm>

#include "terminal/pty_model_impl.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace yorbe::ptymodel {

namespace {
// The usual block size; reserve allocates more for a line that needs it, such as 65535 non-ASCII
// cells with a run each: 5 + 393210 + 262140 bytes.
constexpr size_t kBlockSize = 256 * 1024;
// A packed line starts with its cell count (2 bytes), run count (2) and a byte that is 0 for
// one-byte or 1 for four-byte characters; the runs and then the characters follow.
constexpr size_t kHeader = 5;
// A run is its first cell (2 bytes) and style id (4), unaligned, hence the memcpy calls.
constexpr size_t kRun = 6;
}  // namespace

scrollback::scrollback(size_t cap) : cap_(cap) { lines_.resize(std::max<size_t>(1, std::min<size_t>(cap, 1000))); }

// Lowering the cap drops the oldest lines at once but keeps the ring's size; after raising it,
// push grows the ring on demand.
void scrollback::setCap(size_t cap) {
  cap_ = cap;
  while (count_ > cap_) dropOldest();
}

void scrollback::clear() {
  clears_++;
  while (count_ > 0) dropOldest();
  head_ = 0;
  // dropOldest leaves the last block in place with its old fill level, so rewind it.
  for (block& b : blocks_) b.used = 0;
  while (blocks_.size() > 1) {
    if (spare_.size() < 2) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    firstBlock_++;
  }
}

// Returns room for one packed line at the end of the newest block and counts that line as live
// there; the caller must fill it. A line never spans two blocks.
uint8_t* scrollback::reserve(size_t bytes, uint32_t& blockSeq) {
  if (blocks_.empty() || blocks_.back().cap - blocks_.back().used < bytes) {
    if (!blocks_.empty() && blocks_.back().live == 0 && blocks_.back().cap >= bytes) {
      blocks_.back().used = 0;
    } else {
      block b;
      size_t want = std::max(kBlockSize, bytes);
      for (size_t i = 0; i < spare_.size(); i++) {
        if (spare_[i].cap >= want) {
          b = std::move(spare_[i]);
          spare_.erase(spare_.begin() + long(i));
          break;
        }
      }
      if (!b.data) {
        b.data.reset(new uint8_t[want]);
        b.cap = want;
      }
      b.used = 0;
      b.live = 0;
      if (blocks_.empty()) firstBlock_ = 0;
      blocks_.push_back(std::move(b));
    }
  }
  block& b = blocks_.back();
  uint8_t* p = b.data.get() + b.used;
  b.used += bytes;
  b.live++;
  // Sequence numbers stay valid when front blocks go: with firstBlock_ 3 and two blocks this gives
  // 4, found at index 1 now and at index 0 once block 3 is popped.
  blockSeq = uint32_t(firstBlock_ + blocks_.size() - 1);
  return p;
}

// Needs count_ > 0. Lines leave in the order they came, so blocks empty from the front; the last
// one stays for reserve to reuse.
void scrollback::dropOldest() {
  lineRef& r = lines_[head_];
  if (r.p != nullptr) {
    totalCells_ -= r.cells;
    block& b = blocks_[r.block - firstBlock_];
    b.live--;
  }
  r = lineRef{nullptr, 0, 0};
  if (++head_ == lines_.size()) head_ = 0;
  count_--;
  while (!blocks_.empty() && blocks_.front().live == 0 && blocks_.size() > 1) {
    // Only blocks of the usual size are kept, at most two, so oversized ones are freed.
    if (spare_.size() < 2 && blocks_.front().cap == kBlockSize) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    firstBlock_++;
  }
}

// Trailing trimmable cells are not stored, and a line left empty takes a ring slot but no block
// space. Length is cut to 65535 to fit its 16-bit field.
void scrollback::push(const cell* cells, size_t n) {
  if (cap_ == 0) return;
  pushed_++;
  while (n > 0 && trimmable(cells[n - 1])) n--;
  if (n > 0xFFFF) n = 0xFFFF;
  if (count_ >= cap_) dropOldest();
  if (count_ == lines_.size()) {
    // Grow the ring, laying it out from the oldest line.
    std::vector<lineRef> grown(std::min(cap_, std::max<size_t>(16, lines_.size() * 2)));
    for (size_t i = 0; i < count_; i++) grown[i] = lines_[(head_ + i) % lines_.size()];
    lines_ = std::move(grown);
    head_ = 0;
  }
  lineRef ref{nullptr, 0, 0};
  if (n > 0) {
    // Branch-free scans, so the compiler can vectorize them.
    uint32_t runs = 1;
    uint32_t notASCII = 0;
    const cell* __restrict c = cells;
    // The unsigned subtraction wraps below 0x20, so one comparison accepts just width-1 0x20 to
    // 0x7E, which line can rebuild from a byte.
    for (size_t i = 0; i < n; i++) notASCII |= uint32_t((c[i].ch - makeCh(0x20, 1)) >= 0x5F);
    for (size_t i = 1; i < n; i++) runs += uint32_t(c[i].st != c[i - 1].st);
    const bool ascii = notASCII == 0;
    uint32_t last;
    if (runs > 0xFFFF) runs = 0xFFFF;  // cannot happen: runs <= cells <= 0xFFFF
    // For 80 ASCII cells in two styles: 5 + 12 + 80 = 97 bytes.
    size_t bytes = kHeader + runs * kRun + n * (ascii ? 1 : 4);
    uint32_t seq;
    uint8_t* p = reserve(bytes, seq);
    uint16_t n16 = uint16_t(n), r16 = uint16_t(runs);
    std::memcpy(p, &n16, 2);
    std::memcpy(p + 2, &r16, 2);
    p[4] = ascii ? 0 : 1;
    uint8_t* rp = p + kHeader;
    last = cells[0].st;
    uint16_t start = 0;
    std::memcpy(rp, &start, 2);
    std::memcpy(rp + 2, &last, 4);
    rp += kRun;
    for (size_t i = 1; i < n; i++) {
      if (cells[i].st != last) {
        last = cells[i].st;
        start = uint16_t(i);
        std::memcpy(rp, &start, 2);
        std::memcpy(rp + 2, &last, 4);
        rp += kRun;
      }
    }
    uint8_t* cp = p + kHeader + runs * kRun;
    if (ascii) {
      for (size_t i = 0; i < n; i++) cp[i] = uint8_t(cells[i].ch);
    } else {
      for (size_t i = 0; i < n; i++) std::memcpy(cp + i * 4, &cells[i].ch, 4);
    }
    ref = lineRef{p, seq, uint32_t(n)};
    totalCells_ += n;
  }
  size_t slot = head_ + count_;
  if (slot >= lines_.size()) slot -= lines_.size();
  lines_[slot] = ref;
  count_++;
}

size_t scrollback::lineCells(size_t i) const {
  return ref(i).cells;
}

void scrollback::line(size_t i, std::vector<cell>& out) const {
  const lineRef& r = ref(i);
  if (r.p == nullptr) {
    out.clear();
    return;
  }
  uint16_t n, runs;
  std::memcpy(&n, r.p, 2);
  std::memcpy(&runs, r.p + 2, 2);
  bool ascii = r.p[4] == 0;
  out.resize(n);
  const uint8_t* rp = r.p + kHeader;
  for (size_t k = 0; k < runs; k++) {
    uint16_t start, end = n;
    uint32_t st;
    std::memcpy(&start, rp + k * kRun, 2);
    std::memcpy(&st, rp + k * kRun + 2, 4);
    // A run ends where the next starts, the last at n.
    if (k + 1 < runs) std::memcpy(&end, rp + (k + 1) * kRun, 2);
    for (size_t x = start; x < end && x < n; x++) out[x].st = st;
  }
  const uint8_t* cp = r.p + kHeader + size_t(runs) * kRun;
  if (ascii) {
    for (size_t x = 0; x < n; x++) out[x].ch = makeCh(cp[x], 1);
  } else {
    for (size_t x = 0; x < n; x++) std::memcpy(&out[x].ch, cp + x * 4, 4);
  }
}

size_t scrollback::memoryUsage() const {
  size_t total = lines_.capacity() * sizeof(lineRef);
  for (const block& b : blocks_) total += b.cap;
  for (const block& b : spare_) total += b.cap;
  return total;
}

}  // namespace yorbe::ptymodel
