// The DMA controller's state-image section: 271 little-endian bytes written
// and read through one field list, then the reference models' blocks while
// those models are configured.
#include <cstring>

#include "runtime/hw/dma.h"
#include "runtime/hw/dma_regs.h"
#include "runtime/state/state_fields.h"

namespace {

using namespace dma;

template <typename V>
constexpr void record_fields(V& v, AsyncTransfer& t)
{
    // The two reserved bytes of AsyncTransfer are left out, so a record takes 18 bytes on the wire
    // against 20 in memory.
    v.u8(t.active), v.u8(t.started);
    v.u32(t.total), v.u32(t.remaining), v.u32(t.credit), v.u32(t.start_address);
}

// The section's fields in wire order.
template <typename V>
constexpr void fields(V& v, State& st)
{
    // The order here is the image format, and writing, reading and size counting share it. The
    // parts add up as 84 bytes of channel registers, 8 of DPCR and DICR, 72 for four records, 44
    // for the walk and 63 for delayed completions: 271.
    for (ChannelRegs& c : st.ch) v.u32(c.madr), v.u32(c.bcr), v.u32(c.chcr);
    v.u32(st.dpcr), v.u32(st.dicr);
    record_fields(v, st.mdec[0]);
    record_fields(v, st.mdec[1]);
    record_fields(v, st.cdrom);
    record_fields(v, st.gpu_block);
    GpuLinkedListWalk& w = st.walk;
    v.u8(w.active), v.u8(w.state), v.u8(w.accepted), v.u8(w.error);
    v.u32(w.start), v.u32(w.node), v.u32(w.next), v.u32(w.count), v.u32(w.index);
    v.u32(w.countdown), v.u32(w.nodes), v.u32(w.limit), v.u32(w.words), v.u32(w.rank);
    for (DelayedCompletion& d : st.delayed) v.u8(d.pending), v.u32(d.words), v.u32(d.cycles_left);
}

constexpr uint32_t section_bytes() { return state_fields::section_bytes<State>([](auto& v, State& st) { fields(v, st); }); }
static_assert(section_bytes() == SNAPSHOT_BYTES, "the DMA section is 271 bytes");

}  // namespace

extern "C" {

uint32_t dma_snapshot_bytes(void) { return SNAPSHOT_BYTES + dma_src_tail_bytes(); }

void dma_snapshot_write(StateWriter* writer)
{
    state_fields::Writer w{writer};
    fields(w, s);
    dma_src_tail_write(writer);
}

int dma_snapshot_validate(const uint8_t* section, uint32_t length)
{
    // The expected length depends on the configured models, so an image taken under another set of
    // tail blocks fails here.
    if (!section || length != dma_snapshot_bytes()) return 0;
    if (!dma_src_tail_validate(section + SNAPSHOT_BYTES, length - SNAPSHOT_BYTES)) return 0;
    // A walk the walker cannot continue is refused before anything changes.
    State st{};
    state_fields::Reader r{section};
    fields(r, st);
    return st.walk.state < 4 && st.walk.count >= st.walk.index && source_records_acceptable(st);
}

int dma_snapshot_read(const uint8_t* section, uint32_t length)
{
    if (!dma_snapshot_validate(section, length)) return 0;
    // Taken before the fields overwrite it, since restore_walk_view needs to know whether a walk
    // ran before the load.
    const bool was_running = s.walk.active;
    state_fields::Reader r{section};
    fields(r, s);
    // Bit 31 is derived from the other DICR bits and must stay out of the stored register.
    s.dicr &= ~dicr::SIGNAL;
    restore_walk_view(was_running);
    // Comes after the registers because the MDEC tail rebuilds part of its machines from the
    // restored BCR, MADR and CHCR.
    dma_src_tail_apply(section + SNAPSHOT_BYTES);
    return 1;
}

}  // extern "C"
