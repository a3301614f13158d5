// The effective disc on real images: sectors and audio tracks that plugins
// append, the plan's changes applied to each sector the drive reads, and disc
// files read and replaced through it, as the drive's own access layer sees them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "mods/mod_disc.h"
#include "mods/mod_hooks.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc_access.h"
#include "runtime/disc/disc_image_reader.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::shell;

namespace fs = std::filesystem;

namespace {

// Bytes a resource keeps per sector: a raw sector of 2352 bytes without its 12 sync and 4 header
// bytes. The 8-byte subheader comes first, so the user bytes begin at 8 here and at 24 in a raw
// sector.
constexpr uint32_t kStored = 2336;

// What the test plugin does while the plan activates.
std::function<void()> g_activation;
// Registration takes this plain function, and the lambda behind it can capture a test's locals.
// The check lets a plan activate with no lambda set, as several tests do.
void activate() { if (g_activation) g_activation(); }
// And at each vertical blank, once the plan runs.
std::function<void()> g_vblank;
// Works like activate(), but is registered only by the tests that look at later callbacks, and
// only after start() has run.
void vblank() { if (g_vblank) g_vblank(); }

// A stored Mode 2 Form 1 sector whose user bytes are all `fill`.
std::vector<uint8_t> stored_sectors(uint32_t count, uint8_t fill)
{
    // Bytes not set below stay zero, the EDC field included, so a sector made here carries no
    // computed checksum.
    std::vector<uint8_t> bytes(size_t(count) * kStored, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* s = bytes.data() + size_t(i) * kStored;
        // Bytes 2 and 6 are the submode in the two copies of the subheader. They have to agree for
        // the sector to be accepted; 0x08 marks data, and leaving 0x20 clear makes it Form 1.
        s[2] = s[6] = 0x08;
        // The fill grows by one from sector to sector, so a read shows which sector it came from:
        // two sectors from 0x40 hold 0x40 and 0x41.
        std::memset(s + 8, fill + int(i), 2048);
    }
    return bytes;
}

// Takes a test through the life of a plan. SetUp registers the plugin and installs the disc
// services, start() commits, activates and opens the drive, and TearDown undoes it. The plan and
// plugin registry are shared by the whole process, so whatever a test adds beyond this it has to
// remove itself.
struct EffectiveDisc : ::testing::Test {
    TempTree tree;
    // Owned by the fixture. start() overwrites the handle without closing it, so a test that
    // starts twice must close it and set it to null first; TearDown closes whatever is left.
    IsoHandle* drive = nullptr;
    std::vector<ModResolution::Resource> other_resources;  // put in the plan ahead of start()'s own

    void SetUp() override
    {
        // Plugins registered by an earlier test would otherwise still be there when this one
        // registers "test.disc".
        mod_clear_plugins_for_tests();
        modtest::no_disc_digests();
        ASSERT_TRUE(mod_register_activation_plugin("test.disc", activate));
        g_activation = nullptr;
        mod_runtime_install_disc_services();
    }
    void TearDown() override
    {
        // The drive is closed first, while the plan and the services it reads through are still in
        // place. The null check covers tests that never reach iso_open.
        if (drive) iso_close(drive);
        // The lambdas captured locals of a test body that has ended by now, so they are dropped
        // before anything can call them again.
        g_activation = nullptr;
        g_vblank = nullptr;
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_clear_plugins_for_tests();
        disc_access_set_mod_services(nullptr);
    }
    // An image of `sectors` zero sectors (sparse).
    std::string blank_image(uint32_t sectors)
    {
        // The size is part of the name, so images of different sizes can exist side by side in one
        // test. Two calls with the same size share one path, and the later call makes the file
        // anew.
        const std::string path = tree.path("blank" + std::to_string(sectors) + ".iso").string();
        std::ofstream(path).close();
        // Growing the file leaves zeros without writing them, which keeps even the 449850-sector
        // image, 921,292,800 bytes long, cheap where the file system supports sparse files.
        fs::resize_file(path, uint64_t(sectors) * 2048);
        return path;
    }
    // An ISO 9660 image of the files written under "files/".
    std::string iso_of_files()
    {
        const std::string path = tree.path("files.iso").string();
        // Needs genisoimage on the path. This is EXPECT because a gtest ASSERT cannot be used in a
        // function that returns a value. Every call writes the same files.iso, so a caller that
        // wants to keep one image must move it before asking for the next.
        EXPECT_EQ(shell("genisoimage -quiet -o '" + path + "' '" + tree.path("files").string() + "'"), 0);
        return path;
    }
    // Commits a plan with the test plugin for `disc`, hands it the resources, activates it.
    void start(const std::string& disc, std::vector<std::pair<std::string, std::vector<uint8_t>>> resources = {},
               const std::string& extra = "")
    {
        // One feature, enabled by default, owns the plugin, so no selection is needed. `extra`
        // follows the [[plugin]] table and must open with a table header of its own, or its keys
        // would land in that table.
        tree.write("mods/installed/p/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = "
                   "\"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\nfeature = "
                   "\"f\"\nid = \"test.disc\"\n" + extra);
        std::string error;
        // An ASSERT that fails in here returns from start() only, and the calling test goes on. A
        // null drive afterwards means that one of these steps failed.
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit(disc, &error, true)) << error;
        // Resources are put straight into the committed plan: after the commit, which sets the
        // plan up, and before the activation, the only time plugins can read them. Those of the
        // test go first, so a lookup that stopped at a matching id alone would find them before
        // the plugin's own.
        for (const ModResolution::Resource& r : other_resources) mod_runtime_state().plan.resources.push_back(r);
        for (auto& [id, bytes] : resources) {
            ModResolution::Resource r;
            // Package and feature repeat the manifest's "p" and "f". A resource under any other
            // owner is refused to the plugin.
            r.package = "p";
            r.feature = "f";
            r.id = id;
            // `resources` was passed by value, so its bytes can be moved out without touching the
            // caller's. The plan then shares ownership of them, which keeps them alive once
            // start() has returned.
            r.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
            mod_runtime_state().plan.resources.push_back(std::move(r));
        }
        mod_runtime_activate_plugins();
        // A null error means the activation went through; otherwise there is a message to report.
        ASSERT_EQ(mod_runtime_activation_error(), nullptr);
        // Comes after the activation, because what plugins append stays hidden from the drive's
        // queries until this call.
        mod_runtime_enable_disc_patches();
        drive = iso_open(disc.c_str());
        ASSERT_NE(drive, nullptr);
    }
};

}  // namespace

// The sizes are picked for the sector address. A raw header holds the LBA plus 150 as minute,
// second and frame, with 75 frames to a second: 4349 gives 4499, which is 00:59:74, and 4350 gives
// 4500, which is 01:00:00. The two extents therefore lie on either side of a minute's carry.
TEST_F(EffectiveDisc, ExtentsStartAtTheImageEndWithTheirRawHeader)
{
    const std::string image = blank_image(4349);
    std::vector<uint8_t> two = stored_sectors(2, 0x40);
    uint32_t first[3] = {};
    int accepted[3] = {};
    g_activation = [&] {
        EXPECT_EQ(mod_runtime_disc_extent_start(), 0u) << "not visible before the drive's patches are on";
        accepted[0] = psx_mod_append_disc_extent("sectors", 0, 1, &first[0]);
        accepted[1] = psx_mod_append_disc_extent("sectors", kStored, 1, &first[1]);
        // Starts at byte 2336 and needs 4672 more, up to 7008, while the resource ends at 4672.
        accepted[2] = psx_mod_append_disc_extent("sectors", kStored, 2, &first[2]);  // runs past the resource
        EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 0, &first[2]), 0) << "no sectors";
    };
    start(image, {{"sectors", two}});
    EXPECT_EQ(accepted[0], 1);
    EXPECT_EQ(first[0], 4349u);
    EXPECT_EQ(accepted[1], 1);
    EXPECT_EQ(first[1], 4350u);
    EXPECT_EQ(accepted[2], 0);
    EXPECT_EQ(psx_mod_append_disc_extent("sectors", 0, 1, &first[2]), 0) << "only while plugins activate";
    // Activated again, the plugins append from the image's end once more.
    first[0] = first[1] = 0;
    mod_runtime_activate_plugins();
    EXPECT_EQ(first[0], 4349u);
    EXPECT_EQ(first[1], 4350u);

    EXPECT_EQ(iso_sector_count(drive), 4351u);
    // Two extents but a single added track: they lie end to end and share track 2, which starts
    // where the image ends.
    EXPECT_EQ(iso_track_count(drive), 2);
    EXPECT_EQ(iso_track_start_lba(drive, 2), 4349u);
    uint8_t raw[2352];
    ASSERT_EQ(iso_read_raw_sector(drive, 4349, raw, sizeof raw), 1);
    // The address in BCD, then the mode byte 2. None of this is in the resource; it is made for
    // the sector's place on the disc.
    EXPECT_EQ(std::vector<uint8_t>(raw + 12, raw + 16), (std::vector<uint8_t>{0x00, 0x59, 0x74, 0x02}));
    // 16 bytes of sync and header, then 8 of subheader, bring the index to the first user byte.
    EXPECT_EQ(raw[16 + 8], 0x40);
    ASSERT_EQ(iso_read_raw_sector(drive, 4350, raw, sizeof raw), 1);
    EXPECT_EQ(std::vector<uint8_t>(raw + 12, raw + 15), (std::vector<uint8_t>{0x01, 0x00, 0x00}));
    uint8_t user[2048];
    ASSERT_EQ(iso_read_sector(drive, 4350, user, sizeof user), 1);
    EXPECT_EQ(std::vector<uint8_t>(user, user + sizeof user), std::vector<uint8_t>(2048, 0x41));
    // A plan committed afresh drops the last activation's sectors before its own plugins run.
    std::string error;
    // The drive stays open across this commit. Its counts still fall back to the image's own 4349
    // sectors and one track, so an open handle follows the plan and does not keep the numbers it
    // was opened with.
    ASSERT_TRUE(mod_runtime_commit(image, &error, true)) << error;
    EXPECT_EQ(iso_sector_count(drive), 4349u);
    EXPECT_EQ(iso_track_count(drive), 1);
}

