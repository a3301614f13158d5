// The sound processor's place in the machine: its registers in the I/O window,
// its DMA channel 4 words, control-register reads for the sample events, the
// audio trace events of the DMA controller, the drive's CD audio, and the CD
// audio ring's state section.
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/media_services.h"

namespace spu {

namespace {

constexpr uint32_t CD_AUDIO_SECTION = 21;

// The registers decode 16- and 32-bit accesses (a word reaches the addressed
// register with its low half); byte accesses are open bus.
uint32_t io_read(uint32_t address, uint32_t width) { return width == 1 ? io_open_read() : spu_read(address); }

void io_write(uint32_t address, uint32_t value, uint32_t width)
{
    if (width == 1) io_open_write();
    else spu_write(address, value);
}

}  // namespace

void attach_to_machine()
{
    static const PsxIoDevice io = {"sound processor", io::SPU_BASE, io::SPU_LAST, io_read, io_write};
    psx_io_register(&io);

    PsxMediaServices media{};
    media.audio_trace_event = [](uint32_t kind, uint32_t a, uint32_t b) { audio_trace_event(kind, int32_t(a), b); };
    media.spu_ctrl_read = spu_ctrl_read;
    media.spu_dma_read = spu_dma_read;
    media.spu_dma_write = spu_dma_write;
    media_services_install(&media);

    // The drive's CD-DA and XA audio comes into the CD audio ring.
    static const CdAudioSink cd_sink = {spu_cd_audio_push, spu_cd_audio_reset, audio_trace_event};
    cdrom_audio_sink_install(&cd_sink);

    static const PsxStateSection cd_audio = {CD_AUDIO_SECTION, "CD audio", cd_section_bytes, cd_write_section,
                                             spu_cd_snapshot_validate, spu_cd_snapshot_read};
    psx_state_register_section(&cd_audio);
}

}  // namespace spu
