// DMA controller: channel registers, DPCR/DICR, channel start, the transfers
// that finish at once, completion with interrupt 3, and the controller's part
// in device scheduling.
#include <algorithm>
#include <cstdio>

#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/dma_regs.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/hw/store_diagnostics.h"
#include "runtime/state/state_fields.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"

extern "C" {
// These four name the channel at work for code outside the controller, and -1 means none;
// TransferContext saves, sets and restores them together.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr;
uint32_t g_dma_cur_bcr;
uint32_t g_dma_initiator_pc;
}

namespace dma {

State s;
ListStats list_stats;

bool channel_enabled(int ch) { return (s.dpcr >> (4 * ch + 3)) & 1; }
bool channel_busy(int ch) { return (s.ch[ch].chcr & chcr::BUSY) != 0; }
uint32_t ram_offset(uint32_t madr) { return madr & g_psx_ram_mask & 0x7FFFFC; }
// Wraps inside RAM in both directions: stepping back from offset 0 underflows to 0xFFFFFFFC, which
// the masks turn into the last word of RAM.
uint32_t step_offset(uint32_t offset, uint32_t chcr_value)
{
    const uint32_t next = (chcr_value & chcr::STEP_BACK) ? offset - 4 : offset + 4;
    return next & g_psx_ram_mask & 0x7FFFFC;
}

// Worked out in 64 bits so that size times count can't overflow before try_execute checks it
// against MAX_TRANSFER_WORDS. Sync mode 1 multiplies by the block count if the upper half of BCR
// is non-zero: 0x00040010 gives 16 words times 4 blocks, 64 in all. A CD-ROM transfer with block
// size 0 takes the drive's sector length as its block size.
uint64_t transfer_words(int ch)
{
    const ChannelRegs& c = s.ch[ch];
    uint64_t n = (ch == CH_CDROM && bcr_block_size(c.bcr) == 0)
                     ? g_cdrom_services.cdrom_dma_sector_word_count()
                     : block_words(c.bcr);
    if (chcr::sync_mode(c.chcr) == 1 && c.bcr >= 0x10000) n *= bcr_block_count(c.bcr);
    return n;
}

// The interrupt belongs to the rising edge, so nothing is raised if the old value already had the
// signal up. FORCE raises the signal by itself, so the new value needs no test.
void force_interrupt()
{
    const uint32_t old = s.dicr;
    s.dicr |= dicr::FORCE;
    if (!dicr::signal(old)) psx_irq_raise(io::IRQ_DMA, 0);
}

void complete_transfer(int ch)
{
    const uint32_t dicr_before = dma_get_dicr(), i_stat_before = interrupts_get_stat();
    s.ch[ch].chcr &= ~(chcr::BUSY | chcr::TRIGGER);
    // The reference model sets a channel's flag on its enable alone; the master
    // enable then only gates the signal.
    if ((s.dicr & dicr::enable(ch)) && ((s.dicr & dicr::MASTER) || dma_source_routed())) {
        const uint32_t old = s.dicr;
        s.dicr |= dicr::flag(ch);
        // If channel 2's flag still holds the signal up when channel 6 finishes, channel 6 gets
        // its flag but no second interrupt is raised.
        if (!dicr::signal(old) && dicr::signal(s.dicr)) psx_irq_raise(io::IRQ_DMA, uint32_t(ch));
    }
    g_diag_services.event_ring_record_aux(event_kind::DMA_COMPLETE, uint32_t(ch), s.ch[ch].chcr);
    debug_note(DMA_TRACE_COMPLETE, ch, 0, dicr_before, i_stat_before);
    if (ch == CH_CDROM) debug_cdrom_end(true);
}

// Callers such as gpu_to_ram have already moved the data; only the end of busy, the flag and the
// interrupt wait for dma_advance to count the cycles down. At 1 cycle per word, 256 words keep the
// channel busy for 256 cycles. An empty transfer, or one made during a render pass, completes at
// once.
void schedule_delayed_complete(int ch, uint32_t words, uint32_t cycles_per_word)
{
    if (words == 0 || g_psx_render_pass_active) {
        complete_transfer(ch);
        return;
    }
    DelayedCompletion& d = s.delayed[ch];
    d.pending = 1;
    d.words = words;
    d.cycles_left = uint32_t(std::min<uint64_t>(uint64_t(words) * cycles_per_word, 0xFFFFFFFFu));
    g_diag_services.event_ring_record_aux(event_kind::DMA_SCHEDULED, uint32_t(ch), words);
}

}  // namespace dma