// A plugin reads its own package's and feature's resources, only while it activates.
TEST_F(EffectiveDisc, PluginsReadTheirOwnResourcesWhileTheyActivate)
{
    // Both decoys have the id "r" that the plugin asks for. One belongs to another package, the
    // other to another feature, and their single bytes 9 and 8 would show up in `seen` if either
    // were matched.
    for (const auto& [package, feature, bytes] : {std::tuple<std::string, std::string, uint8_t>{"q", "f", 9},
                                                   std::tuple<std::string, std::string, uint8_t>{"p", "g", 8}}) {
        ModResolution::Resource r;
        r.package = package;
        r.feature = feature;
        r.id = "r";
        r.bytes = std::make_shared<const std::vector<uint8_t>>(1, bytes);
        other_resources.push_back(r);
    }
    ModResolution::Resource unread;  // a resource whose bytes the plan does not hold
    unread.package = "p";
    unread.feature = "f";
    unread.id = "unread";
    other_resources.push_back(unread);
    const uint8_t* seen = nullptr;
    uint64_t seen_size = 0;
    std::vector<int> refused;
    g_activation = [&] {
        // The pointer is kept and read after start() has returned, so the bytes must live on past
        // the activation that handed them out.
        ASSERT_EQ(psx_mod_current_resource_bytes("r", &seen, &seen_size), 1);
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        // An unknown id, a resource of no bytes, one whose bytes are not held, an empty id and a
        // null one. With the two null outputs below that makes the seven refusals checked later.
        for (const char* id : {"other", "empty", "unread", "", static_cast<const char*>(nullptr)})
            refused.push_back(psx_mod_current_resource_bytes(id, &data, &size));
        refused.push_back(psx_mod_current_resource_bytes("r", nullptr, &size));
        refused.push_back(psx_mod_current_resource_bytes("r", &data, nullptr));
    };
    start(blank_image(16), {{"r", {1, 2, 3}}, {"empty", {}}, {"sector", stored_sectors(1, 0)},
                            {"pcm", std::vector<uint8_t>(2352)}});
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + seen_size), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(refused, std::vector<int>(7, 0));
    // Both outputs start out with something in them, so the checks show that a refusal clears them
    // and does not merely leave them alone.
    const uint8_t* data = seen;
    uint64_t size = 9;
    EXPECT_EQ(psx_mod_current_resource_bytes("r", &data, &size), 0) << "after activation";
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    // A plugin's later callbacks run with the plugin current, but may add nothing to the disc.
    std::vector<int> later;
    // The extent and the track name resources that exist and have the right size, so only the
    // moment of the call can be the reason for refusal.
    g_vblank = [&] {
        const uint8_t* bytes = nullptr;
        uint64_t length = 0;
        uint32_t lba = 0, start_sector = 0, sectors = 0;
        // The entry's fields are the resource id, the byte offset in it, the number of sectors,
        // and the image track, where 0 stands for none.
        const PSXModCddaTrackSource track = {"pcm", 0, 1, 0};
        later.push_back(psx_mod_current_resource_bytes("r", &bytes, &length));
        later.push_back(psx_mod_append_disc_extent("sector", 0, 1, &lba));
        later.push_back(psx_mod_append_cdda_tracks(&track, 1, &start_sector, &sectors));
    };
    // Registered under the activation plugin's id, so the callback runs for the plugin that the
    // committed plan already enables.
    ASSERT_TRUE(mod_register_vblank_plugin("test.disc", vblank));
    mod_runtime_on_vblank();
    EXPECT_EQ(later, std::vector<int>(3, 0));
}

// Extents taken from a resource out of order: each sector is read from its own extent.
TEST_F(EffectiveDisc, EachExtentReadsItsOwnSectors)
{
    // Filled in the order of the calls, not of the resource: first[0] is the resource's second
    // sector (0x41) at LBA 100, first[1] its first (0x40) at 101. Reading the resource by distance
    // from the first extent would swap them or run past.
    uint32_t first[2] = {};
    g_activation = [&] {
        EXPECT_EQ(psx_mod_append_disc_extent("s", kStored, 1, &first[0]), 1);
        EXPECT_EQ(psx_mod_append_disc_extent("s", 0, 1, &first[1]), 1);
        // Starts at 7 so that the refusal has something to clear.
        uint32_t unset = 7;
        EXPECT_EQ(psx_mod_append_disc_extent("none", 0, 1, &unset), 0) << "no such resource";
        EXPECT_EQ(unset, 0u);
        EXPECT_EQ(psx_mod_append_disc_extent("s", 0, 1, nullptr), 0) << "nowhere to say where";
        // Offset 9344 lies beyond the end at 7008, so the check cannot rely on subtracting the
        // offset from the size without comparing them first.
        EXPECT_EQ(psx_mod_append_disc_extent("s", 4 * kStored, 1, &unset), 0) << "starts past the resource";
    };
    std::vector<uint8_t> sectors = stored_sectors(3, 0x40);
    // Both extents are still accepted, which means only the sectors an extent takes are checked,
    // not the whole resource.
    sectors[2 * kStored + 6] = 0x20;  // the third, in no extent, is not a sector: its subheader copies differ
    start(blank_image(100), {{"s", sectors}});
    EXPECT_EQ(first[0], 100u);
    EXPECT_EQ(first[1], 101u);
    uint8_t user[2048];
    ASSERT_EQ(iso_read_sector(drive, 100, user, sizeof user), 1);
    EXPECT_EQ(user[0], 0x41);
    ASSERT_EQ(iso_read_sector(drive, 101, user, sizeof user), 1);
    EXPECT_EQ(user[0], 0x40);
}

// With a derived disc in the plan, extents start at that image's end: after a
// single sector, or the last one they may take; an empty image takes none.
TEST_F(EffectiveDisc, ExtentsFollowTheDerivedDisc)
{
    // The two ends of the range. With 1 sector the extent sits at LBA 1; with 449849 it takes LBA
    // 449849 and the disc reaches 449850 sectors, the most it may have.
    for (const uint32_t sectors : {1u, 449849u}) {
        const std::string empty = blank_image(0), derived = blank_image(sectors);
        uint32_t first = 0, none = 7;
        g_activation = [&] {
            // The path is changed between two calls of a single activation, so each append has to
            // look at the derived image that is set at that moment.
            mod_runtime_state().derived_disc_path = empty;
            EXPECT_EQ(psx_mod_append_disc_extent("s", 0, 1, &none), 0);
            mod_runtime_state().derived_disc_path = derived;
            EXPECT_EQ(psx_mod_append_disc_extent("s", 0, 1, &first), 1) << sectors;
        };
        start(blank_image(100), {{"s", stored_sectors(1, 0)}});
        // The committed image has 100 sectors. An extent placed after that one, and not after the
        // derived image, would start at 100.
        EXPECT_EQ(first, sectors);
        EXPECT_EQ(mod_runtime_disc_sector_count(sectors), sectors + 1);
        // An appended data extent alone leaves the audio layout empty; the data track is counted
        // there only once there is audio behind it.
        EXPECT_EQ(mod_runtime_cdda_track_count(), 0u) << "no audio track appended";
        EXPECT_EQ(mod_runtime_cdda_track_start(2), 0u);
        EXPECT_EQ(none, 0u);
        iso_close(drive);
        drive = nullptr;
    }
}

// A refusal must leave no trace: the LBA given back is zero, and once the patches are on there is
// still no extent. The cases cover the end of the disc, subheaders that disagree, and a track list
// that is already full.
TEST_F(EffectiveDisc, RefusedExtentsChangeNothing)
{
    std::vector<uint8_t> bad = stored_sectors(1, 0);
    bad[6] = 0x20;  // the two subheader copies differ
    struct Case {
        const char* name;
        std::string image;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"ends past sector 449850", blank_image(449850), stored_sectors(1, 0)},
        {"subheader copies differ", blank_image(100), bad},
        {"the second sector's copies differ", blank_image(100), stored_sectors(1, 0)},
    };
    // A good sector followed by a bad one. The extent covers both and is refused whole, so the
    // first must not be left behind as accepted.
    cases[2].bytes.insert(cases[2].bytes.end(), bad.begin(), bad.end());
    for (Case& c : cases) {
        int accepted = -1;
        uint32_t lba = 7;
        // Taken from the size of the bytes: one sector for the first two cases, two for the third.
        const uint32_t count = uint32_t(c.bytes.size() / kStored);
        g_activation = [&] { accepted = psx_mod_append_disc_extent("s", 0, count, &lba); };
        start(c.image, {{"s", c.bytes}});
        EXPECT_EQ(accepted, 0) << c.name;
        EXPECT_EQ(lba, 0u) << c.name;
        // The patches are on by now, so a zero here means that nothing was appended, not that it
        // is hidden.
        EXPECT_EQ(mod_runtime_disc_extent_start(), 0u) << c.name;
        iso_close(drive);
        drive = nullptr;
    }

    // An image of 99 tracks has no room for the appended one.
    std::string sheet = "FILE \"t.bin\" BINARY\n";
    // The tracks start one frame apart. Track 75 is at 00:01:00 and track 99 at 00:01:24, sector
    // 99, so all of them begin within the 200 sectors given to t.bin below.
    for (int t = 1; t <= 99; ++t) {
        char line[80];
        std::snprintf(line, sizeof line, "  TRACK %02d MODE2/2352\n    INDEX 01 00:%02d:%02d\n", t, t / 75, t % 75);
        sheet += line;
    }
    tree.write("t.cue", sheet);
    std::ofstream(tree.path("t.bin").string()).close();
    fs::resize_file(tree.path("t.bin"), 200 * 2352);
    int accepted = -1;
    uint32_t lba = 0;
    g_activation = [&] { accepted = psx_mod_append_disc_extent("s", 0, 1, &lba); };
    start(tree.path("t.cue").string(), {{"s", stored_sectors(1, 0)}});
    // There is plenty of room for the sector itself; what is lacking is a number for its track,
    // since the image already uses up to 99.
    EXPECT_EQ(accepted, 0);
}

