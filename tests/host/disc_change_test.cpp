// A disc change through the tray over the demo disc set: the guest reads the
// other disc and the session record and the player's settings follow it.
#include <string>

#include "config/user_settings.h"
#include "host/session.h"
#include "host/player_options.h"
#include "present/disc_tray.h"
#include "present/osd.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/machine/machine.h"
#include "tests/config/temp_tree.h"
#include "tests/core_interp/guest_machine.h"

namespace {

constexpr uint32_t TEXT = 0x80180000;

class DiscTray : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        host_osd_reset();
        machine_devices_init(one.c_str());
        cdrom_disc_roster_set(roster, 2, 1);
        player.settings_path = tree.path("settings.toml");
        session.player = &player;
        session.disc_path = one;
        psx_disc_tray_set_host_hook(host::on_host_disc_changed, &session);
    }
    void TearDown() override
    {
        psx_disc_tray_set_host_hook(nullptr, nullptr);
        cdrom_disc_roster_set(nullptr, 0, 0);
        GuestMachine::TearDown();
    }

    std::string disc_text(const guest_test::GuestElf& elf)
    {
        const uint32_t n = call(elf.sym("read_disc_text"), TEXT, 0, 0, 20000000);
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += char(psx_read_byte(TEXT + i));
        return text;
    }

    const std::string one = std::string(DEMO_DIR) + "/demo.cue", two = std::string(DEMO_DIR) + "/demo2.cue";
    const char* roster[2] = {one.c_str(), two.c_str()};
    TempTree tree;
    host::PlayerStartValues player;
    host::Session session;
};

}  // namespace

TEST_F(DiscTray, AChangeReachesTheGuestTheSessionAndTheSettings)
{
    tree.write("settings.toml", "[video]\nrenderer = \"software\"\n");
    const guest_test::GuestElf& elf = load("disc_swap");
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 1\r\n");

    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_disc_tray_change(2), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: disc 2 inserted"), std::string::npos) << out;
    EXPECT_EQ(host_osd_needs_present(), 1) << "the insert message is on screen";
    EXPECT_EQ(session.selected_disc, 2);
    EXPECT_EQ(session.disc_path, two);
    EXPECT_EQ(session.session_disc, two);

    const LumivaneV4::UserSettings saved = LumivaneV4::load_user_settings(player.settings_path);
    ASSERT_FALSE(saved.parse_failed) << saved.load_error;
    EXPECT_TRUE(saved.has_disc_selected);
    EXPECT_EQ(saved.disc_selected, 2);
    EXPECT_EQ(saved.disc_path, two);

    EXPECT_EQ(call(elf.sym("wait_for_new_disc"), 0, 0, 0, 100000000), 1u);
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 2\r\n");
}

TEST_F(DiscTray, ASettingsFileThatDoesNotParseIsLeftAsItIs)
{
    const std::string broken = "[video\nrenderer = \n";
    tree.write("settings.toml", broken);
    ASSERT_EQ(psx_disc_tray_change(2), 1);
    EXPECT_EQ(TempTree::read(player.settings_path), broken);
    EXPECT_EQ(session.selected_disc, 2);
    EXPECT_EQ(host_osd_needs_present(), 1);
}

TEST_F(DiscTray, NoSuchDiscChangesNothing)
{
    EXPECT_EQ(psx_disc_tray_change(3), 0);
    EXPECT_EQ(session.selected_disc, 1);
    EXPECT_FALSE(std::filesystem::exists(player.settings_path));
}
