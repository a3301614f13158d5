// The host-control commands: key, button and mouse events land in the real
// event queue as a player's would; pause, window size, display aspect,
// scanlines, debug keys and the menu host go through a presentation double.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_host_hooks.h"
#include "diagnostics/debug_present_hooks.h"
#include "platform/platform_input.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Drives the debug server with one-line JSON requests and checks both the reply text and what the
// request caused. Key, button and mouse requests are checked by draining the platform event queue,
// so each group of requests is followed by a drain that leaves the queue empty for the next. The
// other requests end in hook functions that record their arguments in a per-test recorder and
// answer with results the test can change midway. Hooks are also swapped out or cleared during a
// test to show what the server replies without them.
struct Present {
    std::vector<std::string> pushes;
    // The push result is both returned and added to the depth, so setting it to 0 models a refused
    // pause that leaves the depth where it was.
    int push_result = 1, depth = 0, pops = 0;
    std::vector<std::pair<int, int>> sizes;
    int size_result = 1;
    // Each entry is num, den, adaptive, in that order.
    std::vector<std::vector<int>> aspects;
    int aspect_result = 1;
    int scan_on = 0;
    // 0.25 is exact in binary, so it can be compared with == after a round trip and reads as 25
    // percent.
    float scan_strength = 0.25f;
    std::vector<std::pair<int, float>> scan_sets;
    std::vector<int> keys;
    int key_result = 1;
    // Holds quotes and a backslash on purpose, as those would break the JSON reply if they were
    // copied into it unchanged.
    std::string key_state = "grid \"on\" \\ ok";
};
// The hook lambdas capture nothing, so they reach the running test's recorder through this
// pointer. It is set only between SetUp and TearDown, and a hook called outside that span would
// dereference null.
Present* p = nullptr;

DebugPresentHooks present_hooks()
{
    DebugPresentHooks k{};
    k.pause_push = [](const char* reason) {
        p->pushes.push_back(reason);
        p->depth += p->push_result;
        return p->push_result;
    };
    k.pause_pop = [] {
        ++p->pops;
        --p->depth;
    };
    k.pause_depth = [] { return p->depth; };
    k.window_size = [](int w, int h) {
        // Recorded before the result is returned, so refused sizes show up in the list as well.
        p->sizes.push_back({w, h});
        return p->size_result;
    };
    k.display_aspect = [](int num, int den, int adaptive) {
        p->aspects.push_back({num, den, adaptive});
        return p->aspect_result;
    };
    k.get_scanlines = [](float* strength) {
        *strength = p->scan_strength;
        return p->scan_on;
    };
    k.set_scanlines = [](int on, float strength) {
        p->scan_sets.push_back({on, strength});
        // Keeps the new values so that the next get_scanlines call returns them; the server's
        // reply depends on that.
        p->scan_on = on;
        p->scan_strength = strength;
        return 1;
    };
    k.toggle_key = [](int key, char* state, int size) {
        p->keys.push_back(key);
        std::snprintf(state, size_t(size), "%s", p->key_state.c_str());
        return p->key_result;
    };
    return k;
}

class HostCommands : public PolledDebugServer {
protected:
    // The recorder pointer is set before the hooks that use it are installed.
    void SetUp() override
    {
        p = &present_;
        g_debug_present_hooks = present_hooks();
        // SDL reads this variable when its video side starts, so it has to be set before
        // input_init. The dummy driver needs no real display.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        // Throws away events raised by the start-up itself, so that a test's first drain holds
        // only what it asked for.
        drain();
    }
    // The hooks go before the pointer is cleared, so no installed hook is left that would follow a
    // null pointer.
    void TearDown() override
    {
        drain();
        g_debug_present_hooks = {};
        g_debug_host_hooks = {};
        p = nullptr;
    }
    // Pumps the queue once and returns copies in arrival order; the tests rely on that order to
    // tell a press from its release.
    static std::vector<platform::InputEvent> drain()
    {
        std::vector<platform::InputEvent> out;
        platform::pump_input_events([&](const platform::InputEvent& e) { out.push_back(e); });
        return out;
    }
    // The false argument makes malformed JSON come back as a discarded value instead of throwing a
    // parse exception.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
    Present present_;
};

