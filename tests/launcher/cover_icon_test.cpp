// Artwork order, cover download and the desktop icon: real files, a real
// HTTPS server with its own CA, and icotool reading the icons back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launcher/artwork.h"
#include "launcher/cover_art.h"
#include "launcher/launcher_icon.h"
#include "platform/png_write.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

namespace {

// Encodes a uniform half-transparent grey picture in memory. The stream sets buf and len when it
// is flushed or closed, so fclose must come before the string is built. The buffer then belongs to
// the caller, hence the free.
std::string png_bytes(int w, int h)
{
    std::vector<uint8_t> px(size_t(w) * h * 4, 0x80);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    png_write_rgba(f, px.data(), w, h);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// A baseline JPEG header with the given size, padded by a comment segment.
std::string jpeg_bytes(int w, int h, size_t pad)
{
    std::string s = "\xFF\xD8";
    s += "\xFF\xFE";
    // A JPEG segment length is big-endian and counts its own two bytes: pad 2000 is stored as
    // 2002, bytes 07 D2. The pad must therefore stay at or below 65533.
    s += char((pad + 2) >> 8);
    s += char((pad + 2) & 0xFF);
    s += std::string(pad, 'x');
    // The explicit length is needed because the literal holds a zero byte, where a plain C string
    // would end. The 0x11 is the segment length 17: 2 for itself, 1 for precision, 4 for the size
    // and 10 for the components.
    s += std::string("\xFF\xC0\x00\x11\x08", 5);
    // The frame header stores height before width.
    s += char(h >> 8);
    s += char(h & 0xFF);
    s += char(w >> 8);
    s += char(w & 0xFF);
    s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    // The data ends at the start-of-scan marker with no image behind it, so a check that accepts
    // this reads headers and does not decode the picture.
    s += "\xFF\xDA";
    return s;
}

TEST(Artwork, FrontComesFirstAndOnlyPicturesOfASafeKeyAreListed)
{
    TempTree t;
    const fs::path root = launcher_artwork::root(t.root().string() + "/");
    // A trailing slash on the base folder must not change the result.
    EXPECT_EQ(root, launcher_artwork::root(t.root()));
    EXPECT_EQ(root, t.root() / "artwork");
    for (const char* name : {"Back.JPG", "front.png", "disc.png", "alt.png", "b-front.png", "a-front.png", "x.gif"})
        t.write(std::string("artwork/SCUS-94900/") + name, "p");
    // A folder with a picture's name must be left out of the scan.
    t.mkdir("artwork/SCUS-94900/sub-front.png");
    {
        // Seeking to 40 MiB and writing one byte makes a file of 41943041 bytes without writing
        // the data in between. Its name would rank it among the fronts, so its absence below shows
        // the size limit at work.
        std::ofstream big(t.path("artwork/SCUS-94900/huge-front.png"), std::ios::binary);
        big.seekp(40 * 1024 * 1024);
        big.put(0);
    }
    std::vector<std::string> names;
    for (const auto& p : launcher_artwork::scan(root, "SCUS-94900")) names.push_back(p.filename().string());
    // Fronts lead in alphabetical order, then back, disc and the remaining picture. Case does not
    // matter, as Back.JPG shows, and x.gif is dropped for its type.
    EXPECT_EQ(names, (std::vector<std::string>{"a-front.png", "b-front.png", "front.png", "Back.JPG", "disc.png", "alt.png"}));
    EXPECT_EQ(launcher_artwork::rank("x/Front_and_back.png"), 0);

    // This picture lies directly in the artwork root, where keys such as "", "." and "../artwork"
    // would lead if they were joined to the path unchecked.
    t.write("artwork/secret.png", "p");
    for (const std::string& key : std::vector<std::string>{"", ".", "..", ".hidden", "SC US", "../artwork", std::string(65, 'a')}) {
        EXPECT_TRUE(launcher_artwork::scan(root, key).empty()) << key;
        EXPECT_TRUE(launcher_artwork::folder(root, key).empty()) << key;
    }
    EXPECT_TRUE(launcher_artwork::scan(root, "SLUS-00001").empty());  // no folder
}

TEST(CoverArt, SerialsNormaliseAndFilesAreCheckedBeforeUse)
{
    // A null out marks an input that must be refused. The refusals cover too few and too many
    // digits, a dot in the wrong place, a three-letter prefix and a trailing space.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"scus_907.31", "SCUS-90731"}, {"SCUS90731", "SCUS-90731"}, {"slus-00001", "SLUS-00001"},
                 {"SCUS-9073", nullptr},        {"SCUS-907311", nullptr},    {"SCUS-9.0731", nullptr},
                 {"SCU-90731", nullptr},        {"SCUS-90731 ", nullptr}};
    for (const auto& c : cases) {
        char out[16] = "junk";
        EXPECT_EQ(launcher_cover_serial(c.in, out), c.out ? 1 : 0) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
    char url[200];
    EXPECT_EQ(launcher_cover_url("scus_949.00", url, sizeof url), 1);
    EXPECT_NE(std::string(url).find("https://"), std::string::npos);
    EXPECT_NE(std::string(url).find("/SCUS-94900.jpg"), std::string::npos);
    // Twenty bytes cannot hold the address. The call then fails and leaves an empty string, not a
    // cut-off URL.
    EXPECT_EQ(launcher_cover_url("SCUS-94900", url, 20), 0);
    EXPECT_STREQ(url, "");

    TempTree t;
    int w = -1, h = -1;
    EXPECT_EQ(launcher_cover_check_file(t.write("ok.png", png_bytes(100, 140)).c_str(), &w, &h), 1);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 140);
    EXPECT_EQ(launcher_cover_check_file(t.write("ok.jpg", jpeg_bytes(300, 200, 2000)).c_str(), &w, &h), 1);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    EXPECT_EQ(launcher_cover_check_file(t.write("small.png", png_bytes(40, 40)).c_str(), &w, &h), 0);
    // A refused file resets the size to 0, so the 300 from the JPEG before does not linger.
    EXPECT_EQ(w, 0);
    // Differs from the accepted ok.jpg just in its padding: 927 bytes in total against 2027. The
    // refusal is therefore about file size, not the header.
    EXPECT_EQ(launcher_cover_check_file(t.write("short.jpg", jpeg_bytes(300, 200, 900)).c_str(), &w, &h), 0);
    // A lossless frame header is not a cover this check understands.
    std::string lossless = jpeg_bytes(300, 200, 2000);
    // The padding is all 'x', so find lands on the frame marker itself. Changing C0 to C3 turns a
    // baseline frame into a lossless one.
    lossless[lossless.find("\xFF\xC0")+1] = char(0xC3);
    EXPECT_EQ(launcher_cover_check_file(t.write("lossless.jpg", lossless).c_str(), &w, &h), 0);
}

// A fetch function over a table of answers by serial, counting its calls.
struct FakeSource {
    std::vector<std::pair<std::string, std::string>> files;  // serial, body
    // Returned for a serial missing from the table. The tests use 1, 2 and 3 here to drive the
    // different failure results.
    int code_when_absent = 1;
    std::vector<std::string> asked = {};
    // Static, so that it fits a plain function pointer; the object travels through user. The
    // serial is the ten characters after the last slash, so "/SCUS-94900.jpg" gives "SCUS-94900".
    // Any listed body counts as a successful transfer, even HTML, which leaves judging the content
    // to the caller.
    static int fetch(void* user, const char* url, const char* out)
    {
        auto* s = static_cast<FakeSource*>(user);
        const std::string u = url;
        const std::string serial = u.substr(u.rfind('/') + 1, 10);
        s->asked.push_back(serial);
        for (const auto& [name, body] : s->files)
            if (name == serial) {
                std::ofstream(out, std::ios::binary) << body;
                return 0;
            }
        return s->code_when_absent;
    }
};

TEST(CoverArt, FetchKeepsTheOldCoverUnlessAPictureCameBack)
{
    TempTree t;
    const std::string dest = t.write("launcher-cover.jpg", "old cover").string();
    char found[16];
    // The page is 4013 bytes long, more than the 2027-byte JPEG accepted above, so its length
    // alone does not give it away.
    FakeSource html{{{"SCUS-94900", "<html>" + std::string(4000, ' ') + "</html>"}}};
    const char* one[] = {"SCUS-94900"};
    EXPECT_EQ(launcher_cover_fetch_sync(one, 1, dest.c_str(), FakeSource::fetch, &html, found), 5);
    EXPECT_EQ(TempTree::read(dest), "old cover");
    EXPECT_STREQ(found, "");
    // The download goes to a ".part" file beside the cover, and a rejected one must be cleaned up.
    EXPECT_FALSE(fs::exists(dest + ".part"));

    FakeSource second{{{"SLUS-00002", png_bytes(120, 160)}}};
    // The first entry normalises to the second, so the two cause one request. "junk" is no serial
    // and never reaches the fetch function. SCUS-94900 is absent at the source, and the search
    // moves on to SLUS-00002.
    const char* list[] = {"scus_949.00", "SCUS-94900", "junk", "SLUS-00002"};
    EXPECT_EQ(launcher_cover_fetch_sync(list, 4, dest.c_str(), FakeSource::fetch, &second, found), 2);
    EXPECT_EQ(second.asked, (std::vector<std::string>{"SCUS-94900", "SLUS-00002"}));  // the duplicate is skipped
    EXPECT_STREQ(found, "SLUS-00002");
    EXPECT_EQ(launcher_cover_check_file(dest.c_str(), nullptr, nullptr), 1);

    // Maps the fetch function's code to the final state: 1 (absent) gives 3, 2 gives 4 and 3 gives
    // 7.
    const struct {
        int absent_code;
        int result;
    } outcomes[] = {{1, 3}, {2, 4}, {3, 7}};
    for (const auto& o : outcomes) {
        FakeSource none{{}, o.absent_code};
        EXPECT_EQ(launcher_cover_fetch_sync(one, 1, dest.c_str(), FakeSource::fetch, &none, nullptr), o.result);
    }
    const char* bad[] = {"nothing"};
    // Nothing in the list is a serial, which has its own result, 6. An empty destination gives 8,
    // even with a source that would answer.
    EXPECT_EQ(launcher_cover_fetch_sync(bad, 1, dest.c_str(), FakeSource::fetch, &html, nullptr), 6);
    EXPECT_EQ(launcher_cover_fetch_sync(one, 1, "", FakeSource::fetch, &html, nullptr), 8);
}

// Atomic because the test thread sets it while the job's fetch is reading it.
std::atomic<bool> s_release{false};
// Keeps a job running until the test lets go, so the "already running" checks do not depend on
// timing. It then reports the cover as absent, which is why the job ends in state 3.
int held_fetch(void*, const char*, const char*)
{
    while (!s_release) usleep(1000);
    return 1;
}

TEST(CoverArt, OneJobAtATimeAndItsResultIsTakenOnce)
{
    TempTree t;
    const std::string dest = t.path("launcher-cover.jpg").string();
    const char* one[] = {"SCUS-94900"};
    s_release = false;
    ASSERT_EQ(launcher_cover_job_start(one, 1, dest.c_str(), held_fetch, nullptr), 1);
    EXPECT_EQ(launcher_cover_job_poll(nullptr), 1);
    // A second start is refused while the first job is still held.
    EXPECT_EQ(launcher_cover_job_start(one, 1, dest.c_str(), held_fetch, nullptr), 0);
    s_release = true;
    int state = 1;
    // State 1 means still running. The loop gives up after 2000 sleeps of at least a millisecond
    // each, so a job that never ends fails the check below.
    for (int i = 0; i < 2000 && state == 1; ++i) {
        usleep(1000);
        state = launcher_cover_job_poll(nullptr);
    }
    EXPECT_EQ(state, 3);
    // Taking the finished result clears it, so the second call returns 0.
    EXPECT_EQ(launcher_cover_job_take_finished(), 1);
    EXPECT_EQ(launcher_cover_job_take_finished(), 0);
    EXPECT_STREQ(launcher_cover_state_text(3), "No cover for this disc at the source.");
    EXPECT_STREQ(launcher_cover_state_text(9), "");
    EXPECT_EQ(launcher_cover_job_start(one, 1, "", held_fetch, nullptr), 0);
}

// The HTTPS source of cover_server.py, shared by the suite's tests.
class LocalCoverSource : public testing::Test {
protected:
    // Runs once for the suite and starts the Python server as a child with a pipe on its stdin and
    // another on its stdout. Failures here are not reported at once: ca_ stays empty and SetUp
    // stops each test.
    static void SetUpTestSuite()
    {
        server_tree_ = new TempTree;
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // The child must drop its copy of the write end of its own stdin. While that copy is
            // open, it would never see end of input when the parent closes its side.
            close(to_child[1]);
            close(from_child[0]);
            const std::string script = std::string(TEST_SOURCE_DIR) + "/cover_server.py";
            execlp("python3", "python3", script.c_str(), server_tree_->root().c_str(), nullptr);
            // Reached only if python3 could not be started. _exit skips the exit handlers and the
            // stdio buffers copied from the test process, whose output could otherwise appear
            // twice.
            _exit(127);
        }
        // With the parent's copy of the child's write end closed, a child that dies early gives
        // end of file, and the fscanf below returns instead of blocking.
        close(to_child[0]);
        close(from_child[1]);
        stdin_ = to_child[1];
        std::FILE* out = fdopen(from_child[0], "r");
        char ca[1024] = {};
        // The server prints its port and the path of its CA file. %s stops at white space, so that
        // path must contain none.
        if (std::fscanf(out, "%d %1023s", &port_, ca) == 2) ca_ = ca;
        std::fclose(out);
    }
    static void TearDownTestSuite()
    {
        // Closing the pipe gives the server end of input and has to come before waitpid, which
        // blocks until the child exits. The server's folder is deleted last, when nothing is using
        // it.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        delete server_tree_;
    }
    void SetUp() override
    {
        ASSERT_FALSE(ca_.empty()) << "the local cover source did not start";
        // curl reads this variable for the certificates it accepts. It is set again for each test
        // because one of them removes it midway.
        setenv("CURL_CA_BUNDLE", ca_.c_str(), 1);
    }
    void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }
    static std::string url(const char* serial)
    {
        return "https://127.0.0.1:" + std::to_string(port_) + "/covers/" + serial + ".jpg";
    }
    // A fresh folder for each test, while the static members below belong to the one server shared
    // by the suite.
    TempTree tree_;
    static inline TempTree* server_tree_ = nullptr;
    static inline pid_t pid_ = -1;
    static inline int stdin_ = -1;
    static inline int port_ = 0;
    static inline std::string ca_;
};

