// The image header check, the layout cookie and the peek at the saved
// program counter.
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "runtime/bus/memory.h"
#include "platform/file_read.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/savestate/image_bytes.h"
#include "runtime/savestate/cpu_section.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/state_image.h"

namespace {

using namespace state_image;

using image_bytes::le32;
using image_bytes::le64;

// The pad-command model changes what a state means; read once.
uint32_t pad_command_model_hash()
{
    // The hash is worked out on the first call and kept, so a later change of the variable has no
    // effect. Unset or empty gives 0, which XOR ignores. Otherwise the bytes are folded in by
    // FNV-1a: the value "1" gives (0x811C9DC5 ^ 0x31) * 0x01000193, cut to 32 bits, 0x340CA71C.
    static const uint32_t hash = [] {
        const char* v = std::getenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL");
        if (!v || !*v) return 0u;
        uint32_t h = 0x811C9DC5;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p) h = (h ^ *p) * 0x01000193;
        return h;
    }();
    return hash;
}

// Comma-separated reasons, cut to the caller's buffer.
class Reasons {
public:
    Reasons(char* out, size_t size) : out_(out), size_(out ? size : 0)
    {
        if (size_) out_[0] = 0;
    }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Set before the room is looked at, so a reason that no longer fits the buffer still
        // refuses the image.
        failed_ = true;
        if (!size_) return;
        size_t used = std::strlen(out_);
        // The comma needs room for itself and the terminator. With size 8 and six characters used,
        // the comma goes to index 6 and the zero to 7; the next test then returns, as used is 7.
        if (used && used + 1 < size_) {
            out_[used++] = ',';
            out_[used] = 0;
        }
        if (used + 1 >= size_) return;
        va_list args;
        va_start(args, format);
        std::vsnprintf(out_ + used, size_ - used, format, args);
        va_end(args);
    }
    bool failed() const { return failed_; }

private:
    char* out_;
    size_t size_;
    bool failed_ = false;
};

}  // namespace

extern "C" {

uint32_t boot_state_layout_cookie(void)
{
    // The parts are combined by XOR, so a known part can be taken out again by a second XOR, which
    // boot_state_check_buffer relies on.
    uint32_t c = g_mod_snapshot_services.psx_mod_snapshot_layout_cookie() ^ psx_mod_memory_layout_cookie();
    if (psx_ram_8mb_active()) c ^= COOKIE_8MB;
    return c ^ COOKIE_BASE ^ pad_command_model_hash();
}

int boot_state_check_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                            char* message, size_t message_size)
{
    Reasons r(message, message_size);
    if (!image || size < HEADER_BYTES) {
        r.add("missing_or_truncated");
        return 0;
    }
    if (size > MAX_BYTES) {
        r.add("too_large");
        return 0;
    }
    const uint32_t magic = le32(image), version = le32(image + 4), bios = le32(image + 8), entry = le32(image + 12),
                   codegen = le32(image + 16), abi = le32(image + 20), codegen_ver = le32(image + 24),
                   cookie = le32(image + 32);
    if (magic != MAGIC) r.add("magic=%08X(want %08X)", magic, MAGIC);
    const uint32_t current = boot_state_layout_cookie();
    const uint32_t mods = g_mod_snapshot_services.psx_mod_snapshot_layout_cookie();
    // Since current already holds mods, the two XORs leave the image's own mod cookie when the
    // other parts agree. With mods 0x10 and the rest 0xA0, current is 0xB0; an image cookie of
    // 0x90 gives 0x90 ^ 0x10 ^ 0xB0 = 0x30, its mod part.
    if (!g_mod_snapshot_services.psx_mod_snapshot_layout_cookie_matches(cookie ^ mods ^ current)) {
        // A difference of exactly COOKIE_8MB means the image was saved with the other RAM size, so
        // the saved size is shown as the opposite of the active one.
        if ((cookie ^ current) == COOKIE_8MB)
            r.add("main_ram=%uMiB(want %uMiB)", psx_ram_8mb_active() ? 2u : 8u, memory_get_ram_bytes() >> 20);
        else
            r.add("enhancement_memory_layout_or_execution_profile_or_host_provider");
        return 0;
    }
    if (version != VERSION && version != VERSION_WITH_MODS)
        r.add("version=%u(want %u..%u)", version, VERSION, VERSION_WITH_MODS);
    if (bios != bios_checksum) r.add("bios=%08X(want %08X)", bios, bios_checksum);
    if (entry != entry_pc) r.add("entry=%08X(want %08X)", entry, entry_pc);
    if (codegen != CODEGEN_HASH) r.add("codegen_hash=%08X(want %08X)", codegen, CODEGEN_HASH);
    if (abi != ABI_TAG) r.add("abi_tag=%d(want %d)", int(abi), int(ABI_TAG));
    if (codegen_ver != CODEGEN_VERSION) r.add("codegen_ver=%u(want %u)", codegen_ver, CODEGEN_VERSION);
    return r.failed() ? 0 : 1;
}

// Walks the records up to the CPU section and reads the counter without touching the machine.
// Magic, version and cookie are not compared, so success does not mean that the image would load.
int boot_state_peek_cpu_pc_buffer(const uint8_t* image, size_t size, uint32_t* pc)
{
    if (!pc || !image || size < HEADER_BYTES || size > MAX_BYTES) return 0;
    const uint32_t count = le32(image + 28);
    size_t at = HEADER_BYTES;
    for (uint32_t i = 0; i < count && size - at >= SECTION_HEADER_BYTES; ++i) {
        const uint32_t id = le32(image + at), flags = le32(image + at + 4);
        const uint64_t length = le64(image + at + 8);
        at += SECTION_HEADER_BYTES;
        // Keeps at within size, which the subtraction in the loop condition needs. The 64-bit
        // length is compared before it is narrowed or added.
        if (length > MAX_BYTES || length > size - at) return 0;
        const uint8_t* payload = image + at;
        if (id == BS_SEC_CPU) {
            if (flags == FLAG_RAW) {
                if (length != cpu_section::BYTES) return 0;
                *pc = le32(payload + CPU_PC_OFFSET);
                return 1;
            }
            // A compressed payload starts with its inflated size in four bytes. The length test
            // comes first, so those bytes exist and length - 4 below cannot wrap.
            if (flags != FLAG_COMPRESSED || length < 4 || le32(payload) != cpu_section::BYTES) return 0;
            uint8_t cpu[cpu_section::BYTES];
            uLongf out = sizeof cpu;
            if (uncompress(cpu, &out, payload + 4, uLong(length - 4)) != Z_OK || out != sizeof cpu) return 0;
            *pc = le32(cpu + CPU_PC_OFFSET);
            return 1;
        }
        at += size_t(length);
    }
    return 0;
}

int boot_state_peek_cpu_pc(const char* path, uint32_t* pc)
{
    if (!path || !pc) return 0;
    std::vector<uint8_t> image;
    if (psx::read_file_bounded(path, MAX_BYTES, image, nullptr) != psx::FileReadStatus::Ok ||
        image.size() < HEADER_BYTES)
        return 0;
    return boot_state_peek_cpu_pc_buffer(image.data(), image.size(), pc);
}

}  // extern "C"
