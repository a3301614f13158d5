#pragma once
#include <cstdio>

namespace host {

// Prints the command-line summary of the program at argv0.
void print_usage(std::FILE* out, const char* argv0);

}  // namespace host
