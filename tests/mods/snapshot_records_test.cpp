// The mods' snapshot block on its own: which registrations are taken, the
// layout cookie and its legacy subsets, the block's byte layout and every
// check a loaded block must pass, capture's refusals, the loaded notice and
// the functions handed to the state image code.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mods/mod_hooks.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_snapshots.h"
#include "runtime/machine/machine.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "tests/config/temp_tree.h"
#include "tests/support/child_exit.h"

using namespace LumivaneV4;

namespace {

using Bytes = std::vector<uint8_t>;

// One provider's behaviour, set by each test: what it writes, what size()
// answers in turn (the last answer repeats; empty: the payload's size), and
// what write, validate and ready answer.
struct Fake {
    // What fake_write copies out. Its length is also what fake_size answers while sizes is empty.
    std::string payload;
    std::vector<uint32_t> sizes;
    // Doubles as the index into sizes, so a test that wants the answers to start over has to reset
    // it along with the list.
    size_t size_calls = 0;
    size_t writes = 0;
    int write_ok = 1;
    int valid = 1;
    int ready = 1;
    // Runs inside write before the bytes are copied, which lets a test change other state while a
    // capture is under way.
    std::function<void()> on_write;
};

// The provider callbacks take no context argument, so each set of fakes is a template instance and
// finds its state here by its number.
Fake g_fake[4];
// Callback calls in the order they happened. Tests compare the whole list, so it is cleared before
// each part that checks it.
std::vector<std::string> g_log;
// One answer shared by the guards registered with wait_ready; setting it to 0 makes them all not
// ready at once.
int g_wait_ready = 1;
int g_legacy_ok = 1;

// With sizes {4, 4, 5} the calls answer 4, 4, 5 and then 5 for good. The call is counted even when
// sizes is empty, so size_calls also shows whether a provider was asked at all.
template <int I>
uint32_t fake_size()
{
    Fake& f = g_fake[I];
    uint32_t n = uint32_t(f.payload.size());
    if (!f.sizes.empty()) n = f.sizes[std::min(f.size_calls, f.sizes.size() - 1)];
    ++f.size_calls;
    return n;
}
// The count goes up before on_write runs, so a write that is later reported as failed still shows
// in writes.
template <int I>
int fake_write(uint8_t* d, uint32_t n)
{
    Fake& f = g_fake[I];
    ++f.writes;
    if (f.on_write) f.on_write();
    // The smaller of both lengths, because a test may make size() claim more than the payload
    // holds: for "qqq" sized as 4, three bytes are copied and the payload is not read past its
    // end.
    std::memcpy(d, f.payload.data(), std::min<size_t>(n, f.payload.size()));
    return f.write_ok;
}
// Logs the provider's number and the length, not the bytes: P's "PPPP" gives "validate 0:4". The
// entry is written before the answer, so a refusing callback is seen as well.
template <int I>
int fake_validate(const uint8_t*, uint32_t n)
{
    g_log.push_back("validate " + std::to_string(I) + ":" + std::to_string(n));
    return g_fake[I].valid;
}
// Logs the payload itself, so a test sees that each provider got its own bytes and not just the
// right length.
template <int I>
void fake_read(const uint8_t* p, uint32_t n)
{
    g_log.push_back("read " + std::to_string(I) + ":" + std::string(reinterpret_cast<const char*>(p), n));
}
template <int I>
int fake_ready()
{
    return g_fake[I].ready;
}
// Builds a provider from the callbacks of slot I. The ready callback is optional and left null by
// default; the registration test shows that the other fields are required.
template <int I>
PSXModSnapshotProvider fake(uint32_t version, bool with_ready = false)
{
    return {version, fake_size<I>, fake_write<I>, fake_validate<I>, fake_read<I>, with_ready ? fake_ready<I> : nullptr};
}

int wait_ready() { return g_wait_ready; }
int legacy_validate(const uint8_t*, uint32_t n)
{
    g_log.push_back("legacy:" + std::to_string(n));
    return g_legacy_ok;
}

// One call of an observer. The image pointer is kept as it was passed, without a copy, so that
// tests can check that observers get the caller's own buffer.
struct Heard {
    char who;
    const uint8_t* image;
    uint32_t size;
};
std::vector<Heard> g_heard;
// Three separate functions, since the loaded notice tells callbacks apart by their address; the
// letter shows which one ran.
void heard_a(const uint8_t* image, uint32_t size) { g_heard.push_back({'a', image, size}); }
void heard_b(const uint8_t* image, uint32_t size) { g_heard.push_back({'b', image, size}); }
void heard_c(const uint8_t* image, uint32_t size) { g_heard.push_back({'c', image, size}); }

// Lowest byte first whatever the host's own order: 5 becomes 05 00 00 00.
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The block header is four 32-bit words, 16 bytes in all. The defaults make a valid one, so a test
// names only the field it wants to spoil.
Bytes header(uint32_t count, uint32_t version = 1, uint32_t reserved = 0, uint32_t magic = 0x504E534D)
{
    Bytes b;
    put32(b, magic);
    put32(b, version);
    put32(b, count);
    put32(b, reserved);
    return b;
}

// A record; the name and payload lengths it declares may differ from what follows.
Bytes record(uint32_t version, const std::string& name, const std::string& payload, int64_t name_length = -1,
             int64_t payload_length = -1)
{
    // Three 32-bit words, then name and payload with no NUL and no padding. record(2, "snap.p",
    // "PPPP") is 12 + 6 + 4 = 22 bytes.
    Bytes b;
    put32(b, version);
    // A negative argument stands for the real length. 0 can't play that part, because a declared
    // name length of 0 is itself one of the bad cases.
    put32(b, uint32_t(name_length < 0 ? name.size() : size_t(name_length)));
    put32(b, uint32_t(payload_length < 0 ? payload.size() : size_t(payload_length)));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 32-bit FNV-1a over each name with its NUL and its version's four bytes.
uint32_t cookie_of(std::initializer_list<std::pair<std::string, uint32_t>> entries)
{
    uint32_t h = 0x811C9DC5u;
    // Xor first, then multiply; the product wraps at 32 bits, which the hash relies on.
    auto byte = [&](uint8_t b) { h = (h ^ b) * 0x01000193u; };
    // Entries are hashed in the order given and not sorted. The caller has to list them by name,
    // and one test swaps two on purpose to get a cookie that must not match.
    for (const auto& [name, version] : entries) {
        for (char c : name) byte(uint8_t(c));
        // The NUL marks where the name ends, so its last characters can't be mistaken for the
        // start of the version.
        byte(0);
        for (int i = 0; i < 4; ++i) byte(uint8_t(version >> (8 * i)));
    }
    return h;
}

// A copy of a block that ends where an unreadable page begins, so that a read
// past its end crashes instead of going unseen.
class AtPageEnd {
public:
    explicit AtPageEnd(const Bytes& b) : size_(uint32_t(b.size()))
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // The block rounded up to whole pages, plus one page that will be made unreadable. With
        // 4096-byte pages a 59-byte block gives 4096 + 4096 = 8192.
        span_ = (b.size() + page - 1) / page * page + page;
        void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        base_ = static_cast<uint8_t*>(base);
        EXPECT_EQ(mprotect(base_ + span_ - page, page, PROT_NONE), 0);
        // Set back from the unreadable page by the block's own length. In the 59-byte example that
        // is 8192 - 4096 - 59 = 4037, so the last byte sits at 4095 and the next one faults. The
        // start is therefore seldom aligned.
        data_ = base_ + span_ - page - b.size();
        // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
        if (!b.empty()) std::memcpy(data_, b.data(), b.size());
    }
    ~AtPageEnd() { munmap(base_, span_); }
    // The destructor unmaps the span, so a copy would unmap the same pages a second time.
    AtPageEnd(const AtPageEnd&) = delete;
    AtPageEnd& operator=(const AtPageEnd&) = delete;
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0;
    uint32_t size_ = 0;
};

// Takes over a captured block: copies it and frees it with std::free, so the caller's pointer is
// dead afterwards. Use it only after a capture that succeeded.
Bytes take(uint8_t* block, uint32_t size)
{
    Bytes out(block, block + size);
    std::free(block);
    return out;
}

// The registration tables, the committed plan and the fakes are global to the process, so each
// test starts by emptying them and ends by leaving nothing active. Tests register first and then
// call activate, though either order is used.
struct SnapshotRecords : ::testing::Test {
    TempTree tree;
    void SetUp() override
    {
        // Static, so the buffer handed to the machine's memory stays valid after SetUp returns and
        // through later tests.
        static std::vector<uint8_t> bios(512 * 1024, 0);
        ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
        // Cleared here as well as in TearDown, so a test doesn't depend on what ran before it in
        // the same process.
        mod_clear_plugins_for_tests();
        mod_snapshot_clear_for_tests();
        ModHostDiscServices host;
        // Reports success at once without opening a file, so activating packages needs no disc
        // image.
        host.content_sha256 = [](const std::string&, std::string& d, std::string*) {
            d.clear();
            return true;
        };
        mod_runtime_set_host_disc_services(host);
        for (Fake& f : g_fake) f = Fake{};
        // Payloads of different lengths, 4 and 3, so that a mix-up of P and Q shows in sizes as
        // well as in bytes.
        g_fake[0].payload = "PPPP";
        g_fake[1].payload = "qqq";
        g_log.clear();
        g_heard.clear();
        g_wait_ready = 1;
        g_legacy_ok = 1;
    }
    void TearDown() override
    {
        // Replaces this test's plan with an empty one before the tables are cleared, so that its
        // packages don't count as active in the next test.
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_runtime_activate_plugins();
        mod_clear_plugins_for_tests();
        mod_snapshot_clear_for_tests();
        for (Fake& f : g_fake) f = Fake{};
    }
    // Commits a plan of exactly these packages (none: no plan at all).
    void activate(const std::vector<std::string>& ids)
    {
        // Packages of an earlier call in the same test would otherwise still be on disk and be
        // found again.
        std::filesystem::remove_all(tree.path("mods"));
        if (ids.empty()) {
            mod_runtime_initialize({}, "", 0, {}, nullptr);
            return;
        }
        // The package id is also the name a provider, guard or observer registers under; that
        // match is what makes a registration active. The wildcard target and the feature that is
        // on by default let the package into the plan without further settings.
        for (const std::string& id : ids)
            tree.write("mods/installed/" + id + "/1.0.0/manifest.toml",
                       "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\n"
                       "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    }
    // P ("snap.p", version 2, "PPPP") and Q ("snap.q", version 1, "qqq"), both active.
    void two_providers()
    {
        // Q is registered before P on purpose: blocks and cookies must go by name, not by the
        // order of registration.
        const PSXModSnapshotProvider p = fake<0>(2), q = fake<1>(1);
        ASSERT_EQ(psx_mod_register_snapshot_provider("snap.q", &q), 1);
        ASSERT_EQ(psx_mod_register_snapshot_provider("snap.p", &p), 1);
        activate({"snap.p", "snap.q"});
    }
    // The block that capture must give for two_providers: 16 bytes of header, 22 for P and 12 + 6
    // + 3 = 21 for Q, 59 in all.
    Bytes good() const { return cat({header(2), record(2, "snap.p", "PPPP"), record(1, "snap.q", "qqq")}); }
};

}  // namespace

TEST_F(SnapshotRecords, RegistrationsAreCheckedAndKeptInNameOrder)
{
    const PSXModSnapshotProvider ok = fake<0>(1);
    for (const char* name : {static_cast<const char*>(nullptr), "", ".snap", "snap.", "Snap", "snap p"})
        EXPECT_EQ(psx_mod_register_snapshot_provider(name, &ok), 0) << (name ? name : "null");
    // One character over the longest name of 96, which is accepted further down.
    EXPECT_EQ(psx_mod_register_snapshot_provider(std::string(97, 'n').c_str(), &ok), 0);
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.a", nullptr), 0);
    // Each pass starts from the complete provider and takes away one field, so a refusal can only
    // come from that field.
    for (int missing = 0; missing < 5; ++missing) {
        PSXModSnapshotProvider p = ok;
        if (missing == 0) p.version = 0;
        if (missing == 1) p.size = nullptr;
        if (missing == 2) p.write = nullptr;
        if (missing == 3) p.validate = nullptr;
        if (missing == 4) p.read = nullptr;
        EXPECT_EQ(psx_mod_register_snapshot_provider("snap.a", &p), 0) << missing;
    }
    // None of those took the name.
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.a", &ok), 1);

    EXPECT_EQ(psx_mod_register_snapshot_guard("Snap", nullptr, 0, nullptr), 0);
    EXPECT_EQ(psx_mod_register_snapshot_guard(nullptr, nullptr, 0, nullptr), 0);
    // A legacy version and its validate callback go together: either one without the other is
    // refused.
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.g", nullptr, 5, nullptr), 0);
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.g", nullptr, 0, legacy_validate), 0);
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.a", wait_ready, 0, nullptr), 0) << "a provider's name";
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.g", wait_ready, 0, nullptr), 1);
    // Providers and guards share one set of names, checked here from both sides, since a record is
    // matched to its owner by name alone.
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.g", &ok), 0) << "a guard's name";
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.g", nullptr, 0, nullptr), 0);

    // Eight guards may carry a legacy version; a ninth without one is still taken.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(psx_mod_register_snapshot_guard(("snap.l" + std::to_string(i)).c_str(), nullptr, 3, legacy_validate),
                  1)
            << i;
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.l8", nullptr, 3, legacy_validate), 0);
    // The same name as the refused registration just above, so this also shows that a refusal
    // leaves the name free.
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.l8", nullptr, 0, nullptr), 1);

