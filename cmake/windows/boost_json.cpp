// Boost.JSON compiled into the program: the Windows build uses it header-only, and this
// is the one translation unit that holds its definitions.
#include <boost/json/src.hpp>