// Sends the cover source's requests to the local server instead.
int local_fetch(void* user, const char* url, const char* out)
{
    const std::string u = url;
    // Keeps just the file name of the requested URL and puts it behind the base in user, which
    // must therefore end in a slash. The code returned is curl's real outcome, so the whole path
    // from serial to file is exercised.
    const std::string local = *static_cast<std::string*>(user) + u.substr(u.rfind('/') + 1);
    return launcher_cover_fetch_curl(nullptr, local.c_str(), out);
}

TEST_F(LocalCoverSource, CurlFetchesOverHttpsOnlyAndCapsTheDownload)
{
    ASSERT_EQ(launcher_cover_tool_available(), 1);
    const std::string out = tree_.path("got.jpg").string();
    EXPECT_EQ(launcher_cover_fetch_curl(nullptr, url("SCUS-94900").c_str(), out.c_str()), 0);
    EXPECT_EQ(launcher_cover_check_file(out.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(launcher_cover_fetch_curl(nullptr, url("SLUS-09999").c_str(), out.c_str()), 1);
    // The file from the successful download above was at this path, so a failed fetch also removes
    // what was there before.
    EXPECT_FALSE(fs::exists(out));
    // Larger than any cover: the transfer stops and nothing is kept.
    EXPECT_EQ(launcher_cover_fetch_curl(nullptr, url("SLUS-00002").c_str(), out.c_str()), 2);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(launcher_cover_fetch_curl(nullptr, url("SLES-00003").c_str(), out.c_str()), 2);  // redirect to http
    // Refused addresses: plain http, a query string, and a user name before the host.
    for (const std::string& bad : std::vector<std::string>{"http://127.0.0.1/x.jpg", url("SCUS-94900") + "?a=b", "https://user@host/x.jpg"})
        EXPECT_EQ(launcher_cover_fetch_curl(nullptr, bad.c_str(), out.c_str()), 2) << bad;
    unsetenv("CURL_CA_BUNDLE");  // the system's trust store does not know the test CA
    EXPECT_EQ(launcher_cover_fetch_curl(nullptr, url("SCUS-94900").c_str(), out.c_str()), 2);
}

TEST_F(LocalCoverSource, AnHtmlAnswerKeepsTheOldCoverAndAPictureReplacesIt)
{
    std::string base = "https://127.0.0.1:" + std::to_string(port_) + "/covers/";
    const std::string dest = tree_.write("launcher-cover.jpg", "old cover").string();
    const char* html[] = {"SLUS-00001"};
    EXPECT_EQ(launcher_cover_fetch_sync(html, 1, dest.c_str(), local_fetch, &base, nullptr), 5);
    EXPECT_EQ(TempTree::read(dest), "old cover");
    // The first serial is missing at the server, so the fetch has to go on to the second.
    const char* good[] = {"SLUS-09999", "SCUS-94900"};
    char found[16];
    EXPECT_EQ(launcher_cover_fetch_sync(good, 2, dest.c_str(), local_fetch, &base, found), 2);
    EXPECT_STREQ(found, "SCUS-94900");
    int w = 0, h = 0;
    EXPECT_EQ(launcher_cover_check_file(dest.c_str(), &w, &h), 1);
    EXPECT_EQ(w, 120);
    EXPECT_FALSE(fs::exists(dest + ".part"));
}

}  // namespace

namespace {

std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = a;
    }
    return px;
}