    // A clear forgets every name.
    mod_snapshot_clear_for_tests();
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.a", &ok), 1);

    // Registered out of order, inserted in between: blocks list them by name.
    mod_snapshot_clear_for_tests();
    // The one struct m is registered under three names below, so their records all carry version 7
    // and the payload of slot 2.
    const PSXModSnapshotProvider p = fake<0>(2), q = fake<1>(1), m = fake<2>(7);
    g_fake[2].payload = "m";
    const std::string longest = "snap." + std::string(91, 'z');  // 96 bytes, the longest name
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.q", &q), 1);
    ASSERT_EQ(psx_mod_register_snapshot_provider(longest.c_str(), &m), 1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.m", &m), 1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.p", &p), 1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("x", &m), 1);  // the shortest name
    // The plan lists the ids in yet another order, so neither it nor the registrations give the
    // sorted order expected below.
    activate({"snap.p", "snap.q", "snap.m", longest, "x"});
    uint8_t* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    const Bytes got = take(block, size);
    // By bytes "snap.q" comes before "snap.zz..." and that before "x", so the shortest name is
    // last: length plays no part in the order.
    EXPECT_EQ(got, cat({header(5), record(7, "snap.m", "m"), record(2, "snap.p", "PPPP"), record(1, "snap.q", "qqq"),
                        record(7, longest, "m"), record(7, "x", "m")}));
    EXPECT_EQ(psx_mod_snapshot_validate(got.data(), uint32_t(got.size())), 1);

