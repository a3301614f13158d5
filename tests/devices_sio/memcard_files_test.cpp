// Memory-card files: format, loading with and without tails, files that must
// be kept, paths that do not fit, replay cards, codecs and rebinding.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/devices/sio/memcard.h"
#include "tests/config/temp_tree.h"
#include "tests/support/other_user.h"
#include "tests/support/private_root.h"

namespace {

namespace fs = std::filesystem;

class MemcardFiles : public ::testing::Test {
protected:
    void TearDown() override
    {
        memcard_replay_end();
        memcard_set_extension_codec(nullptr, nullptr);
    }
    int init(const MemcardInitOptions* o = nullptr) { return memcard_init_slots(tree_.root().c_str(), o); }
    TempTree tree_;
};

std::vector<uint8_t> frame(uint8_t v) { return std::vector<uint8_t>(128, v); }

// An empty card folder binds no card: nothing is written, the root folder
// least of all.
TEST(MemcardRoot, AnEmptyFolderBindsNoCard)
{
    const int r = private_root::run([] {
        memcard_init_slots("", nullptr);
        return memcard_is_present(0) == 0 && memcard_is_present(1) == 0 && private_root::root_names().empty() ? 0 : 1;
    });
    if (r < 0) GTEST_SKIP() << private_root::kSkip;
    EXPECT_EQ(r, 0);
}

TEST_F(MemcardFiles, FormattedImageLayout)
{
    std::vector<uint8_t> img(MEMCARD_BYTES);
    memcard_format(img.data());
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'C');
    EXPECT_EQ(img[127], 'M' ^ 'C');
    EXPECT_EQ(img[128], 0xA0);
    EXPECT_EQ(img[136], 0xFF);
    EXPECT_EQ(img[137], 0xFF);
    EXPECT_EQ(img[128 + 127], 0xA0);  // the directory frame's check byte
    EXPECT_EQ(img[16 * 128], 0xFF);   // broken-frame list
    EXPECT_EQ(img[16 * 128 + 4], 0x00);
    EXPECT_EQ(img[0x800], 0xFF);
    EXPECT_EQ(img[36 * 128], 0x00);
    EXPECT_EQ(std::memcmp(&img[63 * 128], &img[0], 128), 0);
    EXPECT_EQ(img[0x2000], 0xFF);
    EXPECT_EQ(img[MEMCARD_BYTES - 1], 0xFF);
}

