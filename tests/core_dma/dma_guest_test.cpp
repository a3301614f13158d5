// End to end: a compiled guest program builds an ordering table, sends it to
// the GPU through channel 2 and waits for the DMA interrupt; VRAM then holds
// the picture the table describes.
#include "runtime/hw/dma.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "tests/core_interp/guest_machine.h"

namespace {

constexpr uint16_t GREEN = 0x03E0, RED = 0x001F, WHITE = 0x7FFF, BLUE = 0x7C00;

class DmaGuest : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        gpu_services_reset_defaults();
        gpu_dma_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        dma_init();
    }
    static uint16_t px(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }
    void expect_ordering_table_picture();
};

void DmaGuest::expect_ordering_table_picture()
{
    const guest_test::GuestElf& elf = load("dma_ordering_table");
    ASSERT_NE(elf.sym("main"), 0u);
    EXPECT_EQ(call(elf.sym("main")), 1u);
    const uint32_t results = elf.sym("results");
    EXPECT_EQ(word(results + 0), 0x84840000u);  // channel 2 flag, master enable, signal
    EXPECT_EQ(word(results + 4), 0x00FFFFFFu);  // MADR at the end marker
    EXPECT_EQ(word(results + 8), 0x00000401u);  // busy bit cleared
    EXPECT_EQ(dma_channels_busy_mask(), 0u);

    // Fills and the rectangle are exact; the triangle is checked away from its edges.
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 336; ++x) {
            uint16_t want = (x < 320 && y < 240) ? GREEN : 0;
            if (x >= 32 && x < 96 && y >= 16 && y < 64) want = RED;
            if (x >= 48 && x < 64 && y >= 32 && y < 48) want = WHITE;
            if (x >= 198 && x <= 302 && y >= 18 && y <= 122) {
                const bool inside = x >= 202 && y >= 22 && x + y < 315;
                const bool outside = x < 199 || y < 19 || x + y > 325;
                if (inside) {
                    EXPECT_EQ(px(x, y), BLUE) << x << "," << y;
                } else if (outside) {
                    EXPECT_EQ(px(x, y), want) << x << "," << y;
                }
                continue;
            }
            ASSERT_EQ(px(x, y), want) << x << "," << y;
        }
    }
}

TEST_F(DmaGuest, AnOrderingTableSentThroughChannelTwoDrawsItsPicture) { expect_ordering_table_picture(); }

// The reference model clears the table on its 128-cycle grid while the
// program polls CHCR; the picture and the registers it reads are the same.
TEST_F(DmaGuest, TheReferenceOrderingTableMachineBuildsTheSameTable)
{
    setenv("PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc", 1);
    setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    dma_init();
    unsetenv("PSX_INPUT_ROUTE_DMA_MODEL");
    unsetenv("PSX_INPUT_ROUTE_FILE");
    ASSERT_TRUE(dma_src_active());
    expect_ordering_table_picture();
    dma_init();
}

}  // namespace