namespace {

using namespace dma;

uint32_t s_initiator_pc[CHANNELS];

// Names the channel whose work runs, for devices and reports; nests.
class TransferContext {
public:
    // The initializers save the outer values before the body overwrites the globals, which is what
    // lets contexts nest. MADR and BCR are copies taken now and don't follow the transfer's
    // progress.
    TransferContext(int ch, uint32_t pc)
        : ch_(g_dma_cur_ch), madr_(g_dma_cur_madr), bcr_(g_dma_cur_bcr), pc_(g_dma_initiator_pc)
    {
        g_dma_cur_ch = ch;
        g_dma_cur_madr = s.ch[ch].madr;
        g_dma_cur_bcr = s.ch[ch].bcr;
        g_dma_initiator_pc = pc;
        psx_bus_device_store_begin();
    }
    ~TransferContext()
    {
        psx_bus_device_store_end();
        g_dma_cur_ch = ch_, g_dma_cur_madr = madr_, g_dma_cur_bcr = bcr_, g_dma_initiator_pc = pc_;
    }
    TransferContext(const TransferContext&) = delete;
    TransferContext& operator=(const TransferContext&) = delete;

private:
    int32_t ch_;
    uint32_t madr_, bcr_, pc_;
};

void clear_context()
{
    g_dma_cur_ch = -1;
    g_dma_cur_madr = g_dma_cur_bcr = g_dma_initiator_pc = 0;
}

// Bits under mask come from value, the rest from old: 0x11223344 with value 0x0000AA00 and mask
// 0x0000FF00 becomes 0x1122AA44.
uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (value & mask) | (old & ~mask); }

uint32_t open_read()
{
    ++g_io_openbus_reads;
    return 0;
}

// Data moves in sync mode 1 only; other modes leave the count at 0, so the channel completes at
// once. The words land in RAM immediately, while busy stays set for one cycle per word.
void gpu_to_ram(ChannelRegs& c)
{
    const uint32_t words =
        chcr::sync_mode(c.chcr) == 1 ? bcr_block_count(c.bcr) * bcr_block_size(c.bcr) : 0;
    uint32_t a = ram_offset(c.madr);
    for (uint32_t i = 0; i < words; ++i) {
        psx_write_word(a, g_gpu_dma_services.gpu_read_gpuread());
        a = step_offset(a, c.chcr);
    }
    c.madr = a;
    schedule_delayed_complete(CH_GPU, words, 1);
}

void spu_transfer(ChannelRegs& c, uint32_t words)
{
    const bool from_ram = c.chcr & chcr::FROM_RAM;
    uint32_t a = ram_offset(c.madr);
    g_media_services.audio_trace_event(from_ram ? 8 : 11, words, a);
    for (uint32_t i = 0; i < words; ++i) {
        if (from_ram) g_media_services.spu_dma_write(psx_read_word(a));
        else psx_write_word(a, g_media_services.spu_dma_read());
        a = step_offset(a, c.chcr);
    }
    c.madr = a;
    schedule_delayed_complete(CH_SPU, words, SPU_CYCLES_PER_WORD);
}

// The parallel port has nothing attached: reads are dropped, writes store 0.
void pio_transfer(ChannelRegs& c, uint32_t words)
{
    uint32_t a = ram_offset(c.madr);
    for (uint32_t i = 0; i < words; ++i) {
        if (c.chcr & chcr::FROM_RAM) (void)psx_read_word(a);
        else psx_write_word(a, 0);
        a = step_offset(a, c.chcr);
    }
    c.madr = a;
    complete_transfer(CH_PIO);
}

// Ordering-table clear: a chain of empty nodes, each pointing at the word below.
void clear_ordering_table(const ChannelRegs& c)
{
    const uint32_t n = block_words(c.bcr);
    uint32_t a = c.madr & g_psx_ram_mask & 0x7FFFFF;
    // With MADR 0x100 and n = 3, 0x100 receives 0xFC, 0xFC receives 0xF8 and 0xF8 receives
    // END_OF_LIST. Addresses go down whatever step direction CHCR holds, and MADR keeps its
    // starting value.
    for (uint32_t i = 0; i < n; ++i) {
        psx_write_word(a & 0x7FFFFC, i + 1 == n ? END_OF_LIST : (a - 4) & 0xFFFFFC);
        a = (a - 4) & g_psx_ram_mask & 0x7FFFFC;
    }
    complete_transfer(CH_OTC);
}