// In the audio layout the data track takes a fixed 150 sectors, whatever the image's size: with
// 300 sectors in the image, track 2 still starts at 150. Track 3 follows at 150 + 1000 = 1150, and
// the whole ends at 1650. A call adds all of its tracks or none, and a refused one leaves the
// earlier ones in place.
TEST_F(EffectiveDisc, AudioTracksFollowTheDataTrackAndRollBackTogether)
{
    std::vector<uint8_t> pcm(size_t(1500) * 2352);
    // Fills each sector with its own number modulo 256, so a sector read back says where in the
    // resource it came from.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i / 2352);
    int first_call = -1, second_call = -1;
    uint32_t starts[3] = {}, lengths[3] = {};
    uint32_t failed_starts[3] = {9, 9, 9};
    g_activation = [&] {
        // The second entry begins where the first ends, at byte 2,352,000, so together they use up
        // the 1500 sectors of the resource.
        const PSXModCddaTrackSource two[] = {{"pcm", 0, 1000, 0}, {"pcm", 1000 * 2352, 500, 0}};
        first_call = psx_mod_append_cdda_tracks(two, 2, starts, lengths);
        // The third entry names an image track together with a resource: the list is refused whole.
        const PSXModCddaTrackSource three[] = {{"pcm", 0, 10, 0}, {"pcm", 0, 10, 0}, {"pcm", 0, 10, 2}};
        second_call = psx_mod_append_cdda_tracks(three, 3, failed_starts, lengths + 0);
    };
    start(blank_image(300), {{"pcm", pcm}});
    EXPECT_EQ(first_call, 1);
    EXPECT_EQ(second_call, 0);
    EXPECT_EQ(std::vector<uint32_t>(failed_starts, failed_starts + 3), (std::vector<uint32_t>{0, 0, 0}));
    // The refused call had two good entries before the bad one. Had they been kept, there would be
    // four tracks here.
    EXPECT_EQ(mod_runtime_state().audio_tracks.size(), 2u);

    EXPECT_EQ(iso_cdda_track_count(drive), 3);
    EXPECT_EQ(iso_cdda_track_start_lba(drive, 1), 0u);
    EXPECT_EQ(iso_cdda_track_start_lba(drive, 2), 150u);
    EXPECT_EQ(iso_cdda_track_start_lba(drive, 3), 1150u);
    EXPECT_EQ(iso_cdda_sector_count(drive), 1650u);
    EXPECT_EQ(iso_cdda_track_is_audio(drive, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(drive, 3), 1);
    uint8_t sector[2352];
    ASSERT_EQ(iso_read_cdda_sector(drive, 1151, sector, sizeof sector), 1);
    // Sector 1151 is the second one of track 3, so it is sector 1000 + 1 of the resource, and its
    // fill byte is 1001 modulo 256, or 233.
    EXPECT_EQ(sector[0], uint8_t(1001));
    EXPECT_EQ(iso_read_cdda_sector(drive, 1650, sector, sizeof sector), 0);
}

// Each entry names either a stretch of the plugin's resource or a track of the image.
TEST_F(EffectiveDisc, AudioTrackEntriesAreCheckedOneByOne)
{
    // 4704 bytes. One sector from offset 2352 ends exactly there and is taken; two sectors from it
    // would end at 7056, and one sector from 4604 at 6956.
    constexpr uint64_t kSize = 2 * 2352;  // the resource: two sectors
    const PSXModCddaTrackSource entries[] = {
        {"pcm", 0, 2, 0},           // the whole resource
        {"pcm", 2352, 1, 0},        // its second sector
        {"pcm", 2352, 2, 0},        // runs past its end
        {"pcm", kSize - 100, 1, 0},  // so does this
        {"pcm", kSize + 2352, 1, 0}, // starts past it
        {"pcm", 0, 0, 0},           // no sectors
        {"pcm", 0, 1, 2},           // a resource and an image track
        {"none", 0, 1, 0},          // no such resource
    };
    std::vector<int> accepted;
    g_activation = [&] {
        // Each entry is its own call, so a refused one cannot drag a good one down with it.
        for (const PSXModCddaTrackSource& e : entries) {
            uint32_t start_sector = 0, length = 0;
            accepted.push_back(psx_mod_append_cdda_tracks(&e, 1, &start_sector, &length));
        }
    };
    // A refused entry between two good ones refuses the list whole, and clears what it gave.
    int list = -1;
    std::vector<uint32_t> given;
    // `base` copies the lambda above before the new one is assigned, so calling it runs the eight
    // single entries and not this lambda again.
    g_activation = [&, base = g_activation] {
        base();
        const PSXModCddaTrackSource three[] = {entries[1], entries[2], entries[1]};
        uint32_t starts[3] = {}, lengths[3] = {};
        list = psx_mod_append_cdda_tracks(three, 3, starts, lengths);
        given.assign(starts, starts + 3);
        given.insert(given.end(), lengths, lengths + 3);
    };
    start(blank_image(300), {{"pcm", std::vector<uint8_t>(kSize)}});
    EXPECT_EQ(accepted, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(list, 0);
    EXPECT_EQ(given, std::vector<uint32_t>(6, 0));
    // The fixed 150 sectors, the two of the first entry and the one of the second. The refused
    // list adds nothing, although two of its entries were good.
    EXPECT_EQ(iso_cdda_sector_count(drive), 150u + 2u + 1u);
}

// What plugins append shows to the drive only once it takes the plan's disc changes.
TEST_F(EffectiveDisc, AppendedContentShowsOnceTheDriveTakesIt)
{
    // Asks the same six questions at two moments: where the extents start, how long the disc is,
    // whether sector 100 reads, how many audio tracks there are, where track 2 starts, and whether
    // audio sector 150 reads.
    const auto queries = [] {
        uint8_t sector[2352];
        uint32_t source = 0;
        return std::vector<uint32_t>{mod_runtime_disc_extent_start(),
                                     mod_runtime_disc_sector_count(100),
                                     uint32_t(mod_runtime_read_disc_extent(100, 0, sector, 2048)),
                                     mod_runtime_cdda_track_count(),
                                     mod_runtime_cdda_track_start(2),
                                     uint32_t(mod_runtime_read_cdda_sector(150, sector, sizeof sector, &source))};
    };
    std::vector<uint32_t> while_activating;
    g_activation = [&] {
        uint32_t first = 0, start_sector = 0, length = 0;
        ASSERT_EQ(psx_mod_append_disc_extent("s", 0, 1, &first), 1);
        const PSXModCddaTrackSource track = {"pcm", 0, 1, 0};
        ASSERT_EQ(psx_mod_append_cdda_tracks(&track, 1, &start_sector, &length), 1);
        while_activating = queries();
    };
    start(blank_image(100), {{"s", stored_sectors(1, 0)}, {"pcm", std::vector<uint8_t>(2352)}});
    // During the activation both appends have already been accepted, yet the queries answer as if
    // the disc had only its own 100 sectors.
    EXPECT_EQ(while_activating, std::vector<uint32_t>({0, 100, 0, 0, 0, 0}));
    // The same queries afterwards. Two audio tracks means the data track and the appended one, and
    // the final 1 says that the audio was copied from the resource into the buffer.
    EXPECT_EQ(queries(), std::vector<uint32_t>({100, 101, 1, 2, 150, 1}));
    EXPECT_EQ(mod_runtime_disc_sector_count(5000), 5000u) << "an image longer than the extents' end keeps its own count";
    // Track 0 is the lead-out after the last appended track, track 1 the data track.
    EXPECT_EQ(std::vector<uint32_t>({mod_runtime_cdda_track_start(0), mod_runtime_cdda_track_start(1),
                                     mod_runtime_cdda_track_start(3), mod_runtime_cdda_track_start(-1)}),
              std::vector<uint32_t>({151, 0, 0, 0}));
    // Each read needs a whole sector's room and somewhere to say where the audio comes from.
    uint8_t sector[2352];
    uint32_t source = 0;
    EXPECT_EQ(mod_runtime_read_disc_extent(100, 0, nullptr, 2048), 0);
    // The second argument picks the form of the read: 0 for the 2048 user bytes, 1 for the raw
    // 2352. The room needed goes by the form, so the buffer size is tried one byte short for each.
    EXPECT_EQ(mod_runtime_read_disc_extent(100, 0, sector, 2047), 0);
    EXPECT_EQ(mod_runtime_read_disc_extent(100, 1, sector, 2351), 0);
    EXPECT_EQ(mod_runtime_read_disc_extent(100, 1, sector, 2352), 1);
    EXPECT_EQ(mod_runtime_read_disc_extent(101, 0, sector, 2048), 0) << "past the extents";
    EXPECT_EQ(mod_runtime_read_cdda_sector(150, nullptr, 2352, &source), 0);
    EXPECT_EQ(mod_runtime_read_cdda_sector(150, sector, 2351, &source), 0);
    EXPECT_EQ(mod_runtime_read_cdda_sector(150, sector, 2352, nullptr), 0);
    // The track is one sector long, so 150 is the only audio sector served; its neighbours on
    // either side are refused.
    EXPECT_EQ(mod_runtime_read_cdda_sector(151, sector, 2352, &source), 0) << "past the track";
    EXPECT_EQ(mod_runtime_read_cdda_sector(149, sector, 2352, &source), 0) << "before it";
}

// At most 98 appended tracks, in one list or over several; a list of none, or
// nowhere to give the starts and lengths, is refused, and what was given is cleared.
TEST_F(EffectiveDisc, AudioTracksStopAtNinetyEight)
{
    std::vector<int> calls;
    std::vector<uint32_t> cleared;
    g_activation = [&] {
        // All 99 entries name the same one-sector resource, which is allowed, so only the number
        // of tracks decides.
        const std::vector<PSXModCddaTrackSource> list(99, PSXModCddaTrackSource{"pcm", 0, 1, 0});
        std::vector<uint32_t> starts(99, 9), lengths(99, 9);
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 0, starts.data(), lengths.data()));
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 1, nullptr, lengths.data()));
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 1, starts.data(), nullptr));
        calls.push_back(psx_mod_append_cdda_tracks(nullptr, 2, starts.data(), lengths.data()));
        // Copied before the calls below fill the arrays again. The widest of the refused calls
        // named two entries, so two places of each array are cleared and starts[2] keeps its 9.
        cleared = {starts[0], starts[1], lengths[0], lengths[1], starts[2]};
        // One too many in a single list is refused whole. The 98 of the next call then fit, and a
        // further one finds the layout full.
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 99, starts.data(), lengths.data()));
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 98, starts.data(), lengths.data()));
        calls.push_back(psx_mod_append_cdda_tracks(list.data(), 1, starts.data(), lengths.data()));
    };
    start(blank_image(300), {{"pcm", std::vector<uint8_t>(2352)}});
    EXPECT_EQ(calls, (std::vector<int>{0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(cleared, (std::vector<uint32_t>{0, 0, 0, 0, 9}));
    EXPECT_EQ(iso_cdda_track_count(drive), 99);
    // Tracks of one sector each from 150 on: track 2 is at 150, and track 99, the 98th appended,
    // comes 97 sectors later.
    EXPECT_EQ(iso_cdda_track_start_lba(drive, 99), 150u + 97u);
}

// A copied image track ends where the next track's pregap begins; one with no
// sectors before it, or on an image that cannot be opened, is refused.
TEST_F(EffectiveDisc, AnImageTrackEndsWhereTheNextOneBegins)
{
    // A cue time is minute:second:frame at 75 frames a second, so 00:06:00 is sector 450, 00:09:00
    // is 675, 00:10:00 is 750 and 00:11:00 is 825.
    tree.write("a.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    INDEX 01 00:06:00\n"
                        "  TRACK 03 AUDIO\n    INDEX 00 00:09:00\n    INDEX 01 00:10:00\n"
                        "  TRACK 04 AUDIO\n    INDEX 00 00:10:00\n    INDEX 01 00:11:00\n");
    std::ofstream(tree.path("a.bin").string()).close();
    fs::resize_file(tree.path("a.bin"), 1000 * 2352);
    std::vector<uint32_t> lengths;
    std::vector<int> accepted;
    int unopened = -1;
    g_activation = [&] {
        for (const uint32_t track : {2u, 3u, 4u}) {
            // To copy an image track, the resource is null and both offset and length are 0; the
            // track's start and length come from the cue sheet.
            const PSXModCddaTrackSource copy = {nullptr, 0, 0, track};
            uint32_t start_sector = 0, length = 0;
            accepted.push_back(psx_mod_append_cdda_tracks(&copy, 1, &start_sector, &length));
            lengths.push_back(length);
        }
        // Moves the sheet away in the middle of the activation, so that this append cannot open
        // the image. It has to be put back before the activation ends, because start() opens the
        // same path as the drive.
        fs::rename(tree.path("a.cue"), tree.path("moved.cue"));
        const PSXModCddaTrackSource copy = {nullptr, 0, 0, 2};
        uint32_t start_sector = 0, length = 0;
        unopened = psx_mod_append_cdda_tracks(&copy, 1, &start_sector, &length);
        fs::rename(tree.path("moved.cue"), tree.path("a.cue"));
    };
    start(tree.path("a.cue").string());
    // Track 2: 450 up to track 3's pregap at 675; track 3: 750 up to track 4's at 750; track 4: 825 to the end.
    EXPECT_EQ(accepted, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(lengths, (std::vector<uint32_t>{225, 0, 175}));
    EXPECT_EQ(unopened, 0);
    // The data track and the two copies that were accepted.
    EXPECT_EQ(iso_cdda_track_count(drive), 3);
}

// An image's audio track is taken when it ends by the last sector an appended track may use.
TEST_F(EffectiveDisc, AnImageTrackMustEndByTheLastAudioSector)
{
    // Track 2 from sector 75; the appended copy starts at 150 and may end at 449849.
    tree.write("a.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");
    // The first length makes start plus length exactly 449849, the highest allowed; the second
    // makes it 449850. The image's track begins at sector 75, hence the 75 added to the file's
    // size.
    for (const uint32_t length : {449849u - 150u, 449849u - 149u}) {
        // Opening the stream empties the file left by the previous round before it is sized again.
        std::ofstream(tree.path("a.bin").string()).close();
        fs::resize_file(tree.path("a.bin"), uint64_t(75 + length) * 2352);
        uint32_t start_sector = 0, got = 0;
        int accepted = -1;
        g_activation = [&] {
            const PSXModCddaTrackSource copy[] = {{nullptr, 0, 0, 2}};
            accepted = psx_mod_append_cdda_tracks(copy, 1, &start_sector, &got);
        };
        start(tree.path("a.cue").string());
        EXPECT_EQ(accepted, length == 449849u - 150u ? 1 : 0) << length;
        // A refused copy reports a length of 0, not the length it would have needed.
        EXPECT_EQ(got, accepted ? length : 0u);
        iso_close(drive);
        drive = nullptr;
    }
}

// An image track is copied by reference: a read hands back the image sector to fetch and not the
// audio itself. The copy begins at INDEX 01, sector 450, and leaves out the pregap from 300, which
// gives 1000 - 450 = 550 sectors placed at 150.
TEST_F(EffectiveDisc, ImageAudioTracksAreReadFromTheImage)
{
    tree.write("a.cue", "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n");
    std::ofstream(tree.path("a.bin").string()).close();
    fs::resize_file(tree.path("a.bin"), 1000 * 2352);
    uint32_t start_sector = 0, length = 0;
    int accepted = -1;
    std::vector<int> refused;
    g_activation = [&] {
        // An image track with an offset or a length, no track, the data track, a track past the last.
        for (const PSXModCddaTrackSource& e : {PSXModCddaTrackSource{nullptr, 2352, 0, 2}, PSXModCddaTrackSource{nullptr, 0, 1, 2},
                                               PSXModCddaTrackSource{nullptr, 0, 0, 0}, PSXModCddaTrackSource{nullptr, 0, 0, 1},
                                               PSXModCddaTrackSource{nullptr, 0, 0, 3}})
            refused.push_back(psx_mod_append_cdda_tracks(&e, 1, &start_sector, &length));
        const PSXModCddaTrackSource copy[] = {{nullptr, 0, 0, 2}};
        accepted = psx_mod_append_cdda_tracks(copy, 1, &start_sector, &length);
    };
    start(tree.path("a.cue").string());
    EXPECT_EQ(refused, std::vector<int>(5, 0));
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(start_sector, 150u);
    EXPECT_EQ(length, 1000u - 450u);
    uint8_t sector[2352];
    uint32_t source = 0;
    // The result 2 tells a track that lies in the image from one held in a resource, which gives
    // 1. `source` is 450 + 1, one sector into the track.
    EXPECT_EQ(mod_runtime_read_cdda_sector(151, sector, sizeof sector, &source), 2);
    EXPECT_EQ(source, 451u);
    // The copy covers 150 up to, but not including, 150 + 550 = 700.
    EXPECT_EQ(mod_runtime_read_cdda_sector(700, sector, sizeof sector, &source), 0);
}

// Replacing a file leaves its old sectors where they are. The new content is appended after the
// image and the directory record is pointed at it, so everything that looks the file up by its
// record finds the new bytes.
TEST_F(EffectiveDisc, ReplacedFilesAppendSectorsAndRepointTheirRecord)
{
    tree.write("files/DATA/README.TXT", std::string(3000, 'o'));
    tree.write("files/OTHER.TXT", "other");
    const std::string image = iso_of_files();
    std::string content(3000, 'n');
    // The last byte differs from the rest, so a read that stops short or repeats an earlier byte
    // does not compare equal.
    content[2999] = 'z';
    uint32_t lba[2] = {}, ignored = 0;
    int accepted[2] = {}, refused[4] = {};
    g_activation = [&] {
        const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
        // Letter case, doubled slashes, backslashes, a leading separator and a ";1" version make
        // no difference: this path and the next one name the same file.
        accepted[0] = psx_mod_replace_disc_file("data//readme.txt;1", bytes, 3000, &lba[0]);
        accepted[1] = psx_mod_replace_disc_file("\\DATA\\README.TXT", bytes, 3000, &lba[1]);
        // A directory, a path with no names in it, a name that is not there, and content of no
        // bytes.
        refused[0] = psx_mod_replace_disc_file("DATA", bytes, 3000, &ignored);
        refused[1] = psx_mod_replace_disc_file("//", bytes, 3000, &ignored);
        refused[2] = psx_mod_replace_disc_file("MISSING.TXT", bytes, 3000, &ignored);
        refused[3] = psx_mod_replace_disc_file("OTHER.TXT", bytes, 0, &ignored);
        EXPECT_EQ(psx_mod_replace_disc_file(nullptr, bytes, 3000, &ignored), 0);
        EXPECT_EQ(psx_mod_replace_disc_file("", bytes, 3000, &ignored), 0);
        EXPECT_EQ(psx_mod_replace_disc_file("OTHER.TXT", bytes, 3000, nullptr), 0);
        EXPECT_EQ(psx_mod_replace_disc_file("OTHER.TXT", nullptr, 3000, &ignored), 0);
    };
    start(image);
    PS1::ISOReader plain;
    ASSERT_TRUE(plain.Open(image));
    const uint32_t image_sectors = plain.GetSectorCount();
    EXPECT_EQ(accepted[0], 1);
    // The new content starts right after the image's last sector. Its 3000 bytes take two sectors,
    // so the second replacement begins two further on.
    EXPECT_EQ(lba[0], image_sectors);
    EXPECT_EQ(accepted[1], 1) << "the same file again repoints the same record";
    EXPECT_EQ(lba[1], image_sectors + 2);
    for (int r : refused) EXPECT_EQ(r, 0);
    uint32_t outside = 0;
    EXPECT_EQ(psx_mod_replace_disc_file("OTHER.TXT", reinterpret_cast<const uint8_t*>("x"), 1, &outside), 0);
    // A plugin's later callbacks run with it current, but replace nothing.
    int later = -1;
    g_vblank = [&] { later = psx_mod_replace_disc_file("OTHER.TXT", reinterpret_cast<const uint8_t*>("x"), 1, &outside); };
    ASSERT_TRUE(mod_register_vblank_plugin("test.disc", vblank));
    mod_runtime_on_vblank();
    EXPECT_EQ(later, 0);

    std::vector<uint8_t> read(3000);
    uint32_t size = 0;
    // With a null buffer and no room the call only gives the size, which is how a caller learns
    // how much to allocate.
    ASSERT_EQ(psx_mod_read_disc_file("data/readme.txt", nullptr, 0, &size), 1);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(psx_mod_read_disc_file("data/readme.txt", read.data(), 2999, &size), 0) << "no partial read";
    ASSERT_EQ(psx_mod_read_disc_file("data/readme.txt", read.data(), 3000, &size), 1);
    EXPECT_EQ(std::string(read.begin(), read.end()), content);
    uint32_t extent = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("DATA/README.TXT", &extent, &size), 1);
    EXPECT_EQ(extent, image_sectors + 2);

    std::vector<uint8_t> sectors;
    std::string error;
    // The second argument is the size the caller expects; 0 accepts whatever the file has. The
    // file holds 3000 bytes, not 1000, so the read is refused and the sectors stay empty.
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DATA/README.TXT", 1000, sectors, extent, size, &error));
    EXPECT_EQ(error, "DATA/README.TXT: unsupported size 3000");
    EXPECT_TRUE(sectors.empty());
    // The whole sectors of the replaced file, as the drive presents them.
    ASSERT_TRUE(mod_runtime_read_disc_file_sectors("DATA/README.TXT", 0, sectors, extent, size, &error)) << error;
    EXPECT_EQ(extent, image_sectors + 2);
    EXPECT_EQ(size, 3000u);
    // 3000 bytes rounded up to whole sectors: 2 * 2048.
    ASSERT_EQ(sectors.size(), 4096u);
    EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + 3000), content);

    // The drive's whole view, dumped and listed by the ISO tools.
    const std::string dump = tree.path("effective.iso").string();
    {
        std::ofstream out(dump, std::ios::binary);
        uint8_t sector[2048];
        // The count includes the appended sectors, so the dump contains the new content and
        // isoinfo can follow the changed record to it.
        for (uint32_t s = 0; s < iso_sector_count(drive); ++s) {
            ASSERT_EQ(iso_read_sector(drive, s, sector, sizeof sector), 1) << s;
            out.write(reinterpret_cast<const char*>(sector), sizeof sector);
        }
    }
    const std::string listing = tree.path("listing.txt").string();
    ASSERT_EQ(shell("isoinfo -l -i '" + dump + "' > '" + listing + "'"), 0);
    const std::string text = TempTree::read(listing);
    const size_t at = text.find("README.TXT");
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the listing's line from its start up to the file name; the size and the extent are
    // printed in that part.
    const std::string line = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at));
    EXPECT_NE(line.find(" 3000 "), std::string::npos) << line;
    EXPECT_NE(line.find(" " + std::to_string(image_sectors + 2) + " 00]"), std::string::npos) << line;
}