// A formatted card written to a file of its own: the whole image, private to
// the player; no path, or a folder that is not there, writes nothing.
TEST_F(MemcardFiles, AFormattedCardFileIsWrittenWholeOrNotAtAll)
{
    std::vector<uint8_t> formatted(MEMCARD_BYTES);
    memcard_format(formatted.data());
    const fs::path card = tree_.path("blank.mcd");
    ASSERT_EQ(memcard_format_file(card.c_str()), 0);
    const std::string text = TempTree::read(card);
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), formatted);
    EXPECT_EQ(fs::status(card).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(memcard_format_file(nullptr), -1);
    EXPECT_EQ(memcard_format_file(""), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_format_file(tree_.path("no such folder/card.mcd").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(tree_.path("no such folder")));
}

// The whole formatted image against one built frame by frame: the header, 15
// free directory entries, 20 empty broken-frame entries (each with its check
// byte), zeroed frames up to the header's copy in frame 63, and erased blocks.
TEST_F(MemcardFiles, FormattedImageMatchesTheLayoutByteForByte)
{
    std::vector<uint8_t> want(MEMCARD_BYTES, 0xFF);
    const auto at = [&](int f) { return &want[size_t(f) * 128]; };
    for (int f = 0; f < 64; ++f) std::memset(at(f), 0, 128);
    at(0)[0] = 'M';
    at(0)[1] = 'C';
    for (int f = 1; f < 16; ++f) at(f)[0] = 0xA0;
    for (int f = 16; f < 36; ++f) std::memset(at(f), 0xFF, 4);
    for (int f = 1; f < 36; ++f) at(f)[8] = at(f)[9] = 0xFF;
    for (int f = 0; f < 36; ++f) {
        uint8_t x = 0;
        for (int i = 0; i < 127; ++i) x ^= at(f)[i];
        at(f)[127] = x;
    }
    std::memcpy(at(63), at(0), 128);
    std::vector<uint8_t> img(MEMCARD_BYTES, 0x5A);
    memcard_format(img.data());
    for (size_t i = 0; i < img.size(); ++i) {
        ASSERT_EQ(img[i], want[i]) << "frame " << i / 128 << " byte " << i % 128;
    }
}

TEST_F(MemcardFiles, MissingFilesAreCreatedFormattedAndTailsLoadByTheirLength)
{
    struct Case {
        size_t tail;
        bool tail_error;
    } cases[] = {{0, false}, {1, false}, {131072, false}, {131073, true}};
    for (const Case& c : cases) {
        TempTree tree;
        std::string tail(c.tail, '\0');
        for (size_t i = 0; i < c.tail; ++i) tail[i] = char(i * 7 + 1);
        tree.write("card2.mcd", std::string(131072, '\x11') + tail);
        ASSERT_EQ(memcard_init_slots((tree.root().string() + "/").c_str(), nullptr), 0);
        EXPECT_EQ(fs::file_size(tree.path("card1.mcd")), 131072u);
        const MemcardSlot* slot = nullptr;
        memcard_debug_info(1, &slot, nullptr, nullptr, nullptr);
        EXPECT_EQ(memcard_is_present(1), 1) << c.tail;  // loaded from its file
        EXPECT_EQ(memcard_is_present(0), 1) << c.tail;  // made new
        EXPECT_EQ(slot->ext_len, c.tail_error ? 0 : c.tail) << c.tail;
        EXPECT_EQ(slot->ext_tail_error, uint32_t(c.tail_error)) << c.tail;
        EXPECT_EQ(memcard_replay_supported(), c.tail == 0 ? 1 : 0) << "a replay cannot carry a tail: " << c.tail;
        ASSERT_EQ(memcard_write_sector(1, 5, frame(0x22).data()), 0);
        memcard_flush(1);
        EXPECT_EQ(memcard_last_flush_result(1), c.tail_error ? -2 : 0);
        // A written card keeps its tail after the image.
        EXPECT_EQ(fs::file_size(tree.path("card2.mcd")), 131072u + c.tail) << c.tail;
        const std::string written = TempTree::read(tree.path("card2.mcd"));
        EXPECT_EQ(written[5 * 128], c.tail_error ? '\x11' : '\x22');
        EXPECT_TRUE(written.compare(131072, std::string::npos, tail) == 0) << "the tail comes back byte for byte";
        // and stays with the card through later saves.
        ASSERT_EQ(memcard_write_sector(1, 6, frame(0x23).data()), 0);
        memcard_flush(1);
        const std::string saved_again =
            c.tail_error ? written : written.substr(0, 6 * 128) + std::string(128, '\x23') + written.substr(7 * 128);
        EXPECT_TRUE(TempTree::read(tree.path("card2.mcd")) == saved_again) << c.tail;
    }
}

TEST_F(MemcardFiles, ACardThatCannotBeOpenedOrReadIsKeptAndLeftOut)
{
    // A link to itself cannot be opened; a short file and a folder cannot be read whole.
    ASSERT_EQ(::symlink("card1.mcd", tree_.path("card1.mcd").c_str()), 0);
    tree_.mkdir("card2.mcd");
    testing::internal::CaptureStderr();
    ASSERT_EQ(init(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("memory card 1 (" + tree_.path("card1.mcd").string() + ") could not be opened"),
              std::string::npos)
        << err;
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_FALSE(memcard_is_present(1));
    EXPECT_TRUE(fs::is_symlink(tree_.path("card1.mcd")));
    EXPECT_TRUE(fs::is_directory(tree_.path("card2.mcd")));
    EXPECT_EQ(memcard_write_sector(0, 1, frame(0).data()), -1);
    std::vector<uint8_t> exported(MEMCARD_BYTES);
    EXPECT_EQ(memcard_export_raw(0, exported.data()), -1) << "an absent card is not exported";
    EXPECT_EQ(memcard_read_sector(0, 1, exported.data()), -1);

    const std::string half(4096, 'h');
    const std::string short_card = tree_.write("short.mcd", half).string();
    const MemcardInitOptions o{short_card.c_str(), 1, nullptr, 0};
    testing::internal::CaptureStderr();
    ASSERT_EQ(init(&o), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(memcard_is_present(0));
    memcard_flush_all();
    EXPECT_EQ(TempTree::read(tree_.path("short.mcd")), half);
}

TEST_F(MemcardFiles, AReadOnlyCardIsNotWrittenAndALinkedCardIsWrittenThrough)
{
    // A card the player made read-only keeps its bytes; the refusal is said once.
    ASSERT_EQ(init(), 0);
    fs::permissions(tree_.path("card1.mcd"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = TempTree::read(tree_.path("card1.mcd"));
    testing::internal::CaptureStderr();
    for (uint8_t v : {0x21, 0x22}) {
        ASSERT_EQ(memcard_write_sector(0, 1, frame(v).data()), 0);
        memcard_flush(0);
        EXPECT_EQ(memcard_last_flush_result(0), -2);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string said = "memory card " + tree_.path("card1.mcd").string() + " not written: the file is read-only";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
    EXPECT_EQ(TempTree::read(tree_.path("card1.mcd")), before);
    EXPECT_EQ(fs::status(tree_.path("card1.mcd")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The refused save is kept and reaches the file once the player makes it writable again.
    fs::permissions(tree_.path("card1.mcd"), fs::perms::owner_write, fs::perm_options::add);
    memcard_flush_all();
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    EXPECT_EQ(TempTree::read(tree_.path("card1.mcd")).substr(128, 128), std::string(128, '\x22'));

    // A card that is a link into another folder: the save reaches the file the
    // link names, and the link stays a link.
    TempTree synced;
    std::vector<uint8_t> image(MEMCARD_BYTES);
    memcard_format(image.data());
    synced.write("real.mcd", std::string(image.begin(), image.end()));
    fs::create_symlink(synced.path("real.mcd"), tree_.path("linked.mcd"));
    const std::string linked = tree_.path("linked.mcd").string();
    const MemcardInitOptions o{linked.c_str(), 1, nullptr, 0};
    ASSERT_EQ(init(&o), 0);
    ASSERT_EQ(memcard_write_sector(0, 2, frame(0x5A).data()), 0);
    memcard_flush(0);
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    EXPECT_TRUE(fs::is_symlink(tree_.path("linked.mcd")));
    EXPECT_EQ(TempTree::read(synced.path("real.mcd")).substr(2 * 128, 128), std::string(128, '\x5A'));
    for (const auto& e : fs::directory_iterator(synced.root())) EXPECT_EQ(e.path().filename(), "real.mcd");
}

// In a card folder other users may write to (sticky, as /tmp is), a card that
// is a link could have been planted by one of them: it is not followed, the
// card stays out with one message, and nothing is written where it points.
TEST_F(MemcardFiles, ALinkSomeoneElseCouldHavePlantedIsNotFollowed)
{
    TempTree elsewhere;
    const fs::path target = elsewhere.path("victim.mcd");
    const fs::path shared = tree_.path("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(target, shared / "card1.mcd");
    struct Case {
        const char* who;
        bool planted_by_other;
    } cases[] = {{"the player's own link", false}, {"another user's link", true}};
    for (const Case& c : cases) {
        if (c.planted_by_other) {
            if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
            ASSERT_TRUE(other_user::give_away(shared / "card1.mcd"));
        }
        testing::internal::CaptureStderr();
        ASSERT_EQ(memcard_init_slots(shared.c_str(), nullptr), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string said = "lumivane: memory card 1 (" + (shared / "card1.mcd").string() + ") is not used: ";
        EXPECT_EQ(err.rfind(said, 0), 0u) << c.who << ": " << err;
        EXPECT_EQ(err.find(said), err.rfind(said)) << c.who << ": said more than once";
        EXPECT_FALSE(memcard_is_present(0)) << c.who;
        EXPECT_EQ(memcard_import_raw(0, std::vector<uint8_t>(MEMCARD_BYTES, 0).data()), -1) << c.who;
        memcard_flush_all();
        EXPECT_FALSE(fs::exists(target)) << c.who;
        // The other card of the folder is a file of the player's own and plays.
        EXPECT_TRUE(memcard_is_present(1)) << c.who;
        EXPECT_TRUE(fs::is_regular_file(shared / "card2.mcd")) << c.who;
    }
}

// A link put in the card's place after the start is not written through either.
TEST_F(MemcardFiles, ALinkPlantedAfterTheStartIsNotWrittenThrough)
{
    TempTree elsewhere;
    const fs::path shared = tree_.path("shared");
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string card = (shared / "mine.mcd").string();
    const MemcardInitOptions o{card.c_str(), 1, nullptr, 0};
    ASSERT_EQ(init(&o), 0);
    ASSERT_TRUE(memcard_is_present(0));
    fs::remove(card);
    fs::create_symlink(elsewhere.path("victim.mcd"), card);
    ASSERT_EQ(memcard_write_sector(0, 3, frame(0x33).data()), 0);
    testing::internal::CaptureStderr();
    memcard_flush(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_last_flush_result(0), -1);
    EXPECT_NE(err.find("not written: its symbolic link is not followed: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(elsewhere.path("victim.mcd")));
    EXPECT_TRUE(fs::is_symlink(card));
}

// A file of a card's size whose first frame is no card header plays as it is,
// and is named once, however often it is loaded.
TEST_F(MemcardFiles, AFileThatIsNoCardImageIsNamedOnce)
{
    std::vector<uint8_t> formatted(MEMCARD_BYTES);
    memcard_format(formatted.data());
    struct Case {
        const char* what;
        std::string bytes;
        bool named;
    } cases[] = {
        {"a formatted card", std::string(formatted.begin(), formatted.end()), false},
        {"128 KiB of something else", std::string(MEMCARD_BYTES, '\x11'), true},
        {"256 KiB of something else", std::string(2 * MEMCARD_BYTES, 'x'), true},
    };
    for (const Case& c : cases) {
        const std::string path = tree_.write(std::string(c.what) + ".mcd", c.bytes).string();
        const MemcardInitOptions o{path.c_str(), 1, nullptr, 0};
        testing::internal::CaptureStderr();
        ASSERT_EQ(init(&o), 0);
        memcard_reload_bound();
        ASSERT_EQ(init(&o), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string said =
            "lumivane: memory card 1 (" + path + ") does not start with a card header; the game sees it as it is\n";
        EXPECT_EQ(err, c.named ? said : "") << c.what;
        EXPECT_TRUE(memcard_is_present(0)) << c.what;
    }
}

TEST_F(MemcardFiles, PathsTooLongForTheirBufferAreRefusedNotCut)
{
    const std::string long_path = tree_.root().string() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') +
                                  "/" + std::string(200, 'c') + ".mcd";
    const std::string cut = long_path.substr(0, MEMCARD_PATH_MAX - 1);
    const MemcardInitOptions o{long_path.c_str(), 1, nullptr, 1};
    testing::internal::CaptureStderr();
    ASSERT_EQ(init(&o), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("memory card 1 path is too long"), std::string::npos);
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_TRUE(memcard_is_present(1));
    EXPECT_FALSE(fs::exists(cut));
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_rebind_path(1, long_path.c_str()), -1);
    EXPECT_EQ(ensure_dir(long_path.c_str()), -1);
    testing::internal::GetCapturedStderr();
    const MemcardSlot* slot = nullptr;
    memcard_debug_info(1, &slot, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(slot->path), tree_.path("card2.mcd").string());  // keeps its binding
}

// A folder and its parents: trailing separators dropped, a backslash taken as
// a separator, nothing for no path; a path too long for the card's buffer
// makes nothing and says so.
TEST_F(MemcardFiles, FoldersAreMadeWithTheirParents)
{
    const std::string root = tree_.root().string();
    EXPECT_EQ(ensure_dir(nullptr), 0);
    EXPECT_EQ(ensure_dir(""), 0);
    EXPECT_EQ(ensure_dir((root + "/a/b//c///").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tree_.path("a/b/c")));
    EXPECT_EQ(ensure_dir((root + "/d\\e\\f").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tree_.path("d/e/f")));
    EXPECT_FALSE(fs::exists(tree_.path("d\\e")));
    EXPECT_EQ(ensure_dir("/"), 0) << "the root alone is kept";
    // A relative folder whose first name is one character long.
    const fs::path cwd = fs::current_path();
    fs::current_path(tree_.root());
    EXPECT_EQ(ensure_dir("k/l/m"), 0);
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(tree_.path("k/l/m")));

    // Names of 100 characters up to the length asked for.
    const auto long_path = [&](const char* top, size_t length) {
        std::string p = root + "/" + top;
        while (p.size() < length) p += "/" + std::string(std::min<size_t>(100, length - p.size() - 1), 'x');
        return p;
    };
    const std::string fits = long_path("g", MEMCARD_PATH_MAX - 1);
    ASSERT_EQ(fits.size(), MEMCARD_PATH_MAX - 1);
    EXPECT_EQ(ensure_dir(fits.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fits));
    const std::string too_long = long_path("h", MEMCARD_PATH_MAX);
    ASSERT_EQ(too_long.size(), MEMCARD_PATH_MAX);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ensure_dir(too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: folder path is too long (512 bytes, at most 511): " + too_long + "\n");
    EXPECT_FALSE(fs::exists(tree_.path("h")));
}

// Each card follows its own pair of options; the folder is made with its
// parents; with replay cards in, a start binds and creates nothing.
TEST_F(MemcardFiles, EachCardFollowsItsOwnOptions)
{
    const fs::path folder = tree_.path("saves/cards");
    const fs::path second = tree_.path("mine/second.mcd");
    fs::create_directories(second.parent_path());
    const MemcardInitOptions o{"", 0, second.c_str(), 1};
    ASSERT_EQ(memcard_init_slots(folder.c_str(), &o), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_FALSE(fs::exists(folder / "card1.mcd")) << "a card left out is not created";
    EXPECT_TRUE(memcard_is_present(1));
    EXPECT_EQ(fs::file_size(second), MEMCARD_BYTES);
    EXPECT_FALSE(fs::exists(folder / "card2.mcd"));

    std::vector<uint8_t> cards(2 * MEMCARD_BYTES, 0x33);
    ASSERT_EQ(memcard_replay_begin(cards.data(), 1), 0);
    const fs::path other = tree_.path("other");
    EXPECT_EQ(memcard_init_slots(other.c_str(), nullptr), 0);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(memcard_is_present(0));
    EXPECT_FALSE(memcard_is_present(1));
    uint8_t replayed[128] = {};
    ASSERT_EQ(memcard_read_sector(0, 0, replayed), 0);
    EXPECT_EQ(replayed[0], 0x33);
    memcard_replay_end();

    // An empty path of an inserted card is no path: the folder's own card.
    const MemcardInitOptions empty{"", 1, "", 1};
    ASSERT_EQ(memcard_init_slots(folder.c_str(), &empty), 0);
    EXPECT_TRUE(memcard_is_present(0));
    EXPECT_TRUE(memcard_is_present(1));
    EXPECT_EQ(fs::file_size(folder / "card1.mcd"), MEMCARD_BYTES);
    EXPECT_EQ(fs::file_size(folder / "card2.mcd"), MEMCARD_BYTES);

    // Loading both cards again leaves no file open behind it.
    const auto open_files = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_files();
    ASSERT_EQ(memcard_init_slots(folder.c_str(), nullptr), 0);
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(open_files(), before);

    // No folder and no paths: no card.
    ASSERT_EQ(memcard_init_slots(nullptr, nullptr), 0);
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_FALSE(memcard_is_present(1));
}

TEST_F(MemcardFiles, ReplayCardsParkTheLiveCardsAndTouchNoFile)
{
    ASSERT_EQ(init(), 0);
    std::vector<uint8_t> cards(2 * MEMCARD_BYTES, 0x33);
    ASSERT_EQ(memcard_replay_begin(cards.data(), 2), 0);
    EXPECT_FALSE(memcard_is_present(0));
    EXPECT_TRUE(memcard_is_present(1));
    ASSERT_EQ(memcard_write_sector(1, 3, frame(0x44).data()), 0);
    memcard_flush_all();
    EXPECT_EQ(TempTree::read(tree_.path("card2.mcd"))[3 * 128], '\xA0');
    EXPECT_EQ(memcard_rebind_dir(tree_.path("other").c_str()), -1);
    memcard_replay_end();
    uint8_t first[2] = {};
    uint32_t present = 0;
    memcard_debug_info(1, nullptr, first, &present, nullptr);
    EXPECT_EQ(first[0], 'M');
    EXPECT_TRUE(present);
    EXPECT_EQ(memcard_replay_begin(cards.data(), 4), -1);

    // A live card whose save cannot be written is not parked behind replay cards.
    fs::permissions(tree_.path("card1.mcd"), fs::perms::owner_read);
    ASSERT_EQ(memcard_write_sector(0, 4, frame(0x66).data()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_replay_begin(cards.data(), 3), -1);
    testing::internal::GetCapturedStderr();
    uint8_t live[128] = {};
    ASSERT_EQ(memcard_read_sector(0, 4, live), 0);
    EXPECT_EQ(live[0], 0x66);
}

// A card made at start goes through the codec like a loaded one: a codec that
// refuses the new image keeps saves off the file, one that takes it writes its tail.
TEST_F(MemcardFiles, ANewCardGoesThroughTheCodec)
{
    for (const int verdict : {-1, 0}) {
        TempTree tree;
        static int s_verdict;
        s_verdict = verdict;
        memcard_set_extension_codec([](int32_t, uint8_t*, uint8_t*, uint32_t len) { return len == 0 ? s_verdict : -1; },
                                    [](int32_t, uint8_t*, uint8_t* out, uint32_t) {
                                        std::memcpy(out, "TAIL", 4);
                                        return 4;
                                    });
        ASSERT_EQ(memcard_init_slots(tree.root().c_str(), nullptr), 0);
        ASSERT_TRUE(memcard_is_present(0));
        ASSERT_EQ(memcard_write_sector(0, 70, frame(0x55).data()), 0);
        memcard_flush(0);
        EXPECT_EQ(memcard_last_flush_result(0), verdict < 0 ? -2 : 0) << verdict;
        EXPECT_EQ(fs::file_size(tree.path("card1.mcd")), verdict < 0 ? 131072u : 131072u + 4) << verdict;
        memcard_set_extension_codec(nullptr, nullptr);
    }
}

// Loading a card again starts it afresh: the old tail, a tail error and the
// load codec's verdict all come from the file as it is now.
TEST_F(MemcardFiles, AReloadedCardTakesItsTailAndVerdictsFromTheFileAsItIsNow)
{
    const std::string image(131072, '\x11');
    auto reload_and_save = [&](const std::string& file) {
        tree_.write("card1.mcd", file);
        EXPECT_EQ(memcard_reload_bound(), 0);
        EXPECT_EQ(memcard_write_sector(0, 5, frame(0x22).data()), 0);
        memcard_flush(0);
        return TempTree::read(tree_.path("card1.mcd"));
    };
    tree_.write("card1.mcd", image + "TAIL");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(reload_and_save(image).size(), 131072u) << "the old tail is dropped";
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    reload_and_save(image + std::string(131073, 'x'));
    EXPECT_EQ(memcard_last_flush_result(0), -2) << "a tail too long";
    EXPECT_EQ(reload_and_save(image + "T").substr(131072), "T") << "the error is gone with the file";
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    memcard_set_extension_codec([](int32_t, uint8_t*, uint8_t*, uint32_t) { return -1; },
                                [](int32_t, uint8_t*, uint8_t*, uint32_t) { return 0; });
    reload_and_save(image);
    EXPECT_EQ(memcard_last_flush_result(0), -2) << "the load codec refused the card";
}

// The save codec's result decides what is written: outside 0..131072 the
// flush is refused and the card stays dirty (the file keeps the last good
// save); 0 writes the image alone and drops the stored tail.
TEST_F(MemcardFiles, TheSaveCodecsResultDecidesTheTail)
{
    static int32_t s_len;
    for (const int32_t len : {-1, 131073, 0, 131072}) {
        TempTree tree;
        memcard_set_extension_codec([](int32_t, uint8_t*, uint8_t*, uint32_t) { return 0; },
                                    [](int32_t, uint8_t*, uint8_t* out, uint32_t) {
                                        std::memcpy(out, "TAIL", 4);
                                        return s_len;
                                    });
        ASSERT_EQ(memcard_init_slots(tree.root().c_str(), nullptr), 0);
        const std::string card = tree.path("card1.mcd");
        s_len = 4;
        ASSERT_EQ(memcard_write_sector(0, 70, frame(0x55).data()), 0);
        memcard_flush(0);
        ASSERT_EQ(memcard_last_flush_result(0), 0);
        ASSERT_EQ(fs::file_size(card), 131072u + 4);
        s_len = len;
        ASSERT_EQ(memcard_write_sector(0, 71, frame(0x66).data()), 0);
        memcard_flush(0);
        if (len == 131072) {  // a tail as long as the image is still a tail
            EXPECT_EQ(memcard_last_flush_result(0), 0);
            EXPECT_EQ(fs::file_size(card), 2 * 131072u);
        } else if (len == 0) {
            EXPECT_EQ(memcard_last_flush_result(0), 0);
            EXPECT_EQ(TempTree::read(card).size(), 131072u);
            EXPECT_EQ(uint8_t(TempTree::read(card)[71 * 128]), 0x66);
            // Without the codec the card is written with its stored tail, now none.
            memcard_set_extension_codec(nullptr, nullptr);
            ASSERT_EQ(memcard_write_sector(0, 72, frame(0x77).data()), 0);
            memcard_flush(0);
            EXPECT_EQ(memcard_last_flush_result(0), 0);
            EXPECT_EQ(fs::file_size(card), 131072u);
        } else {
            EXPECT_EQ(memcard_last_flush_result(0), -2) << len;
            EXPECT_EQ(TempTree::read(card).size(), 131072u + 4) << len;
            EXPECT_NE(uint8_t(TempTree::read(card)[71 * 128]), 0x66) << len;
            s_len = 4;  // still dirty: the next flush the codec takes writes it
            memcard_flush(0);
            EXPECT_EQ(memcard_last_flush_result(0), 0) << len;
            EXPECT_EQ(uint8_t(TempTree::read(card)[71 * 128]), 0x66) << len;
        }
        memcard_set_extension_codec(nullptr, nullptr);
    }
}

TEST_F(MemcardFiles, CodecsSummariesAndRebinding)
{
    ASSERT_EQ(init(), 0);
    for (const int32_t bad : {-1, 1024}) {
        EXPECT_EQ(memcard_read_sector(0, bad, frame(0).data()), -1) << bad;
        EXPECT_EQ(memcard_write_sector(0, bad, frame(0).data()), -1) << bad;
    }
    EXPECT_EQ(memcard_write_sector(2, 5, frame(0).data()), -1);
    EXPECT_EQ(memcard_write_sector(-1, 5, frame(0).data()), -1);
    EXPECT_EQ(memcard_write_sector(0, 5, nullptr), -1);
    for (const int32_t edge : {0, 1023}) {  // the first and last frames are the guest's to write
        std::vector<uint8_t> back(128);
        EXPECT_EQ(memcard_write_sector(0, edge, frame(0x5A).data()), 0) << edge;
        EXPECT_EQ(memcard_read_sector(0, edge, back.data()), 0) << edge;
        EXPECT_EQ(back, frame(0x5A)) << edge;
    }
    memcard_set_extension_codec([](int32_t, uint8_t*, uint8_t*, uint32_t) { return 0; },
                                [](int32_t, uint8_t*, uint8_t* out, uint32_t) {
                                    std::memcpy(out, "TAIL", 4);
                                    return 4;
                                });
    EXPECT_EQ(memcard_replay_supported(), 0);
    ASSERT_EQ(memcard_write_sector(0, 70, frame(0x55).data()), 0);
    memcard_flush(0);
    EXPECT_EQ(memcard_last_flush_result(0), -2);  // loaded before the codec existed
    ASSERT_EQ(memcard_reload_bound(), 0);
    ASSERT_EQ(memcard_write_sector(0, 70, frame(0x55).data()), 0);
    memcard_flush(0);
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    EXPECT_EQ(fs::file_size(tree_.path("card1.mcd")), 131072u + 4);
    // A saved card is clean: flushing again writes nothing.
    fs::remove(tree_.path("card1.mcd"));
    memcard_flush(0);
    EXPECT_FALSE(fs::exists(tree_.path("card1.mcd")));
    ASSERT_EQ(memcard_write_sector(0, 70, frame(0x55).data()), 0);
    memcard_flush(0);
    // The tail the codec wrote stays with the card once the codec is gone.
    memcard_set_extension_codec(nullptr, nullptr);
    ASSERT_EQ(memcard_write_sector(0, 71, frame(0x56).data()), 0);
    memcard_flush(0);
    EXPECT_EQ(memcard_last_flush_result(0), 0);
    EXPECT_EQ(TempTree::read(tree_.path("card1.mcd")).substr(131072), "TAIL");

    std::vector<uint8_t> tail_read(16);
    EXPECT_EQ(memcard_debug_read_buffer(0, 0x1FFF0, 64, tail_read.data()), 16);

    // A save in directory entry 1 shows in the summary.
    std::vector<uint8_t> img(MEMCARD_BYTES);
    memcard_export_raw(0, img.data());
    img[128] = 0x51;
    ASSERT_EQ(memcard_import_raw(0, img.data()), 0);
    MemcardSummary sum{};
    ASSERT_EQ(memcard_summary_path(tree_.path("card1.mcd").c_str(), &sum), 0);
    EXPECT_EQ(sum.exists, 1);
    EXPECT_EQ(sum.valid, 1);
    EXPECT_EQ(sum.used, 1);
    EXPECT_EQ(sum.in_use[0], 1);
    EXPECT_EQ(sum.total, 15);
    EXPECT_EQ(sum.size, 131072u);
    struct stat st {};
    ASSERT_EQ(::stat(tree_.path("card1.mcd").c_str(), &st), 0);
    EXPECT_EQ(sum.mtime, int64_t(st.st_mtime));

    EXPECT_EQ(memcard_rebind_dir(""), -1);
    ASSERT_EQ(memcard_rebind_dir(tree_.path("moved/cards/").c_str()), 0);
    EXPECT_EQ(TempTree::read(tree_.path("moved/cards/card1.mcd"))[128], '\x51');
    EXPECT_TRUE(fs::exists(tree_.path("moved/cards/card2.mcd")));
}

}  // namespace
