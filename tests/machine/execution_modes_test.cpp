// The guest test corpus and the boot ROM demo under every execution mode the
// interpreter has. Modes that must not change timing (instruction by
// instruction, no wait-loop skip, conservative stepping, the precision shadow)
// leave the machine exactly as the plain mode does at every VBlank: cycle
// counter, CPU, RAM and VRAM. The others (no instruction cache, the reference
// timing mode) still give each program's results.
#include <functional>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/wait_loop_skip.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/hle/boot_rom_backend.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/machine/machine.h"
#include "tests/core_interp/guest_machine.h"

extern "C" {
#include "tests/guest/interp/workload_core.c"
}

namespace {

using guest_test::GuestElf;
using guest_test::GuestMachine;

// Hashes the bytes in order, xoring each one in before the multiply, so a moved byte changes the
// value as well as an altered one. The results are only compared with each other inside one test
// run.
uint64_t fnv(const void* data, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// What the machine shows at one VBlank (or at the end).
struct Frame {
    // RAM, VRAM and the CPU are kept as hashes, so a recorded frame costs four 64-bit words
    // instead of a memory image. A mismatch therefore tells which part differs but not where. The
    // order of the fields is the order now() fills them in.
    uint64_t cycles, cpu, ram, vram;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Frame& f)
{
    // std::hex sticks to the stream, so the count is written before it and std::dec is put back at
    // the end. Otherwise later numbers in the same failure message would come out in hex.
    return os << "cycle " << f.cycles << std::hex << " cpu " << f.cpu << " ram " << f.ram << " vram " << f.vram
              << std::dec;
}

enum class Mode { Plain, PerInstruction, NoWaitLoopSkip, Conservative, Precision, NoInstructionCache, Reference };

std::ostream& operator<<(std::ostream& os, Mode m)
{
    // Indexed by the enum value, so the names have to stay in the order of Mode.
    const char* names[] = {"plain",     "instruction by instruction", "no wait-loop skip", "conservative stepping",
                           "precision", "no instruction cache",       "reference timing"};
    return os << names[int(m)];
}

// Decides how strictly a mode is compared: true demands identical frames and end state, false only
// identical result words.
bool same_timing(Mode m) { return m != Mode::NoInstructionCache && m != Mode::Reference; }

int reference_on() { return 1; }

// A backend without native code: every dispatch runs the interpreter.
void interp_dispatch(CPUState* cpu, uint32_t pc)
{
    // Each dispatch leaves the next address in cpu->pc, and the loop follows it until the address
    // is 0 or the exception sentinel, or the interpreter declines it. The count bounds a guest
    // that keeps jumping without ever reaching one of these.
    for (int i = 0; i < 1000000 && pc && pc != PSX_EXCEPTION_SENTINEL; ++i) {
        if (!dirty_ram_dispatch(cpu, pc, 0)) return;
        pc = cpu->pc;
    }
}
void interp_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t) { interp_dispatch(cpu, pc); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x7E57, 0, "", "INTERP-MODES", 1, 0};
const BiosBackend kInterpBackend = {&kImage, interp_dispatch, interp_dispatch_call, nullptr, 0, nullptr, 0, nullptr};

class ExecutionModes : public GuestMachine {
public:
    using GuestMachine::call;
    using GuestMachine::cpu;
    using GuestMachine::word;

