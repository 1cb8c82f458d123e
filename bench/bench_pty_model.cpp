// Terminal model benchmarks: feed throughput on four kinds of program output, replay
// rendering of a full scrollback, and memory per stored cell.
//
// Inputs are generated here with a fixed-seed generator (lines end in CR LF, as a PTY
// delivers them). YORBE_BENCH_DUMP=DIR writes them to DIR (ascii.txt, sgr.txt, utf8.txt,
// redraw.txt, sgrfull.txt) so peers can be measured on the same bytes
// (scripts/bench-pty-model-xterm).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "terminal/pty_model.h"

namespace {

// Generation stops at the first line or frame that reaches this size, so an input may run slightly
// past 64 MiB.
constexpr size_t kInputBytes = 64u << 20;
constexpr size_t kChunk = 32u << 10;
constexpr int kCols = 200, kRows = 50;
constexpr size_t kScrollback = 16384;

// An xorshift64* generator. The state must never be zero, since the shifts would keep it there,
// and `n` must not be zero because it is the divisor. Each new instance starts from the same seed
// and so repeats the same sequence.
struct rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next(uint32_t n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return uint32_t(((s * 0x2545F4914F6CDD1Dull) >> 32) % n);
  }
};

const char* const kWords[] = {"the",     "of",      "and",     "terminal", "session", "buffer",  "scrollback",
                              "render",  "cursor",  "attach",  "client",   "daemon",  "output",  "latency",
                              "kernel",  "process", "signal",  "socket",   "payload", "window",  "resize",
                              "column",  "request", "handler", "memory",   "compile", "warning", "error",
                              "pointer", "struct",  "static",  "const",    "thread",  "mutex",   "42",
                              "4096",    "0x7ffd",  "/usr/lib", "main.cc", "return",  "is",      "to"};
constexpr size_t kNumWords = sizeof(kWords) / sizeof(kWords[0]);

