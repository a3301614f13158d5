// The sound processor's place in the machine: its register ports on the I/O
// bus and its DMA channel 4 words, control-register reads for the sample
// events and the audio trace events of the DMA controller.
#include "runtime/core/io_devices.h"
#include "runtime/core/media_services.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

void attach_to_machine()
{
    PsxIoDevices io{};
    io.spu_read = [](uint32_t address) { return uint16_t(spu_read(address)); };
    io.spu_write = spu_write;
    io_devices_install(&io);

    PsxMediaServices media{};
    media.audio_trace_event = [](uint32_t kind, uint32_t a, uint32_t b) { audio_trace_event(kind, int32_t(a), b); };
    media.spu_ctrl_read = spu_ctrl_read;
    media.spu_dma_read = spu_dma_read;
    media.spu_dma_write = spu_dma_write;
    media_services_install(&media);
}

}  // namespace spu
