// The runtime menu model: pages built from section paths, navigation,
// value changes, confirmation by a second press and the input rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui/runtime/runtime_ui.h"

namespace {

// The application's side of the menu as plain data. The callbacks reach it through user_data, so a
// test prepares values and disabled rows here, then reads back what the model called.
struct Host {
    // A key missing from this map counts as a value that can't be read.
    std::map<std::string, int> values;
    std::map<std::string, bool> disabled;
    std::vector<std::string> actions;
    // Holds 1 for an opening and 0 for a closing, in the order they were reported.
    std::vector<int> visibility;
    int changes = 0;
};

Host* host_of(void* u) { return static_cast<Host*>(u); }

int get(void* u, const TolvikRuntimeUiItem* it, int* out)
{
    auto& v = host_of(u)->values;
    auto f = v.find(it->key);
    // Returns 0 and leaves *out alone when the key is missing; the model then shows "?" for the
    // value.
    if (f == v.end()) return 0;
    *out = f->second;
    return 1;
}
// Accepts whatever it is given, so any clamping or wrapping the tests see was done by the model
// before the call.
int set(void* u, const TolvikRuntimeUiItem* it, int value, int)
{
    host_of(u)->values[it->key] = value;
    return 1;
}
int action(void* u, const TolvikRuntimeUiItem* it)
{
    host_of(u)->actions.push_back(it->key);
    return 1;
}
// Looking up an unknown key adds it as false, so rows count as enabled unless a test disabled
// them. A null key is looked up as an empty one, since std::string can't be built from null.
int enabled(void* u, const TolvikRuntimeUiItem* it) { return host_of(u)->disabled[it->key ? it->key : ""] ? 0 : 1; }
void changed(void* u) { ++host_of(u)->changes; }
void visible(void* u, int open) { host_of(u)->visibility.push_back(open); }

// Fills in a toggle from 0 to 1 unless told otherwise, with the key as its label. Only the
// pointers are stored, so strings passed in must outlive the item.
TolvikRuntimeUiItem item(const char* key, const char* section, int kind = TOLVIK_UI_TOGGLE, int min = 0, int max = 1,
                         int step = 1)
{
    TolvikRuntimeUiItem it{};
    it.key = key;
    it.section = section;
    it.label = key;
    it.kind = kind;
    it.min = min;
    it.max = max;
    it.step = step;
    return it;
}

// Keeps the host, the items and the model together. The model is given the addresses of host and
// of the items, so a Menu must not be copied, and items must not grow after construction. The
// destructor frees the model before the members it refers to.
struct Menu {
    Host host;
    std::vector<TolvikRuntimeUiItem> items;
    TolvikRuntimeUi* ui = nullptr;
    explicit Menu(std::vector<TolvikRuntimeUiItem> list, uint8_t nav = 0) : items(std::move(list))
    {
        TolvikRuntimeUiDesc d{};
        d.items = items.data();
        d.item_count = items.size();
        d.user_data = &host;
        d.get_value = get;
        d.set_value = set;
        d.run_action = action;
        d.is_enabled = enabled;
        d.on_changed = changed;
        d.on_visibility = visible;
        d.nav_flags = nav;
        ui = tolvik_runtime_ui_create(&d);
    }
    ~Menu() { tolvik_runtime_ui_destroy(ui); }
    // Writes the current page as text: items by key, folders by name in brackets. An entry without
    // an item is a folder, and its name comes back through the buffer.
    std::vector<std::string> page()
    {
        std::vector<std::string> out;
        char name[256];
        for (size_t i = 0; i < tolvik_runtime_ui_page_entry_count(ui); ++i) {
            const TolvikRuntimeUiItem* it = tolvik_runtime_ui_page_entry(ui, i, name, sizeof name);
            out.push_back(it ? std::string(it->key) : "[" + std::string(name) + "]");
        }
        return out;
    }
    // Sends a press, or a held key's repeat when repeat is 1. The result is dropped; tests that
    // care call the function directly.
    void in(int code, int repeat = 0) { tolvik_runtime_ui_handle_input(ui, code, 1, repeat); }
};

std::vector<std::string> sections(const TolvikRuntimeUi* ui)
{
    return std::vector<std::string>(ui->section_names, ui->section_names + ui->section_count);
}

}  // namespace