// Encodes without checking for surrogates or values above 0x10FFFF, so callers must pass valid
// code points. For example, 0x4E00 takes the three-byte branch and gives E4 B8 80.
void putUTF8(std::string& o, uint32_t cp) {
  if (cp < 0x80) {
    o += char(cp);
  } else if (cp < 0x800) {
    o += char(0xC0 | (cp >> 6));
    o += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += char(0xE0 | (cp >> 12));
    o += char(0x80 | ((cp >> 6) & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  } else {
    o += char(0xF0 | (cp >> 18));
    o += char(0x80 | ((cp >> 12) & 0x3F));
    o += char(0x80 | ((cp >> 6) & 0x3F));
    o += char(0x80 | (cp & 0x3F));
  }
}

// Plain words, lines of at most 80 columns.
void lineASCII(std::string& o, rng& r) {
  int w = 0;
  for (;;) {
    const char* wd = kWords[r.next(kNumWords)];
    int l = int(strlen(wd));
    // The separator counts only after the first word. At w = 75 a five-letter word would need 81
    // columns and ends the line, while a four-letter word fits exactly.
    if (w + (w ? 1 : 0) + l > 80) break;
    if (w) {
      o += ' ';
      w++;
    }
    o += wd;
    w += l;
  }
  o += "\r\n";
}

// Coloured lines in several styles: ls, compiler diagnostics, diffs, 256 colours per
// word, truecolour per word with bold and italic toggles.
void lineSGR(std::string& o, rng& r, int cols = 80) {
  char tmp[64];
  int w = 0;
  int kind = int(r.next(5));
  // Appends one word between `pre` and `post`, or appends nothing and returns false once the word
  // no longer fits, which is what ends the loops below. Only the separator and the word add to
  // `w`.
  auto word = [&](const char* pre, const char* post) {
    const char* wd = kWords[r.next(kNumWords)];
    int l = int(strlen(wd));
    if (w + (w ? 1 : 0) + l > cols) return false;
    if (w) {
      o += ' ';
      w++;
    }
    o += pre;
    o += wd;
    o += post;
    w += l;
    return true;
  };
  if (kind == 0) {
    static const char* ls[] = {"01;34", "01;32", "01;36", "00", "40;33;01", "01;35"};
    for (;;) {
      std::snprintf(tmp, sizeof tmp, "\x1b[0m\x1b[%sm", ls[r.next(6)]);
      if (!word(tmp, "\x1b[0m")) break;
    }
  } else if (kind == 1) {
    o += "\x1b[01m\x1b[Ksrc/main.cc:12:7:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[K";
    // Visible columns of the prefix, without its escapes: 17 for the file position, 1 for the
    // space and 7 for "error: ".
    w = 25;
    while (word(r.next(4) ? "" : "'\x1b[01m\x1b[K", r.next(4) ? "" : "\x1b[m\x1b[K'")) {
    }
  } else if (kind == 2) {
    o += r.next(2) ? "\x1b[32m+" : "\x1b[31m-";
    // The sign takes one column, and a nonzero `w` also makes the first word start with a space.
    w = 1;
    while (word("", "")) {
    }
    o += "\x1b[m";
  } else if (kind == 3) {
    for (;;) {
      std::snprintf(tmp, sizeof tmp, "\x1b[38;5;%um", r.next(256));
      if (!word(tmp, "")) break;
    }
    o += "\x1b[0m";
  } else {
    for (;;) {
      std::snprintf(tmp, sizeof tmp, "\x1b[%s38;2;%u;%u;%um", r.next(3) ? "" : "1;3;", r.next(256), r.next(256),
                    r.next(256));
      // Ends only bold and italic. The colour stays set until the next word replaces it or the
      // reset after the loop clears it.
      if (!word(tmp, "\x1b[22;23m")) break;
    }
    o += "\x1b[0m";
  }
  o += "\r\n";
}

// Lines of exactly `cols` columns with a new SGR before every word.
void lineSGRFull(std::string& o, rng& r, int cols) {
  // The draw below uses a literal 16, so it must change together with this table. Nothing is reset
  // between words, so attributes such as bold or underline pile up until the "0" entry or the end
  // of the line.
  static const char* sgr[] = {"31", "32;1", "33;4", "34;7", "35", "36;3", "37;2", "91", "38;5;208", "38;5;39",
                              "38;2;255;100;0", "38;2;0;200;120", "44;37", "48;5;236", "4;38;5;160", "0"};
  int w = 0;
  while (w < cols) {
    o += "\x1b[";
    o += sgr[r.next(16)];
    o += 'm';
    const char* wd = kWords[r.next(kNumWords)];
    int l = int(strlen(wd));
    // Cuts the last word at the margin so that the line comes out exactly full: with 200 columns
    // and w = 197, "scrollback" leaves only "scr".
    for (int i = 0; i < l && w < cols; i++, w++) o += wd[i];
    if (w < cols) {
      o += ' ';
      w++;
    }
  }
  o += "\x1b[m\r\n";
}

// ASCII and accented words, CJK runs and emoji, at most 80 columns.
void lineUTF8(std::string& o, rng& r) {
  static const char* acc[] = {"café", "naïve", "über", "straße", "façade", "jalapeño", "crème", "déjà", "résumé"};
  int w = 0;
  for (;;) {
    // Out of ten draws, three give an ASCII word, two an accented word, four a CJK run and one an
    // emoji. `tw` is the token's width in columns, which differs from its byte count for all but
    // the first kind.
    int k = int(r.next(10)), tw;
    std::string tok;
    if (k < 3) {
      tok = kWords[r.next(kNumWords)];
      tw = int(tok.size());
    } else if (k < 5) {
      tok = acc[r.next(9)];
      tw = 0;
      // Counts the bytes that are not UTF-8 continuation bytes, so "café" is five bytes but four
      // columns.
      for (unsigned char c : tok) tw += (c & 0xC0) != 0x80;
    } else if (k < 9) {
      int n = int(r.next(6)) + 1;
      for (int i = 0; i < n; i++) putUTF8(tok, 0x4E00 + r.next(0x9FA5 - 0x4E00));
      // Each ideograph takes two columns, so a run of one to six is 2 to 12 wide.
      tw = 2 * n;
    } else {
      putUTF8(tok, 0x1F600 + r.next(0x50));
      tw = 2;
    }
    if (w + (w ? 1 : 0) + tw > 80) break;
    if (w) {
      o += ' ';
      w++;
    }
    o += tok;
    w += tw;
  }
  o += "\r\n";
}

// A full-screen program redrawing: cursor addressing, short runs, some colour, erases.
void frameRedraw(std::string& o, rng& r) {
  char tmp[48];
  o += "\x1b[H";
  for (int i = 0; i < 60; i++) {
    // The start column is at most 180 and the run below at most 19 letters, so it ends by column
    // 198 and never wraps at 200.
    std::snprintf(tmp, sizeof tmp, "\x1b[%u;%uH", r.next(kRows) + 1, r.next(kCols - 20) + 1);
    o += tmp;
    if (r.next(3) == 0) {
      std::snprintf(tmp, sizeof tmp, "\x1b[%u;%um", 30 + r.next(8), r.next(2) ? 1 : 22);
      o += tmp;
    }
    int n = 4 + int(r.next(16));
    for (int k = 0; k < n; k++) o += char('a' + r.next(26));
    if (r.next(8) == 0) o += "\x1b[K";
    // In the other three cases out of four, colour and bold carry over into the next run.
    if (r.next(4) == 0) o += "\x1b[m";
  }
}

// The values index the cache in input() and the label table in BM_feed, so the order must match
// there.
enum inputKind { kASCII, kSGR, kUTF8, kRedraw };

// Builds each input on first use and returns a reference to the cached string. Every kind gets a
// fresh generator, so its bytes do not depend on which inputs were built before.
const std::string& input(inputKind kind) {
  static std::string cache[4];
  std::string& s = cache[kind];
  if (!s.empty()) return s;
  // The extra 4096 bytes leave room for the last line or frame to overshoot without a
  // reallocation.
  s.reserve(kInputBytes + 4096);
  rng r;
  while (s.size() < kInputBytes) {
    switch (kind) {
      case kASCII: lineASCII(s, r); break;
      case kSGR: lineSGR(s, r); break;
      case kUTF8: lineUTF8(s, r); break;
      case kRedraw: frameRedraw(s, r); break;
    }
  }
  return s;
}

const std::string& sgrFull() {
  static std::string s;
  if (s.empty()) {
    rng r;
    // The first 49 line ends only move the cursor down the 50 rows, and each later one scrolls. As
    // long as a full line takes one row, 16433 lines therefore push exactly 16384 into the
    // scrollback and fill it to the cap.
    for (size_t i = 0; i < kScrollback + kRows - 1; i++) lineSGRFull(s, r, kCols);
  }
  return s;
}

// Cuts fall wherever 32 KiB ends, even inside an escape sequence or a UTF-8 character, so the
// model has to carry its parser state between writes. substr shortens the last chunk to what is
// left.
void feed(yorbe::ptyModel& m, const std::string& data) {
  for (size_t off = 0; off < data.size(); off += kChunk) {
    m.write(std::string_view(data).substr(off, kChunk));
  }
}

void BM_feed(benchmark::State& state) {
  // Fetched before the loop, so generating the input is not timed.
  const std::string& data = input(inputKind(state.range(0)));
  for (auto _ : state) {
    // A new model for each iteration, since a reused one would start with the scrollback left by
    // the previous pass. Its construction and destruction are part of the measured time.
    yorbe::ptyModel m(kCols, kRows);
    m.setScrollbackCap(kScrollback);
    feed(m, data);
    benchmark::DoNotOptimize(m.cursorRow());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  static const char* names[] = {"ascii", "sgr", "utf8", "redraw"};
  state.SetLabel(names[state.range(0)]);
}
// Throughput is per CPU second: on a shared machine the wall clock mostly measures the others.
BENCHMARK(BM_feed)->Arg(kASCII)->Arg(kSGR)->Arg(kUTF8)->Arg(kRedraw)->Unit(benchmark::kMillisecond);

void BM_renderReplay(benchmark::State& state) {
  yorbe::ptyModel m(kCols, kRows);
  m.setScrollbackCap(kScrollback);
  // The model is filled once outside the loop, so only the rendering is timed.
  feed(m, sgrFull());
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> r = yorbe::renderSessionReplay(m);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["scrollback_lines"] = double(m.scrollbackLines());
  state.counters["replay_bytes"] = double(bytes);
}
BENCHMARK(BM_renderReplay)->Unit(benchmark::kMillisecond);

// Memory held by a model full of coloured 200-column text (16,384 scrollback lines).
void BM_memory(benchmark::State& state) {
  // Must come before the first heap reading. Otherwise the cached input itself would be counted as
  // the model's memory in the first iteration.
  const std::string& data = sgrFull();
  size_t heap = 0, cells = 0, own = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto m = std::make_unique<yorbe::ptyModel>(kCols, kRows);
    m->setScrollbackCap(kScrollback);
    feed(*m, data);
    // Read while `m` is still alive. The model is freed at the end of the iteration, so the next
    // baseline does not include it.
    heap = mallinfo2().uordblks - before;
    cells = m->scrollbackCells() + size_t(kCols) * kRows;
    // The model's own account of its size, reported beside the heap growth. bytes_per_cell is
    // computed from the heap figure.
    own = m->memoryUsage();
    benchmark::DoNotOptimize(m);
  }
  state.counters["heap_MB"] = double(heap) / 1e6;
  state.counters["model_MB"] = double(own) / 1e6;
  state.counters["bytes_per_cell"] = double(heap) / double(cells);
  state.counters["cells"] = double(cells);
}
BENCHMARK(BM_memory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The directory must already exist, because fopen does not create it. The first file that cannot
// be opened ends the program with status 1.
void dumpInputs(const char* dir) {
  auto write = [&](const char* name, const std::string& data) {
    std::string path = std::string(dir) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  };
  write("ascii.txt", input(kASCII));
  write("sgr.txt", input(kSGR));
  write("utf8.txt", input(kUTF8));
  write("redraw.txt", input(kRedraw));
  write("sgrfull.txt", sgrFull());
}

}  // namespace

int main(int argc, char** argv) {
  // Only tests whether the variable is set, so an empty value also selects the dump and gives
  // paths such as /ascii.txt. In this mode the command line is ignored and no benchmark runs.
  if (const char* dir = std::getenv("YORBE_BENCH_DUMP")) {
    dumpInputs(dir);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