TEST_F(HostCommands, KeysButtonsAndTheMouseArriveAsTheirEvents)
{
    namespace et = platform::event_type;
    const int space = platform::scancode_from_name("Space");
    ASSERT_NE(space, 0);

    // Without "down": a press and its release, with the modifiers.
    EXPECT_EQ(ask(R"({"cmd":"host_key","id":2,"name":"Space","mod":3})"), "{\"id\":2,\"ok\":true}\n");
    std::vector<platform::InputEvent> events = drain();
    // An ASSERT rather than an EXPECT, because the lines below index the vector and must not run
    // if it is shorter.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, et::kKeyDown);
    EXPECT_EQ(events[0].scancode, space);
    EXPECT_EQ(events[0].mods, 3);
    EXPECT_EQ(events[1].type, et::kKeyUp);
    EXPECT_EQ(events[1].scancode, space);
    // "down" 1 or 0: that one event.
    EXPECT_EQ(ask_json(R"({"cmd":"host_key","name":"Space","down":1})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, et::kKeyDown);
    // A request without "mod" yields no modifiers, and the 3 from the earlier request does not
    // linger.
    EXPECT_EQ(events[0].mods, 0);
    EXPECT_EQ(ask_json(R"({"cmd":"host_key","name":"Space","down":0})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, et::kKeyUp);
    EXPECT_EQ(ask(R"({"cmd":"host_key","id":3,"name":"NoSuchKey"})"), "{\"id\":3,\"ok\":false}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"host_key"})")["ok"], false);
    // Covers both refusals above: neither an unknown name nor a missing one may leave an event
    // behind.
    EXPECT_TRUE(drain().empty());

    const int south = platform::gamepad_button_from_string("a");
    ASSERT_GE(south, 0);
    EXPECT_EQ(ask_json(R"({"cmd":"host_button","name":"a"})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, et::kGamepadButtonDown);
    EXPECT_EQ(events[0].button, south);
    EXPECT_EQ(events[1].type, et::kGamepadButtonUp);
    // A "down" of 5 counts as pressed and gives the single press event, just as 1 does for a key.
    EXPECT_EQ(ask_json(R"({"cmd":"host_button","name":"a","down":5})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, et::kGamepadButtonDown);
    EXPECT_EQ(ask_json(R"({"cmd":"host_button","name":"nope"})")["ok"], false);

    // The mouse moves to x, y, then clicks there, or turns the wheel.
    EXPECT_EQ(ask(R"({"cmd":"host_mouse","id":4,"x":120,"y":45})"), "{\"id\":4,\"ok\":true}\n");
    events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, et::kMouseMotion);
    EXPECT_EQ(std::vector<float>({events[0].x, events[0].y}), std::vector<float>({120, 45}));
    EXPECT_EQ(events[1].type, et::kMouseButtonDown);
    EXPECT_EQ(events[2].type, et::kMouseButtonUp);
    // With "wheel" given, the click is left out: two events, a motion and a wheel turn, instead of
    // three.
    EXPECT_EQ(ask_json(R"({"cmd":"host_mouse","wheel":-2,"x":3,"y":4})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, et::kMouseMotion);
    EXPECT_EQ(events[1].type, et::kMouseWheel);
    EXPECT_LT(events[1].y, 0.0f);
    // Without a position: a click at the window's corner.
    EXPECT_EQ(ask_json(R"({"cmd":"host_mouse"})")["ok"], true);
    events = drain();
    ASSERT_EQ(events.size(), 3u);
    // Reads the position of the motion and of the button press, so the click itself must carry 0,
    // 0 too.
    EXPECT_EQ(std::vector<float>({events[0].x, events[0].y, events[1].x, events[1].y}),
              std::vector<float>({0, 0, 0, 0}));
    EXPECT_EQ(events[1].type, et::kMouseButtonDown);
}

TEST_F(HostCommands, PauseWindowAndAspectGoThroughThePresentation)
{
    EXPECT_EQ(ask(R"({"cmd":"host_pause","id":5,"on":1})"), "{\"id\":5,\"ok\":true,\"depth\":1}\n");
    EXPECT_EQ(present_.pushes, std::vector<std::string>{"debug"});
    // Without "on" the request only reports: the depth stays 1 and nothing is pushed.
    EXPECT_EQ(ask(R"({"cmd":"host_pause","id":6})"), "{\"id\":6,\"ok\":true,\"depth\":1}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"host_pause","on":0})")["depth"], 0);
    EXPECT_EQ(present_.pops, 1);
    // A value other than 0 or 1 does nothing, so the push and pop counts below both stay at 1.
    ask(R"({"cmd":"host_pause","on":2})");
    EXPECT_EQ(present_.pushes.size(), 1u);
    EXPECT_EQ(present_.pops, 1);
    present_.push_result = 0;
    // The refused push adds 0 to the depth, and the refusal shows as ok false.
    EXPECT_EQ(ask_json(R"({"cmd":"host_pause","on":1})")["ok"], false);

    EXPECT_EQ(ask(R"({"cmd":"window_size","id":7,"w":800,"h":600})"), "{\"id\":7,\"ok\":true,\"w\":800,\"h\":600}\n");
    present_.size_result = 0;
    EXPECT_EQ(ask(R"({"cmd":"window_size","id":8,"w":10})"),
              "{\"id\":8,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"window_size","h":70})")["ok"], false);
    // A missing side reaches the hook as -1, and the width of 10 reaches it too although the error
    // text names 64 as the minimum. The command therefore leaves the range check to the hook.
    EXPECT_EQ(present_.sizes, (std::vector<std::pair<int, int>>{{800, 600}, {10, -1}, {-1, 70}}));

    // Terms 1 to 99, 4:3 or wider; adaptive also takes 0:0.
    const std::string refused = "\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}\n";
    EXPECT_EQ(ask(R"({"cmd":"display_aspect","id":9,"num":16,"den":9})"),
              "{\"id\":9,\"ok\":true,\"num\":16,\"den\":9,\"adaptive\":0}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"display_aspect","num":4,"den":3})")["ok"], true);
    // Any terms up to 99 pass when wide enough, and the adaptive value 5 is reduced to 1 in the
    // reply.
    EXPECT_EQ(ask_json(R"({"cmd":"display_aspect","num":99,"den":1,"adaptive":5})")["adaptive"], 1);
    EXPECT_EQ(ask(R"({"cmd":"display_aspect","id":10,"num":0,"den":0,"adaptive":1})"),
              "{\"id\":10,\"ok\":true,\"num\":0,\"den\":0,\"adaptive\":1}\n");
    // Four requests have been accepted by now: 16:9, 4:3, 99:1 and 0:0.
    const size_t accepted = present_.aspects.size();
    EXPECT_EQ(present_.aspects.back(), (std::vector<int>{0, 0, 1}));
    // Each entry breaks one rule or more. 5:4 is 1.25, below 1.333; 100:75 is exactly 4:3 but has
    // a term over 99; 0:1 and 4:0 are half zero, which adaptive does not excuse; the last two lack
    // a term.
    for (const char* bad : {R"("num":0,"den":0)", R"("num":5,"den":4)", R"("num":100,"den":75)",
                            R"("num":0,"den":1,"adaptive":1)", R"("num":4,"den":0,"adaptive":1)",
                            R"("num":99,"den":100)", R"("num":1,"den":1)", R"("num":16)", R"("den":9)"})
        EXPECT_EQ(ask(std::string(R"({"cmd":"display_aspect","id":11,)") + bad + "}"), "{\"id\":11," + refused) << bad;
    EXPECT_EQ(present_.aspects.size(), accepted) << "a refused aspect never reaches the presentation";
    // A valid aspect can still fail, since the hook's own result decides the reply.
    present_.aspect_result = 0;
    EXPECT_EQ(ask_json(R"({"cmd":"display_aspect","num":16,"den":9})")["ok"], false);
    // With no hooks, a request that needs the presentation fails, while releasing a pause still
    // succeeds because there is nothing to release.
    g_debug_present_hooks = {};
    EXPECT_EQ(ask_json(R"({"cmd":"display_aspect","num":16,"den":9})")["ok"], false);
    EXPECT_EQ(ask_json(R"({"cmd":"window_size","w":800,"h":600})")["ok"], false);
    EXPECT_EQ(ask(R"({"cmd":"host_pause","id":12,"on":1})"), "{\"id\":12,\"ok\":false,\"depth\":0}\n");
    EXPECT_EQ(ask(R"({"cmd":"host_pause","id":13,"on":0})"), "{\"id\":13,\"ok\":true,\"depth\":0}\n");
}

TEST_F(HostCommands, ScanlinesDebugKeysAndTheMenuHost)
{
    EXPECT_EQ(ask(R"({"cmd":"scanline","id":2})"), "{\"id\":2,\"ok\":true,\"scanlines\":0,\"strength_pct\":25}\n");
    // Even a request that names no setting calls the setter, passing back the current values.
    EXPECT_EQ(present_.scan_sets, (std::vector<std::pair<int, float>>{{0, 0.25f}}));
    EXPECT_EQ(ask(R"({"cmd":"scanline","id":3,"on":1,"pct":70})"),
              "{\"id\":3,\"ok\":true,\"scanlines\":1,\"strength_pct\":70}\n");
    // Without "pct" the strength stays at 70, and a request without an id is answered with id 0.
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","on":0})"), json::parse(R"({"id":0,"ok":true,"scanlines":0,"strength_pct":70})"));
    // The out-of-range 101 leaves the strength at 70, yet the "on" of the same request still takes
    // effect.
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","on":5,"pct":101})")["strength_pct"], 70);
    EXPECT_EQ(present_.scan_on, 1);
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","pct":100})")["strength_pct"], 100);
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","pct":0})")["strength_pct"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","pct":-1})")["strength_pct"], 0);
    // The reply shows what the presentation kept.
    g_debug_present_hooks.set_scanlines = [](int, float) { return 1; };
    // The setter now stores nothing, so the request for off and 40 percent still reports on: the
    // reply is read back through get_scanlines, not copied from the request.
    EXPECT_EQ(ask_json(R"({"cmd":"scanline","on":0,"pct":40})")["scanlines"], 1);
    // With no getter the reply starts from 0 and 0, and values given in the request are shown as
    // they came.
    g_debug_present_hooks = {};
    EXPECT_EQ(ask(R"({"cmd":"scanline","id":4})"), "{\"id\":4,\"ok\":true,\"scanlines\":0,\"strength_pct\":0}\n");
    EXPECT_EQ(ask(R"({"cmd":"scanline","id":4,"on":1,"pct":33})"),
              "{\"id\":4,\"ok\":true,\"scanlines\":1,\"strength_pct\":33}\n");
    g_debug_present_hooks = present_hooks();

    // Keys 0-9 and 110-112; the state's quotes and backslashes become apostrophes.
    EXPECT_EQ(ask(R"({"cmd":"debug_key","id":5,"key":3})"), "{\"id\":5,\"ok\":true,\"state\":\"grid 'on' ' ok\"}\n");
    for (int key : {0, 9, 110, 112}) EXPECT_EQ(ask_json(R"({"cmd":"debug_key","key":)" + std::to_string(key) + "}")["ok"], true) << key;
    // The nearest neighbours outside both key ranges; each is refused with an empty state.
    for (int key : {-1, 10, 109, 113})
        EXPECT_EQ(ask(R"({"cmd":"debug_key","id":6,"key":)" + std::to_string(key) + "}"),
                  "{\"id\":6,\"ok\":false,\"state\":\"\"}\n")
            << key;
    // Only the accepted keys are listed, so refused ones were stopped before the hook.
    EXPECT_EQ(present_.keys, (std::vector<int>{3, 0, 9, 110, 112}));
    present_.key_result = 0;
    present_.key_state = "off";
    // The state text is passed on even when the hook reports failure.
    EXPECT_EQ(ask_json(R"({"cmd":"debug_key","key":4})"), json::parse(R"({"id":0,"ok":false,"state":"off"})"));
    // Clears this one hook; the reply then carries a fixed text in place of a state.
    g_debug_present_hooks.toggle_key = nullptr;
    EXPECT_EQ(ask(R"({"cmd":"debug_key","id":7,"key":1})"),
              "{\"id\":7,\"ok\":false,\"state\":\"unavailable (debug tools not built)\"}\n");

    EXPECT_EQ(ask(R"({"cmd":"menu_host","id":8})"), "{\"id\":8,\"ok\":true}\n");
    // The hook writes bare members without braces and returns their length; the server places them
    // after "ok" inside its own object.
    g_debug_host_hooks.menu_host_json = [](char* buffer, size_t size) {
        return std::snprintf(buffer, size, "\"open\":true,\"page\":\"%s\"", "video");
    };
    EXPECT_EQ(ask(R"({"cmd":"menu_host","id":9})"), "{\"id\":9,\"ok\":true,\"open\":true,\"page\":\"video\"}\n");
    // A length of 0 means nothing to add, so the reply must have no stray comma after "ok".
    g_debug_host_hooks.menu_host_json = [](char* buffer, size_t) {
        buffer[0] = 0;
        return 0;
    };
    EXPECT_EQ(ask(R"({"cmd":"menu_host","id":10})"), "{\"id\":10,\"ok\":true}\n");
}

}  // namespace
