/*
 * Passes the command line to corvane::app::Main and returns its result.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return corvane::app::Main(argc, argv); }
