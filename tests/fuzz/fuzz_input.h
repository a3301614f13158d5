#pragma once
// Readers that take a path get the fuzzer's bytes through a file of their own.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

class FuzzFile {
public:
    FuzzFile(const uint8_t* data, size_t size, const char* suffix)
    {
        path_ = "/tmp/brinefall-fuzz-" + std::to_string(::getpid()) + suffix;
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            if (size) std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
    }
    ~FuzzFile() { std::remove(path_.c_str()); }
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
