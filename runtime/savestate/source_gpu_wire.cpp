// The reference GPU model's wire images: the raster wire (records 1 and 2 of
// state-image section 27, behind the interrupt controller's record), the service wire (section 28)
// and the "SGR1" block the GPU carries in its own state. Each reader checks
// the whole image before it changes anything.
#include <cstdio>
#include <cstring>

#include "runtime/hw/clock.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/savestate/state_image.h"
#include "runtime/state/state_fields.h"

namespace {

using namespace source_gpu_model;

// One raster record is the in-memory SourceRasterClock byte for byte, so this must follow
// sizeof(SourceRasterClock).
constexpr uint32_t RASTER_RECORD_BYTES = 80;
constexpr uint32_t RASTER_WIRE_BYTES = 2 * RASTER_RECORD_BYTES;
constexpr uint32_t SERVICE_WIRE_BYTES = 384;
// The block is 8 bytes of tag and version, the 384-byte service image and two 80-byte raster
// records: 8 + 384 + 160 = 552.
constexpr uint32_t BLOCK_BYTES = 552;
constexpr uint32_t BLOCK_TAG = 0x31524753u;  // "SGR1"
constexpr uint32_t BLOCK_VERSION = 3;

// Pairs the two structs that share one service image. The clock's raster member is not among the
// fields service_fields visits, so it travels in the raster records instead.
struct ServiceImage {
    SourceServiceClock clock;
    SourceCommandState command;
};

// The single field list behind the size check, the writer and the reader. The order of the calls
// is the wire layout, so moving, adding or widening a field changes the format for all three at
// once.
template <typename V>
constexpr void service_fields(V& v, ServiceImage& s)
{
    SourceServiceClock& c = s.clock;
    SourceCommandState& st = s.command;
    v.u64(c.service_cycle), v.u64(c.gpu_due), v.u64(c.dma_due), v.u64(c.frame_request);
    v.u32(c.frame_armed), v.u32(c.frame_latched), v.u32(c.frame_returns);
    v.i32(st.budget), v.u32(st.queued), v.u32(st.phase), v.u32(st.last_command), v.u64(st.last_service_cycle);
    v.u32(st.clip_x1), v.u32(st.clip_y1), v.u32(st.clip_x2), v.u32(st.clip_y2);
    v.i32(st.offset_x), v.i32(st.offset_y);
    v.u32(st.draw_mode), v.u32(st.texture_window), v.u32(st.mask), v.u32(st.display_mode), v.u32(st.dma_direction);
    v.u32(st.polygon_field_permit), v.u32(st.field_parity), v.u32(st.polygon_count), v.u32(st.quad_tail_count);
    v.u32(st.polyline_active), v.u32(st.polyline_command), v.u32(st.polyline_colour), v.u32(st.polyline_vertex);
    for (uint32_t& w : st.polygon_words) v.u32(w);
    v.u32(st.transfer_remaining);
    v.i32(st.record.kind), v.i32(st.record.words);
    for (uint32_t& w : st.record.data) v.u32(w);
    v.u32(st.error);
    for (uint32_t& w : st.fifo) v.u32(w);
}

// Runs the same field list at compile time to add up its bytes. A new field or a resized array
// stops the build until SERVICE_WIRE_BYTES, and with it BLOCK_BYTES, is changed too.
static_assert(state_fields::section_bytes<ServiceImage>([](auto& v, ServiceImage& s) { service_fields(v, s); }) ==
              SERVICE_WIRE_BYTES);

void write_raster(const SourceRasterClock& c, uint8_t* out) { source_raster_clock_wire_write(&c, out); }

void write_service(const SourceServiceClock& clock, const SourceCommandState& command, uint8_t* out)
{
    // The field list takes a mutable image because the reader stores through it, so the const
    // inputs are copied first.
    ServiceImage image{clock, command};
    StateWriter w;
    state_writer_init(&w, out, SERVICE_WIRE_BYTES);
    state_fields::Writer fw{&w};
    service_fields(fw, image);
}

bool record_accepted(const uint8_t* in, SourceRasterClock* out)
{
    return source_raster_clock_wire_read(in, RASTER_RECORD_BYTES, out) != 0;
}

// Kind 0 may carry no words; kinds 1 to 4 need between 1 and 12. The quad kinds have higher
// minimums: a QUAD_SECOND record with 4 words is refused and one with 5 passes.
bool dispatch_record_ok(const SourceDispatchRecord& r)
{
    if (r.kind < 0 || r.kind >= 5 || r.words < 0 || r.words >= 13) return false;
    if (r.kind != 0 && r.words == 0) return false;
    if (r.kind == source_dispatch::DATA_WORD && r.words != 1) return false;
    if (r.kind == source_dispatch::QUAD_FIRST && r.words < 4) return false;
    if (r.kind == source_dispatch::QUAD_SECOND && r.words < 5) return false;
    return true;
}

bool service_ok(const SourceServiceClock& c, const SourceCommandState& st)
{
    if (st.queued > FIFO_WORDS || c.frame_armed > 1 || c.frame_latched > 1) return false;
    // Both due times must lie after service_cycle and at most one SERVICE_STEP beyond it. A due
    // time equal to service_cycle is refused, one exactly SERVICE_STEP later is accepted.
    if (!(c.service_cycle < c.gpu_due && c.gpu_due <= c.service_cycle + SERVICE_STEP)) return false;
    if (!(c.service_cycle < c.dma_due && c.dma_due <= c.service_cycle + SERVICE_STEP)) return false;
    // These two stamps record things that have already happened, so they may equal service_cycle
    // but not pass it.
    if (c.frame_request > c.service_cycle || st.last_service_cycle > c.service_cycle) return false;
    if (st.draw_mode >= 16384 || st.texture_window >= 1048576 || st.display_mode >= 256 || st.dma_direction >= 4 ||
        st.mask >= 4 || st.polygon_field_permit > 1 || st.field_parity > 1 || st.clip_x1 >= 1024 ||
        st.clip_y1 >= 1024 || st.clip_x2 >= 1024 || st.clip_y2 >= 1024 || st.polyline_active > 1 ||
        st.last_command >= 256 || st.polyline_command >= 256)
        return false;
    if (st.offset_x < -1024 || st.offset_x > 1023 || st.offset_y < -1024 || st.offset_y > 1023) return false;
    // Words remain to be transferred exactly when the phase is upload or readout. Either one
    // without the other is refused.
    const bool transfer_phase = st.phase == PHASE_UPLOAD || st.phase == PHASE_READOUT;
    if (st.transfer_remaining > 262144 || (st.transfer_remaining != 0) != transfer_phase) return false;
    if (st.phase != PHASE_IDLE && st.phase != PHASE_QUAD && !transfer_phase) return false;
    // The writer stores the error field as it stands, so an image taken while an error is set will
    // not be accepted here.
    return st.error == ERROR_NONE && dispatch_record_ok(st.record);
}

// Sets the live state and the return copies together, so neither keeps values from before the
// load. The return clock also receives whatever raster the given clock holds.
void install(const SourceServiceClock& clock, const SourceCommandState& command)
{
    m.clock = clock;
    m.command = command;
    m.return_clock = clock;
    m.return_command = command;
}

// With the model disabled the section reports zero bytes.
uint32_t service_section_bytes() { return g_source_gpu_runtime_enabled ? SERVICE_WIRE_BYTES : 0; }
void service_section_write(StateWriter* w)
{
    if (uint8_t* at = state_write_reserve(w, SERVICE_WIRE_BYTES)) source_gpu_service_wire_write(at);
}
// Parses into locals that are then dropped, so the machine's state is only read.
int service_section_validate(const uint8_t* d, uint32_t n)
{
    SourceServiceClock clock = m.clock;
    SourceCommandState command;
    return source_gpu_service_parse(d, n, &clock, &command);
}
int service_section_read(const uint8_t* d, uint32_t n) { return source_gpu_service_wire_read(d, n); }

}  // namespace