// The file's 5000 bytes lie in three sectors. The overlay runs from file byte 2000 for 2148 bytes
// and splits into 48, 2048 and 52 across them, so bytes 2000 to 4147 change and 4148 does not.
TEST_F(EffectiveDisc, PlanChangesReachEverySectorTheyCover)
{
    tree.write("files/A.TXT", std::string(5000, 'a'));
    const std::string image = iso_of_files();
    start(image);
    uint32_t lba = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, &size), 1);

    RuntimeMods& r = mod_runtime_state();
    ModResolution::Overlay o;
    o.target = ModPatchTarget::DiscUser;
    o.offset = uint64_t(lba) * 2048 + 2000;
    o.bytes.assign(2048 + 100, 'O');  // the end of one sector, all of the next, the start of a third
    r.plan.overlays.push_back(o);
    ModResolution::Write w;
    w.target = ModPatchTarget::DiscUser;
    w.offset = uint64_t(lba) * 2048 + 10;
    // The guard is what the disc must hold at that place before the write is applied; both bytes
    // are still the file's 'a'.
    w.guard = {'a', 'a'};
    w.replace = {'W', 'W'};
    r.plan.writes.push_back(w);
    // Needed after every direct change to the plan's lists: reads find the changes of a sector
    // through this index and not by going through the plan.
    build_disc_index();

    std::vector<uint8_t> read(5000);
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", read.data(), 5000, &size), 1);
    EXPECT_EQ(read[10], 'W');
    EXPECT_EQ(read[1999], 'a');
    EXPECT_EQ(read[2000], 'O');
    EXPECT_EQ(read[4147], 'O');
    EXPECT_EQ(read[4148], 'a');

    // A guard that no longer matches: one message, then every read unpatched.
    r.plan.writes[0].guard = {'x', 'x'};
    r.plan.fingerprint = "fp";
    uint8_t sector[2048];
    testing::internal::CaptureStderr();
    ASSERT_EQ(iso_read_sector(drive, lba, sector, sizeof sector), 1);
    // The same sector a second time: the captured text must still hold only one message.
    ASSERT_EQ(iso_read_sector(drive, lba, sector, sizeof sector), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "lumivane: disc mod plan fp rejected at LBA " + std::to_string(lba) +
                       "+10 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_EQ(sector[10], 'a');
    ASSERT_EQ(iso_read_sector(drive, lba + 1, sector, sizeof sector), 1);
    EXPECT_EQ(sector[0], 'a') << "every change of the plan is off";
    // Once the plan is rejected, the drive goes on reading unpatched sectors, but a mod's file
    // read is refused.
    EXPECT_EQ(psx_mod_read_disc_file("A.TXT", read.data(), 5000, &size), 0);
}

// A manifest's patch, once its plan is committed, reaches the drive's reads without any other step.
TEST_F(EffectiveDisc, ACommittedPlansManifestPatchesReachTheDrive)
{
    tree.write("files/A.TXT", std::string(5000, 'a'));
    const std::string image = iso_of_files();
    // A first run without the patch, only to learn where A.TXT lies, since the manifest's offset
    // has to be an absolute one. The drive is then closed for the second start.
    start(image);
    uint32_t lba = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, &size), 1);
    iso_close(drive);
    drive = nullptr;
    start(image, {},
          "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(uint64_t(lba) * 2048 + 2049) +
              "\nexpected = \"6161\"\nreplace = \"5757\"\n");
    std::vector<uint8_t> read(5000);
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", read.data(), 5000, &size), 1);
    // The patch starts at file byte 2049 and puts "WW" (hex 5757) over "aa" (6161), so the bytes
    // on either side must still be 'a'.
    EXPECT_EQ(std::string(read.begin() + 2048, read.begin() + 2052), "aWWa");
}

