/*
 * Binds a state file already on disk to the run that produced it. The caller asks
 * tas_stateio_save_allowed first, writes the state, then calls one of the finish functions.
 * Finishing hashes the state, collects the run's identity, exports and hashes the memory cards,
 * saves the input observer's checkpoint when one is active, and passes the filled record to the
 * manifest writer. The manifest comes last, so the digests in it belong to files that were already
 * written.
 */
#include "runtime/savestate/tas_stateio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/route_container.h"
#include "runtime/savestate/run_identity.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/state_image.h"

namespace {

// Supplies the manifest's input_consumed. A null passed to tas_stateio_set_input_consumed_source
// puts this default back.
uint32_t (*s_consumed)(void) = input_route_session_release_consumed;

std::string json_escape(const char* s)
{
    std::string out;
    char buf[8];
    for (const char* p = s; *p; ++p) {
        const uint8_t c = uint8_t(*p);
        if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += char(c);
        }
    }
    return out;
}

// SHA-256 (hex) and length of a file read in 64 KiB pieces.
bool file_digest(const std::string& path, std::string* hex, uint64_t* bytes)
{
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return false;
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> piece(65536);
    uint64_t total = 0;
    size_t n;
    while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
        psx_sha256_update(&ctx, piece.data(), n);
        total += n;
    }
    // fread returns 0 at the end of the file and on an error alike, so ferror tells them apart.
    // The outputs are set only after a complete read.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) return false;
    uint8_t d[32];
    psx_sha256_final(&ctx, d);
    *hex = route_file::hex32(d);
    *bytes = total;
    return true;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" {

void tas_stateio_set_input_consumed_source(uint32_t (*source)(void))
{
    s_consumed = source ? source : input_route_session_release_consumed;
}

