// The compat store file, which any process of the user may have left half-written
// or damaged: decoding never crashes, and whatever decodes survives a save and load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tmux/tmux_store.h"

using namespace yorbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto store = decodeTmuxCompatStore(in);
  if (!store) return 0;
  std::string text = encodeTmuxCompatStore(*store);
  auto again = decodeTmuxCompatStore(text);
  if (!again) std::abort();
  // Strings pass through the writer's UTF-8 repair (which may reorder keys), so the
  // second round trip is the one that must be exact.
  auto third = decodeTmuxCompatStore(encodeTmuxCompatStore(*again));
  if (!third || !(*third == *again)) std::abort();
  return 0;
}