// Raw offsets count 2352 bytes to a sector and user offsets 2048, and both kinds can meet in a
// single raw read. In a Mode 2 sector user byte 5 is raw byte 29, which a user change reaches only
// if the sector is Form 1.
TEST_F(EffectiveDisc, RawForm1SectorsGetRawAndUserChanges)
{
    std::vector<uint8_t> form1 = stored_sectors(1, 0x11);
    std::vector<uint8_t> both = form1;
    both.insert(both.end(), form1.begin(), form1.end());
    // Set in both subheader copies; with only one changed the extent would be refused.
    both[kStored + 2] = both[kStored + 6] = 0x08 | 0x20;  // the second one Form 2
    g_activation = [&] {
        uint32_t first = 0;
        EXPECT_EQ(psx_mod_append_disc_extent("s", 0, 2, &first), 1);
    };
    start(blank_image(20), {{"s", both}});
    RuntimeMods& r = mod_runtime_state();
    for (uint32_t lba : {20u, 21u}) {
        ModResolution::Write raw;
        raw.target = ModPatchTarget::DiscRaw;
        // Raw byte 2000 is user byte 1976, which holds 0x11 in both sectors, so the guard matches
        // in each.
        raw.offset = uint64_t(lba) * 2352 + 2000;
        raw.guard = {0x11};
        raw.replace = {0xAA};
        r.plan.writes.push_back(raw);
        ModResolution::Overlay user;
        user.target = ModPatchTarget::DiscUser;
        user.offset = uint64_t(lba) * 2048 + 5;
        user.bytes = {0xBB};
        r.plan.overlays.push_back(user);
    }
    build_disc_index();
    uint8_t sector[2352];
    ASSERT_EQ(iso_read_raw_sector(drive, 20, sector, sizeof sector), 1);
    EXPECT_EQ(sector[2000], 0xAA);
    EXPECT_EQ(sector[24 + 5], 0xBB);
    ASSERT_EQ(iso_read_raw_sector(drive, 21, sector, sizeof sector), 1);
    EXPECT_EQ(sector[2000], 0xAA);
    EXPECT_EQ(sector[24 + 5], 0x11) << "a Form 2 sector gets raw changes only";
}

// The two bytes at 2047 and 2048 belong to different sectors. Changes are applied a sector at a
// time, so the commit turns such a write down before any read can meet half of it.
TEST_F(EffectiveDisc, WritesAcrossASectorBoundaryAreRefusedWhenResolved)
{
    // A manifest cannot declare one; a built-in resolver's write is refused when the plan is checked.
    ASSERT_TRUE(mod_register_builtin_resolver(
        "test.crossing", [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                            std::vector<ModResolution::Write>& writes, std::vector<std::string>&) {
            ModResolution::Write w;
            w.target = ModPatchTarget::DiscUser;
            w.offset = 2047;
            w.guard = {0, 0};
            w.replace = {1, 1};
            writes.push_back(w);
            return true;
        }));
    const std::string image = blank_image(20);
    // Written here and not by start(), which insists that the commit succeeds and names no
    // resolver.
    tree.write("mods/installed/p/1.0.0/manifest.toml",
               "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\nresolver = \"builtin:test.crossing\"\n"
               "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    EXPECT_FALSE(mod_runtime_commit(image, &error, true));
    EXPECT_NE(error.find("disc write at disc_user offset 2047 crosses a sector boundary"), std::string::npos)
        << error;
    // TearDown clears the plugins but not the resolvers, so this one has to be removed here.
    mod_clear_builtin_resolvers_for_tests();
}

namespace {

// Bytes that differ from sector to sector and within each, so a misplaced copy shows.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // A step of 7 makes neighbouring bytes differ, and the term in i / 2048 shifts each sector as
    // well. With seed 3, sector 0 starts with 3 and sector 1 with 45, so neither a wrong offset
    // nor a wrong sector compares equal.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 2048 * 13 + seed) % 251);
    return s;
}

uint32_t le32_at(const uint8_t* p)
{
    // Put together byte by byte, so the result does not depend on the host's byte order or on `p`
    // being aligned.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Two decimal digits, one in each half of the byte: 59 becomes 0x59. Meant for values up to 99.
uint8_t bcd(uint32_t v) { return uint8_t(v / 10 << 4 | v % 10); }

// The 2048-byte sectors of `iso` as a raw track of `mode` (1, or 2 for Form 1)
// under a cue sheet; the sector at `form2_lba` is a Form 2 one, the one at
// `mode0_lba` an empty Mode 0 one.
std::string raw_image(const TempTree& tree, const std::string& iso, int mode, uint32_t form2_lba = UINT32_MAX,
                      uint32_t mode0_lba = UINT32_MAX)
{
    // Named by mode alone, so a second image of the same mode overwrites the first. Images needed
    // at the same time must differ in mode.
    const std::string name = "raw" + std::to_string(mode);
    const std::string user = TempTree::read(iso);
    std::string bin;
    // Counts on the file being a whole number of sectors, as an ISO image is; the copies below
    // take 2048 bytes each time.
    for (uint32_t lba = 0; lba * 2048 < user.size(); ++lba) {
        uint8_t s[2352] = {};
        std::memcpy(s, PS1::kCdSyncPattern, 12);
        // The header's address runs 150 frames, two seconds, ahead of the LBA. Sector 16 becomes
        // 166, written as 00:02:16; the divisor 4500 is the frames in a minute.
        const uint32_t a = lba + 150;
        s[12] = bcd(a / 4500), s[13] = bcd(a / 75 % 60), s[14] = bcd(a % 75), s[15] = uint8_t(mode);
        if (mode == 1) {
            std::memcpy(s + 16, user.data() + size_t(lba) * 2048, 2048);
        } else {
            // Both submode copies, as the form is told from them: 0x08 for a Form 1 data sector,
            // 0x28 with the Form 2 bit added.
            s[18] = s[22] = lba == form2_lba ? 0x28 : 0x08;
            std::memcpy(s + 24, user.data() + size_t(lba) * 2048, 2048);
        }
        // Clears from the mode byte to the end, which leaves only sync and address. Done last
        // because it has to undo the user bytes copied above. The default of UINT32_MAX matches no
        // sector.
        if (lba == mode0_lba) std::memset(s + 15, 0, sizeof s - 15);
        bin.append(reinterpret_cast<const char*>(s), sizeof s);
    }
    tree.write(name + ".bin", bin);
    tree.write(name + ".cue", "FILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE" + std::to_string(mode) +
                                  "/2352\n    INDEX 01 00:00:00\n");
    return tree.path(name + ".cue").string();
}

// One directory record; `length` and `name_length` other than 0 override what the record holds.
std::string record(const std::string& name, uint32_t lba, uint32_t size, uint8_t flags, uint8_t length = 0,
                   uint8_t name_length = 0)
{
    // The fixed part is 33 bytes, and a pad byte follows a name of even length so that the total
    // is even: "X.TXT;1" gives 40 bytes, "X.TXT" 38, and an empty name 34.
    std::string r(33 + name.size() + (name.size() % 2 ? 0 : 1), '\0');
    r[0] = char(length ? length : r.size());
    for (int i = 0; i < 4; ++i) {
        // The extent is stored twice, little-endian at 2 to 5 and big-endian at 6 to 9. The size
        // follows in the same way at 10 to 13 and 14 to 17.
        r[2 + i] = char(lba >> (8 * i)), r[9 - i] = char(lba >> (8 * i));
        r[10 + i] = char(size >> (8 * i)), r[17 - i] = char(size >> (8 * i));
    }
    r[25] = char(flags);
    r[32] = char(name_length ? name_length : name.size());
    std::memcpy(r.data() + 33, name.data(), name.size());
    // A larger `length` pads the record to match. A smaller one changes only the length byte, so
    // the caller has to cut the string itself.
    if (length > r.size()) r.resize(length, '\0');
    return r;
}

}  // namespace

static std::string read_text_of(const char* path)
{
    // Room for 64 bytes. Reads are whole or nothing, so a larger file comes back as "(refused)"
    // too.
    char text[64] = {};
    uint32_t size = 0;
    if (!psx_mod_read_disc_file(path, reinterpret_cast<uint8_t*>(text), sizeof text, &size)) return "(refused)";
    return std::string(text, size);
}

// Paths are walked record by record through each directory's sectors, on
// cooked images and on raw Mode 1 and Mode 2 ones; a file is read whole, in
// its order, and only whole.
TEST_F(EffectiveDisc, DiscFilesAreFoundThroughTheirDirectories)
{
    const std::string deep = pattern(5000, 3);
    tree.write("files/DIR/SUB/DEEP.BIN", deep);
    // With records of 42 bytes or more, 120 files cannot fit in one 2048-byte directory sector, so
    // finding the later names means walking on into the next ones. The 60 files in the root below
    // take 2520 bytes and do the same there.
    for (int i = 0; i < 120; ++i) tree.write("files/MANY/F" + std::to_string(i) + ".TXT", "file " + std::to_string(i));
    tree.write("files/EMPTY.TXT", "");
    tree.write("files/A.TXT", "a");
    for (int i = 0; i < 60; ++i) tree.write("files/R" + std::to_string(i) + ".TXT", "root " + std::to_string(i));
    tree.write("files/D/E.TXT", "e");
    tree.write("files/EXACT.BIN", pattern(4096, 1));
    const std::string iso = iso_of_files();
    // F99.TXT sorts last: its record is in the directory's third sector.
    const std::string replaced = "file 99 replaced";
    uint32_t replaced_at = 0;
    // Runs again on each start() in the loop, so the replacement is tried on the cooked image and
    // on both raw ones.
    g_activation = [&] {
        EXPECT_EQ(psx_mod_replace_disc_file("MANY/F99.TXT", reinterpret_cast<const uint8_t*>(replaced.data()),
                                            uint32_t(replaced.size()), &replaced_at), 1);
    };
    // The three images hold the same files at the same sectors and differ only in how a sector is
    // stored, so one set of checks serves for all.
    for (const std::string& image : {iso, raw_image(tree, iso, 1), raw_image(tree, iso, 2)}) {
        start(image);
        EXPECT_EQ(read_text_of("D/E.TXT"), "e") << "a one-letter directory name";
        uint32_t size = 0, lba = 0, other_lba = 0;
        ASSERT_EQ(psx_mod_read_disc_file("dir/sub/deep.bin;1", nullptr, 0, &size), 1) << image;
        EXPECT_EQ(size, 5000u);
        std::string read(5000, '\0');
        ASSERT_EQ(psx_mod_read_disc_file("dir/sub/deep.bin;1", reinterpret_cast<uint8_t*>(read.data()), 5000, &size), 1);
        EXPECT_TRUE(read == deep) << image;
        ASSERT_EQ(psx_mod_disc_file_extent("\\DIR\\SUB\\DEEP.BIN", &lba, &size), 1);
        ASSERT_EQ(psx_mod_disc_file_extent("/dir/SUB//deep.BIN", &other_lba, &size), 1);
        EXPECT_EQ(lba, other_lba);
        EXPECT_EQ(size, 5000u);
        std::vector<uint8_t> sectors;
        std::string error;
        ASSERT_TRUE(mod_runtime_read_disc_file_sectors("DIR/SUB/DEEP.BIN", 5000, sectors, other_lba, size, &error))
            << error;
        EXPECT_EQ(other_lba, lba);
        // 5000 bytes need three sectors, 3 * 2048 = 6144, and the rest of the last one is handed
        // over as well.
        ASSERT_EQ(sectors.size(), 6144u);
        EXPECT_TRUE(std::string(sectors.begin(), sectors.begin() + 5000) == deep);
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DIR/SUB/DEEP.BIN", 4999, sectors, lba, size, &error));
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DIR/SUB", 0, sectors, lba, size, &error));
        EXPECT_EQ(error, "DIR/SUB: not found on the disc");
        // The failed lookup of a directory also clears the extent and size that the good call had
        // filled in.
        EXPECT_EQ(lba, 0u);
        EXPECT_EQ(size, 0u);
        ASSERT_TRUE(mod_runtime_read_disc_file_sectors("EXACT.BIN", 0, sectors, lba, size, &error)) << error;
        EXPECT_EQ(sectors.size(), 4096u) << "a size of whole sectors takes no more";
        EXPECT_EQ(size, 4096u);
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("EMPTY.TXT", 0, sectors, lba, size, &error));
        EXPECT_EQ(error, "EMPTY.TXT: unsupported size 0");

        // Directories of several sectors, the root too: every record in each of them is found.
        for (int i = 0; i < 60; ++i) {
            char text[16] = {};
            const std::string path = "R" + std::to_string(i) + ".TXT";
            ASSERT_EQ(psx_mod_read_disc_file(path.c_str(), reinterpret_cast<uint8_t*>(text), sizeof text, &size), 1)
                << path;
            EXPECT_EQ(std::string(text, size), "root " + std::to_string(i));
        }
        for (int i = 0; i < 120; ++i) {
            // "file 99 replaced" is 16 characters long, so it fits this buffer to the last byte.
            char text[16] = {};
            const std::string path = "MANY/F" + std::to_string(i) + ".TXT";
            ASSERT_EQ(psx_mod_read_disc_file(path.c_str(), reinterpret_cast<uint8_t*>(text), sizeof text, &size), 1)
                << path;
            EXPECT_EQ(std::string(text, size), i == 99 ? replaced : "file " + std::to_string(i));
        }

        // A name is looked up in its own directory only, not in the sectors after it.
        for (const char* refused : {"F1.TXT", "DEEP.BIN", "SUB", "E.TXT", "DIR/F1.TXT", "DIR/E.TXT", "DIR/DEEP.BIN",
                                    "D/SUB", "D/DEEP.BIN", "D/F1.TXT", "MANY/DEEP.BIN", "MANY/E.TXT", "DIR/SUB/F1.TXT",
                                    "DIR/SUB/E.TXT", "D/E.TXT/X", "\1/A.TXT", "DIR/\1/A.TXT", "DIR/NOPE/SUB/DEEP.BIN",
                                    "DIR/SUB", "DIR", "A.TXT/DEEP.BIN", "DIR/SUB/NONE.BIN", "DIR/SUB/DEEP.BI",
                                    "DIR/SUB/DEEP.BINX", "EMPTY.TXT", "", "/", static_cast<const char*>(nullptr)}) {
            // Set to 7 before each refusal, so the zeros below come from the call. "\1" is the
            // one-byte name a directory's record of its parent carries; a path may not use it to
            // climb up.
            lba = size = 7;
            EXPECT_EQ(psx_mod_disc_file_extent(refused, &lba, &size), 0) << (refused ? refused : "null");
            EXPECT_EQ(lba, 0u);
            EXPECT_EQ(size, 0u);
            size = 7;
            EXPECT_EQ(psx_mod_read_disc_file(refused, nullptr, 0, &size), 0) << (refused ? refused : "null");
            EXPECT_EQ(size, 0u);
        }
        // Nowhere to say the size, or no room although room was promised.
        EXPECT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 1, nullptr), 0);
        EXPECT_EQ(psx_mod_read_disc_file("A.TXT", nullptr, 1, &size), 0);
        lba = 7;
        // One output is null each time, and the other must still be cleared even though the file
        // exists.
        EXPECT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, nullptr), 0);
        EXPECT_EQ(lba, 0u);
        size = 7;
        EXPECT_EQ(psx_mod_disc_file_extent("A.TXT", nullptr, &size), 0);
        EXPECT_EQ(size, 0u);
        iso_close(drive);
        drive = nullptr;
    }
    // The next images have a root directory or a file that cannot be read, and the replacement's
    // own check would fail on the first of them.
    g_activation = nullptr;
    // A directory in a Form 2 sector holds no records.
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(iso));
    uint8_t pvd[2048];
    // Sector 16 holds the primary volume descriptor. The root directory's record starts at byte
    // 156, and its extent two bytes into that, at 158.
    ASSERT_TRUE(reader.ReadSector(16, pvd));
    start(raw_image(tree, iso, 2, le32_at(pvd + 158)));
    uint32_t size = 0;
    EXPECT_EQ(psx_mod_read_disc_file("A.TXT", nullptr, 0, &size), 0);
    iso_close(drive);
    drive = nullptr;
    // Nor does a file read whole when one of its sectors holds no user data.
    start(iso);
    // Looked up on the cooked image; raw_image() keeps every sector's number, so the LBA holds for
    // the raw images below.
    uint32_t lba = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("DIR/SUB/DEEP.BIN", &lba, &size), 1);
    iso_close(drive);
    drive = nullptr;
    // First the file's second sector is Form 2, then its third is Mode 0. The pairs are worked out
    // once, before the loop, because the sector read in the body writes to `lba`.
    for (const auto& [form2, mode0] : {std::pair{lba + 1, UINT32_MAX}, std::pair{UINT32_MAX, lba + 2}}) {
        start(raw_image(tree, iso, 2, form2, mode0));
        std::string read(5000, '\0');
        EXPECT_EQ(psx_mod_read_disc_file("DIR/SUB/DEEP.BIN", reinterpret_cast<uint8_t*>(read.data()), 5000, &size), 0);
        std::vector<uint8_t> sectors;
        std::string error;
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DIR/SUB/DEEP.BIN", 0, sectors, lba, size, &error));
        // The unused half of the pair is UINT32_MAX, so the smaller one is the bad sector.
        EXPECT_EQ(error, "DIR/SUB/DEEP.BIN: unreadable sector " + std::to_string(std::min(form2, mode0)));
        EXPECT_TRUE(sectors.empty()) << "nothing of what was read";
        iso_close(drive);
        drive = nullptr;
    }
}

