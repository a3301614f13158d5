#pragma once
#include <cstdio>

namespace host {

// Prints the command-line summary.
void print_usage(std::FILE* out);

}  // namespace host