// Returns what the shell command prints, or an empty string if it could not be started. The icon
// tests need icotool and pngcheck installed; without them the output does not match and the checks
// fail.
std::string run(const std::string& command)
{
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(LauncherIcon, PicturesAreCentredInTheSquareAndWrittenInFourSizes)
{
    const auto wide = solid(300, 150, 200, 100, 50, 255);
    // Filled with 0xEE so that the empty bars must really be written as zero, not just left alone.
    std::vector<uint8_t> square(256 * 256 * 4, 0xEE);
    launcher_icon_square(wide.data(), 300, 150, 256, 0, square.data());
    // Scaled to 256 wide, the 300 x 150 picture is 128 high. That leaves (256 - 128) / 2 = 64 rows
    // above and below, so it covers rows 64 to 191; the rows tested sit on both sides of each
    // edge.
    for (int y : {0, 63, 64, 191, 192, 255}) {
        const uint8_t* p = &square[(size_t(y) * 256 + 128) * 4];
        const bool inside = y >= 64 && y <= 191;
        EXPECT_EQ(p[3], inside ? 255 : 0) << y;
        EXPECT_EQ(p[0], inside ? 200 : 0) << y;
    }

    // Each save-icon pixel becomes an exact 16 x 16 block.
    std::vector<uint8_t> icon(16 * 16 * 4);
    for (size_t i = 0; i < icon.size(); ++i) icon[i] = uint8_t(i * 37 + 11);
    launcher_icon_square(icon.data(), 16, 16, 256, 1, square.data());
    // Gathers 65536 comparisons into one flag, so a fault is reported once and not for each pixel.
    bool blocks = true;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            blocks = blocks && std::memcmp(&square[(size_t(y) * 256 + x) * 4], &icon[(size_t(y / 16) * 16 + x / 16) * 4], 4) == 0;
    EXPECT_TRUE(blocks);

    TempTree t;
    const std::string ico = t.path("launcher-icon.ico").string(), png = t.path("launcher-icon.png").string();
    ASSERT_EQ(launcher_icon_write_ico(ico.c_str(), wide.data(), 300, 150, 0), 1);
    // A 6-byte header and four 16-byte entries make 70. Each image adds a 40-byte header, 4 bytes
    // per pixel and a 1-bit mask with rows padded to 4 bytes: 1128, 4264, 9640 and 270376 for
    // sizes 16, 32, 48 and 256. Together that is 285478.
    EXPECT_EQ(fs::file_size(ico), 285478u);
    const std::string listed = run("icotool -l '" + ico + "'");
    for (const char* size : {"--width=16 --height=16", "--width=32 --height=32", "--width=48 --height=48",
                             "--width=256 --height=256"})
        EXPECT_NE(listed.find(size), std::string::npos) << listed;
    const std::string bytes = TempTree::read(ico);
    // The fourth entry starts at 6 + 3 * 16 = 54. One byte cannot hold 256, so the ICO format
    // writes it as 0.
    EXPECT_EQ(bytes[6 + 48], 0);  // the 256-pixel entry's width and height bytes
    EXPECT_EQ(bytes[6 + 49], 0);
    ASSERT_EQ(launcher_icon_write_png(png.c_str(), wide.data(), 300, 150, 256, 0), 1);
    EXPECT_EQ(run("pngcheck -q '" + png + "' >/dev/null 2>&1 && echo ok"), "ok\n");
    // The pixel data is stored uncompressed. Each row is a filter byte plus 1024 bytes, 262400 in
    // all, split into blocks of at most 65535 bytes: five blocks with 5 bytes of header each. The
    // fixed 63 covers the signature, chunk framing, IHDR and the zlib header and checksum, for a
    // total of 262488.
    EXPECT_EQ(fs::file_size(png), 63 + 256u * 1025 + 5 * ((256u * 1025 + 65534) / 65535));

    EXPECT_EQ(launcher_icon_write_ico("", wide.data(), 300, 150, 0), 0);
    EXPECT_EQ(launcher_icon_write_ico(t.path("none/x.ico").c_str(), wide.data(), 300, 150, 0), 0);
    EXPECT_EQ(launcher_icon_write_png(png.c_str(), wide.data(), 300, 150, 1025, 0), 0);
}

TEST(LauncherIcon, TransparentPixelsAreMaskedAndLendNoColour)
{
    const auto clear = solid(64, 64, 255, 0, 0, 0);
    TempTree t;
    const std::string ico = t.path("i.ico").string();
    ASSERT_EQ(launcher_icon_write_ico(ico.c_str(), clear.data(), 64, 64, 0), 1);
    const std::string b = TempTree::read(ico);
    // The 16-pixel image: mask rows of 4 bytes, the first 16 bits set, the padding bits clear.
    const size_t mask = 70 + 40 + 16 * 16 * 4;
    for (int row = 0; row < 16; ++row) {
        EXPECT_EQ(uint8_t(b[mask + row * 4]), 0xFF);
        EXPECT_EQ(uint8_t(b[mask + row * 4 + 1]), 0xFF);
        EXPECT_EQ(uint8_t(b[mask + row * 4 + 2]), 0);
        EXPECT_EQ(uint8_t(b[mask + row * 4 + 3]), 0);
    }
    // The source was red with zero alpha, and that red must not survive in the stored colours.
    EXPECT_EQ(b.substr(70 + 40, 16 * 16 * 4), std::string(16 * 16 * 4, '\0'));

    // Half transparent red, half opaque blue, shrunk to one pixel: blue only.
    std::vector<uint8_t> two = {255, 0, 0, 0, 0, 0, 255, 255};
    uint8_t one[4];
    // Colours are weighted by alpha, so the clear red pixel adds nothing and blue stays at 255
    // instead of being halved. Alpha itself is a plain average: 255 / 2 = 127.5, rounded to 128.
    launcher_icon_square(two.data(), 2, 1, 1, 0, one);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[2], 255);
    EXPECT_EQ(one[3], 128);
}