    // A full registry of 64 takes neither a provider nor a guard.
    for (int i = 5; i < 64; ++i)
        ASSERT_EQ(psx_mod_register_snapshot_guard(("snap.f" + std::to_string(i)).c_str(), nullptr, 0, nullptr), 1);
    // The five providers above and the 59 guards of the loop, 5 to 63, make 64. Guards and
    // providers draw on the same limit.
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.f64", nullptr, 0, nullptr), 0);
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.f64", &ok), 0);
}

TEST_F(SnapshotRecords, TheLayoutCookieHashesTheActiveProvidersAndMatchesLegacySubsets)
{
    // Nothing registered: only 0 fits.
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), 0u);
    // With nothing registered an image without a cookie still fits, while a cookie of 1 would name
    // providers that don't exist.
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(0), 1);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(1), 0);

    // After a clear, a provider registered before it counts no more, though its package is active.
    two_providers();
    // Only the registrations go; the plan still holds both packages. That is why registering
    // snap.p again is enough to make it count, while snap.q stays out.
    mod_snapshot_clear_for_tests();
    const PSXModSnapshotProvider alone = fake<0>(2);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.p", &alone), 1);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), cookie_of({{"snap.p", 2}}));
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(cookie_of({{"snap.p", 2}})), 1);
    mod_snapshot_clear_for_tests();

    two_providers();
    const PSXModSnapshotProvider z = fake<2>(1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.z", &z), 1);  // no package
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.old", nullptr, 5, legacy_validate), 1);
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.older", nullptr, 7, legacy_validate), 1);
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.wait", wait_ready, 0, nullptr), 1);
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.early", wait_ready, 0, nullptr), 1);  // before the legacy ones

    // Only providers with an active package go into the current cookie: snap.z has none, and
    // guards are left out even when they carry a legacy version.
    const uint32_t now = cookie_of({{"snap.p", 2}, {"snap.q", 1}});
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), now);
    // The legacy guards count whether or not their package is active, each
    // with its legacy version in its place by name.
    const struct {
        // Two legacy guards allow four subsets (none, either one, both), and each is added to the
        // full set of active providers: the first four rows. The rest must fail: right entries in
        // the wrong order, a wrong legacy version, an inactive provider, a guard without a legacy
        // version, a missing active provider, and 0 while providers are active.
        uint32_t cookie;
        int matches;
    } cases[] = {
        {now, 1},
        {cookie_of({{"snap.old", 5}, {"snap.p", 2}, {"snap.q", 1}}), 1},
        {cookie_of({{"snap.older", 7}, {"snap.p", 2}, {"snap.q", 1}}), 1},
        {cookie_of({{"snap.old", 5}, {"snap.older", 7}, {"snap.p", 2}, {"snap.q", 1}}), 1},
        {cookie_of({{"snap.older", 7}, {"snap.old", 5}, {"snap.p", 2}, {"snap.q", 1}}), 0},
        {cookie_of({{"snap.old", 6}, {"snap.p", 2}, {"snap.q", 1}}), 0},
        {cookie_of({{"snap.p", 2}, {"snap.q", 1}, {"snap.z", 1}}), 0},
        {cookie_of({{"snap.p", 2}, {"snap.q", 1}, {"snap.wait", 0}}), 0},
        {cookie_of({{"snap.early", 0}, {"snap.p", 2}, {"snap.q", 1}}), 0},
        {cookie_of({{"snap.early", 0}, {"snap.old", 5}, {"snap.p", 2}, {"snap.q", 1}}), 0},
        {cookie_of({{"snap.p", 2}}), 0},
        {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(c.cookie), c.matches) << c.cookie;

    // No provider active: the cookie is 0, and 0 or a legacy guard alone fits.
    activate({});
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), 0u);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(0), 1);
    // The active providers are now an empty set, so a legacy guard by itself is a valid subset.
    // The old cookie with P and Q no longer is.
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(cookie_of({{"snap.older", 7}})), 1);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(now), 0);

    // A hash of 0 is given as 1 (this name and version hash to 0), so a cookie is never 0 with providers.
    mod_snapshot_clear_for_tests();
    // Checks the chosen pair first: if it did not hash to 0, the lines below would not reach the
    // special case.
    ASSERT_EQ(cookie_of({{"snap.z3", 0x2021D104u}}), 0u);
    const PSXModSnapshotProvider zero = fake<2>(0x2021D104u);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.z3", &zero), 1);
    activate({"snap.z3"});
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), 1u);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(1), 1);
    // 0 is kept for having no active provider, so it must not match here even though it is the raw
    // hash.
    EXPECT_EQ(psx_mod_snapshot_layout_cookie_matches(0), 0);
}