// The records of a directory as the plan leaves them: each one's length and
// name length are checked before its name is compared.
TEST_F(EffectiveDisc, DirectoryRecordsAreCheckedAsTheyAreWalked)
{
    tree.write("files/A.TXT", "a");
    const std::string image = iso_of_files();
    start(image);
    uint8_t pvd[2048];
    ASSERT_EQ(iso_read_sector(drive, 16, pvd, sizeof pvd), 1);
    // The directory to overwrite. The cases below put a sector of their own making over it through
    // the plan, so the image file never changes.
    const uint32_t root = le32_at(pvd + 158);
    uint32_t a = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &a, &size), 1);

    // The two records every directory begins with, itself and its parent, are 34 bytes each. They
    // point to the root, so a listing made here starts at byte 68.
    const std::string dots = record(std::string(1, '\0'), root, 2048, 2) + record(std::string(1, '\1'), root, 2048, 2);
    // Records of up to 254 bytes that fill the sector up to `at`.
    const auto filler = [&](size_t at) {
        std::string f = dots;
        for (int n = 0; f.size() < at; ++n) {
            // A record's length is a single byte, so the space is filled in pieces of at most 254.
            // Up to 2008 there are 1940 bytes after the dots: seven records of 254 and a last one
            // of 162.
            const size_t left = at - f.size();
            const size_t length = left > 254 + 34 ? 254 : left > 254 ? left - 34 : left;
            f += record("F" + std::to_string(n), a, 1, 0, uint8_t(length));
        }
        return f;
    };
    const std::string x = record("X.TXT;1", a, 1, 0);  // 40 bytes
    // Most of the sizes sit on an edge. 2008 + 40 ends a sector exactly, while 2010 + 40 runs two
    // bytes past it although the name itself ends at 2048. A 5-letter name fills a record of 38,
    // as 33 + 5, but a name of 8 would need 41 and does not fit in 40.
    struct Case {
        const char* name;
        std::string sector;
        bool found;
        const char* path = "x.txt";
    } cases[] = {
        {"a record after the dots", dots + x, true},
        {"a record that ends the sector", filler(2048 - 40) + x, true},
        // Its name fits; its length runs two bytes past the sector (cut off below).
        {"a record past the sector's end", filler(2048 - 38) + record("X.TXT", a, 1, 0, 40), false},
        {"a record shorter than its fixed part", dots + record("", a, 1, 0, 33).substr(0, 33) + x, false},
        {"a name longer than its record", dots + record("Y", a, 1, 0, 40, 8) + x, false},
        {"a name that fills its record", dots + record("X.TXT", a, 1, 0, 38, 5), true},
        {"records end at a zero length", dots + std::string(2, '\0') + x, false},
        {"a directory is no file", dots + record("X.TXT", a, 1, 2), false},
        // F and D lead back to this same sector.
        {"a file is no directory", dots + record("F", root, 2048, 0) + x, false, "F/X.TXT"},
        {"a directory of one byte has one sector", dots + record("D", root, 1, 2) + x, true, "D/X.TXT"},
        {"an empty directory holds nothing", dots + record("D", root, 0, 2) + x, false, "D/X.TXT"},
        {"a one-letter name last in the sector", dots + x + record("D", root, 2048, 2), true, "D/X.TXT"},
        {"names compare in upper case", dots + record("x.txt;1", a, 1, 0), true},
        {"the walk stops at the name it finds", dots + x + record("", a, 1, 0, 33).substr(0, 33), true},
    };
    RuntimeMods& r = mod_runtime_state();
    for (const Case& c : cases) {
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        o.offset = uint64_t(root) * 2048;
        o.bytes.assign(c.sector.begin(), c.sector.end());
        // Gives each case a full sector: a short listing is followed by zeros, which end the walk
        // and hide the image's own records, and a long one is cut at 2048.
        o.bytes.resize(2048, 0);
        // Assigned, not added, so no case sees the overlay of the one before it.
        r.plan.overlays = {o};
        build_disc_index();
        char text = 0;
        EXPECT_EQ(psx_mod_read_disc_file(c.path, reinterpret_cast<uint8_t*>(&text), 1, &size), c.found ? 1 : 0)
            << c.name;
        if (c.found) {
            // The records made here point to A.TXT's own sector with a size of 1, so a path that
            // is found reads the letter 'a'.
            EXPECT_EQ(text, 'a') << c.name;
        }
    }

    // The volume descriptor as the plan leaves it: no other type, no other identifier.
    for (const auto& [at, value] : {std::pair{0, '\2'}, std::pair{5, '2'}}) {
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        o.offset = 16 * 2048 + uint64_t(at);
        o.bytes = {uint8_t(value)};
        r.plan.overlays = {o};
        build_disc_index();
        EXPECT_EQ(psx_mod_disc_file_extent("A.TXT", &a, &size), 0) << at;
        std::vector<uint8_t> sectors;
        std::string error;
        uint32_t lba = 0;
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("A.TXT", 0, sectors, lba, size, &error));
        EXPECT_EQ(error, "A.TXT: not found on the disc") << at;
    }
    // A file of whole sectors that ends the image reads no sector past it.
    {
        const uint32_t last = iso_sector_count(drive) - 1;
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        o.offset = uint64_t(root) * 2048;
        // The listing is not padded to a sector here. The overlay covers its 68 + 38 bytes and the
        // image's bytes stay behind them, which does no harm because the walk ends at X.TXT.
        const std::string sector = dots + record("X.TXT", last, 2048, 0);
        o.bytes.assign(sector.begin(), sector.end());
        r.plan.overlays = {o};
        build_disc_index();
        std::vector<uint8_t> read(2048);
        EXPECT_EQ(psx_mod_read_disc_file("X.TXT", read.data(), 2048, &size), 1);
        std::vector<uint8_t> sectors;
        std::string error;
        uint32_t lba = 0;
        EXPECT_TRUE(mod_runtime_read_disc_file_sectors("X.TXT", 0, sectors, lba, size, &error)) << error;
    }
    // A record that points past the image's end names sectors that cannot be read.
    {
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        o.offset = uint64_t(root) * 2048;
        // A lookup goes by the record alone; only reading the data finds that sector 100000 is
        // beyond the image.
        const std::string sector = dots + record("X.TXT", 100000, 1, 0);
        o.bytes.assign(sector.begin(), sector.end());
        r.plan.overlays = {o};
        build_disc_index();
        char text = 0;
        EXPECT_EQ(psx_mod_read_disc_file("X.TXT", reinterpret_cast<uint8_t*>(&text), 1, &size), 0);
        std::vector<uint8_t> sectors;
        std::string error;
        uint32_t lba = 0;
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors("X.TXT", 0, sectors, lba, size, &error));
        EXPECT_EQ(error, "X.TXT: unreadable sector 100000");
    }
    // The largest file a mod may read is 360,000 sectors of user bytes.
    for (const uint32_t claimed : {737280000u, 737280001u}) {
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        o.offset = uint64_t(root) * 2048;
        const std::string sector = dots + record("X.TXT", a, claimed, 0);
        o.bytes.assign(sector.begin(), sector.end());
        r.plan.overlays = {o};
        build_disc_index();
        const bool taken = claimed == 737280000u;
        uint32_t lba = 0;
        EXPECT_EQ(psx_mod_disc_file_extent("X.TXT", &lba, &size), taken ? 1 : 0) << claimed;
        EXPECT_EQ(size, taken ? claimed : 0u);
        EXPECT_EQ(psx_mod_read_disc_file("X.TXT", nullptr, 0, &size), taken ? 1 : 0) << claimed;
        if (!taken) {
            std::vector<uint8_t> sectors;
            std::string error;
            EXPECT_FALSE(mod_runtime_read_disc_file_sectors("X.TXT", 0, sectors, lba, size, &error));
            EXPECT_EQ(error, "X.TXT: unsupported size 737280001");
        }
    }
    // Content larger than that is refused before a byte of it is read.
    uint32_t lba = 7;
    int refused = -1;
    // The buffer really holds a letter and its terminator, so reading even part of the claimed
    // size would run out of it.
    g_activation = [&] { refused = psx_mod_replace_disc_file("A.TXT", reinterpret_cast<const uint8_t*>("a"), 737280001u, &lba); };
    mod_runtime_activate_plugins();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(lba, 0u);
}