// A card image with saves in the given directory frames.
std::string card_with(const std::vector<std::pair<int, std::pair<std::string, int>>>& saves)
{
    // A card is 16 blocks of 8192 bytes. Block 0 holds the directory in 128-byte frames, and frame
    // n describes block n, so one number addresses both. A save's frame must be 1 to 15.
    std::string card(131072, '\0');
    card[0] = 'M';
    card[1] = 'C';
    for (const auto& [frame, save] : saves) {
        const auto& [name, flag] = save;
        char* f = &card[size_t(frame) * 128];
        f[0] = 0x51;
        // The name field holds 20 bytes. Shorter names are ended by the zeros the card was filled
        // with.
        std::memcpy(f + 10, name.data(), std::min<size_t>(name.size(), 20));
        char* block = &card[size_t(frame) * 8192];
        block[0] = 'S';
        block[1] = 'C';
        block[2] = char(flag);
        // The palette starts at byte 96 with 2 bytes per colour, low byte first. Colour 1 is
        // therefore 0x061F: low five bits 31, next five 16, top five 1.
        block[96 + 2] = 0x1F;  // colour 1: red 31, green 16, blue 1 (BGR 5:5:5)
        block[96 + 3] = 0x06;
        block[128] = 0x10;     // left pixel colour 0, right pixel colour 1
    }
    return card;
}