TEST_F(SnapshotRecords, ABlockNamesEachActiveProviderOnceInNameOrder)
{
    two_providers();
    const PSXModSnapshotProvider z = fake<2>(1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.z", &z), 1);  // no package
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.old", nullptr, 5, legacy_validate), 1);
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.wait", wait_ready, 0, nullptr), 1);

    uint8_t* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    // Neither the provider without a package nor the two guards add a record, so the block is the
    // same as with P and Q alone.
    EXPECT_EQ(take(block, size), good());
    // Capture has validate check what each provider wrote, so the log already holds entries that
    // don't belong to the next check.
    g_log.clear();
    EXPECT_EQ(psx_mod_snapshot_validate(good().data(), uint32_t(good().size())), 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"validate 0:4", "validate 1:3"}));
    g_log.clear();
    psx_mod_snapshot_read(good().data(), uint32_t(good().size()));
    EXPECT_EQ(g_log, (std::vector<std::string>{"read 0:PPPP", "read 1:qqq"}));

    // An older image with the record of a provider its package replaced by a
    // legacy guard: the guard's callback checks it, nothing reads it.
    const Bytes legacy = cat({header(3), record(5, "snap.old", "LL"), record(2, "snap.p", "PPPP"),
                              record(1, "snap.q", "qqq")});
    g_log.clear();
    EXPECT_EQ(psx_mod_snapshot_validate(legacy.data(), uint32_t(legacy.size())), 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"legacy:2", "validate 0:4", "validate 1:3"}));
    g_log.clear();
    psx_mod_snapshot_read(legacy.data(), uint32_t(legacy.size()));
    EXPECT_EQ(g_log, (std::vector<std::string>{"read 0:PPPP", "read 1:qqq"}));

    // The sound pieces that the bad blocks are put together from, so each differs from a good
    // block in a known place.
    const Bytes p = record(2, "snap.p", "PPPP"), q = record(1, "snap.q", "qqq"), g = good();
    // With no payload Q's record ends at its name, so dropping one byte cuts the name and nothing
    // else.
    Bytes cut_name = cat({header(2), p, record(1, "snap.q", "")});
    cut_name.pop_back();  // "snap." where the record says 6 bytes
    const struct {
        // Limits are missed by one where there is one: 65 records against 64, 11 bytes of a
        // 12-byte record header, 15 of a 16-byte block header, a payload of 4 with 3 bytes left.
        // With P's payload declared as 5, the extra byte is taken from Q's record; what follows is
        // read one byte off, so Q's name length becomes 0x03000000 and runs past the end.
        const char* what;
        Bytes block;
    } bad[] = {
        {"magic", cat({header(2, 1, 0, 0x514E534D), p, q})},
        {"block version", cat({header(2, 2), p, q})},
        {"reserved word", cat({header(2, 1, 1), p, q})},
        {"no records", header(0)},
        {"count 0", cat({header(0), p, q})},
        {"count 65", cat({header(65), p, q})},
        {"count below the active providers", cat({header(1), p})},
        {"count above the records", cat({header(3), p, q})},
        {"Q before P", cat({header(2), q, p})},
        {"P twice", cat({header(2), p, p})},
        {"P in a version it does not write", cat({header(2), record(3, "snap.p", "PPPP"), q})},
        {"a name nobody registered", cat({header(3), p, q, record(1, "snap.x", "")})},
        {"a provider without its package in place of Q", cat({header(2), p, record(1, "snap.z", "")})},
        {"a guard without a legacy version", cat({header(3), p, q, record(0, "snap.wait", "")})},
        {"a legacy guard in another version", cat({header(3), record(4, "snap.old", ""), p, q})},
        {"a guard in place of a provider", cat({header(2), record(5, "snap.old", ""), p})},
        {"a name of 0 bytes", cat({header(2), record(2, "", "PPPP", 0), q})},
        {"a name past the end", cut_name},
        {"a payload past the end", cat({header(2), p, record(1, "snap.q", "qqq", -1, 4)})},
        {"a payload past the end with a record still to come", cat({header(2), record(2, "snap.p", "PPPP", -1, 5)})},
        {"a byte after the last record", cat({good(), Bytes{0}})},
        {"a record header cut short", cat({header(2), p, Bytes(11, 0)})},
        {"a block header cut short", Bytes(g.begin(), g.begin() + 15)},
    };
    for (const auto& c : bad) {
        const AtPageEnd at_end(c.block);
        g_log.clear();
        EXPECT_EQ(psx_mod_snapshot_validate(at_end.data(), at_end.size()), 0) << c.what;
        // Read is called on a block that was just refused, because it has to make the same checks
        // itself before it hands out payloads.
        psx_mod_snapshot_read(at_end.data(), at_end.size());
        // Several of these blocks open with a sound record for P, or even hold two sound records
        // and one stray byte. An empty log therefore means the whole layout is checked before the
        // first callback runs.
        EXPECT_EQ(g_log, std::vector<std::string>{}) << c.what << ": nothing read or validated";
    }
    EXPECT_EQ(psx_mod_snapshot_validate(nullptr, 0), 0);
    // A null pointer with a believable length has to be refused before the header is read.
    EXPECT_EQ(psx_mod_snapshot_validate(nullptr, uint32_t(good().size())), 0);

    // A callback that refuses its record refuses the block, and the rest are not asked.
    g_fake[0].valid = 0;
    g_log.clear();
    EXPECT_EQ(psx_mod_snapshot_validate(good().data(), uint32_t(good().size())), 0);
    EXPECT_EQ(g_log, std::vector<std::string>{"validate 0:4"});
    g_fake[0].valid = 1;
    g_legacy_ok = 0;
    // The legacy guard's callback has the same say as a provider's: its refusal fails the block,
    // though P and Q are in order.
    EXPECT_EQ(psx_mod_snapshot_validate(legacy.data(), uint32_t(legacy.size())), 0);

    // After a clear the old guard's records are refused like any unknown name.
    g_legacy_ok = 1;
    mod_snapshot_clear_for_tests();
    // With the tables cleared no active provider is missing from this block, so its unknown name
    // is what is left to refuse it.
    const Bytes old_guard = cat({header(1), record(5, "snap.old", "")});
    EXPECT_EQ(psx_mod_snapshot_validate(old_guard.data(), uint32_t(old_guard.size())), 0);
}

