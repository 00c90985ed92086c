// The process entry: start-up, serving and shutdown.
#pragma once

namespace corvane::app {

// Runs the program and gives its exit status (0, 1 or 2).
int Main(int argc, char** argv);

}  // namespace corvane::app