TEST(LauncherIcon, TheSaveIconOfTheGameIsFoundOnTheCard)
{
    TempTree t;
    const char* serials[] = {"SCUS_907.31"};
    uint8_t px[1024];
    int block = 0;
    // Frame 2 belongs to another game, frame 4 has the right serial but an icon flag of 0, and
    // frame 6 is the one to find. The serial is passed as SCUS_907.31 and must still match the
    // "SCUS-90731" inside the save's name.
    const std::string card = card_with({{2, {"BASLUS-00001GAME", 0x11}},
                                        {4, {"BASCUS-90731SAVE", 0x00}},
                                        {6, {"BASCUS-90731SAVE", 0x12}}});
    ASSERT_EQ(launcher_icon_from_memcard(t.write("a.mcd", card).c_str(), serials, 1, px, &block), 1);
    EXPECT_EQ(block, 6);  // frame 4 has no icon
    EXPECT_EQ(px[3], 0);  // colour 0 is transparent
    EXPECT_EQ(px[4], 255);
    // Widening repeats the top bits at the bottom: 16 becomes (16 << 3) | (16 >> 2) = 132, and
    // blue 1 becomes 8.
    EXPECT_EQ(px[5], 132);  // five bits widened to eight
    EXPECT_EQ(px[6], 8);
    EXPECT_EQ(px[7], 255);
    // The card's last block is searched too.
    const std::string last = card_with({{15, {"BASCUS-90731SAVE", 0x11}}});
    ASSERT_EQ(launcher_icon_from_memcard(t.write("e.mcd", last).c_str(), serials, 1, px, &block), 1);
    EXPECT_EQ(block, 15);
    // The same card behind a 3904-byte header is accepted, so the header has to be skipped. Two
    // cards back to back are refused.
    EXPECT_EQ(launcher_icon_from_memcard(t.write("b.gme", std::string(3904, 'h') + card).c_str(), serials, 1, px, &block), 1);
    EXPECT_EQ(launcher_icon_from_memcard(t.write("c.mcd", card + card).c_str(), serials, 1, px, &block), 0);
    const char* other[] = {"SLES-12345"};
    EXPECT_EQ(launcher_icon_from_memcard(t.write("d.mcd", card).c_str(), other, 1, px, &block), 0);
    // With no matching save, the block number is 0, which is the directory and never a save.
    EXPECT_EQ(block, 0);
}

}  // namespace
