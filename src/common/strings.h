// Small string helpers shared across subsystems.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yorbe {

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string trimSpace(std::string_view s);

}  // namespace yorbe
