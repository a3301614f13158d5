// The moderation list against real "moderation.ini" files, UDP ports probed
// with real sockets, and endpoint texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/netplay_local.h"
#include "tests/config/temp_tree.h"

namespace {

// One row of the moderation list as its getter reports it. A level of 1 comes from the "[ignored]"
// section and 2 from "[blocked]".
struct Entry {
    std::string id, name;
    int level;
};

// Copies the list out by index, in the order the launcher holds it. The tests rely on that order,
// since removing an entry changes which one sits at an index.
std::vector<Entry> entries()
{
    std::vector<Entry> out;
    for (int i = 0; i < tolvik_moderation_count(); ++i) {
        // The id buffer takes 39 characters and the end, the same length to which an over-long id
        // is cut when it is set.
        char id[40], name[64];
        // Starts at a value no entry has, so a getter that leaves the level unwritten shows up in
        // the comparisons.
        int level = -1;
        EXPECT_EQ(tolvik_moderation_get(i, id, sizeof id, name, sizeof name, &level), 1);
        out.push_back({id, name, level});
    }
    return out;
}

// The saved file is compared with this text byte for byte, so any change to the wording the
// launcher writes has to be made here too.
const std::string kHeader =
    "# Players you have chosen not to hear from, or not to meet.\n#\n"
    "# The key on the left is an opaque account id from the lobby server.\n"
    "# The name on the right is only a LABEL, so this file is readable --\n"
    "# it is never matched on, and it is whatever the player was last\n"
    "# called. Renaming does not escape this list, and nobody inherits an\n"
    "# entry by taking a name.\n#\n"
    "#   [ignored]  their chat is hidden\n"
    "#   [blocked]  hidden everywhere, and the matchmaker is asked not to\n"
    "#              pair you\n#\n"
    "# Written by the launcher; safe to edit by hand while it is closed.\n";

TEST(Moderation, LoadsTheFileEditsAndRewritesIt)
{
    TempTree tree;
    const std::string id40(40, 'x'), id39(39, 'x');
    // Only three entries survive. A key before any section, a section name in the wrong case, an
    // unknown section, a line with no key and an id of 40 characters are all dropped. Spaces, tabs
    // and the carriage return around a key or name are trimmed, and an empty name is accepted.
    tree.write("moderation.ini", "orphan = before any section\n"
                                 "[Ignored]\ncase = skipped\n"
                                 "[ignored]\n  alice   =   Alice A  \r\n; note\n"
                                 "[blocked]\n\tbob = Bob\t \nnoname =\n= nokey\n" +
                                     id40 + " = too long\n[other]\nzed = skipped\n");
    tolvik_moderation_load(tree.root().c_str());
    const std::vector<Entry> loaded = entries();
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].id, "alice");
    EXPECT_EQ(loaded[0].name, "Alice A");
    EXPECT_EQ(loaded[0].level, 1);
    EXPECT_EQ(loaded[1].id, "bob");
    EXPECT_EQ(loaded[1].name, "Bob");
    EXPECT_EQ(loaded[2].id, "noname");
    EXPECT_EQ(loaded[2].name, "");
    EXPECT_EQ(loaded[2].level, 2);
    EXPECT_EQ(tolvik_moderation_is_ignored("bob"), 1);
    EXPECT_EQ(tolvik_moderation_is_blocked("alice"), 0);
    EXPECT_EQ(tolvik_moderation_level(""), 0);
    // With three entries the last index is 2, so 3 is the first one out of range.
    EXPECT_EQ(tolvik_moderation_get(3, nullptr, 0, nullptr, 0, nullptr), 0);

    // Blocking an ignored account keeps its entry; forgetting moves the last one in.
    tolvik_moderation_set("alice", "", 2);
    // The empty name passed with the new level does not wipe the label, which is why "Alice A" is
    // still there.
    EXPECT_EQ(entries()[0].level, 2);
    EXPECT_EQ(entries()[0].name, "Alice A");
    // Level 0 removes the entry. The list goes from alice, bob, noname to noname, bob, which is
    // also the order "[blocked]" has in the file below.
    tolvik_moderation_set("alice", nullptr, 0);
    EXPECT_EQ(entries()[0].id, "noname");
    tolvik_moderation_set(id40.c_str(), "Long", 1);
    EXPECT_EQ(entries().back().id, id39);
    // Nothing here calls save: each change has already rewritten the file. The 39-character id was
    // added last but is written first, because "[ignored]" comes before "[blocked]".
    EXPECT_EQ(TempTree::read(tree.path("moderation.ini")),
              kHeader + "\n[ignored]\n" + id39 + " = Long\n\n[blocked]\nnoname = \nbob = Bob\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.root()), {}), 1);  // no temporaries left

    // The file reads back as the list it was written from (grouped by level).
    auto text = [](const std::vector<Entry>& list) {
        // Rows are sorted because saving groups by level: memory holds noname, bob, then the long
        // id, while the reloaded list starts with the long id.
        std::vector<std::string> rows;
        for (const Entry& e : list) rows.push_back(e.id + "=" + e.name + "@" + std::to_string(e.level));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::vector<std::string> before = text(entries());
    tolvik_moderation_load(tree.root().c_str());
    EXPECT_EQ(text(entries()), before);

    // A folder that cannot take the file keeps the list in memory and says so.
    tolvik_moderation_load(tree.path("gone").c_str());
    // Loading from a missing folder empties the list instead of leaving the previous entries in
    // place.
    EXPECT_EQ(tolvik_moderation_count(), 0);
    tolvik_moderation_set("carol", "Carol", 1);
    EXPECT_EQ(tolvik_moderation_count(), 1);
    EXPECT_EQ(tolvik_moderation_save(), -1);
}

TEST(Moderation, BlockedListIsCutLikeABoundedFormatter)
{
    TempTree tree;
    // The list is shared by the whole process, so loading an empty folder clears what an earlier
    // test left in it.
    tolvik_moderation_load(tree.root().c_str());
    tolvik_moderation_set("a", "", 2);
    tolvik_moderation_set("i", "", 1);
    tolvik_moderation_set("bb", "", 2);
    char buf[8];
    // The result is the length of the full text, "a;bb", however small the buffer is. Four bytes
    // would hold "a;b" and the end, but an id is never cut in half here, so only "a" is written.
    // The ignored "i" is not listed.
    EXPECT_EQ(tolvik_moderation_blocked_list(buf, 4), 4);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(tolvik_moderation_blocked_list(buf, 5), 4);
    EXPECT_STREQ(buf, "a;bb");
    // A null buffer of size 0 just measures, so a caller can ask for the length first.
    EXPECT_EQ(tolvik_moderation_blocked_list(nullptr, 0), 4);
    // A full list refuses new accounts but still changes the ones it holds.
    for (int i = tolvik_moderation_count(); i < 512; ++i) tolvik_moderation_set(("p" + std::to_string(i)).c_str(), "", 1);
    tolvik_moderation_set("late", "", 1);
    EXPECT_EQ(tolvik_moderation_level("late"), 0);
    tolvik_moderation_set("i", "", 2);
    EXPECT_EQ(tolvik_moderation_level("i"), 2);
}

// Holds UDP ports for the test's length.
struct HeldPorts {
    std::vector<int> fds;
    // Returns false when the port cannot be bound, for instance because another program has it. On
    // success the descriptor belongs to fds and stays open until the destructor closes it.
    bool hold(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
        fds.push_back(fd);
        return true;
    }
    ~HeldPorts()
    {
        for (int fd : fds) ::close(fd);
    }
};

TEST(UdpPorts, ProbesSkipBusyPortsAndStayInRange)
{
    const int free_port = launcher_udp_find_free_port(41000, 64);
    ASSERT_GT(free_port, 0);
    EXPECT_EQ(launcher_udp_port_available(free_port), 1);
    HeldPorts held;
    ASSERT_TRUE(held.hold(free_port));
    EXPECT_EQ(launcher_udp_port_available(free_port), 0);
    // A span of 1 tries just the busy port, while the span of 8 below can move on to one of the
    // next seven.
    EXPECT_EQ(launcher_udp_find_free_port(free_port, 1), -1);
    EXPECT_GT(launcher_udp_find_free_port(free_port, 8), free_port);
    for (int bad : {0, -1, 65536}) EXPECT_EQ(launcher_udp_port_available(bad), 0) << bad;
    // 65530 plus 32 runs past 65535, so the search has to stop at the last valid port. Finding
    // none is also accepted, as other programs may hold these six.
    const int top = launcher_udp_find_free_port(65530, 32);
    EXPECT_TRUE(top == -1 || (top >= 65530 && top <= 65535)) << top;

    char bind[64];
    EXPECT_EQ(launcher_udp_prepare_guest_bind(bind, 15), -1);
    // The result of hold is ignored on purpose: a port that somebody else already has is just as
    // busy.
    for (int p = kGuestPortFirst; p < kGuestPortFirst + kGuestPortCount; ++p) held.hold(p);
    EXPECT_EQ(launcher_udp_prepare_guest_bind(bind, sizeof bind), -1);
    ::close(held.fds.back());
    // Without this the destructor would close the same descriptor number again, which might by
    // then belong to another file.
    held.fds.pop_back();
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) == 0) {
        EXPECT_STREQ(bind, "0.0.0.0:7809");
    }
}

