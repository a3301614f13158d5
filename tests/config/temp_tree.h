/*
 * Gives its owner a fresh directory under the system's temporary folder: the constructor creates
 * it, write and mkdir fill it, read returns a file's exact bytes, and the destructor deletes
 * everything.
 */
#pragma once
// A temporary folder tree for real files, removed when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempTree {
public:
    TempTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brinefall-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer that
        // data() gives.
        root_ = mkdtemp(pattern.data());
    }
    ~TempTree()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

    std::filesystem::path write(const std::string& rel, const std::string& text) const
    {
        const std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::filesystem::path mkdir(const std::string& rel) const
    {
        std::filesystem::create_directories(root_ / rel);
        return root_ / rel;
    }
    static std::string read(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path root_;
};