    // A fresh machine in mode m.
    void power_on(Mode m)
    {
        // The mode switches are globals that outlive a machine, so they go back to their defaults
        // before the next one is built.
        leave_mode();
        // The test framework has already run SetUp once before the test body, so that machine is
        // taken down before another is set up. The qualified call goes straight to the base
        // version, past this class's override.
        GuestMachine::TearDown();
        GuestMachine::SetUp();
        gpu_services_reset_defaults();
        gpu_dma_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        dma_init();
        interrupt_delivery_reset();
        frames_.clear();
        // The callback below is a lambda without captures and finds its fixture through this
        // pointer, which is why the pointer is set first.
        s_current = this;
        gpu_set_vblank_callback([] { s_current->note_frame(); });
        ASSERT_TRUE(psx_bios_register(&kInterpBackend));
        ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
        // Plain needs no case, since leave_mode() has already restored the defaults. A switch
        // added here needs its counterpart in leave_mode(), or it would carry over into the
        // following modes.
        switch (m) {
        case Mode::PerInstruction: g_input_instruction_histogram_active = 1; break;
        case Mode::NoWaitLoopSkip: psx_wait_loop_skip_set_enabled(0); break;
        case Mode::Conservative: g_event_step_conservative = 1; break;
        case Mode::Precision: g_pgxp_active = 1; break;
        case Mode::NoInstructionCache: g_psx_icache_active = 0; break;
        case Mode::Reference: {
            PsxStateServices s{};
            s.source_gpu_runtime_active = reference_on;
            state_services_install(&s);
            break;
        }
        default: break;
        }
    }

    Frame now()
    {
        // The CPU hash stops at reserved0, so that field and whatever follows it in CPUState may
        // differ between modes without failing a comparison.
        return {psx_get_cycle_count(), fnv(&cpu, offsetof(CPUState, reserved0)), fnv(g_psx_ram, g_psx_ram_size),
                fnv(gpu_get_vram(), gpu_get_vram_bytes())};
    }

    // Runs a program from its entry through the interpreter until crt0's BREAK.
    void run_to_break(const GuestElf& elf)
    {
        const std::string halt = expect_halt([&] { interp_dispatch(&cpu, elf.entry); });
        // rfind with position 0 can only match at the start, which makes this a prefix test: the
        // halt must be a BREAK, at whatever address.
        EXPECT_EQ(halt.rfind("BREAK @ PC=0x", 0), 0u) << halt;
    }

    // Boots the project's ROM demo and runs it for `count` frames.
    void run_demo(int count)
    {
        std::ifstream f(BOOT_ROM_IMAGE, std::ios::binary);
        const std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), {}};
        // An image that cannot be opened gives an empty vector and ends the run here, before its
        // data reaches the machine.
        ASSERT_EQ(rom.size(), psxmem::BIOS_SIZE);
        machine_memory_init(rom.data(), rom.size());
        // The console's devices with the drive empty: the ROM finds no disc and runs its demo.
        machine_devices_init(nullptr);
        ASSERT_TRUE(psx_boot_rom_register(BOOT_ROM_IMAGE));
        ASSERT_TRUE(psx_bios_activate(psx_boot_rom_backend()));
        // Arms note_frame() to end the run. The demo is stopped from the VBlank callback, so a
        // count of 0 would mean no stop at all.
        stop_after_ = count;
        psx_halt_clear();
        const int status = psx_run_catching_halts([](void* cpu) { psx_boot_rom_run(static_cast<CPUState*>(cpu), PSX_RESET_VECTOR); },
                                                  &cpu);
        // The run counts as good only if it ended through note_frame()'s halt. Any other status
        // fails and prints the halt reason.
        EXPECT_EQ(status, kFramesDone) << psx_halt_reason();
        psx_halt_clear();
        // power_on() does not reset this, so it is cleared here to keep a later program from being
        // halted after the same number of frames.
        stop_after_ = 0;
    }

    const std::vector<Frame>& frames() const { return frames_; }

protected:
    void TearDown() override
    {
        leave_mode();
        // The callback reaches this object through s_current, so it is removed before the fixture
        // goes away.
        gpu_set_vblank_callback(nullptr);
        GuestMachine::TearDown();
    }

