// An unattached loop device: a block device that opens and reads as empty, for
// tests of the paths that take or refuse block devices. Reading one byte tells
// it apart from an attached one; where none can be opened the path is empty.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

inline std::string empty_block_device()
{
    for (int i = 0; i < 8; ++i) {
        const std::string dev = "/dev/loop" + std::to_string(i);
        struct stat st {};
        if (::stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        std::FILE* f = std::fopen(dev.c_str(), "rb");
        if (!f) continue;
        char byte = 0;
        const size_t n = std::fread(&byte, 1, 1, f);
        const bool empty = n == 0 && !std::ferror(f);
        std::fclose(f);
        if (empty) return dev;
    }
    return {};
}