TEST(RuntimeUi, SectionsAndFoldersFromPaths)
{
    // Items with a null or empty section join "c" under Settings. Paths with a leading, trailing
    // or doubled slash are refused, so the three bad items appear nowhere. Graphics2 shares its
    // first letters with Graphics but is a section of its own.
    Menu m({item("a", nullptr), item("b", ""), item("c", "Settings"), item("bad1", "/A"), item("bad2", "A/"),
            item("bad3", "A//B"), item("g1", "Graphics"), item("g2", "Graphics/Advanced"),
            item("g3", "Graphics/Advanced"), item("g4", "Graphics/Extra/Deep"), item("x", "Graphics2")});
    ASSERT_NE(m.ui, nullptr);
    EXPECT_EQ(sections(m.ui), (std::vector<std::string>{"Settings", "Graphics", "Graphics2"}));
    tolvik_runtime_ui_enter_section(m.ui, 0);
    EXPECT_EQ(m.page(), (std::vector<std::string>{"a", "b", "c"}));
    tolvik_runtime_ui_enter_section(m.ui, 1);
    // Two items in Advanced still give one folder row. Extra gets a row although it holds no item
    // itself, just the deeper folder with g4.
    EXPECT_EQ(m.page(), (std::vector<std::string>{"g1", "[Advanced]", "[Extra]"}));
    // Folders are entered by row on the page, items included: row 0 is g1, row 1 Advanced and row
    // 2 Extra.
    ASSERT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 2), 1);
    EXPECT_EQ(m.page(), (std::vector<std::string>{"[Deep]"}));
    ASSERT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 1);
    char title[256];
    tolvik_runtime_ui_page_title(m.ui, title, sizeof title);
    EXPECT_STREQ(title, "Graphics > Extra > Deep");
    EXPECT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 0) << "an item row is no folder";
    // Leaving selects the row the folder was entered from.
    EXPECT_EQ(tolvik_runtime_ui_leave_folder(m.ui), 1);
    EXPECT_EQ(tolvik_runtime_ui_leave_folder(m.ui), 1);
    EXPECT_EQ(m.ui->row, 2u);
    // Two folders were entered, so a third leave finds the section's top page and returns 0.
    EXPECT_EQ(tolvik_runtime_ui_leave_folder(m.ui), 0);
}

TEST(RuntimeUi, FolderDepthAndPathLimits)
{
    // Nine folders below the section, one more than can be entered.
    std::string deep = "S";
    for (int i = 0; i < 9; ++i) deep += "/F";
    // The first folder's path is 2 + 180 = 182 characters and fits. The second adds a slash and 20
    // more, which makes 203 and passes the limit of 191.
    std::string wide = "T/" + std::string(180, 'a') + "/" + std::string(20, 'b');
    // The items point into both strings, so these are declared before the menu and destroyed after
    // it.
    Menu m({item("deep", deep.c_str()), item("wide", wide.c_str())});
    tolvik_runtime_ui_enter_section(m.ui, 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 1) << i;
    EXPECT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 0) << "a ninth level";
    tolvik_runtime_ui_enter_section(m.ui, 1);
    ASSERT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 1);
    EXPECT_EQ(tolvik_runtime_ui_enter_folder(m.ui, 0), 0) << "the path would pass 191 characters";
}