namespace {

// What the host's roster answers, set by the test.
std::string g_mounted;
// The pointer is good only until g_mounted is next assigned, so the tests change the string
// between reads and not during one.
const char* mounted_path() { return g_mounted.c_str(); }
const char* no_path() { return nullptr; }
int second_disc() { return 2; }

std::string read_text(const char* path)
{
    char text[64] = {};
    uint32_t size = 0;
    if (!psx_mod_read_disc_file(path, reinterpret_cast<uint8_t*>(text), sizeof text, &size)) return "(refused)";
    return std::string(text, size);
}

}  // namespace

// Mods read the disc the host says is in the drive; the committed disc stands
// for its derived image. A read session keeps one reader per image it reads.
TEST_F(EffectiveDisc, ModsReadTheMountedDisc)
{
    std::string images[3];
    for (int i = 0; i < 3; ++i) {
        // Clears the directory so that each image holds its own A.TXT and nothing else. The
        // finished image is renamed at once, since the next round writes files.iso again.
        fs::remove_all(tree.path("files"));
        tree.write("files/A.TXT", "disc " + std::to_string(i));
        images[i] = tree.path("disc" + std::to_string(i) + ".iso").string();
        fs::rename(iso_of_files(), images[i]);
    }
    start(images[0]);
    EXPECT_EQ(read_text("A.TXT"), "disc 0");
    EXPECT_EQ(psx_mod_mounted_disc(), 0) << "one disc, no roster";
    // images[2] takes the place of images[0], the committed disc. A read that gives "disc 2" has
    // therefore gone through this path, and "disc 0" means that it has not.
    mod_runtime_state().derived_disc_path = images[2];
    EXPECT_EQ(read_text("A.TXT"), "disc 2") << "the derived image stands for the committed disc";

    mod_runtime_set_mounted_disc_resolver(mounted_path, second_disc);
    EXPECT_EQ(psx_mod_mounted_disc(), 2);
    g_mounted = images[1];
    EXPECT_EQ(read_text("A.TXT"), "disc 1");
    // The roster names the committed disc, so the derived image is read in its place; images[1]
    // above was read as itself.
    g_mounted = images[0];
    EXPECT_EQ(read_text("A.TXT"), "disc 2");
    std::vector<uint8_t> sectors;
    uint32_t lba = 0, size = 0;
    std::string error;
    ASSERT_TRUE(mod_runtime_read_disc_file_sectors("A.TXT", 0, sectors, lba, size, &error)) << error;
    EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + size), "disc 2");
    mod_runtime_state().derived_disc_path.clear();
    EXPECT_EQ(read_text("A.TXT"), "disc 0");
    // An empty path and the null one below both mean an empty drive. A path that cannot be opened
    // is a different failure with a message of its own.
    g_mounted.clear();
    EXPECT_EQ(read_text("A.TXT"), "(refused)") << "no disc in the drive";
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("A.TXT", 0, sectors, lba, size, &error));
    EXPECT_EQ(error, "A.TXT: no disc mounted");
    mod_runtime_set_mounted_disc_resolver(no_path, second_disc);
    EXPECT_EQ(read_text("A.TXT"), "(refused)");
    g_mounted = tree.path("none.iso").string();
    mod_runtime_set_mounted_disc_resolver(mounted_path, second_disc);
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("A.TXT", 0, sectors, lba, size, &error));
    EXPECT_EQ(error, "A.TXT: cannot open disc");

    // A session reads each image through a reader it keeps open: an image
    // replaced on disk meanwhile is read as it was until the last session ends.
    const std::string swapped = tree.path("swapped.iso").string();
    fs::copy_file(images[0], swapped);
    {
        // While a session is alive, each image that is read keeps its reader, kept apart by path.
        // Going to another image and back finds the first reader again.
        ModDiscReadSession outer;
        g_mounted = swapped;
        EXPECT_EQ(read_text("A.TXT"), "disc 0");
        g_mounted = images[1];
        EXPECT_EQ(read_text("A.TXT"), "disc 1") << "another image, another reader";
        g_mounted = swapped;
        EXPECT_EQ(read_text("A.TXT"), "disc 0");
        fs::copy_file(images[2], tree.path("next.iso"));
        // A rename gives the path a new file and leaves the open reader with the old one. Copying
        // over the file in place would change the bytes beneath that reader.
        fs::rename(tree.path("next.iso"), swapped);
        {
            // Sessions nest: the end of the inner one must not close the readers, as the outer one
            // still needs them.
            ModDiscReadSession inner;
            EXPECT_EQ(read_text("A.TXT"), "disc 0");
        }
        EXPECT_EQ(read_text("A.TXT"), "disc 0") << "the outer session still holds its reader";
    }
    EXPECT_EQ(read_text("A.TXT"), "disc 2");
    {
        ModDiscReadSession again;
        EXPECT_EQ(read_text("A.TXT"), "disc 2");
        g_mounted = tree.path("none.iso").string();
        // A failed open within a session is not held against the session; the image read before
        // can still be read afterwards.
        EXPECT_EQ(read_text("A.TXT"), "(refused)");
        g_mounted = swapped;
        EXPECT_EQ(read_text("A.TXT"), "disc 2");
    }
    // Outside a session every read opens the image afresh.
    EXPECT_EQ(read_text("A.TXT"), "disc 2");
    fs::copy_file(images[1], tree.path("next.iso"));
    fs::rename(tree.path("next.iso"), swapped);
    EXPECT_EQ(read_text("A.TXT"), "disc 1");
    // TearDown does not take the resolver away, and left in place it would decide what the next
    // test reads.
    mod_runtime_set_mounted_disc_resolver(nullptr, nullptr);
    g_mounted.clear();
}