TEST_F(SnapshotRecords, CaptureFailsWhenAProviderChangesOrRefusesMidway)
{
    // Nothing registered: success without a block.
    uint8_t* none = reinterpret_cast<uint8_t*>(&g_log);
    // Both outputs start with values that capture would not give, so the checks prove they were
    // written and not just left alone.
    uint32_t none_size = 99;
    EXPECT_EQ(psx_mod_snapshot_capture(&none, &none_size), 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_size, 0u);

    two_providers();
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.wait", wait_ready, 0, nullptr), 1);
    // Both guards share wait_ready, but only one gets a package below, so only that one may hold a
    // capture up.
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.idle", wait_ready, 0, nullptr), 1);
    activate({"snap.p", "snap.q", "snap.wait"});  // snap.idle's package is not in the plan
    uint8_t* block = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(psx_mod_snapshot_capture(nullptr, &size), 0);
    EXPECT_EQ(psx_mod_snapshot_capture(&block, nullptr), 0);

    const struct {
        const char* what;
        // Sets up the trouble after the loop has put both fakes back, so no case inherits anything
        // from the one before.
        std::function<void()> arrange;
    } cases[] = {
        // The two changes cancel out in the total and are back by the end: only the second sizing sees them.
        {"P and Q size themselves again differently",
         [] {
             // Three rounds of sizes: 4 + 3, 3 + 4 and 4 + 3, a total of 7 each time. A check of
             // the total, or of first against last, would miss the swap.
             g_fake[0].sizes = {4, 3, 4};
             g_fake[1].sizes = {3, 4, 3};
         }},
        {"P's size changes while it writes", [] { g_fake[0].sizes = {4, 4, 5}; }},
        {"P's write fails", [] { g_fake[0].write_ok = 0; }},
        {"P refuses what it wrote", [] { g_fake[0].valid = 0; }},
        {"a guard stops being ready while P writes", [] { g_fake[0].on_write = [] { g_wait_ready = 0; }; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Fake also sets size_calls to 0, without which the list of sizes would start
        // partway through.
        g_fake[0] = Fake{};
        g_fake[0].payload = "PPPP";
        g_fake[1] = Fake{};
        g_fake[1].payload = "qqq";
        g_wait_ready = 1;
        c.arrange();
        block = reinterpret_cast<uint8_t*>(&size);
        size = 99;
        EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 0);
        // After a failure, even one in the middle of writing, the caller is left with no block to
        // free.
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // A guard that is not ready stops capture before any provider is asked.
    g_fake[0] = Fake{};
    g_fake[0].payload = "PPPP";
    g_wait_ready = 0;
    EXPECT_EQ(psx_mod_snapshot_ready(), 0);
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 0);
    // size_calls was reset with the fake above, so 0 means the guards were asked before the first
    // size().
    EXPECT_EQ(g_fake[0].size_calls, 0u);

    // A provider's own ready callback holds it off too; a guard whose package
    // is not in the plan never does.
    mod_snapshot_clear_for_tests();
    g_fake[0] = Fake{};
    g_fake[0].payload = "PPPP";
    const PSXModSnapshotProvider p = fake<0>(2, true);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.p", &p), 1);  // first by name
    // Sorts after snap.p, so a walk through the names passes the ready provider first and then
    // this guard, which must be skipped.
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.z.idle", wait_ready, 0, nullptr), 1);
    activate({"snap.p"});
    g_wait_ready = 0;
    EXPECT_EQ(psx_mod_snapshot_ready(), 1);
    ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    EXPECT_EQ(take(block, size), cat({header(1), record(2, "snap.p", "PPPP")}));
    g_fake[0].ready = 0;
    // The successful capture above has already asked for sizes, so the count must restart for the
    // check below to mean anything.
    g_fake[0].size_calls = 0;
    EXPECT_EQ(psx_mod_snapshot_ready(), 0);
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(g_fake[0].size_calls, 0u) << "refused before it is asked for its size";

    // Registrations but none active: success without a block.
    g_fake[0].ready = 1;
    activate({});
    block = reinterpret_cast<uint8_t*>(&size);
    size = 99;
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(size, 0u);
    const AtPageEnd empty(header(0));  // a block holds at least one record
    EXPECT_EQ(psx_mod_snapshot_validate(empty.data(), empty.size()), 0);
}

TEST_F(SnapshotRecords, ABlockMayFillSixteenMebibytesAndNoMore)
{
    constexpr uint32_t kLimit = 16u << 20;
    const PSXModSnapshotProvider big = fake<0>(1);
    // What is left after the block header (16), the record's three words (12) and the name
    // "snap.big" (8): 16777216 - 36 = 16777180 bytes.
    g_fake[0].payload.assign(kLimit - 16 - 12 - 8, 'b');
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.big", &big), 1);
    activate({"snap.big"});
    uint8_t* block = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    // Exactly at the limit, which is still allowed.
    ASSERT_EQ(size, kLimit);
    Bytes full = take(block, size);
    EXPECT_EQ(psx_mod_snapshot_validate(full.data(), kLimit), 1);
    // The services are a global, so the old set is put back as soon as the installed one has been
    // copied; later tests don't see the change.
    const PsxModSnapshotServices before = g_mod_snapshot_services;
    mod_snapshot_install_services();
    const PsxModSnapshotServices s = g_mod_snapshot_services;
    g_mod_snapshot_services = before;
    EXPECT_EQ(s.psx_mod_snapshot_validate(full.data(), kLimit), 1) << "through the state image's services";
    g_log.clear();
    // Unlike the plain function, read in the services reports whether the block was taken.
    EXPECT_EQ(s.psx_mod_snapshot_read(full.data(), kLimit), 1);
    ASSERT_EQ(g_log.size(), 1u);
    // The log entry is the 7 characters of "read 0:" followed by the payload, so its length shows
    // that nothing was cut off.
    EXPECT_EQ(g_log[0].size(), 7 + full.size() - 16 - 12 - 8) << "read 0: and the whole payload";

    // One byte more makes the block 16777217 bytes, one over the limit.
    g_fake[0].payload.push_back('b');
    g_fake[0].writes = 0;
    block = reinterpret_cast<uint8_t*>(&size);
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(g_fake[0].writes, 0u) << "refused on its size alone";
    // The same block one byte longer, every field consistent, is still too long.
    full.push_back('b');
    // The payload length is the third word of the first record, at offset 16 + 8. It goes from
    // 0xFFFFDC to 0xFFFFDD, so changing its lowest byte is enough and only the total size is left
    // to refuse.
    full[16 + 8] = uint8_t((kLimit - 16 - 12 - 8 + 1) & 0xFF);
    EXPECT_EQ(psx_mod_snapshot_validate(full.data(), kLimit + 1), 0);
}

TEST_F(SnapshotRecords, ObserversOfActivePackagesHearEachLoadOncePerCallback)
{
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", heard_a), 1);
    mod_snapshot_clear_for_tests();  // forgets the name
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", heard_a), 1);
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.r", heard_b), 1);
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.z", heard_c), 1);  // no package
    // The same callback as for snap.p under a second active name: it must still be called just
    // once for a load.
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.q", heard_a), 1);
    const std::string longest = "snap." + std::string(91, 'o');  // 96 bytes, the longest name
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer(longest.c_str(), heard_c), 1);
    activate({"snap.p", "snap.q", "snap.r", longest});
    const uint8_t image[5] = {1, 2, 3, 4, 5};
    // Without an image or with a length of 0 there is nothing to report, so no observer is called.
    psx_mod_snapshot_notify_loaded(nullptr, 5);
    psx_mod_snapshot_notify_loaded(image, 0);
    EXPECT_TRUE(g_heard.empty());
    psx_mod_snapshot_notify_loaded(image, 5);
    // Five names are registered: snap.z has no package, and snap.p and snap.q share heard_a, which
    // leaves three calls. They come in the order of registration; by name the long "snap.oo..."
    // would have put 'c' first.
    ASSERT_EQ(g_heard.size(), 3u);
    EXPECT_EQ(g_heard[0].who, 'a');
    EXPECT_EQ(g_heard[1].who, 'b');
    EXPECT_EQ(g_heard[2].who, 'c');
    for (const Heard& h : g_heard) {
        // Compares addresses, not contents: observers get the caller's buffer itself.
        EXPECT_EQ(h.image, image);
        EXPECT_EQ(h.size, 5u);
    }

    // After a clear only the observers registered since are told.
    mod_snapshot_clear_for_tests();
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.q", heard_a), 1);
    g_heard.clear();
    psx_mod_snapshot_notify_loaded(image, 5);
    ASSERT_EQ(g_heard.size(), 1u);
    EXPECT_EQ(g_heard[0].who, 'a');
}