TEST(RuntimeUi, NavigationWrapsAndSkipsDisabledRows)
{
    Menu m({item("r0", "S"), item("r1", "S"), item("r2", "S"), item("r3", "S"), item("r4", "S")});
    // The first press opens the menu on its section list; accept then goes into the section, where
    // up from row 0 must wrap to row 4.
    m.in(TOLVIK_UI_IN_MENU);
    m.in(TOLVIK_UI_IN_ACCEPT);
    ASSERT_TRUE(m.ui->in_section);
    m.in(TOLVIK_UI_IN_UP);
    EXPECT_EQ(m.ui->row, 4u);
    m.in(TOLVIK_UI_IN_DOWN);
    EXPECT_EQ(m.ui->row, 0u);

    Menu skip({item("a", "S"), item("b", "S"), item("c", "S")}, TOLVIK_UI_NAV_SKIP_DISABLED);
    // Disabled before opening, because entering the section already looks for the first row that
    // can be selected.
    skip.host.disabled["a"] = skip.host.disabled["b"] = true;
    tolvik_runtime_ui_open(skip.ui);
    tolvik_runtime_ui_enter_section(skip.ui, 0);
    EXPECT_EQ(skip.ui->row, 2u) << "the first enabled row";
    skip.in(TOLVIK_UI_IN_DOWN);
    EXPECT_EQ(skip.ui->row, 2u) << "every other row is disabled";
    // With no enabled row left, the search must end and leave the selection where it was.
    skip.host.disabled["c"] = true;
    skip.in(TOLVIK_UI_IN_UP);
    EXPECT_EQ(skip.ui->row, 2u);
}

TEST(RuntimeUi, ValueChanges)
{
    const char* labels[] = {"A", "B", "C"};
    const int32_t values[] = {10, 20, 30};
    TolvikRuntimeUiItem range = item("range", "S", TOLVIK_UI_RANGE, 0, 100, 10);
    // Without choice_values the stored value is the label's position, 0 to 2. The listed item
    // shares the labels but stores 10, 20 or 30.
    TolvikRuntimeUiItem choice = item("choice", "S", TOLVIK_UI_CHOICE, 0, 2);
    choice.choices = labels;
    choice.choice_count = 3;
    TolvikRuntimeUiItem listed = choice;
    listed.key = "listed";
    listed.choice_values = values;
    TolvikRuntimeUiItem toggle = item("toggle", "S");
    Menu m({range, choice, listed, toggle});
    // Two awkward starts: 95 is less than one step from the maximum, and 99 is not among the
    // listed values.
    m.host.values = {{"range", 95}, {"choice", 2}, {"listed", 99}, {"toggle", 0}};
    tolvik_runtime_ui_open(m.ui);
    tolvik_runtime_ui_enter_section(m.ui, 0);

    // The cases run in order on the same host, so a row starts from what the one before left:
    // range goes from 95 to 100, stays there, then drops to 90.
    struct Case {
        size_t row;
        int code, repeat;
        const char* key;
        int want;
    } cases[] = {
        {0, TOLVIK_UI_IN_RIGHT, 0, "range", 100},   // clamped at max
        {0, TOLVIK_UI_IN_RIGHT, 0, "range", 100},   // no change, no wrap
        {0, TOLVIK_UI_IN_LEFT, 0, "range", 90},
        {1, TOLVIK_UI_IN_RIGHT, 0, "choice", 0},    // labels wrap
        {2, TOLVIK_UI_IN_RIGHT, 0, "listed", 20},   // a value missing from the list steps from the first
        {3, TOLVIK_UI_IN_RIGHT, 1, "toggle", 0},    // a repeat does not flip a toggle
        {3, TOLVIK_UI_IN_ACCEPT, 0, "toggle", 1},
    };
    for (const Case& c : cases) {
        // The row is set directly, which keeps navigation out of this test.
        m.ui->row = c.row;
        m.in(c.code, c.repeat);
        EXPECT_EQ(m.host.values[c.key], c.want) << c.key;
    }
    // Seven inputs but five changes: the step right at the maximum and the repeated toggle leave
    // the value as it was and must not be reported.
    EXPECT_EQ(m.host.changes, 5);
    EXPECT_STREQ(m.ui->status_text, "Saved");
    char v[96];
    // The host now holds 20, second in the list, so the text is the second label and not the
    // number.
    tolvik_runtime_ui_item_value(m.ui, &m.items[2], v, sizeof v);
    EXPECT_STREQ(v, "B");
    m.host.values.erase("range");
    tolvik_runtime_ui_item_value(m.ui, &m.items[0], v, sizeof v);
    EXPECT_STREQ(v, "?");
}

