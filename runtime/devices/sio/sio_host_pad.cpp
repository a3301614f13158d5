// The pad input the host sampled for the frame in progress, as its own
// state-image section. The guest keeps reading it until the next VBlank
// samples again, so a state saved (or a replay anchored) mid-frame with a
// button held must carry it, or the restored frame reads a released pad. The
// section is optional: an image without it loads and keeps the input as it is.
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/sio/sio_state.h"
#include "runtime/state/state_fields.h"

namespace {

struct HostPad {
    uint16_t buttons = 0xFFFF;  // active low
    uint8_t stick[4] = {0x80, 0x80, 0x80, 0x80};
};

template <typename V, typename P>
constexpr void fields(V& v, P& p)
{
    v.u16(p.buttons);
    v.bytes_of(p.stick, sizeof p.stick);
}

constexpr uint32_t kBytes = state_fields::section_bytes<HostPad>([](auto& v, HostPad& p) { fields(v, p); });
static_assert(kBytes == 6);

HostPad sampled()
{
    HostPad p;
    p.buttons = sio::s.pad.buttons;
    for (int i = 0; i < 4; ++i) p.stick[i] = sio::s.pad.stick[i];
    return p;
}

uint32_t host_pad_bytes(void) { return kBytes; }

void host_pad_write(StateWriter* w)
{
    HostPad p = sampled();
    state_fields::Writer writer{w};
    fields(writer, p);
}

int host_pad_validate(const uint8_t*, uint32_t length) { return length == kBytes; }

int host_pad_read(const uint8_t* data, uint32_t length)
{
    if (!host_pad_validate(data, length)) return 0;
    HostPad p;
    state_fields::Reader reader{data};
    fields(reader, p);
    sio::s.pad.buttons = p.buttons;
    for (int i = 0; i < 4; ++i) sio::s.pad.stick[i] = p.stick[i];
    return 1;
}

}  // namespace

void sio_host_pad_section_register(void)
{
    static const PsxStateSection section = {SIO_HOST_PAD_SECTION, "sampled pad input", host_pad_bytes,
                                            host_pad_write, host_pad_validate, host_pad_read};
    psx_state_register_section(&section);
}