void start_gpu(ChannelRegs& c)
{
    if (chcr::gpu_list(c.chcr)) {
        start_async_gpu_linked_list();
        psx_next_service_cycle = 0;
        if (g_psx_render_pass_active) run_gpu_linked_list_to_end();
        hold_cpu_for_gpu_linked_list();
    } else if (c.chcr & chcr::FROM_RAM) {
        start_async_gpu_block();
    } else {
        gpu_to_ram(c);
    }
}

void try_execute(int ch)
{
    ChannelRegs& c = s.ch[ch];
    if (!(c.chcr & chcr::BUSY) || !channel_enabled(ch)) return;
    c.chcr &= ~chcr::TRIGGER;
    g_diag_services.event_ring_record_aux(event_kind::DMA_START, uint32_t(ch), c.chcr);
    const uint64_t words = transfer_words(ch);
    // Linked lists are exempt because their length comes from node headers, not BCR. For other
    // transfers the 64-bit count must be checked before the narrowing casts below, which could
    // make a huge length look small.
    if (!(ch == CH_GPU && chcr::gpu_list(c.chcr)) && words > MAX_TRANSFER_WORDS) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                      ch, unsigned(words), c.madr, c.bcr, c.chcr);
        psx_fatal_halt(reason);
    }
    debug_note(DMA_TRACE_START, ch, uint32_t(words), dma_get_dicr(), interrupts_get_stat());
    // The record must be open before the transfer starts, because complete_transfer closes it and
    // ignores a completion that has no open record.
    if (ch == CH_CDROM && !(c.chcr & chcr::FROM_RAM)) debug_cdrom_begin(uint32_t(words));
    TransferContext context(ch, s_initiator_pc[ch]);
    switch (ch) {
        case CH_MDEC_IN:
        case CH_MDEC_OUT: start_async_mdec_transfer(ch); break;
        case CH_GPU: start_gpu(c); break;
        case CH_CDROM:
            // A CD-ROM transfer out of RAM moves nothing: busy drops without a DICR flag or an
            // interrupt.
            if (c.chcr & chcr::FROM_RAM) c.chcr &= ~(chcr::BUSY | chcr::TRIGGER);
            else start_async_cdrom_transfer();
            break;
        case CH_SPU: spu_transfer(c, uint32_t(words)); break;
        case CH_PIO: pio_transfer(c, uint32_t(words)); break;
        case CH_OTC: clear_ordering_table(c); break;
    }
    // The start may have brought the controller's next event closer.
    psx_next_service_cycle = 0;
}

// Plain bits are replaced and flag bits are cleared by writing 1, so a 1 in bit 26 acknowledges
// channel 2. The signal bit is not stored, since dma_get_dicr derives it from the others.
void write_dicr(uint32_t value, uint32_t mask)
{
    const uint32_t old = s.dicr;
    const uint32_t w = mask & dicr::WRITABLE;
    uint32_t v = merge(old, value, w);
    v &= ~(value & mask) | ~dicr::FLAGS;  // flags written as 1 clear
    s.dicr = v & ~dicr::SIGNAL;
    // A write can raise the interrupt by itself, for example by setting the master enable while an
    // enabled channel's flag is pending. 0xFFFFFFFF stands in for the channel because no transfer
    // caused it.
    if (!dicr::signal(old) && dicr::signal(s.dicr)) psx_irq_raise(io::IRQ_DMA, 0xFFFFFFFFu);
}

