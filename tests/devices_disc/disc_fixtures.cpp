/*
 * Builds the disc images the tests read and supplies small file helpers. The first call to
 * fixtures() compares a stamp of CRCs with the one stored beside the images, runs the generator
 * script when they differ, and keeps the folder path for later calls. An exclusive file lock spans
 * the check and the build, so test processes started together take turns. fixture() and
 * chd_names() go through fixtures(), so either can come first.
 */
#include "disc_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/bus/hash.h"

namespace fs = std::filesystem;

namespace disc_test {

namespace {

uint32_t file_crc(const fs::path& p)
{
    std::vector<uint8_t> b = read_bytes(p);
    return crc32_compute(b.data(), b.size());
}

// Ties the fixtures to the generator scripts and the boot executable they were made from.
std::string stamp_text(const fs::path& exe)
{
    const fs::path tools = fs::path(SOURCE_DIR) / "tools";
    std::ostringstream s;
    s << std::hex << file_crc(tools / "make_disc_fixtures.py") << ' ' << file_crc(tools / "iso_to_raw.py") << ' '
      << file_crc(exe);
    return s.str();
}

std::string read_text(const fs::path& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

const fs::path& fixtures()
{
    static const fs::path dir = [] {
        const fs::path root = fs::path(GUEST_DIR).parent_path() / "devices_disc_fixtures";
        const fs::path exe = fs::path(GUEST_DIR) / "disc_boot.exe";
        fs::create_directories(root);
        const int lock = ::open((root.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        const std::string stamp = stamp_text(exe);
        if (read_text(root / "stamp") != stamp) {
            // Dropping the stamp first means an interrupted or failed build leaves none. A missing
            // stamp reads as empty text, which never equals the three CRCs, so the next process
            // builds again.
            fs::remove(root / "stamp");
            const std::string cmd = "python3 '" + (fs::path(SOURCE_DIR) / "tools" / "make_disc_fixtures.py").string() +
                                    "' '" + root.string() + "' '" + exe.string() + "'";
            if (std::system(cmd.c_str()) == 0) write_text(root / "stamp", stamp);
        }
        if (lock >= 0) ::close(lock);
        return root;
    }();
    return dir;
}

fs::path fixture(const std::string& name) { return fixtures() / name; }

std::vector<std::string> chd_names()
{
    std::vector<std::string> out;
    std::istringstream in(read_text(fixture("chds.txt")));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The process id keeps parallel runs apart. Two live objects in one process need different tags,
// because the constructor empties the folder.
Scratch::Scratch(const std::string& tag)
    : dir(fs::temp_directory_path() / ("disc_test_" + tag + "_" + std::to_string(::getpid())))
{
    fs::remove_all(dir);
    fs::create_directories(dir);
}

Scratch::~Scratch()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void write_text(const fs::path& p, const std::string& text)
{
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::vector<uint8_t> read_bytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void make_sparse(const fs::path& p, uint64_t bytes)
{
    { std::ofstream f(p, std::ios::binary); }
    fs::resize_file(p, bytes);
}

}  // namespace disc_test
