// The reference DMA timing model's configuration and the questions the rest
// of the machine asks of it: which reference machines run, whether one halts
// the CPU, and the wait CPU reads pay. Off in normal play.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/halt.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_regs.h"

namespace {

using namespace dma;

// One reference machine per (channel, mode), in this row order.
enum Row : int { OTC, UPLOAD, LL, CD, SPU, MDEC_IN, MDEC_OUT, ROWS };
constexpr const char* kRowNames[ROWS] = {"otc", "upload", "ll", "cd", "spu", "mdec_in", "mdec_out"};
constexpr int kRowChannel[ROWS] = {CH_OTC, CH_GPU, CH_GPU, CH_CDROM, CH_SPU, CH_MDEC_IN, CH_MDEC_OUT};

struct DsmMachine {
    uint8_t running, halts_cpu, stage, held;
    uint32_t cursor, words_left, blk_words, blk_pos, node_count, link;
    int32_t credit;
    uint64_t served_until;
};
static_assert(sizeof(DsmMachine) == 40);

namespace flag {
constexpr uint32_t GPU_MASK = 3, CD = 1u << 2, OTC = 1u << 3, SPU = 1u << 4, REFERENCE_GPU = 1u << 5;
}

struct SourceModel {
    DsmMachine dsm[ROWS];
    uint64_t mdec_clock;
    uint32_t wait_live, wait_published;
};
SourceModel src{};
uint32_t s_flags = 0;

[[noreturn]] void refuse(const char* what)
{
    std::fprintf(stderr, "[dma-model] %s\n", what);
    std::fflush(stderr);
    psx_halt_silent(2, what);
}

// An unset or empty variable selects nothing; a value must be one the table
// names and comes with the input route it was recorded against.
bool selected(const char* var, const char* const* accepted, int n, int* which, const char* refusal)
{
    const char* v = std::getenv(var);
    if (!v || !v[0]) return false;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(v, accepted[i]) != 0) continue;
        const char* route = std::getenv("PSX_INPUT_ROUTE_FILE");
        if (!route || !route[0]) break;
        if (which) *which = i;
        return true;
    }
    refuse(refusal);
}

bool machine_enabled(int row)
{
    switch (row) {
    case OTC: return s_flags & flag::OTC;
    case UPLOAD: return (s_flags & flag::GPU_MASK) != 0;
    case LL: return (s_flags & flag::GPU_MASK) >= 2;
    case CD: return s_flags & flag::CD;
    case SPU: return s_flags & flag::SPU;
    default: return false;
    }
}

}  // namespace

extern "C" {

void dma_source_init(void)
{
    src = SourceModel{};
    s_flags = 0;
    static const char* const kGpu[] = {"calderine-2.2.2-vram-upload", "calderine-2.2.2-bounded-linked-list",
                                       "calderine-2.2.2-bounded-quad"};
    static const char* const kCd[] = {"calderine-2.2.2"};
    static const char* const kOtc[] = {"calderine-2.2.2-otc"};
    int gpu = 0;
    if (selected("PSX_GPU_DMA_MODEL", kGpu, 3, &gpu, "invalid source GPU model or missing route"))
        s_flags |= uint32_t(gpu + 1) | flag::SPU;
    if (selected("PSX_CD_DMA_MODEL", kCd, 1, nullptr, "invalid source CD model or missing route")) s_flags |= flag::CD;
    if (selected("PSX_INPUT_ROUTE_DMA_MODEL", kOtc, 1, nullptr, "invalid source OTC model or missing route"))
        s_flags |= flag::OTC;
}

uint32_t dma_src_flags(void) { return s_flags; }

int32_t dma_src_active(void) { return (s_flags & (flag::GPU_MASK | flag::CD | flag::OTC)) ? 1 : 0; }

int32_t dma_src_machine_enabled(int32_t row) { return row >= 0 && row < ROWS && machine_enabled(row) ? 1 : 0; }

uint32_t dma_source_transfer_active_mask(void)
{
    uint32_t mask = 0;
    for (int r = 0; r < ROWS; ++r)
        if (src.dsm[r].running) mask |= 1u << kRowChannel[r];
    return mask;
}

int32_t dma_source_transfer_active(void) { return dma_source_transfer_active_mask() ? 1 : 0; }

int32_t dma_cpu_source_halted(void)
{
    for (const DsmMachine& m : src.dsm)
        if (m.halts_cpu) return 1;
    return 0;
}

void dma_source_dma_live(int32_t* upload, int32_t* ll, int32_t* spu)
{
    if (upload) *upload = src.dsm[UPLOAD].running;
    if (ll) *ll = src.dsm[LL].running;
    if (spu) *spu = src.dsm[SPU].running;
}

uint32_t dma_cpu_read_penalty(void) { return src.wait_published; }

int32_t dma_src_perturb(const char* name)
{
    if (!name) return 0;
    uint8_t* target = nullptr;
    if (std::strcmp(name, "wait.live") == 0) target = reinterpret_cast<uint8_t*>(&src.wait_live);
    else if (std::strcmp(name, "wait.published") == 0) target = reinterpret_cast<uint8_t*>(&src.wait_published);
    else if (std::strcmp(name, "mdec.clock") == 0) target = reinterpret_cast<uint8_t*>(&src.mdec_clock);
    const char* dot = std::strchr(name, '.');
    for (int r = 0; !target && dot && r < ROWS; ++r) {
        if (std::strlen(kRowNames[r]) != size_t(dot - name) || std::strncmp(name, kRowNames[r], size_t(dot - name)))
            continue;
        DsmMachine& m = src.dsm[r];
        const struct {
            const char* field;
            void* at;
        } fields[] = {{"running", &m.running},     {"halts_cpu", &m.halts_cpu},   {"stage", &m.stage},
                      {"held", &m.held},           {"cursor", &m.cursor},         {"words_left", &m.words_left},
                      {"blk_words", &m.blk_words}, {"blk_pos", &m.blk_pos},       {"node_count", &m.node_count},
                      {"link", &m.link},           {"credit", &m.credit},         {"served_until", &m.served_until}};
        for (const auto& f : fields)
            if (std::strcmp(dot + 1, f.field) == 0) target = static_cast<uint8_t*>(f.at);
    }
    if (!target) return 0;
    *target ^= 1;
    return 1;
}

}  // extern "C"