private:
    static constexpr int kFramesDone = 77;

    void note_frame()
    {
        frames_.push_back(now());
        // The frame is stored before the check, so the vector holds exactly the requested number:
        // with 30, the 30th VBlank is recorded and then halts.
        if (stop_after_ && int(frames_.size()) >= stop_after_) psx_halt_silent(kFramesDone, "frames done");
    }

    // Undoes every switch power_on() can set, whichever mode was active, so it may be called at
    // any time and more than once.
    static void leave_mode()
    {
        g_input_instruction_histogram_active = 0;
        psx_wait_loop_skip_set_enabled(1);
        g_event_step_conservative = 0;
        g_pgxp_active = 0;
        psx_icache_reset_setting();
        state_services_reset_defaults();
    }

    static inline ExecutionModes* s_current = nullptr;
    std::vector<Frame> frames_;
    int stop_after_ = 0;
};

// A program of the corpus: runs it and checks what it leaves; returns the
// words that are its results whatever the timing.
struct Program {
    const char* name;
    // Checks that hold in every mode are made inside the function. The returned words are compared
    // with the plain mode's, so a value that depends on timing must not be among them.
    std::function<std::vector<uint32_t>(ExecutionModes&, const GuestElf&)> run;
};

const Program kCorpus[] = {
    {"sum_words",
     [](ExecutionModes& m, const GuestElf& elf) {
         EXPECT_EQ(m.call(elf.sym("main")), 87u);
         std::vector<uint32_t> out;
         for (uint32_t i = 0; i < 8; ++i) out.push_back(m.word(elf.sym("results") + 4 * i));
         return out;
     }},
    {"interp_workload",
     [](ExecutionModes& m, const GuestElf& elf) {
         m.run_to_break(elf);
         unsigned expected[WORKLOAD_RESULTS];
         // The expected values come from the same C source, included above and run natively on the
         // host, so the guest's results are checked against real execution and not a stored table.
         workload(expected, 8);
         std::vector<uint32_t> out;
         for (int i = 0; i < WORKLOAD_RESULTS; ++i) {
             out.push_back(m.word(elf.sym("workload_results") + 4 * i));
             EXPECT_EQ(out.back(), expected[i]) << "result " << i;
         }
         return out;
     }},
    {"interp_idle",
     [](ExecutionModes& m, const GuestElf& elf) {
         EXPECT_EQ(m.call(elf.sym("countdown"), 40000, 0, 0, 1000000), 0u);
         // Register 2 is v0, where a MIPS function returns its value.
         return std::vector<uint32_t>{m.cpu.gpr[2]};
     }},
    {"interp_memory",
     [](ExecutionModes& m, const GuestElf& elf) {
         const uint32_t table = elf.sym("table");
         EXPECT_NE(table, 0u);
         const uint32_t sum = m.call(elf.sym("mem_mix"), 50);
         return std::vector<uint32_t>{sum, m.word(table + 24), m.word(table + 28)};
     }},
    {"interp_irq",
     [](ExecutionModes& m, const GuestElf& elf) {
         m.run_to_break(elf);
         // Two fields pass between the first and third VBlank, give or take a pass of the loop.
         const double field = video_timing::NTSC_FIELD_CYCLES;
         // Three VBlanks enclose two fields, hence twice the field length, with 2000 cycles
         // allowed either way.
         EXPECT_NEAR(double(m.word(elf.sym("poll_ticks"))), 2.0 * field, 2000.0);
         EXPECT_NEAR(double(m.word(elf.sym("irq_ticks"))), 2.0 * field, 2000.0);
         EXPECT_GE(m.word(elf.sym("vblank_irqs")), 3u);
         // Tick and interrupt counts depend on timing, so nothing is handed back for the
         // comparison across modes. The ranges above are the whole check where timing may differ.
         return std::vector<uint32_t>{};
     }},
    {"dma_ordering_table",
     [](ExecutionModes& m, const GuestElf& elf) {
         EXPECT_EQ(m.call(elf.sym("main")), 1u);
         const uint32_t results = elf.sym("results");
         EXPECT_EQ(m.word(results + 0), 0x84840000u);
         EXPECT_EQ(m.word(results + 4), 0x00FFFFFFu);
         EXPECT_EQ(m.word(results + 8), 0x00000401u);
         // The picture itself is compared where timing must not change: the
         // reference timing mode hands GP0 words to its own GPU model.
         return std::vector<uint32_t>{m.word(results), m.word(results + 4), m.word(results + 8)};
     }},
    {"gte_cube",
     [](ExecutionModes& m, const GuestElf& elf) {
         EXPECT_EQ(m.call(elf.sym("main")), 0u);
         std::vector<uint32_t> out;
         // Six words from each of five symbols plus the two readbacks give 32 results. Apart from
         // main's return value they are judged only against the plain mode, and the index in a
         // failure message leads back to the symbol.
         for (const char* sym : {"screen_xy", "screen_z", "corner_flag", "face_nclip", "face_otz"}) {
             EXPECT_NE(elf.sym(sym), 0u) << sym;
             for (uint32_t i = 0; i < 6; ++i) out.push_back(m.word(elf.sym(sym) + 4 * i));
         }
         out.push_back(m.word(elf.sym("irgb_readback")));
         out.push_back(m.word(elf.sym("lzcr_readback")));
         return out;
     }},
};