TEST(RuntimeUi, ConfirmationNeedsASecondPressWhileTheStatusShows)
{
    Menu m({item("quit", "S", TOLVIK_UI_ACTION), item("other", "S", TOLVIK_UI_ACTION)});
    // Prompts are matched to items by position: the first belongs to "quit", the second to
    // "other".
    const char* prompts[2] = {"Press again to quit", "Press again for other"};
    m.ui->owned_items = m.items.data();  // the prompts belong to the model's own items
    m.ui->confirm_prompts = prompts;
    tolvik_runtime_ui_open(m.ui);
    tolvik_runtime_ui_enter_section(m.ui, 0);
    m.in(TOLVIK_UI_IN_ACCEPT);
    EXPECT_TRUE(m.host.actions.empty());
    EXPECT_STREQ(m.ui->status_text, "Press again to quit");
    m.ui->row = 1;
    m.in(TOLVIK_UI_IN_ACCEPT);  // another confirmable item becomes the pending one
    // Going back to "quit" asks afresh, because only one item can be pending and "other" has taken
    // its place.
    m.ui->row = 0;
    m.in(TOLVIK_UI_IN_ACCEPT);
    EXPECT_TRUE(m.host.actions.empty());
    // "quit" was pending again at this point. With the status gone, the next press only asks once
    // more, and the one after it runs the action.
    m.ui->status_frames = 0;  // the status line expired
    m.in(TOLVIK_UI_IN_ACCEPT);
    EXPECT_TRUE(m.host.actions.empty());
    m.in(TOLVIK_UI_IN_ACCEPT);
    EXPECT_EQ(m.host.actions, std::vector<std::string>{"quit"});
    EXPECT_STREQ(m.ui->status_text, "Done");
    // Both pointers lead to memory the test owns, a vector's buffer and a local array. They are
    // cleared before the menu's destructor hands the model to destroy, which must not take them
    // for its own.
    m.ui->owned_items = nullptr;
    m.ui->confirm_prompts = nullptr;
}

TEST(RuntimeUi, InputWhileClosedAndOpen)
{
    Menu m({item("a", "S")});
    // The result tells whether the menu used the input: 0 while it is closed, so the key is left
    // to the game, and 1 once it is open.
    EXPECT_EQ(tolvik_runtime_ui_handle_input(m.ui, TOLVIK_UI_IN_DOWN, 1, 0), 0);
    EXPECT_EQ(tolvik_runtime_ui_handle_input(m.ui, TOLVIK_UI_IN_MENU, 1, 1), 0) << "a repeat does not open";
    EXPECT_EQ(tolvik_runtime_ui_handle_input(m.ui, TOLVIK_UI_IN_MENU, 1, 0), 1);
    EXPECT_EQ(tolvik_runtime_ui_handle_input(m.ui, TOLVIK_UI_IN_DOWN, 0, 0), 1) << "releases are swallowed";
    m.in(TOLVIK_UI_IN_ACCEPT);
    // Back goes one level at a time: first from the section to the section list, with the menu
    // still open, then out of the menu.
    m.in(TOLVIK_UI_IN_BACK);
    EXPECT_FALSE(m.ui->in_section);
    EXPECT_TRUE(m.ui->open);
    m.in(TOLVIK_UI_IN_BACK);
    EXPECT_FALSE(m.ui->open);
    // One opening and one closing; the repeat that was refused reported nothing.
    EXPECT_EQ(m.host.visibility, (std::vector<int>{1, 0}));
    // A description without items gives no model, so callers must be ready for null.
    TolvikRuntimeUiDesc empty{};
    EXPECT_EQ(tolvik_runtime_ui_create(&empty), nullptr);
}
