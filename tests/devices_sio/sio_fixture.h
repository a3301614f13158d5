#pragma once
// A machine with the serial port started, a connected digital pad on port 1
// and both memory cards in a temporary folder; bytes go through the real bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/hw/clock.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "tests/config/temp_tree.h"
#include "tests/core_bus/bus_fixture.h"

namespace sio_test {

constexpr uint32_t DATA = 0x1F801040;
constexpr uint32_t STAT = 0x1F801044;
constexpr uint32_t MODE = 0x1F801048;
constexpr uint32_t CTRL = 0x1F80104A;
constexpr uint32_t BAUD = 0x1F80104E;
constexpr uint32_t I_STAT = 0x1F801070;

constexpr uint16_t ST_TX_READY = 1u << 0, ST_RX_READY = 1u << 1, ST_TX_IDLE = 1u << 2, ST_ACK = 1u << 7,
                   ST_IRQ = 1u << 9;
constexpr uint16_t CT_TX_ENABLE = 1u << 0, CT_SELECT = 1u << 1, CT_ACKNOWLEDGE = 1u << 4, CT_RESET = 1u << 6,
                   CT_ACK_IRQ = 1u << 12, CT_PORT2 = 1u << 13;
constexpr uint16_t CTRL_PORT1 = CT_TX_ENABLE | CT_SELECT | CT_ACK_IRQ;  // 0x1003
constexpr uint32_t IRQ7 = 1u << 7;

// One byte of an exchange: what the device answered and whether it pulled ACK.
struct Answer {
    uint8_t rx;
    bool ack;
    bool operator==(const Answer&) const = default;
};

// The answers of a whole poll: the bytes up to the one without ACK.
inline std::vector<uint8_t> answered(const std::vector<Answer>& a)
{
    std::vector<uint8_t> out;
    for (const Answer& x : a) {
        out.push_back(x.rx);
        if (!x.ack) break;
    }
    return out;
}

class Sio : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        for (const char* v : {"PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "PSX_INPUT_ROUTE_MODE_MODEL",
                              "PSX_INPUT_ROUTE_CARD_MODEL", "PSX_INPUT_ROUTE_PAD_ACK_MODEL", "PSX_SIO_PAD_SYNC_RX"})
            unsetenv(v);
        psx_cycles_reset_for_boot();
        interrupts_init();
        restart();
    }

    // Starts the port again (after the environment changed) with the pad
    // plugged in; the status of the halt that refused the start, else 0.
    int restart()
    {
        psx_halt_clear();
        const int r = psx_run_catching_halts([](void*) { sio_init(); }, nullptr);
        psx_halt_clear();
        sio_set_pad_connected(0, 1);
        sio_reset_dualshock(0);
        sio_set_port_device(0, 0);
        sio_set_pads_swapped(0);
        sio_set_legacy_cfg(0);
        return r;
    }

    void insert_cards()
    {
        ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), nullptr), 0);
        ASSERT_TRUE(memcard_is_present(0));
    }

    // Under the card timing model: cards in, port 1 selected and a card
    // addressed (0x81 sent).
    void address_card_under_card_model()
    {
        setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
        ASSERT_EQ(restart(), 0);
        insert_cards();
        ctrl(CTRL_PORT1);
        psx_write_byte(DATA, 0x81);
    }

    static uint16_t stat() { return uint16_t(psx_read_half(STAT)); }
    static void ctrl(uint16_t v) { psx_write_half(CTRL, v); }
    static void run(uint32_t cycles) { psx_advance_cycles(cycles); }
    static bool irq7() { return (psx_read_word(I_STAT) & IRQ7) != 0; }
    static void ack_irq7()
    {
        psx_write_word(I_STAT, ~IRQ7);
        psx_write_half(CTRL, uint16_t(psx_read_half(CTRL) | CT_ACKNOWLEDGE));
    }

    // Sends one byte and waits for the shift and a possible ACK, as a driver
    // polling STAT would; the ACK is acknowledged before the next byte.
    static Answer send(uint8_t byte)
    {
        psx_write_byte(DATA, byte);
        run(1088);
        const bool ack = (sio_peek_stat() & ST_ACK) || wait_ack();
        const uint8_t rx = uint8_t(psx_read_byte(DATA));
        if (ack) ack_irq7();
        return {rx, ack};
    }
    static bool wait_ack()
    {
        run(300);
        return (sio_peek_stat() & ST_ACK) != 0 || irq7();
    }

    // Selects a port, exchanges the bytes and deselects; the answers in order.
    static std::vector<Answer> exchange(const std::vector<uint8_t>& bytes, uint16_t select = CTRL_PORT1)
    {
        ctrl(select);
        std::vector<Answer> out;
        for (uint8_t b : bytes) out.push_back(send(b));
        ctrl(0);
        run(2000);
        psx_write_word(I_STAT, ~IRQ7);
        return out;
    }
    static std::vector<uint8_t> rx_of(const std::vector<Answer>& a)
    {
        std::vector<uint8_t> out;
        for (const Answer& x : a) out.push_back(x.rx);
        return out;
    }

    TempTree tree_;
};

// The pad's state as the host and the state image see it: the section holds
// the type, the connection, the configuration, the request, the motors and
// the wheel; the getters the rest.
struct PadView {
    std::vector<uint8_t> section;
    int32_t buttons, capable, device;
    uint8_t sticks[4];

    static PadView now()
    {
        PadView v;
        v.section.resize(sio_snapshot_bytes());
        sio_snapshot_write(v.section.data());
        v.buttons = sio_get_pad_buttons();
        v.capable = sio_get_pad_config_capable(0);
        v.device = sio_get_port_device(0);
        sio_get_pad_sticks(0, v.sticks);
        return v;
    }
};

// Offsets in the section (no reference model).
constexpr size_t TYPE = 10, CONNECTED = 11, IN_CONFIG = 31, TYPE_REQ = 32, MAP = 541, SMALL = 547, LARGE = 548,
                 STEERING = 549, WHEEL = 550, LOCK = 551, ANALOG_KIND = 552;

// Every field an operation may change set to a value none of them leaves:
// in configuration, locked, a request pending, a map, both motors running,
// the wheel turned with its motor on.
inline void dirty(uint8_t type, uint8_t kind = 2, uint8_t connected = 3)
{
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    b[TYPE] = type;
    b[CONNECTED] = connected;
    b[IN_CONFIG] = 1;
    b[TYPE_REQ] = 1, b[TYPE_REQ + 1] = 0;
    for (int i = 0; i < 6; ++i) b[MAP + i] = uint8_t(i);
    b[SMALL] = 0x40, b[LARGE] = 0x50;
    b[STEERING] = 0x22, b[WHEEL] = 5, b[LOCK] = 1, b[ANALOG_KIND] = kind;
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    sio_set_pad_state(0x1234);
    sio_set_pad_sticks(0, 1, 2, 3, 4);
    sio_set_pad_config_capable(0, 0);
    b[IN_CONFIG] = 1, b[SMALL] = 0x40, b[LARGE] = 0x50;  // turning support off stopped them
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
}

}  // namespace sio_test
