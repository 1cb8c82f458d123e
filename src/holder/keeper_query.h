// Answers the terminal's own status and colour queries for a program whose output
// nobody watches, so that a program waiting for a reply does not hang.
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

class queryScanner {
 public:
  // Scans one output chunk and returns the replies for the queries it completes, in
  // order. A query cut off at the end of the chunk is held back and completed by the
  // next one. The chunk itself is only read.
  std::string scan(std::string_view chunk);
  // The bytes held back: empty, or the start of a query beginning with ESC.
  const std::string& carry() const { return carry_; }

 private:
  std::string carry_;
};

}  // namespace yorbe
