// The command line: the input's NUL-separated pieces are the arguments.
#include <string>
#include <vector>

#include "host/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"brinefall_2"};
    std::string piece;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(char(data[i]));
        }
    }
    // A last piece with no closing NUL still counts when it is not empty, so "a" and "a\0" both
    // give one argument after the program name.
    if (!piece.empty()) args.push_back(piece);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The list ends in a null as main's does, and args must not grow once its pointers are taken.
    argv.push_back(nullptr);
    PsxNetplayConfig netplay;
    psx_netplay_config_defaults(&netplay);
    (void)host::parse_host_command_line(int(args.size()), argv.data(), netplay);
    return 0;
}
