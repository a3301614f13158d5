/*
 * Splits a menu into a description that a host fills in and a live object that the C functions
 * work on. The host passes items and callbacks to tolvik_runtime_ui_create and hands the returned
 * pointer to the calls that navigate, edit or draw. Items hold labels and limits but no current
 * value: numbers go through get_value and set_value, text through get_text and set_text.
 */
#pragma once
// The in-game menu model of the shared UI library: a flat array of settings
// items grouped into sections and folders, navigation state, a status line,
// confirmation by a second press, text entry and a toast. It knows nothing of
// windows or fonts; hosts feed it input codes and two renderers draw it.
#include <cstddef>
#include <cstdint>

extern "C" {

// The standard table in runtime_ui_standard.cpp writes these as plain numbers, such as 1 for a
// range and 3 for an action, so renumbering here would silently change what its items are.
enum TolvikRuntimeUiKind : int32_t {
    TOLVIK_UI_TOGGLE = 0,
    TOLVIK_UI_RANGE = 1,
    TOLVIK_UI_CHOICE = 2,
    TOLVIK_UI_ACTION = 3,
    TOLVIK_UI_TEXT = 4,
};

// Input codes of tolvik_runtime_ui_handle_input.
enum TolvikRuntimeUiInput : int {
    TOLVIK_UI_IN_MENU = 0,
    TOLVIK_UI_IN_BACK = 1,
    TOLVIK_UI_IN_UP = 2,
    TOLVIK_UI_IN_DOWN = 3,
    TOLVIK_UI_IN_LEFT = 4,
    TOLVIK_UI_IN_RIGHT = 5,
    TOLVIK_UI_IN_ACCEPT = 6,
};

struct TolvikRuntimeUiItem {
    const char* key;
    const char* section;  // "Section/Folder/Sub"; null or empty: "Settings"
    const char* label;
    const char* help;
    int32_t kind;
    int32_t min;
    int32_t max;
    int32_t step;
    const char* const* choices;
    size_t choice_count;
    // Null in the standard items except the view mode, where position and value can differ: with
    // only the adaptive mode added, the values are 0 and 2, so position 1 stands for 2.
    const int32_t* choice_values;
};

// Expanded at the head of both the description and the live menu, so a field added here lands in
// both and shifts the live state behind it. Keep // comments out of the body: the lines are joined
// first, so one would swallow the fields after it.
#define TOLVIK_RUNTIME_UI_DESC_FIELDS                                                   \
    const char* title;                                                                  \
    const char* subtitle;                                                               \
    const TolvikRuntimeUiItem* items;                                                   \
    size_t item_count;                                                                  \
    void* user_data;                                                                    \
    int (*get_value)(void* user, const TolvikRuntimeUiItem* item, int* out);            \
    int (*set_value)(void* user, const TolvikRuntimeUiItem* item, int value, int old);  \
    int (*run_action)(void* user, const TolvikRuntimeUiItem* item);                     \
    int (*is_enabled)(void* user, const TolvikRuntimeUiItem* item);                     \
    void (*on_changed)(void* user);                                                     \
    void (*on_visibility)(void* user, int open);                                        \
    int (*get_text)(void* user, const TolvikRuntimeUiItem* item, char* buf, size_t cap); \
    int (*set_text)(void* user, const TolvikRuntimeUiItem* item, const char* text);     \
    const char* theme_name;                                                             \
    const char* accept_hint;                                                            \
    const char* back_hint;                                                              \
    uint32_t layout_flags;                                                              \
    uint8_t nav_flags;

struct TolvikRuntimeUiDesc {
    TOLVIK_RUNTIME_UI_DESC_FIELDS
};

// Goes in layout_flags, while TOLVIK_UI_NAV_SKIP_DISABLED goes in nav_flags. Both equal 1, so the
// compiler cannot catch a mix-up.
constexpr uint32_t TOLVIK_UI_LAYOUT_TOUCH = 1u << 0;
constexpr uint8_t TOLVIK_UI_NAV_SKIP_DISABLED = 1u << 0;
constexpr size_t TOLVIK_UI_MAX_FOLDER_DEPTH = 8;

struct TolvikRuntimeUi {
    TOLVIK_RUNTIME_UI_DESC_FIELDS
    char** section_names;
    size_t section_count;
    size_t current_section;
    size_t row;
    uint32_t open;
    uint32_t in_section;
    char folder_path[192];
    size_t folder_depth;
    // An index into this array must stay below TOLVIK_UI_MAX_FOLDER_DEPTH, so the last usable one
    // is 7.
    size_t folder_rows[TOLVIK_UI_MAX_FOLDER_DEPTH];
    uint32_t status_frames;
    float status_carry;
    char status_text[160];
    // Set by tolvik_runtime_ui_create_standard once creation has succeeded. It and the three
    // arrays below come from calloc, so they must be released with free.
    TolvikRuntimeUiItem* owned_items;
    // Only the array is allocated; the strings in it are literals or the host's own pointers and
    // must not be freed.
    const char** owned_view_labels;
    int32_t* owned_view_values;
    // Indexed like the item array, with null where an item has no prompt. The array itself is null
    // when neither return to launcher nor quit was chosen, so test it before indexing.
    const char** confirm_prompts;
    const TolvikRuntimeUiItem* pending_confirm;
    uint32_t text_editing;
    char text_buffer[128];
    float backdrop_dim;
    float panel_opacity;
    char toast_title[96];
    char toast_body[320];
};

// The texts are stored in the row itself, with room for 95 bytes and a terminator each, while item
// still points at data held elsewhere.
struct TolvikRuntimeUiRow {
    const TolvikRuntimeUiItem* item;  // null for a section or folder row
    char label[96];
    char value[96];
    int enabled;
};

// The standard builder passes a description from its own stack, so the menu must not keep the desc
// pointer itself. That builder takes a null result as failure and frees its arrays.
TolvikRuntimeUi* tolvik_runtime_ui_create(const TolvikRuntimeUiDesc* desc);
void tolvik_runtime_ui_destroy(TolvikRuntimeUi* ui);
int tolvik_runtime_ui_is_open(const TolvikRuntimeUi* ui);
void tolvik_runtime_ui_open(TolvikRuntimeUi* ui);
void tolvik_runtime_ui_close(TolvikRuntimeUi* ui);

void tolvik_runtime_ui_enter_section(TolvikRuntimeUi* ui, size_t index);
int tolvik_runtime_ui_open_section(TolvikRuntimeUi* ui, const char* name);
void tolvik_runtime_ui_leave_section(TolvikRuntimeUi* ui);
int tolvik_runtime_ui_enter_folder(TolvikRuntimeUi* ui, size_t row);
int tolvik_runtime_ui_leave_folder(TolvikRuntimeUi* ui);
size_t tolvik_runtime_ui_page_entry_count(const TolvikRuntimeUi* ui);
const TolvikRuntimeUiItem* tolvik_runtime_ui_page_entry(const TolvikRuntimeUi* ui, size_t index, char* name_buf,
                                                        size_t cap);
void tolvik_runtime_ui_page_title(const TolvikRuntimeUi* ui, char* buf, size_t cap);
size_t tolvik_runtime_ui_section_item_count(const TolvikRuntimeUi* ui, size_t section);
const TolvikRuntimeUiItem* tolvik_runtime_ui_section_item(const TolvikRuntimeUi* ui, size_t section, size_t n);
size_t tolvik_runtime_ui_view_row_count(const TolvikRuntimeUi* ui);
size_t tolvik_runtime_ui_view_selected_row(const TolvikRuntimeUi* ui);
int tolvik_runtime_ui_view_row(const TolvikRuntimeUi* ui, size_t index, TolvikRuntimeUiRow* out);

int tolvik_runtime_ui_item_enabled(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item);
int tolvik_runtime_ui_current_value(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, int* out);
void tolvik_runtime_ui_adjust_current(TolvikRuntimeUi* ui, int direction, int accept, int repeat);
int tolvik_runtime_ui_confirm(TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, const char* prompt);
void tolvik_runtime_ui_current_text(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, char* buf,
                                    size_t cap);
int tolvik_runtime_ui_commit_text(TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, const char* text);
int tolvik_runtime_ui_wants_text_input(const TolvikRuntimeUi* ui);

void tolvik_runtime_ui_set_status(TolvikRuntimeUi* ui, const char* text);
void tolvik_runtime_ui_set_backdrop(TolvikRuntimeUi* ui, float dim, float opacity);
void tolvik_runtime_ui_set_toast(TolvikRuntimeUi* ui, const char* title, const char* body);
int tolvik_runtime_ui_toast_visible(const TolvikRuntimeUi* ui);

int tolvik_runtime_ui_handle_input(TolvikRuntimeUi* ui, int code, int pressed, int repeat);

// The value text both renderers show (">", "On"/"Off", a choice label, a number, or "?").
void tolvik_runtime_ui_item_value(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, char* buf, size_t cap);

// Software rendering into 0xAARRGGBB pixels (stride in bytes).
void tolvik_runtime_ui_render_argb8888(TolvikRuntimeUi* ui, uint32_t* pixels, int width, int height, int stride);
// Dear ImGui rendering into the current ImGui frame.
void tolvik_runtime_ui_render_imgui(TolvikRuntimeUi* ui);

}  // extern "C"

