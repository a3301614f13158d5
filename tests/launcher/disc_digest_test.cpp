/*
 * Checks disc digests, table-of-contents fingerprints and the required-dump gate against values
 * worked out by other tools. One set of images is built on disk on first use and shared by the
 * tests: an ISO, a two-track BIN with its cue sheet, and a CHD made from that sheet. The digest
 * tests compare the runtime with sha256sum and a Python script, and the last test feeds the
 * resulting values into the global required lists to reach each refusal. Those lists outlive a
 * test, so a guard empties them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/disc/disc_keys.h"
#include "tests/launcher/launch_fixtures.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

// The documented "lumivane-toc-v1" text, computed apart from the runtime:
// tracks and lead-out from the cue sheet and the BIN's size.
const char* const kPythonFingerprint = R"PY(
import hashlib, os, re, sys
cue, bin_ = sys.argv[1], sys.argv[2]
frames = lambda m, s, f: (int(m) * 60 + int(s)) * 75 + int(f)
tracks = []
for line in open(cue):
    t = re.match(r'\s*TRACK (\d+) (\S+)', line)
    if t: tracks.append({'audio': t.group(2) == 'AUDIO'})
    i = re.match(r'\s*INDEX (\d+) (\d+):(\d+):(\d+)', line)
    if i: tracks[-1]['i%d' % int(i.group(1))] = frames(*i.group(2, 3, 4))
text = 'lumivane-toc-v1\ntracks=%d\nleadout=%d\n' % (len(tracks), os.path.getsize(bin_) // 2352)
for n, t in enumerate(tracks, 1):
    text += 't=%d,a=%d,start=%d,pregap=%d\n' % (n, t['audio'], t['i1'], t.get('i0', t['i1']))
print(hashlib.sha256(text.encode()).hexdigest())
)PY";

// Built once per build tree, under a lock, since every test process asks for them.
struct Dumps {
    fs::path iso, bin, cue, chd;
    Dumps()
    {
        const fs::path root = fs::canonical("/proc/self/exe").parent_path() / "launch_dumps";
        fs::create_directories(root);
        // The lock file lets one process build while the others wait in flock. O_CLOEXEC keeps the
        // descriptor out of the tools that build starts, so closing it below really releases the
        // lock.
        const int fd = open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        flock(fd, LOCK_EX);
        iso = root / "game.iso";
        bin = root / "game.bin";
        cue = root / "game.cue";
        chd = root / "game.chd";
        // Checked only with the lock held. A process that waited finds the marker left by the
        // builder and skips the work.
        if (!fs::exists(root / "ready")) build(root);
        close(fd);
    }

    // Makes everything in a temporary tree and copies it to the shared folder at the end. The
    // copied sheet still resolves because it names "game.bin" without a folder.
    void build(const fs::path& root)
    {
        TempTree tree;
        const fs::path made_iso = make_iso(tree, "game.iso", "SLUS_123.45");
        const fs::path made_bin = tree.path("dump/game.bin");
        make_bin_cue(made_iso, made_bin);
        // A second, audio track after a two-second pregap inside the same BIN.
        const uintmax_t data_frames = fs::file_size(made_bin) / 2352;
        // 300 raw sectors of 2352 bytes: 150 become the pregap and 150 the audio itself. The
        // non-zero fill sets them apart from silence.
        std::ofstream(made_bin, std::ios::binary | std::ios::app) << std::string(300 * 2352, '\x11');
        char msf[32], msf1[32];
        // Cue times are minutes:seconds:frames at 75 frames a second, so 4500 frames make a
        // minute. 4575 frames give 4575 / 4500 = 1, 61 % 60 = 1 and 4575 % 75 = 0, that is
        // "01:01:00".
        std::snprintf(msf, sizeof msf, "%02ju:%02ju:%02ju", data_frames / 4500, data_frames / 75 % 60,
                      data_frames % 75);
        const uintmax_t f1 = data_frames + 150;
        std::snprintf(msf1, sizeof msf1, "%02ju:%02ju:%02ju", f1 / 4500, f1 / 75 % 60, f1 % 75);
        const fs::path made_cue =
            tree.write("dump/game.cue", std::string("FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 "
                                                    "00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 ") +
                                            msf + "\n    INDEX 01 " + msf1 + "\n");
        const fs::path made_chd = tree.path("dump/game.chd");
        run("chdman createcd -i " + quoted(made_cue) + " -o " + quoted(made_chd));
        for (const auto& [from, to] : {std::pair{made_iso, iso}, {made_bin, bin}, {made_cue, cue}, {made_chd, chd}})
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        // Written last, so a build that stops halfway leaves no marker. The next process then
        // builds again, and overwrite_existing lets it replace partial copies.
        std::ofstream(root / "ready") << "";
    }
};

Dumps& dumps()
{
    // A function-local static delays the costly build until a test asks for it and runs it once
    // per process.
    static Dumps d;
    return d;
}

// Empties both global lists on scope exit, including the early return of a failed ASSERT. A
// leftover entry would make later tests in the same process refuse their discs.
struct RequiredLists {
    ~RequiredLists()
    {
        LumivaneV4::required_disc_sha256().clear();
        LumivaneV4::required_disc_fps().clear();
    }
};

}  // namespace

TEST(DiscDigest, ContentDigestsMatchSha256sum)
{
    Dumps& d = dumps();
    std::string digest, error;
    ASSERT_TRUE(LumivaneV4::disc_content_sha256(d.iso.string(), digest, &error)) << error;
    EXPECT_EQ(digest, sha256sum(d.iso));
    // A cue-sheet dump is its BIN's digest, not the cue text's.
    ASSERT_TRUE(LumivaneV4::disc_content_sha256(d.cue.string(), digest, &error)) << error;
    EXPECT_EQ(digest, sha256sum(d.bin));
    // A CHD hashes its raw sectors: the same bytes as the BIN it was made from.
    ASSERT_TRUE(fs::exists(d.chd));
    ASSERT_TRUE(LumivaneV4::disc_content_sha256(d.chd.string(), digest, &error)) << error;
    // The CHD is a container with its own bytes, so a digest of the file itself would be the wrong
    // answer here.
    EXPECT_NE(digest, sha256sum(d.chd));
    EXPECT_EQ(digest, sha256sum(d.bin));

    // An empty path counts as success with an empty digest, while a named file that cannot be read
    // is a failure with an error.
    EXPECT_TRUE(LumivaneV4::disc_content_sha256("", digest, &error));
    EXPECT_EQ(digest, "");
    TempTree scratch;
    const fs::path missing = scratch.path("missing.bin");
    EXPECT_FALSE(LumivaneV4::disc_content_sha256(missing.string(), digest, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + missing.string());
}

TEST(DiscDigest, TocFingerprintMatchesAnIndependentComputation)
{
    Dumps& d = dumps();
    TempTree scratch;
    const fs::path script = scratch.write("toc.py", kPythonFingerprint);
    // Keeps the 64 hex digits of the SHA-256 and drops the newline that print adds. With N data
    // frames the script hashes a lead-out of N + 300 and a second track with start N + 150 and
    // pregap N.
    const std::string expected =
        run_output("python3 " + quoted(script) + " " + quoted(d.cue) + " " + quoted(d.bin)).substr(0, 64);
    PS1::ISOReader cue_reader, chd_reader;
    ASSERT_TRUE(cue_reader.Open(d.cue.string()));
    ASSERT_EQ(cue_reader.TrackCount(), 2);
    EXPECT_EQ(LumivaneV4::disc_toc_fingerprint(cue_reader), expected);
    ASSERT_TRUE(chd_reader.Open(d.chd.string()));
    EXPECT_EQ(LumivaneV4::disc_toc_fingerprint(chd_reader), expected);
}

TEST(DiscDigest, RequiredDumpChecks)
{
    Dumps& d = dumps();
    RequiredLists restore;
    TempTree scratch;
    // A marker value: if the check wrote to the error on success, the comparison below would show
    // it.
    std::string error = "untouched";
    // Both lists empty: anything passes, even a missing file.
    EXPECT_TRUE(LumivaneV4::required_original_disc_matches(scratch.path("nothing.bin").string(), &error));
    EXPECT_EQ(error, "untouched");

    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(d.cue.string()));
    const std::string fp = LumivaneV4::disc_toc_fingerprint(reader);
    const std::string bin_digest = sha256sum(d.bin);

    LumivaneV4::required_disc_sha256() = {bin_digest};
    LumivaneV4::required_disc_fps() = {fp};
    EXPECT_TRUE(LumivaneV4::required_original_disc_matches(d.cue.string(), &error));

    // The layout list still holds the right fingerprint, so only the digest can fail, and the
    // message must quote the digest found.
    LumivaneV4::required_disc_sha256() = {std::string(64, '0')};
    EXPECT_FALSE(LumivaneV4::required_original_disc_matches(d.cue.string(), &error));
    EXPECT_EQ(error, "Unsupported disc image. Use the verified original disc; apply changes through Mods. Disc "
                     "SHA-256: " +
                         bin_digest);

    // The plain ISO has another track layout (one track, no audio).
    EXPECT_FALSE(LumivaneV4::required_original_disc_matches(d.iso.string(), &error));
    EXPECT_EQ(error, "Unsupported disc layout. Use the original disc and track layout; apply changes through Mods.");

    // No ISO9660 descriptor: the layout cannot be verified, whatever the digest list says.
    const fs::path blank = scratch.write("blank.iso", std::string(40 * 2048, '\0'));
    // The digest list now accepts this very file, so the refusal can come only from the layout
    // list.
    LumivaneV4::required_disc_sha256() = {sha256sum(blank)};
    EXPECT_FALSE(LumivaneV4::required_original_disc_matches(blank.string(), &error));
    EXPECT_EQ(error, "Cannot verify the required original disc layout. Select the original supported disc image.");

    // With no layouts required, the digest check is reached and its own error is appended to the
    // message.
    LumivaneV4::required_disc_fps().clear();
    const fs::path missing = scratch.path("gone.bin");
    EXPECT_FALSE(LumivaneV4::required_original_disc_matches(missing.string(), &error));
    EXPECT_EQ(error, "Cannot verify the required original disc. cannot fingerprint image: " + missing.string());
    // The digest call alone accepts an empty path, but the gate must refuse it while a digest is
    // required.
    EXPECT_FALSE(LumivaneV4::required_original_disc_matches("", &error));
    EXPECT_EQ(error, "Cannot verify the required original disc. Select the original supported disc image.");
}