int source_tas_stateio_manifest_write(const char* manifest_path, const TasStateioManifest* m, const char* state_path,
                                      const char* state_sha256)
{
    if (!manifest_path || !m || !state_path || !state_sha256 || std::strlen(state_path) > 4096) return 0;
    auto none = [](const std::string& s) { return s.empty() ? std::string("none") : s; };
    // Only the fixed text and bounded numbers go through this buffer. Strings of variable length
    // are appended to text instead, so they cannot be cut off.
    char head[1024];
    // A requested_frame of 0 is written as the value of frame.
    std::snprintf(head, sizeof head,
                  "{\n  \"schema\": \"%s\",\n  \"frame\": %u,\n  \"requested_frame\": %u,\n  \"input_consumed\": %u,\n"
                  "  \"cycle\": %llu,\n  \"ram_digest\": \"%016llX\",\n  \"bios_checksum\": %u,\n  \"entry_pc\": %u,\n",
                  "psx-tas-stateio-v3", m->frame, m->requested_frame ? m->requested_frame : m->frame, m->input_consumed,
                  (unsigned long long)m->cycle, (unsigned long long)m->ram_digest, m->bios_checksum, m->entry_pc);
    std::string text = head;
    text += "  \"state_path\": \"" + json_escape(state_path) + "\",\n  \"state_sha256\": \"" + state_sha256 + "\",\n";
    text += "  \"state_bytes\": " + std::to_string(m->state_bytes) + ",\n  \"config_digest\": \"" + m->config_digest +
            "\",\n  \"exe_sha256\": \"" + m->exe_sha256 + "\",\n  \"route_sha256\": \"" + m->route_sha256 +
            "\",\n  \"compatibility\": \"psx-tas-v16-memory-control\",\n  \"card1_sha256\": \"" +
            none(m->card1_sha256) + "\",\n  \"card2_sha256\": \"" + none(m->card2_sha256) +
            "\",\n  \"input_observer_sha256\": \"" + none(m->input_observer_sha256) +
            "\",\n  \"disc_number\": " + std::to_string(m->disc_number) + "\n}\n";
    // Created new: a manifest is never replaced under a state it did not describe.
    const int fd = ::open(manifest_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL joins the existence test and the creation in one step, so a manifest that appeared
    // after tas_stateio_save_allowed still makes this return 0.
    if (fd < 0) return 0;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close runs first in the expression, so the descriptor is released even after a short write,
    // and a failing close also counts as failure.
    return ::close(fd) == 0 && written ? 1 : 0;
}

// Tests for the manifest alone, not for the state file: a state without a manifest may be saved
// over. The frame is used only in the message.
int tas_stateio_save_allowed(const char* state_path, uint32_t frame)
{
    if (!exists(std::string(state_path) + ".json")) return 1;
    std::fprintf(stderr, "[tas-stateio] save refused: manifest %s.json exists at return %u\n", state_path, frame);
    return 0;
}

int tas_stateio_finish(const char* state_path, uint32_t frame, uint64_t cycle, uint64_t ram_digest, uint32_t bios,
                       uint32_t entry)
{
    return tas_stateio_finish_requested(state_path, frame, frame, cycle, ram_digest, bios, entry);
}

// Each failing step logs its reason and returns 0 before the manifest is attempted, while card
// files written by then stay on disk. The state file must be complete when this is called, because
// its digest and length are taken from the disk first.
int tas_stateio_finish_requested(const char* state_path, uint32_t frame, uint32_t requested, uint64_t cycle,
                                 uint64_t ram_digest, uint32_t bios, uint32_t entry)
{
    TasStateioManifest m{};
    std::string state_sha;
    if (!file_digest(state_path, &state_sha, &m.state_bytes)) {
        std::fprintf(stderr, "[tas-stateio] save wrote no readable state at return %u\n", frame);
        return 0;
    }
    m.frame = frame;
    m.requested_frame = requested;
    // Read once and used twice: the observer checkpoint below gets the same value, so the manifest
    // and the checkpoint agree on the input position.
    m.input_consumed = s_consumed ? s_consumed() : 0;
    m.cycle = cycle;
    m.ram_digest = ram_digest;
    m.bios_checksum = bios;
    m.entry_pc = entry;
    // Room for the 64 hex digits of a SHA-256 and the terminator. The buffer is shared by the
    // calls below, so each result is copied into the record before the next call.
    char hex[65];
    // The configuration digest is optional: when it cannot be had, the field stays empty and the
    // save goes on. The binary's hash after it is required.
    if (source_stateio_config_digest_hex(hex)) m.config_digest = hex;
    if (!source_stateio_exe_sha256(hex)) {
        std::fprintf(stderr, "[tas-stateio] save refused: cannot hash the runtime binary\n");
        return 0;
    }
    m.exe_sha256 = hex;
    // A run without a route binds its states to none.
    const char* route = std::getenv("PSX_INPUT_ROUTE_FILE");
    if (route && *route) {
        if (!source_stateio_route_sha256(hex)) {
            std::fprintf(stderr, "[tas-stateio] save refused: cannot hash the input route\n");
            return 0;
        }
        m.route_sha256 = hex;
    } else {
        m.route_sha256 = "none";
    }
    // One buffer serves both slots. The file and the digest are made from the same exported bytes,
    // so they describe the same card contents. An absent card is skipped and its digest stays
    // empty, which the manifest shows as none.
    std::vector<uint8_t> card(route_file::CARD_BYTES);
    for (int slot = 0; slot < 2; ++slot) {
        if (!memcard_is_present(slot)) continue;
        if (memcard_export_raw(slot, card.data()) != 0) {
            std::fprintf(stderr, "[tas-stateio] save refused: cannot capture card %d at return %u\n", slot + 1, frame);
            return 0;
        }
        // Slots count from 0 but file names from 1: slot 1 of state s goes to s.card2.mcd.
        const std::string target = std::string(state_path) + ".card" + std::to_string(slot + 1) + ".mcd";
        if (!psx::atomic_write_file(target, std::string_view(reinterpret_cast<const char*>(card.data()), card.size()),
                                    nullptr)) {
            std::fprintf(stderr, "[tas-stateio] save refused: cannot write card %d at return %u\n", slot + 1, frame);
            return 0;
        }
        uint8_t d[32];
        psx_sha256_compute(card.data(), card.size(), d);
        (slot == 0 ? m.card1_sha256 : m.card2_sha256) = route_file::hex32(d);
    }
    m.disc_number = uint32_t(savestate_disc_scope());
    // The checkpoint is hashed by reading its file back, so the manifest covers the bytes on disk.
    // Without an active checkpoint the digest stays empty and is written as none.
    if (input_route_observer_checkpoint_active()) {
        const std::string observer = std::string(state_path) + ".input-observer";
        uint64_t observer_bytes = 0;
        if (!input_route_observer_checkpoint_save(observer.c_str(), m.input_consumed, frame) ||
            !file_digest(observer, &m.input_observer_sha256, &observer_bytes)) {
            std::fprintf(stderr,
                         "[tas-stateio] save refused: full actual input/audit checkpoint unavailable at return %u\n",
                         frame);
            return 0;
        }
    }
    // Must be the same name that tas_stateio_save_allowed tests, or an existing manifest would be
    // noticed only after the state was written.
    const std::string manifest = std::string(state_path) + ".json";
    if (!source_tas_stateio_manifest_write(manifest.c_str(), &m, state_path, state_sha.c_str())) {
        std::fprintf(stderr, "[tas-stateio] save manifest failed at return %u\n", frame);
        return 0;
    }
    std::fprintf(stderr, "[tas-stateio] saved return %u cycle %llu RAM %016llX -> %s\n", frame,
                 (unsigned long long)cycle, (unsigned long long)ram_digest, state_path);
    return 1;
}

}  // extern "C"
