/*
 * Supplies the main executable's code bytes, without their 2048-byte header, to the dirty-RAM
 * module as its reference image. With a known executable path the local file is tried first and
 * the disc second, and a warning is printed when both fail. With only a disc, the boot executable
 * is located and the caller's predicate decides whether it is used. Both disc routes share one
 * lookup that falls back to SYSTEM.CNF, and every route ends in a single registration step that
 * owns the accepted buffer.
 */
#include "launcher/text_image_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/file_read.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/native/dirty_ram.h"

namespace launcher {

namespace {

constexpr uint64_t kExeHeaderBytes = 2048;
// The header and at most all of RAM: a larger file is no executable.
constexpr uint64_t kMaxExeBytes = kExeHeaderBytes + (8u << 20);
// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr size_t kSystemCnfMax = 2047;
constexpr size_t kBootNameMax = 64;

std::string last_component(const std::string& path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

void register_image(uint32_t load_address, std::unique_ptr<uint8_t[]> image, uint32_t size, const std::string& from)
{
    // The dispatcher only borrows the image, for as long as the process runs:
    // the one it replaced (a re-arm for the next session) is freed here.
    static uint8_t* s_registered = nullptr;
    // On refusal the unique_ptr frees the new buffer and the earlier one is kept.
    if (dirty_ram_register_text_image(load_address & kPhysicalMask, image.get(), size) <= 0) return;
    // The old buffer goes only after the new one is accepted, because until then the dispatcher
    // may still read it.
    delete[] s_registered;
    s_registered = image.release();
    std::printf("lumivane: text image guard armed (0x%08X..0x%08X, %s)\n", load_address, load_address + size,
                from.c_str());
}

bool arm_from_file(const std::string& exe_path, uint32_t load_address)
{
    if (exe_path.empty()) return false;
    std::vector<uint8_t> file;
    if (psx::read_file_bounded(exe_path, kMaxExeBytes, file, nullptr) != psx::FileReadStatus::Ok) return false;
    // A file of exactly 2048 bytes is all header and leaves no code to register.
    if (file.size() <= kExeHeaderBytes) return false;
    const uint64_t len = file.size() - kExeHeaderBytes;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[len]);
    if (!image) return false;
    std::memcpy(image.get(), file.data() + kExeHeaderBytes, len);
    register_image(load_address, std::move(image), uint32_t(len), "local EXE");
    return true;
}

// The boot executable's name from SYSTEM.CNF's "cdrom:" line, without folders or version.
std::string boot_name_from_system_cnf(PS1::ISOReader& disc)
{
    uint8_t buf[kSystemCnfMax];
    const uint64_t n = disc.ReadFile("SYSTEM.CNF", buf, sizeof buf);
    const std::string text(reinterpret_cast<const char*>(buf), size_t(n));
    // The search runs on a lowercase copy while the name is cut from the original text.
    // Lowercasing keeps the length, so offsets match in both.
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = lower.find("cdrom:");
    if (p == std::string::npos) return {};
    p += 6;
    while (p < text.size() && (text[p] == '/' || text[p] == '\\')) ++p;
    // For "cdrom:\EXE\MAIN.EXE;1" the loop collects "EXE\MAIN.EXE", stopping at the semicolon, and
    // last_component leaves "MAIN.EXE".
    std::string name;
    for (; p < text.size() && name.size() <= kBootNameMax; ++p) {
        const char c = text[p];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') break;
        name += c;
    }
    return last_component(name);
}

// The named executable on the disc, else the one SYSTEM.CNF boots: its
// whole file and its name.
bool read_disc_exe(const std::string& exe_path, const std::string& disc_path, std::unique_ptr<uint8_t[]>& file,
                   uint64_t& got, std::string& name)
{
    if (disc_path.empty()) return false;
    PS1::ISOReader disc;
    if (!disc.Open(disc_path)) return false;
    PS1::ISOFileEntry entry;
    std::string candidate = last_component(exe_path);
    // An empty exe_path goes straight to SYSTEM.CNF. If the fallback finds nothing, candidate
    // keeps its old value and the lookup below rejects it.
    if (candidate.empty() || !disc.FindFile(candidate, entry)) {
        const std::string boot = boot_name_from_system_cnf(disc);
        if (!boot.empty() && disc.FindFile(boot, entry)) candidate = boot;
    }
    if (candidate.empty() || !disc.FindFile(candidate, entry) || entry.size <= kExeHeaderBytes ||
        entry.size > kMaxExeBytes)
        return false;
    file.reset(new (std::nothrow) uint8_t[entry.size]);
    if (!file) return false;
    // The read may come up short, so callers take their lengths from got and not from the
    // directory entry.
    got = disc.ReadFile(candidate, file.get(), entry.size);
    if (got <= kExeHeaderBytes) return false;
    name = candidate;
    return true;
}

// The code bytes after the executable's header, as a registered image needs them.
std::unique_ptr<uint8_t[]> code_of(const uint8_t* file, uint64_t got)
{
    // Needs got above the header size, or the unsigned subtraction would wrap; read_disc_exe
    // ensures this.
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[got - kExeHeaderBytes]);
    if (image) std::copy(file + kExeHeaderBytes, file + got, image.get());
    return image;
}

bool arm_from_disc(const std::string& exe_path, uint32_t load_address, const std::string& disc_path)
{
    std::unique_ptr<uint8_t[]> file;
    uint64_t got = 0;
    std::string name;
    if (!read_disc_exe(exe_path, disc_path, file, got, name)) return false;
    std::unique_ptr<uint8_t[]> image = code_of(file.get(), got);
    if (!image) return false;
    register_image(load_address, std::move(image), uint32_t(got - kExeHeaderBytes), "disc " + name);
    return true;
}

}  // namespace

void arm_text_image_guard(const std::string& exe_path, uint32_t load_address, const std::string& disc_path)
{
    // The disc is opened only when the local file did not arm the guard.
    if (arm_from_file(exe_path, load_address) || arm_from_disc(exe_path, load_address, disc_path)) return;
    std::printf("lumivane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text "
                "dispatch will be conservative\n");
}

bool arm_text_image_guard_from_boot_exe(
    const std::string& disc_path, const std::function<bool(uint32_t load_address, const uint8_t* code, uint32_t size)>& wanted)
{
    std::unique_ptr<uint8_t[]> file;
    uint64_t got = 0;
    std::string name;
    if (!read_disc_exe("", disc_path, file, got, name)) return false;
    // The PS-X EXE header names where its code loads (t_addr at 0x18).
    const uint32_t load_address = uint32_t(file[0x18]) | uint32_t(file[0x19]) << 8 | uint32_t(file[0x1A]) << 16 |
                                  uint32_t(file[0x1B]) << 24;
    const uint32_t size = uint32_t(got - kExeHeaderBytes);
    // The predicate sees the masked address and a pointer into the file buffer, which is freed
    // when this function returns, so it must not keep the pointer.
    if (!wanted(load_address & kPhysicalMask, file.get() + kExeHeaderBytes, size)) return false;
    std::unique_ptr<uint8_t[]> image = code_of(file.get(), got);
    if (!image) return false;
    register_image(load_address, std::move(image), size, "disc " + name);
    return true;
}

}  // namespace launcher