// Plain has to come first, because the corpus test takes its reference from that pass.
constexpr Mode kAllModes[] = {Mode::Plain,     Mode::PerInstruction,     Mode::NoWaitLoopSkip, Mode::Conservative,
                              Mode::Precision, Mode::NoInstructionCache, Mode::Reference};

TEST_F(ExecutionModes, CorpusPassesInEveryModeAndTimingModesChangeNothing)
{
    for (const Program& p : kCorpus) {
        SCOPED_TRACE(p.name);
        std::vector<Frame> plain_frames;
        Frame plain_end{};
        std::vector<uint32_t> plain_results;
        for (const Mode m : kAllModes) {
            SCOPED_TRACE(::testing::PrintToString(m));
            power_on(m);
            // Loaded anew for each mode, after power_on() has replaced the machine.
            const GuestElf& elf = load(p.name);
            const std::vector<uint32_t> results = p.run(*this, elf);
            const Frame end = now();
            if (m == Mode::Plain) {
                plain_frames = frames();
                plain_end = end;
                plain_results = results;
                continue;
            }
            EXPECT_EQ(results, plain_results);
            if (!same_timing(m)) continue;
            // A program that ends before its first VBlank has no frames to compare, and the end
            // state then carries the check alone.
            EXPECT_EQ(frames(), plain_frames);
            EXPECT_EQ(end, plain_end);
        }
    }
}

TEST_F(ExecutionModes, DemoFramesMatchWithAndWithoutTheWaitLoopSkip)
{
    constexpr int kFrames = 30;
    std::vector<Frame> plain;
    for (const Mode m : {Mode::Plain, Mode::NoWaitLoopSkip, Mode::PerInstruction, Mode::Conservative}) {
        SCOPED_TRACE(::testing::PrintToString(m));
        power_on(m);
        // Read after power_on() and used as a baseline, so only skips made during this demo run
        // count.
        const uint64_t skips = g_wait_loop_skips;
        run_demo(kFrames);
        // Must hold before the loop below indexes the frames up to kFrames.
        ASSERT_EQ(frames().size(), size_t(kFrames));
        if (m == Mode::Plain) {
            // Without at least one skip in the plain run, matching frames would say nothing about
            // the skip.
            EXPECT_GT(g_wait_loop_skips, skips) << "the demo's VBlank wait is a loop the skip takes";
            plain = frames();
            continue;
        }
        // Instruction by instruction and conservative stepping must not take the skip either, so
        // all three modes step through the wait that the plain run jumps over.
        EXPECT_EQ(g_wait_loop_skips, skips);
        // Stops at the first frame that differs, which is where the modes part; later frames would
        // mostly repeat the same divergence.
        for (int f = 0; f < kFrames; ++f) ASSERT_EQ(frames()[f], plain[f]) << "frame " << f;
    }
}

}  // namespace
