#include <cstring>

#include "host/host_usage.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            host::print_usage(stdout);
            return 0;
        }
    }
    host::print_usage(stderr);
    return 0;
}