TEST(Endpoints, PortIsAfterTheLastColonAndRewritesKeepTheHost)
{
    // 7777 is the fallback for a missing, empty, zero or too large port. Digits are read up to the
    // first other character, so "9000x" gives 9000.
    const std::pair<const char*, int> ports[] = {{nullptr, 7777}, {"", 7777},          {"10.0.0.2", 7777},
                                                 {"10.0.0.2:", 7777}, {"h:70000", 7777}, {"[::1]:8000", 8000},
                                                 {"h:9000x", 9000}, {"h:0", 7777}};
    for (const auto& [text, port] : ports) EXPECT_EQ(launcher_endpoint_port(text), port) << (text ? text : "null");

    char e[32] = ":5000";
    EXPECT_EQ(launcher_endpoint_set_port(e, sizeof e, 9000), 0);
    EXPECT_STREQ(e, "0.0.0.0:9000");
    std::strcpy(e, "10.0.0.2");
    EXPECT_EQ(launcher_endpoint_set_port(e, sizeof e, 9000), 0);
    EXPECT_STREQ(e, "10.0.0.2:9000");
    EXPECT_EQ(launcher_endpoint_set_port(e, sizeof e, 0), -1);
    EXPECT_EQ(launcher_endpoint_set_port(e, 3, 9000), -1);
    // Unlike a refusal up front, this leaves a shortened text behind: seven characters and the end
    // in 8 bytes. The text is therefore set afresh before the next check.
    EXPECT_EQ(launcher_endpoint_set_port(e, 8, 9000), -1);  // did not fit: cut
    EXPECT_EQ(std::strlen(e), 7u);
    std::strcpy(e, "10.0.0.2");
    EXPECT_EQ(launcher_endpoint_set_port(e, 14, 9000), 0) << "exactly room for the text and its end";
    EXPECT_STREQ(e, "10.0.0.2:9000");
    EXPECT_EQ(launcher_endpoint_set_port(e, 13, 9000), -1) << "one short";
}

}  // namespace