extern "C" {

uint32_t source_gpu_raster_wire_bytes(void) { return RASTER_WIRE_BYTES; }

void source_gpu_raster_wire_write(uint8_t* out)
{
    if (!out) return;
    write_raster(m.clock.raster, out);
    write_raster(m.draw, out + RASTER_RECORD_BYTES);
}

int source_gpu_raster_wire_read(const uint8_t* data, uint32_t length)
{
    if (!data || length != RASTER_WIRE_BYTES) return 0;
    // Both records are decoded into locals before either is stored, so a bad second record leaves
    // the first clock unchanged too. This updates only the live raster; the return clock picks it
    // up when the service wire is read afterwards.
    SourceRasterClock service, draw;
    if (!record_accepted(data, &service) || !record_accepted(data + RASTER_RECORD_BYTES, &draw)) return 0;
    m.clock.raster = service;
    m.draw = draw;
    return 1;
}

uint32_t source_gpu_service_wire_bytes(void) { return SERVICE_WIRE_BYTES; }

void source_gpu_service_wire_write(uint8_t* out)
{
    if (out) write_service(m.clock, m.command, out);
}

// The clock is both input and output: its raster is not on the wire and keeps the caller's value,
// so callers pass in a filled clock. The command starts from defaults. On refusal neither output
// is written.
int source_gpu_service_parse(const uint8_t* data, uint32_t length, SourceServiceClock* clock,
                             SourceCommandState* command)
{
    if (!data || length != SERVICE_WIRE_BYTES || !clock || !command) return 0;
    ServiceImage image{*clock, SourceCommandState{}};
    state_fields::Reader r{data};
    service_fields(r, image);
    if (!service_ok(image.clock, image.command)) return 0;
    *clock = image.clock;
    *command = image.command;
    command->error = ERROR_NONE;
    return 1;
}

int source_gpu_service_wire_read(const uint8_t* data, uint32_t length)
{
    // Starting from the live clock keeps its current raster through install, including one that
    // the raster wire has just restored.
    SourceServiceClock clock = m.clock;
    SourceCommandState command;
    if (!source_gpu_service_parse(data, length, &clock, &command)) return 0;
    install(clock, command);
    return 1;
}

uint32_t source_gpu_runtime_snapshot_bytes(void) { return g_source_gpu_runtime_enabled ? BLOCK_BYTES : 0; }

void source_gpu_runtime_snapshot_write(uint8_t* out)
{
    if (!out || !g_source_gpu_runtime_enabled) return;
    // The tag takes the low half and the version the high half, written lowest byte first. The
    // block therefore opens with 53 47 52 31 03 00 00 00 in hex, which the reader checks as two
    // 32-bit words.
    const uint64_t tag = (uint64_t(BLOCK_VERSION) << 32) | BLOCK_TAG;
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(tag >> (8 * i));
    write_service(m.clock, m.command, out + 8);
    // The service image starts at byte 8, the service raster at 392 and the draw raster at 472,
    // ending at 552.
    write_raster(m.clock.raster, out + 8 + SERVICE_WIRE_BYTES);
    write_raster(m.draw, out + 8 + SERVICE_WIRE_BYTES + RASTER_RECORD_BYTES);
}

// With apply zero this only checks the block. With the model disabled, the empty block that the
// size function promises is the only one accepted.
int source_gpu_runtime_snapshot_read(const uint8_t* data, uint32_t length, int apply)
{
    if (!g_source_gpu_runtime_enabled) return length == 0 ? 1 : 0;
    if (!data || length != BLOCK_BYTES) return 0;
    auto le32 = [&](uint32_t at) {
        return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
               uint32_t(data[at + 3]) << 24;
    };
    if (le32(0) != BLOCK_TAG || le32(4) != BLOCK_VERSION) return 0;
    SourceServiceClock clock = m.clock;
    SourceCommandState command;
    if (!source_gpu_service_parse(data + 8, SERVICE_WIRE_BYTES, &clock, &command)) return 0;
    SourceRasterClock service, draw;
    const uint8_t* rasters = data + 8 + SERVICE_WIRE_BYTES;
    if (!record_accepted(rasters, &service) || !record_accepted(rasters + RASTER_RECORD_BYTES, &draw)) return 0;
    // The parts must agree with each other as well as be valid alone. The service raster stands
    // exactly at service_cycle, while the draw raster may lag behind it but not run ahead.
    if (clock.service_cycle != service.raster_cycle || draw.raster_cycle > clock.service_cycle) return 0;
    if (!apply) return 1;
    // The raster has to be in place before install, which copies the clock into both the live and
    // the return state.
    clock.raster = service;
    install(clock, command);
    m.draw = draw;
    // Drops the value held from before the load. The separate wire readers leave it alone.
    psx_next_service_cycle = 0;
    return 1;
}

}  // extern "C"

namespace source_gpu_model {

void register_sections()
{
    // Static, so the pointer handed to the registry stays valid after this function returns.
    static const PsxStateSection service = {BS_SEC_SOURCE_GPU,      "reference GPU service", service_section_bytes,
                                            service_section_write, service_section_validate, service_section_read};
    psx_state_register_section(&service);
}

}  // namespace source_gpu_model