// Only a write that covers the busy bit can start or stop a transfer: setting it calls try_execute
// even if it was already set, and clearing it cancels. A routed source sees the write first and
// can take it over.
void write_chcr(int ch, uint32_t value, uint32_t mask)
{
    if (dma_source_routed() && dma_source_write_chcr(ch, &value, mask)) return;
    ChannelRegs& c = s.ch[ch];
    const uint32_t old = c.chcr;
    const bool covers_busy = mask & chcr::BUSY;
    if (ch == CH_GPU && s.walk.active && covers_busy) {
        // A walk can be active while CHCR reads idle. Writing idle again must then change only the
        // register, as falling through would reach cancel_async_transfer.
        if (!(old & chcr::BUSY) && !(value & chcr::BUSY)) {
            c.chcr = merge(old, value, mask);
            return;
        }
        if (!(value & chcr::BUSY)) {
            if (!settle_gpu_list_before_stop(value, mask)) return;
        } else if (!(old & chcr::BUSY) &&
                   (!chcr::gpu_list(value) || (c.madr & MADR_BITS) != s.walk.node)) {
            // When busy is set again, the running walk is kept at this point only if the mode is
            // still a linked list and MADR still matches its current node.
            cancel_async_transfer(CH_GPU);
        }
    }
    c.chcr = merge(c.chcr, value, mask);
    if (!covers_busy) return;
    if (value & chcr::BUSY) {
        s_initiator_pc[ch] = g_debug_last_store_pc;
        try_execute(ch);
    } else {
        cancel_async_transfer(ch);
    }
}

// The channel registers are 32-bit words; narrow accesses see and change their lanes.
uint32_t dma_io_read(uint32_t addr, uint32_t width)
{
    if (width == 4) return dma_read(addr);
    return io_lane::read(dma_read(addr & io::DMA_LANE_MASK), addr, width);
}

void dma_io_write(uint32_t addr, uint32_t value, uint32_t width)
{
    if (width == 4) dma_write(addr, value);
    else dma_write_masked(addr & io::DMA_LANE_MASK, io_lane::bits(value, addr, width), io_lane::lane(addr, width));
}

}  // namespace

extern "C" {

void dma_init(void)
{
    s = State{};
    dma_source_init();
    // The reference model's core powers on with every channel off.
    s.dpcr = dma_src_active() ? 0 : DPCR_RESET;
    list_stats = ListStats{};
    for (uint32_t& pc : s_initiator_pc) pc = 0;
    clear_context();
    static const PsxClockDevice clock = {"DMA", dma_cycles_to_internal_event, dma_advance, dma_cycles_to_irq};
    psx_clock_register(psxclock::SLOT_DMA, &clock);
    static const PsxIoDevice io = {"DMA", io::DMA_BASE, io::DMA_LAST, dma_io_read, dma_io_write};
    psx_io_register(&io);
    static const PsxStateSection section = {dma::STATE_SECTION, "DMA", dma_snapshot_bytes, dma_snapshot_write,
                                            dma_snapshot_validate, dma_snapshot_read};
    psx_state_register_section(&section);
    dma_src_wire_register();
    store_diagnostics_install();
}

// Past DPCR and DICR, the offset splits into channel and register: 0x28 from REG_BASE is channel
// 2, register 8. Misaligned and out-of-range addresses count as open-bus reads.
uint32_t dma_read(uint32_t address)
{
    if (address & 3) return open_read();
    if (address == REG_DPCR) return s.dpcr;
    if (address == REG_DICR) return dma_get_dicr();
    const uint32_t off = address - REG_BASE;
    const int ch = int(off >> 4);
    if (address < REG_BASE || ch >= CHANNELS) return open_read();
    switch (off & 0xF) {
        case 0x0: return s.ch[ch].madr;
        case 0x4: return s.ch[ch].bcr;
        case 0x8:
            if (ch == CH_GPU && s.walk.active) ++list_stats.chcr_polls;
            return s.ch[ch].chcr;
        case 0xC: return dma_source_routed() ? s.ch[ch].chcr : 0;  // the reference core mirrors CHCR there
        default: return 0;
    }
}

void dma_write(uint32_t address, uint32_t value) { dma_write_masked(address, value, 0xFFFFFFFFu); }

static void dma_write_register(uint32_t address, uint32_t value, uint32_t mask);

void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask)
{
    const uint32_t dicr_before = dma_get_dicr(), i_stat_before = interrupts_get_stat();
    dma_write_register(address, value, mask);
    if (address == REG_DICR) debug_note_dicr_write(address, value, mask, dicr_before, i_stat_before);
}

