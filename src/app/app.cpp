#include "app/app.hpp"
namespace corvane::app { int Main(int, char**) { return 0; } }
