// Boost.JSON is built header-only; its implementation lives in this one unit.
#include <boost/json/src.hpp>
