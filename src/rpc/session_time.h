// Wall-clock times as the session records carry them: RFC 3339 in the local zone,
// with the fraction of a second (up to nine digits, trailing zeros removed) only
// when it is not zero.
#pragma once

#include <chrono>
#include <string>

namespace yorbe {

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace yorbe