TEST_F(SnapshotRecords, TheStateImageCodeIsHandedTheseFunctions)
{
    const PsxModSnapshotServices before = g_mod_snapshot_services;
    mod_snapshot_install_services();
    const PsxModSnapshotServices s = g_mod_snapshot_services;
    g_mod_snapshot_services = before;
    EXPECT_EQ(s.psx_mod_snapshot_ready, psx_mod_snapshot_ready);
    EXPECT_EQ(s.psx_mod_snapshot_layout_cookie, psx_mod_snapshot_layout_cookie);
    EXPECT_EQ(s.psx_mod_snapshot_layout_cookie_matches, psx_mod_snapshot_layout_cookie_matches);
    EXPECT_EQ(s.psx_mod_netplay_savestates_supported, psx_mod_netplay_savestates_supported);
    EXPECT_EQ(s.psx_mod_netplay_has_state_digest, psx_mod_netplay_has_state_digest);
    // This entry can't be compared by address like those above, because it cuts the title's digest
    // to 32 bits; its result is compared instead.
    ASSERT_NE(s.psx_mod_netplay_state_digest, nullptr);
    EXPECT_EQ(s.psx_mod_netplay_state_digest(), uint32_t(psx_mod_netplay_state_digest()));

    two_providers();
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", heard_a), 1);
    uint8_t* block = nullptr;
    size_t length = 0;
    ASSERT_EQ(s.psx_mod_snapshot_capture(&block, &length), 1);
    EXPECT_EQ(take(block, uint32_t(length)), good());
    // Through the services the length may be left out, whereas psx_mod_snapshot_capture itself
    // refuses a null size.
    ASSERT_EQ(s.psx_mod_snapshot_capture(&block, nullptr), 1);
    std::free(block);

    // Lengths past 32 bits are refused, not cut down to a length that would fit.
    const Bytes g = good();
    // 2^32 + 59: cut to 32 bits it would be 59, the block's true length, and the bad length would
    // pass unnoticed.
    const size_t wrapped = (size_t(1) << 32) + g.size();
    g_log.clear();
    EXPECT_EQ(s.psx_mod_snapshot_validate(g.data(), g.size()), 1);
    EXPECT_EQ(s.psx_mod_snapshot_validate(g.data(), wrapped), 0);
    EXPECT_EQ(s.psx_mod_snapshot_read(g.data(), wrapped), 0);
    const Bytes longer = cat({g, Bytes{0}});
    EXPECT_EQ(s.psx_mod_snapshot_read(longer.data(), longer.size()), 0);
    // The successful validate above and the capture left "validate" entries. Only those starting
    // with 'r' matter here, since a refused read must not reach a read callback.
    g_log.erase(std::remove_if(g_log.begin(), g_log.end(), [](const std::string& l) { return l[0] != 'r'; }),
                g_log.end());
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(s.psx_mod_snapshot_read(g.data(), g.size()), 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"read 0:PPPP", "read 1:qqq"}));

    s.psx_mod_snapshot_notify_loaded(g.data(), g.size());
    s.psx_mod_snapshot_notify_loaded(g.data(), (size_t(1) << 32) + 7);
    ASSERT_EQ(g_heard.size(), 2u);
    EXPECT_EQ(g_heard[0].size, g.size());
    // The notice treats a length past 32 bits differently from validate and read: observers are
    // still told, with the largest 32-bit value in place of the real length. Cut down it would
    // have been 7.
    EXPECT_EQ(g_heard[1].size, UINT32_MAX);
}