// A replaced file's sectors are whole Mode 2 Form 1 sectors with their EDC;
// its record is repointed both-endian, and a replacement that would end past
// the last data sector, or overlap another change of the record, is refused.
TEST_F(EffectiveDisc, ReplacedFilesAreWholeSectorsUpToTheLastDataSector)
{
    tree.write("files/A.TXT", "a");
    tree.write("files/B.TXT", "b");
    const std::string image = iso_of_files();
    uint32_t image_sectors = 0;
    {
        // In a block of its own so that the reader is gone before the drive opens the same image.
        PS1::ISOReader reader;
        ASSERT_TRUE(reader.Open(image));
        image_sectors = reader.GetSectorCount();
    }
    // One byte more than a sector holds, so the second appended sector has a single content byte
    // and 2047 zeros.
    const std::string content = pattern(2049, 5);
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    uint32_t lba = 0;
    int accepted = -1;
    uint64_t record = 0;
    g_activation = [&] {
        accepted = psx_mod_replace_disc_file("A.TXT", bytes, 2049, &lba);
        // The change just made is the last in the list. Its offset is where the record's extent
        // field begins, and its 16 bytes cover extent and size in both byte orders. It is kept
        // because the later parts of the test aim at the same field.
        if (accepted) record = mod_runtime_state().derived_disc_patches.back().user_offset;
    };
    start(image);
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(lba, image_sectors);
    uint8_t raw[2352];
    for (uint32_t s = 0; s < 2; ++s) {
        ASSERT_EQ(iso_read_raw_sector(drive, lba + s, raw, sizeof raw), 1);
        EXPECT_EQ(raw[15], 2);
        // The subheader, twice over: submode 8 for data, in Form 1.
        EXPECT_EQ(std::vector<uint8_t>(raw + 16, raw + 24), (std::vector<uint8_t>{0, 0, 8, 0, 0, 0, 8, 0})) << s;
        const std::string expected = s == 0 ? content.substr(0, 2048) : content.substr(2048) + std::string(2047, '\0');
        EXPECT_TRUE(std::string(raw + 24, raw + 24 + 2048) == expected) << s;
        // The checksum covers the 8 subheader and 2048 user bytes, 2056 in all from byte 16, and
        // is stored right behind them at 2072.
        EXPECT_EQ(le32_at(raw + 2072), PS1::cd_edc(raw + 16, 2056)) << s;
    }
    // Mods read the appended sectors with the plan's user changes, as the drive does.
    {
        RuntimeMods& r = mod_runtime_state();
        ModResolution::Overlay o;
        o.target = ModPatchTarget::DiscUser;
        // Byte 1 of the second sector is file byte 2049, the first after the file's end. The
        // file's own bytes are unchanged by it, and only the read of whole sectors shows the 'U'.
        o.offset = uint64_t(lba + 1) * 2048 + 1;
        o.bytes = {'U'};
        r.plan.overlays.push_back(o);
        build_disc_index();
        std::string read(2049, '\0');
        uint32_t size = 0;
        ASSERT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 2049, &size), 1);
        EXPECT_EQ(read[2048], content[2048]);
        ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, &size), 1);
        std::vector<uint8_t> sectors;
        std::string error;
        ASSERT_TRUE(mod_runtime_read_disc_file_sectors("A.TXT", 0, sectors, lba, size, &error)) << error;
        ASSERT_EQ(sectors.size(), 4096u);
        EXPECT_EQ(sectors[2049], 'U');
        r.plan.overlays.clear();
        build_disc_index();
    }
    // The record's extent and size, little- then big-endian.
    uint8_t directory[2048];
    ASSERT_EQ(iso_read_sector(drive, uint32_t(record / 2048), directory, sizeof directory), 1);
    const uint8_t* at = directory + record % 2048;
    // 2049 is 0x0801, so its bytes are 1, 8 and, the other way round, 8, 1. The upper half of the
    // extent is expected to be zero, which holds while the image has fewer than 65536 sectors.
    EXPECT_EQ(std::vector<uint8_t>(at, at + 16),
              (std::vector<uint8_t>{uint8_t(lba), uint8_t(lba >> 8), 0, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 1, 8,
                                    0, 0, 0, 0, 8, 1}));
    iso_close(drive);
    drive = nullptr;

    // A size past 2^24 bytes fills the top byte of both copies.
    const std::string large(0x01020304, 'L');
    uint64_t large_record = 0;
    g_activation = [&] {
        accepted = psx_mod_replace_disc_file("B.TXT", reinterpret_cast<const uint8_t*>(large.data()),
                                             uint32_t(large.size()), &lba);
        if (accepted) large_record = mod_runtime_state().derived_disc_patches.back().user_offset;
    };
    start(image);
    ASSERT_EQ(accepted, 1);
    ASSERT_EQ(iso_read_sector(drive, uint32_t(large_record / 2048), directory, sizeof directory), 1);
    const uint8_t* size_field = directory + large_record % 2048 + 8;
    EXPECT_EQ(std::vector<uint8_t>(size_field, size_field + 8), (std::vector<uint8_t>{4, 3, 2, 1, 1, 2, 3, 4}));
    iso_close(drive);
    drive = nullptr;

    // Another change that overlaps the record's 16 bytes refuses the replacement; one beside them does not.
    for (const auto& [offset, length, taken] :
         {std::tuple<int, size_t, bool>{-1, 1, true}, {-1, 2, false}, {15, 1, false}, {16, 4, true}, {0, 8, false},
          {8, 16, false}, {-8, 16, false}}) {
        accepted = -1;
        // Structured bindings cannot be captured by name in C++17, hence the copies. The other
        // change is added before the replacement, which must find it already in the list.
        g_activation = [&, offset = offset, length = length] {
            RuntimeMods::DerivedDiscPatch other;
            // Worked out as signed, because the offset can be negative.
            other.user_offset = uint64_t(int64_t(record) + offset);
            other.bytes.assign(length, 0);
            mod_runtime_state().derived_disc_patches.push_back(other);
            accepted = psx_mod_replace_disc_file("A.TXT", bytes, 1, &lba);
        };
        start(image);
        EXPECT_EQ(accepted, taken ? 1 : 0) << offset << " " << length;
        iso_close(drive);
        drive = nullptr;
    }

    // An image that ends one sector before the last data sector takes one more sector, not two.
    const std::string big = tree.path("big.iso").string();
    fs::copy_file(image, big);
    // The files keep their places at the front of the longer image. Only the end moves, which is
    // where replacements are appended.
    fs::resize_file(big, uint64_t(449849) * 2048);
    int results[3] = {-1, -1, -1};
    uint32_t where = 0;
    g_activation = [&] {
        // Two sectors would need 449849 and 449850, and the second is past the end. The refusal
        // takes up no room, so the single sector of the next call still fits.
        results[0] = psx_mod_replace_disc_file("A.TXT", bytes, 2049, &where);
        results[1] = psx_mod_replace_disc_file("A.TXT", bytes, 2048, &where);
        results[2] = psx_mod_replace_disc_file("B.TXT", bytes, 1, &lba);
    };
    start(big);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(where, 449849u);
    EXPECT_EQ(results[2], 0) << "the appended sector took the last place";
}

// Each change meets exactly the bytes it names: a write that ends a sector, a
// sparse write's fields, a raw overlay that runs into the next sector, raw
// changes seen through the user bytes; nothing for the main executable.
TEST_F(EffectiveDisc, PlanChangesMeetTheBytesTheyName)
{
    const std::string content = pattern(10000, 9);
    tree.write("files/A.TXT", content);
    // A raw image, so that raw offsets have real sync, header and subheader bytes to fall on. The
    // file's 10000 bytes take five sectors, `lba` to `lba` + 4.
    const std::string image = raw_image(tree, iso_of_files(), 2);
    start(image);
    uint32_t lba = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, &size), 1);
    const auto byte = [&](size_t i) { return uint8_t(content[i]); };

    RuntimeMods& r = mod_runtime_state();
    ModResolution::Write end_of_sector;
    end_of_sector.target = ModPatchTarget::DiscUser;
    // Covers the last two bytes of the sector and stops exactly at its end, which is allowed; one
    // byte further would cross into the next.
    end_of_sector.offset = uint64_t(lba) * 2048 + 2046;
    end_of_sector.guard = {byte(2046), byte(2047)};
    end_of_sector.replace = {'W', 'X'};
    ModResolution::Write sparse;
    sparse.target = ModPatchTarget::DiscUser;
    sparse.offset = uint64_t(lba + 1) * 2048 + 8;
    sparse.guard = {byte(2056), byte(2057), byte(2058), byte(2059)};
    // Each field is an offset from the write's start and its bytes, so these change file bytes
    // 2057 and 2059. 2056 and 2058 are guarded too, but keep their content.
    sparse.fields = {{1, {'F'}}, {3, {'G'}}};
    ModResolution::Write raw_write;
    raw_write.target = ModPatchTarget::DiscRaw;
    // Raw byte 24 + 100 of the third sector is its user byte 100, so this must appear as file byte
    // 4196 when the file is read.
    raw_write.offset = uint64_t(lba + 2) * 2352 + 24 + 100;
    raw_write.guard = {byte(4096 + 100)};
    raw_write.replace = {'Q'};
    r.plan.writes = {end_of_sector, sparse, raw_write};
    ModResolution::Overlay across;
    across.target = ModPatchTarget::DiscRaw;
    // Twelve bytes end this raw sector and the thirteenth opens the next. All of them lie outside
    // the user bytes, 24 to 2071, so the file reads the same while the raw sectors do not.
    across.offset = uint64_t(lba + 3) * 2352 + 2340;
    across.bytes.assign(13, 'R');  // its last byte is the next sector's first
    ModResolution::Overlay exe;
    exe.target = ModPatchTarget::MainExe;
    // Chosen to fall on file byte 50 if it were taken for a disc offset; the comparison below then
    // fails.
    exe.offset = uint64_t(lba) * 2048 + 50;
    exe.bytes = {'M'};
    ModResolution::Overlay user;
    user.target = ModPatchTarget::DiscUser;
    user.offset = uint64_t(lba + 4) * 2048 + 7;
    user.bytes = {'V'};
    r.plan.overlays = {across, exe, user};
    build_disc_index();

    std::string read(10000, '\0');
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 10000, &size), 1);
    std::string expected = content;
    expected[2046] = 'W', expected[2047] = 'X';
    expected[2057] = 'F', expected[2059] = 'G';
    expected[4096 + 100] = 'Q';
    expected[4 * 2048 + 7] = 'V';
    EXPECT_TRUE(read == expected);
    for (size_t i = 0; i < read.size(); ++i)
        if (read[i] != expected[i]) ADD_FAILURE() << "byte " << i;
    uint8_t raw[2352];
    ASSERT_EQ(iso_read_raw_sector(drive, lba + 3, raw, sizeof raw), 1);
    EXPECT_EQ(std::string(raw + 2339, raw + 2352), std::string(1, '\0') + std::string(12, 'R'));
    ASSERT_EQ(iso_read_raw_sector(drive, lba + 4, raw, sizeof raw), 1);
    // The first sync byte of the next sector is now 'R', and the 0xFF after it is the pattern's
    // own.
    EXPECT_EQ(std::string(raw, raw + 2), std::string(1, 'R') + '\xFF');

    // The drive sees the plan's changes only while they are on; mods always read through them.
    r.disc_patches_enabled = false;
    uint8_t plain[2048];
    ASSERT_EQ(iso_read_sector(drive, lba, plain, sizeof plain), 1);
    EXPECT_EQ(plain[2046], byte(2046));
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 10000, &size), 1);
    EXPECT_EQ(read[2046], 'W');
    mod_runtime_enable_disc_patches();
    ASSERT_EQ(iso_read_sector(drive, lba, plain, sizeof plain), 1);
    EXPECT_EQ(plain[2046], 'W');

    // An index built again holds only the plan's changes of now.
    r.plan.writes.clear();
    r.plan.overlays.clear();
    build_disc_index();
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 10000, &size), 1);
    EXPECT_TRUE(read == content);
    ASSERT_EQ(iso_read_raw_sector(drive, lba + 3, raw, sizeof raw), 1);
    EXPECT_EQ(std::string(raw + 2340, raw + 2352), std::string(12, '\0'));

    // A guard that fails on its second byte names that byte.
    r.plan.writes = {end_of_sector};
    build_disc_index();
    // Spoiled after the index was built, so the write is still found and it is its check that
    // fails. The first guard byte still matches, which puts the message at 2046 + 1.
    r.plan.writes[0].guard[1] ^= 1;
    r.plan.fingerprint = "fp";
    testing::internal::CaptureStderr();
    uint8_t sector[2048];
    ASSERT_EQ(iso_read_sector(drive, lba, sector, sizeof sector), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: disc mod plan fp rejected at LBA " + std::to_string(lba) +
                  "+2047 (expected-byte guard failed; disc overlay disabled)\n");
    // The write is dropped whole, along with the byte whose guard did match.
    EXPECT_EQ(sector[2046], byte(2046));
}

// A raw Mode 1 sector keeps its layout: a user change is never written where
// a Mode 2 sector's user bytes would begin; cooked reads and mod reads get it.
TEST_F(EffectiveDisc, UserChangesFollowAMode1SectorsLayout)
{
    const std::string content = pattern(2048, 11);
    tree.write("files/A.TXT", content);
    start(raw_image(tree, iso_of_files(), 1));
    uint32_t lba = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent("A.TXT", &lba, &size), 1);
    ModResolution::Overlay o;
    o.target = ModPatchTarget::DiscUser;
    o.offset = uint64_t(lba) * 2048 + 5;
    o.bytes = {'U'};
    mod_runtime_state().plan.overlays = {o};
    build_disc_index();
    uint8_t raw[2352];
    ASSERT_EQ(iso_read_raw_sector(drive, lba, raw, sizeof raw), 1);
    EXPECT_EQ(raw[15], 1);
    // A Mode 1 sector has no subheader, so its user bytes start at 16 and raw byte 29 is user byte
    // 13. Placed as in Mode 2, the 'U' for user byte 5 would have landed here.
    EXPECT_EQ(raw[24 + 5], uint8_t(content[8 + 5]));
    uint8_t user[2048];
    ASSERT_EQ(iso_read_sector(drive, lba, user, sizeof user), 1);
    EXPECT_EQ(user[5], 'U');
    std::string read(2048, '\0');
    ASSERT_EQ(psx_mod_read_disc_file("A.TXT", reinterpret_cast<uint8_t*>(read.data()), 2048, &size), 1);
    EXPECT_EQ(read[5], 'U');
    EXPECT_EQ(read[4], content[4]);
}