static void dma_write_register(uint32_t address, uint32_t value, uint32_t mask)
{
    if (dma_source_routed()) dma_source_register_write();
    if (address & 3) {
        ++g_io_openbus_writes;
        return;
    }
    if (address == REG_DPCR) {
        s.dpcr = merge(s.dpcr, value, mask);
        return;
    }
    if (address == REG_DICR) {
        write_dicr(dma_source_routed() ? value & ~0x40u : value, mask);
        return;
    }
    const uint32_t off = address - REG_BASE;
    const int ch = int(off >> 4);
    if (address < REG_BASE || ch >= CHANNELS) {
        ++g_io_openbus_writes;
        return;
    }
    ChannelRegs& c = s.ch[ch];
    switch (off & 0xF) {
        case 0x0: c.madr = merge(c.madr, value, mask) & MADR_BITS; break;
        case 0x4: c.bcr = merge(c.bcr, value, mask); break;
        case 0x8: write_chcr(ch, value, mask); break;
        case 0xC:
            if (dma_source_routed()) write_chcr(ch, value, mask);
            break;
        default: break;
    }
}

// Asynchronous transfers advance first, then delayed completions count down in channel order. One
// with 400 cycles left falls to 250 after n = 150 and completes on a following n = 300; the
// surplus is not carried over.
void dma_advance(uint32_t n)
{
    if (n == 0) return;
    if (dma_source_routed()) dma_source_service_to_now();
    psx_bus_device_store_begin();
    advance_mdec_channel(CH_MDEC_IN, n);
    advance_mdec_channel(CH_MDEC_OUT, n);
    advance_gpu_linked_list(n);
    advance_gpu_block(n);
    advance_cdrom(n);
    for (int ch = 0; ch < CHANNELS; ++ch) {
        DelayedCompletion& d = s.delayed[ch];
        if (!d.pending) continue;
        if (n < d.cycles_left) {
            d.cycles_left -= n;
        } else {
            d = DelayedCompletion{};
            complete_transfer(ch);
        }
    }
    psx_bus_device_store_end();
    clear_context();
}

uint32_t dma_cycles_to_internal_event(void)
{
    const uint32_t d = transfer_cycles_to_event(false, false);
    return dma_source_routed() ? std::min(d, dma_source_cycles_to_edge()) : d;
}

uint32_t dma_cycles_to_irq(uint32_t i_mask)
{
    // With the DMA bit clear in I_MASK a completion can't interrupt the CPU, so there is nothing
    // to wait for.
    if (!(i_mask & (1u << io::IRQ_DMA))) return NO_EVENT;
    return transfer_cycles_to_event(true, false);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t i_mask)
{
    if (!(i_mask & (1u << io::IRQ_DMA))) return NO_EVENT;
    return transfer_cycles_to_event(true, true);
}

uint32_t dma_get_dpcr(void) { return s.dpcr; }
uint32_t dma_get_dicr(void) { return s.dicr | (dicr::signal(s.dicr) ? dicr::SIGNAL : 0); }

uint32_t dma_channels_busy_mask(void)
{
    uint32_t m = 0;
    for (int ch = 0; ch < CHANNELS; ++ch)
        if (channel_busy(ch)) m |= 1u << ch;
    return m;
}

// Puts host data into RAM under the CD-ROM channel's name without changing its registers, busy bit
// or DICR. Returns 0 if an argument is refused and 1 otherwise; a valid call of length 0 succeeds
// and writes nothing.
int dma_host_cdrom_write(uint32_t address, const void* data, uint32_t length, int32_t lba)
{
    if (((address | length) & 3) || (length > 0 && !data)) return 0;
    const uint32_t off = ram_offset(address);
    const uint32_t ram = memory_get_ram_bytes();
    // Compares with the room left instead of adding, which could overflow: at offset 0x1FFFF0 of
    // 0x200000 bytes, 0x10 bytes fit and 0x14 are refused.
    if (off >= ram || length > ram - off) return 0;
    if (length == 0) return 1;
    TransferContext context(CH_CDROM, g_debug_last_store_pc);
    const bool tracked = !(off >= CD_UNTRACKED_LO && off <= CD_UNTRACKED_HI);
    if (tracked) g_setup_services.overlay_capture_before_dma(off, length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; i += 4) {
        const uint32_t w = uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                           uint32_t(bytes[i + 3]) << 24;
        psx_write_word(off + i, w);
    }
    dirty_ram_mark_executable_range(off, length);
    if (tracked) g_setup_services.overlay_capture_on_dma(off, length, memory_get_ram_ptr() + off);
    debug_cd_log(lba, address, length);
    return 1;
}

}  // extern "C"