// The tables as the program starts, before anything is registered or cleared:
// a fresh copy of the test program, so nothing earlier has touched them.
TEST(SnapshotRecordsAtStart, TheTablesStartEmpty)
{
    // In this style the child starts the test program again and runs only this test. A plain fork
    // would inherit tables that earlier tests had filled and cleared.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Returns what went wrong, or an empty string. The checks run in the child, where a failed
    // EXPECT would not reach the parent's results.
    auto fresh = []() -> std::string {
        for (int i = 0; i < 8; ++i)
            if (psx_mod_register_snapshot_guard(("snap.l" + std::to_string(i)).c_str(), nullptr, 3, legacy_validate) != 1)
                return "legacy guard " + std::to_string(i);
        // Eight legacy guards and these 56 fill the registry's 64 places, so the starting table
        // must have been empty.
        for (int i = 8; i < 64; ++i)
            if (psx_mod_register_snapshot_guard(("snap.g" + std::to_string(i)).c_str(), nullptr, 0, nullptr) != 1)
                return "guard " + std::to_string(i);
        if (psx_mod_register_snapshot_guard("snap.g64", nullptr, 0, nullptr) != 0) return "a 65th registration";
        // The registry is full at this point, so these succeed only if observers have a table of
        // their own with 64 places.
        for (int i = 0; i < 64; ++i)
            if (psx_mod_register_snapshot_loaded_observer(("snap.o" + std::to_string(i)).c_str(), heard_a) != 1)
                return "observer " + std::to_string(i);
        return "";
    };
    // The child prints the reason before it exits. Success needs both exit code 0 and an empty
    // stderr, and a failure shows the printed text in the report.
    EXPECT_EXIT(
        {
            const std::string failure = fresh();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}

// The title's state digest reaches the state image cut to 32 bits. A title
// profile is kept for the process, so this runs in a fresh copy too.
TEST(SnapshotRecordsAtStart, TheTitleStateDigestReachesTheStateImage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto digest = []() -> std::string {
        // Static, so the profile outlives this function, as it is registered by address.
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "2.0";
        title.state_digest = [] { return uint64_t(0x123456789ABCDEF0ull); };
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        // The title's profile is registered first and netplay turned on after it; both are done
        // before the services are asked for the digest.
        psx_mod_netplay_set_active(1);
        mod_snapshot_install_services();
        const PsxModSnapshotServices s = g_mod_snapshot_services;
        if (s.psx_mod_netplay_has_state_digest() != 1) return "no digest";
        // The low half of 0x123456789ABCDEF0. The two halves differ, so taking the upper one would
        // be noticed.
        if (s.psx_mod_netplay_state_digest() != 0x9ABCDEF0u) return "digest " + std::to_string(s.psx_mod_netplay_state_digest());
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = digest();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}
