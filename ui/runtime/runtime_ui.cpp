/*
 * Holds the state and navigation of a settings menu without drawing it or knowing where values are
 * stored. A flat item array is presented as sections, folders and rows by splitting each item's
 * section path at slashes, and pages are worked out again on each query instead of being stored.
 * handle_input moves through section list, section and folder, and hands changes to
 * adjust_current, which reads and writes values through the owner's callbacks. The result shows up
 * as a status text with a frame count, which also limits how long a confirmation stays valid.
 * Nothing here locks, so callers must serialize access to a menu.
 */
#include "ui/runtime/runtime_ui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Also the lifetime of a confirm prompt, because a second press counts only while status_frames is
// above zero.
constexpr uint32_t kStatusFrames = 180;
constexpr uint32_t kSavedFrames = 90;
constexpr size_t kPageTextMax = 255;
// Checked by enter_folder before it appends with strcat, which has no bound of its own. The
// terminator is not included.
constexpr size_t kFolderPathMax = 191;

// Treats a null source as empty, cuts long text and always terminates when cap is not 0. With cap
// 4, "Saved" becomes "Sav".
void copy_text(char* dst, size_t cap, const char* src)
{
    if (!cap) return;
    if (!src) src = "";
    size_t n = 0;
    for (; n + 1 < cap && src[n]; ++n) dst[n] = src[n];
    dst[n] = 0;
}

// Items with a null or empty section are gathered under "Settings", so they still get a page.
const char* section_of(const TolvikRuntimeUiItem& it)
{
    return it.section && *it.section ? it.section : "Settings";
}

// Refuses an empty path, a slash at either end and a double slash, since each would create a
// folder without a name. Items with such a path get neither a section nor a row.
bool path_valid(const char* p)
{
    const size_t n = std::strlen(p);
    if (n == 0 || p[0] == '/' || p[n - 1] == '/') return false;
    return std::strstr(p, "//") == nullptr;
}

// Gives the section name of a path: "Graphics/Advanced" yields "Graphics", and a path without a
// slash is returned whole.
std::string first_segment(const char* p)
{
    const char* slash = std::strchr(p, '/');
    return slash ? std::string(p, size_t(slash - p)) : std::string(p);
}

// The page text of the current section and folder, cut to 255 characters.
std::string page_text(const TolvikRuntimeUi* ui)
{
    // An empty result stands for "no page", and for_each_entry then visits nothing.
    if (!ui || ui->current_section >= ui->section_count) return "";
    std::string s = ui->section_names[ui->current_section];
    if (ui->folder_path[0]) s += std::string("/") + ui->folder_path;
    if (s.size() > kPageTextMax) s.resize(kPageTextMax);
    return s;
}

// Visits the entries of the current page: item entries (folder empty) and
// folder entries (item null). The callback returns true to stop.
template <typename F>
size_t for_each_entry(const TolvikRuntimeUi* ui, F&& f)
{
    const std::string page = page_text(ui);
    if (page.empty()) return 0;
    size_t n = 0;
    std::string folders_seen = "/";  // "/name/name/" for a cheap membership test
    for (size_t i = 0; i < ui->item_count; ++i) {
        const TolvikRuntimeUiItem& it = ui->items[i];
        const char* path = section_of(it);
        if (!path_valid(path)) continue;
        // An exact match places the item directly on this page; a longer path can only contribute
        // a folder.
        if (page == path) {
            if (f(n++, &it, std::string())) return n;
            continue;
        }
        const size_t len = page.size();
        // The slash test keeps page "Video" from claiming items of "Video2". Reading path[len] is
        // in bounds, because the first len characters have just matched.
        if (std::strncmp(path, page.c_str(), len) != 0 || path[len] != '/') continue;
        // On page "Graphics" the path "Graphics/Advanced/Shadows" gives "Advanced". Deeper levels
        // stay hidden until that folder is entered.
        const std::string name = first_segment(path + len + 1);
        const std::string tag = name + "/";
        // A folder is listed once, at the place of the first item beneath it. The slashes around
        // the tag stop a name from matching part of a longer one.
        if (folders_seen.find("/" + tag) != std::string::npos) continue;
        folders_seen += tag;
        if (f(n++, nullptr, name)) return n;
    }
    return n;
}

void select_first_row(TolvikRuntimeUi* ui)
{
    ui->row = 0;
    // Without the skip flag the first row is chosen even if it is disabled.
    if (!(ui->nav_flags & TOLVIK_UI_NAV_SKIP_DISABLED)) return;
    size_t found = 0;
    bool any = false;
    for_each_entry(ui, [&](size_t idx, const TolvikRuntimeUiItem* it, const std::string&) {
        // Folders have no item and count as selectable. If nothing qualifies, row stays 0.
        if (!it || tolvik_runtime_ui_item_enabled(ui, it)) {
            found = idx;
            any = true;
            return true;
        }
        return false;
    });
    ui->row = any ? found : 0;
}

void set_status_for(TolvikRuntimeUi* ui, const char* text, uint32_t frames)
{
    copy_text(ui->status_text, sizeof ui->status_text, text);
    // Empty text gets no frames, so clearing the status also ends its display time at once.
    ui->status_frames = ui->status_text[0] ? frames : 0;
    ui->status_carry = 0;
}

// Prompts are parallel to owned_items, so the item's offset in that array is the index. This works
// only for pointers into the menu's own array, and others get no prompt where the range checks
// catch them.
const char* prompt_of(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item)
{
    if (!ui->confirm_prompts || !ui->owned_items || item < ui->owned_items) return nullptr;
    const size_t i = size_t(item - ui->owned_items);
    return i < ui->item_count ? ui->confirm_prompts[i] : nullptr;
}

bool same_key(const TolvikRuntimeUiItem* a, const TolvikRuntimeUiItem* b)
{
    // Compares the keys and not the pointers, with a null key read as an empty one.
    return std::strcmp(a->key ? a->key : "", b->key ? b->key : "") == 0;
}

void make_visible(TolvikRuntimeUi* ui, int open)
{
    if (ui->on_visibility) ui->on_visibility(ui->user_data, open);
}

void clear_folder(TolvikRuntimeUi* ui)
{
    ui->folder_path[0] = 0;
    ui->folder_depth = 0;
}

// The "Saved" text is set before on_changed runs, so a status set by that callback stays on
// screen.
void accepted_change(TolvikRuntimeUi* ui)
{
    set_status_for(ui, "Saved", kSavedFrames);
    ui->pending_confirm = nullptr;
    if (ui->on_changed) ui->on_changed(ui->user_data);
}

}  // namespace

extern "C" {

TolvikRuntimeUi* tolvik_runtime_ui_create(const TolvikRuntimeUiDesc* desc)
{
    if (!desc || !desc->items || !desc->item_count) return nullptr;
    auto* ui = static_cast<TolvikRuntimeUi*>(std::calloc(1, sizeof(TolvikRuntimeUi)));
    if (!ui) return nullptr;
    // Relies on TolvikRuntimeUi beginning with the same layout as the description. Pointers are
    // copied but not what they point to, so the items, names and user data must outlive the menu
    // unless it owns them.
    std::memcpy(ui, desc, sizeof(TolvikRuntimeUiDesc));
    ui->backdrop_dim = 150.0f / 255.0f;
    ui->panel_opacity = 1.0f;
    // One slot per item is enough even if every item has a section of its own.
    ui->section_names = static_cast<char**>(std::calloc(desc->item_count, sizeof(char*)));
    if (!ui->section_names) {
        std::free(ui);
        return nullptr;
    }
    for (size_t i = 0; i < desc->item_count; ++i) {
        const char* path = section_of(desc->items[i]);
        if (!path_valid(path)) continue;
        const std::string name = first_segment(path);
        bool seen = false;
        // Sections are listed in the order their first item appears. A linear search does for the
        // duplicate check, as the lists are short.
        for (size_t s = 0; s < ui->section_count && !seen; ++s) seen = name == ui->section_names[s];
        if (seen) continue;
        char* copy = strdup(name.c_str());
        if (copy) ui->section_names[ui->section_count++] = copy;
    }
    return ui;
}

void tolvik_runtime_ui_destroy(TolvikRuntimeUi* ui)
{
    if (!ui) return;
    // The owner hears about the closing while the menu's memory is still valid, so its callback
    // may still query the menu.
    if (ui->open) make_visible(ui, 0);
    for (size_t i = 0; i < ui->section_count; ++i) std::free(ui->section_names[i]);
    std::free(ui->section_names);
    std::free(ui->owned_items);
    std::free(ui->owned_view_labels);
    std::free(ui->owned_view_values);
    std::free(ui->confirm_prompts);
    std::free(ui);
}

int tolvik_runtime_ui_is_open(const TolvikRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

void tolvik_runtime_ui_open(TolvikRuntimeUi* ui)
{
    if (!ui) return;
    ui->in_section = 0;
    ui->row = 0;
    clear_folder(ui);
    // Opening an open menu just returns it to the section list, without a second callback.
    // current_section is kept, so the last highlight survives.
    if (!ui->open) {
        // Set before the callback, so that the owner sees the menu as open and a nested open does
        // not notify again.
        ui->open = 1;
        make_visible(ui, 1);
    }
}

void tolvik_runtime_ui_close(TolvikRuntimeUi* ui)
{
    if (!ui) return;
    ui->text_editing = 0;
    // Drops the prompt with the confirmation, so a first press after reopening cannot count as the
    // second one. Other status texts are left to run out.
    if (ui->pending_confirm) {
        ui->pending_confirm = nullptr;
        set_status_for(ui, "", 0);
    }
    if (ui->open) {
        clear_folder(ui);
        // Cleared before the callback, which makes a close from inside the callback return without
        // notifying twice.
        ui->open = 0;
        ui->in_section = 0;
        make_visible(ui, 0);
    }
}

// An index out of range is ignored. This sets the place but does not open the menu.
void tolvik_runtime_ui_enter_section(TolvikRuntimeUi* ui, size_t index)
{
    if (!ui || index >= ui->section_count) return;
    ui->current_section = index;
    ui->in_section = 1;
    clear_folder(ui);
    select_first_row(ui);
}

int tolvik_runtime_ui_open_section(TolvikRuntimeUi* ui, const char* name)
{
    if (!ui || !name) return 0;
    for (size_t i = 0; i < ui->section_count; ++i) {
        if (std::strcmp(ui->section_names[i], name) != 0) continue;
        // Has to come before entering the section, because open resets in_section to 0 and would
        // undo it.
        tolvik_runtime_ui_open(ui);
        tolvik_runtime_ui_enter_section(ui, i);
        return 1;
    }
    return 0;
}

void tolvik_runtime_ui_leave_section(TolvikRuntimeUi* ui)
{
    if (!ui) return;
    ui->in_section = 0;
    ui->row = 0;
    clear_folder(ui);
}

int tolvik_runtime_ui_enter_folder(TolvikRuntimeUi* ui, size_t row)
{
    if (!ui || ui->folder_depth >= TOLVIK_UI_MAX_FOLDER_DEPTH) return 0;
    char name[256];
    // page_entry returns an item for a normal row and null for a folder, so a non-null result is
    // refused here. The row test and the empty name cover rows past the end.
    if (row >= tolvik_runtime_ui_page_entry_count(ui) || tolvik_runtime_ui_page_entry(ui, row, name, sizeof name) ||
        !name[0])
        return 0;
    const size_t have = std::strlen(ui->folder_path);
    // Counts the joining slash only when a path exists: "Advanced" plus "Shadows" needs 8 + 1 + 7
    // = 16 characters.
    const size_t need = have + (have ? 1 : 0) + std::strlen(name);
    if (need > kFolderPathMax) return 0;
    // The row is remembered per level, so leave_folder can put the selection back on the folder it
    // came from.
    ui->folder_rows[ui->folder_depth++] = row;
    if (have) std::strcat(ui->folder_path, "/");
    std::strcat(ui->folder_path, name);
    select_first_row(ui);
    return 1;
}

int tolvik_runtime_ui_leave_folder(TolvikRuntimeUi* ui)
{
    // Returning 0 at the section's top level tells the back key to leave the section instead.
    if (!ui || ui->folder_depth == 0) return 0;
    // Cuts the last segment, so "A/B" becomes "A"; a path with a single name becomes empty.
    char* slash = std::strrchr(ui->folder_path, '/');
    if (slash)
        *slash = 0;
    else
        ui->folder_path[0] = 0;
    ui->row = ui->folder_rows[--ui->folder_depth];
    return 1;
}

size_t tolvik_runtime_ui_page_entry_count(const TolvikRuntimeUi* ui)
{
    if (!ui) return 0;
    return for_each_entry(ui, [](size_t, const TolvikRuntimeUiItem*, const std::string&) { return false; });
}

// Null is returned both for a folder and for an index past the end. The name buffer tells them
// apart: it is emptied first and filled only for a folder.
const TolvikRuntimeUiItem* tolvik_runtime_ui_page_entry(const TolvikRuntimeUi* ui, size_t index, char* name_buf,
                                                        size_t cap)
{
    if (name_buf && cap) name_buf[0] = 0;
    if (!ui) return nullptr;
    const TolvikRuntimeUiItem* found = nullptr;
    for_each_entry(ui, [&](size_t i, const TolvikRuntimeUiItem* it, const std::string& folder) {
        if (i != index) return false;
        found = it;
        if (!it && name_buf && cap) copy_text(name_buf, cap, folder.c_str());
        return true;
    });
    return found;
}

void tolvik_runtime_ui_page_title(const TolvikRuntimeUi* ui, char* buf, size_t cap)
{
    if (!buf || !cap) return;
    buf[0] = 0;
    if (!ui || cap < 5 || ui->current_section >= ui->section_count) return;
    const std::string page = page_text(ui);
    size_t n = 0;
    for (char c : page) {
        const char* piece = c == '/' ? " > " : nullptr;
        const size_t add = piece ? 3 : 1;
        // Keeps four bytes free after each piece, so a " > " is written whole or not at all. With
        // cap 8, "Audio" stops at "Audi", since a fifth letter would need 4 + 1 + 4 = 9.
        if (n + add + 4 > cap) break;
        if (piece) {
            std::memcpy(buf + n, piece, 3);
        } else {
            buf[n] = c;
        }
        n += add;
    }
    buf[n] = 0;
}

// Compares the whole section path, so items in folders below the section are not counted.
size_t tolvik_runtime_ui_section_item_count(const TolvikRuntimeUi* ui, size_t section)
{
    if (!ui || section >= ui->section_count) return 0;
    size_t n = 0;
    for (size_t i = 0; i < ui->item_count; ++i)
        if (ui->items[i].section && std::strcmp(ui->items[i].section, ui->section_names[section]) == 0) ++n;
    return n;
}

const TolvikRuntimeUiItem* tolvik_runtime_ui_section_item(const TolvikRuntimeUi* ui, size_t section, size_t n)
{
    if (!ui || section >= ui->section_count) return nullptr;
    for (size_t i = 0; i < ui->item_count; ++i)
        if (ui->items[i].section && std::strcmp(ui->items[i].section, ui->section_names[section]) == 0 && n-- == 0)
            return &ui->items[i];
    return nullptr;
}

size_t tolvik_runtime_ui_view_row_count(const TolvikRuntimeUi* ui)
{
    if (!ui) return 0;
    return ui->in_section ? tolvik_runtime_ui_page_entry_count(ui) : ui->section_count;
}

size_t tolvik_runtime_ui_view_selected_row(const TolvikRuntimeUi* ui)
{
    if (!ui) return 0;
    return ui->in_section ? ui->row : ui->current_section;
}

int tolvik_runtime_ui_view_row(const TolvikRuntimeUi* ui, size_t index, TolvikRuntimeUiRow* out)
{
    if (!ui || !out || index >= tolvik_runtime_ui_view_row_count(ui)) return 0;
    std::memset(out, 0, sizeof *out);
    // Section and folder rows are always selectable; only items ask the owner.
    out->enabled = 1;
    if (!ui->in_section) {
        copy_text(out->label, sizeof out->label, ui->section_names[index]);
        return 1;
    }
    char folder[256];
    const TolvikRuntimeUiItem* it = tolvik_runtime_ui_page_entry(ui, index, folder, sizeof folder);
    if (!it) {
        copy_text(out->label, sizeof out->label, folder);
        return 1;
    }
    out->item = it;
    copy_text(out->label, sizeof out->label, it->label);
    out->enabled = tolvik_runtime_ui_item_enabled(ui, it);
    if (it->kind == TOLVIK_UI_TEXT) {
        if (!ui->get_text || !ui->get_text(ui->user_data, it, out->value, sizeof out->value)) out->value[0] = 0;
        // Ends the text even if the callback filled the whole buffer without a terminator.
        out->value[sizeof out->value - 1] = 0;
    } else {
        tolvik_runtime_ui_item_value(ui, it, out->value, sizeof out->value);
    }
    return 1;
}

void tolvik_runtime_ui_item_value(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* it, char* buf, size_t cap)
{
    if (!buf || !cap) return;
    // The "?" is written first, so any early return below leaves it as the sign of a value that
    // cannot be shown.
    copy_text(buf, cap, "?");
    if (!ui || !it) return;
    if (it->kind == TOLVIK_UI_ACTION) return copy_text(buf, cap, ">");
    int v = 0;
    if (!tolvik_runtime_ui_current_value(ui, it, &v)) return;
    if (it->kind == TOLVIK_UI_TOGGLE) return copy_text(buf, cap, v ? "On" : "Off");
    if (it->kind == TOLVIK_UI_CHOICE && it->choices) {
        long pos = -1;
        if (it->choice_values) {
            for (size_t i = 0; i < it->choice_count; ++i)
                if (it->choice_values[i] == v) {
                    pos = long(i);
                    break;
                }
        } else if (v >= it->min) {
            // Without a value table, the names run from min upwards: min 1 and value 3 give
            // position 2, the third name. A value outside the names leaves "?".
            pos = long(v) - long(it->min);
        }
        if (pos < 0 || size_t(pos) >= it->choice_count || !it->choices[pos]) return;
        return copy_text(buf, cap, it->choices[pos]);
    }
    std::snprintf(buf, cap, "%d", v);
}

int tolvik_runtime_ui_item_enabled(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item)
{
    if (!ui) return 0;
    return ui->is_enabled ? (ui->is_enabled(ui->user_data, item) ? 1 : 0) : 1;
}

int tolvik_runtime_ui_current_value(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, int* out)
{
    return ui && ui->get_value && out && ui->get_value(ui->user_data, item, out) ? 1 : 0;
}

// Works on the selected row. Direction matters for choices and ranges, while accept marks the
// confirm key, which text fields, actions and folders require.
void tolvik_runtime_ui_adjust_current(TolvikRuntimeUi* ui, int direction, int accept, int repeat)
{
    if (!ui) return;
    char folder[256];
    // Tested before page_entry, whose null result would otherwise make a row past the end look
    // like a folder.
    if (ui->row >= tolvik_runtime_ui_page_entry_count(ui)) return;
    const TolvikRuntimeUiItem* it = tolvik_runtime_ui_page_entry(ui, ui->row, folder, sizeof folder);
    if (!it) {
        if (accept && !repeat && folder[0]) tolvik_runtime_ui_enter_folder(ui, ui->row);
        return;
    }
    if (!tolvik_runtime_ui_item_enabled(ui, it)) return;
    if (it->kind == TOLVIK_UI_TEXT) {
        if (!accept || repeat) return;
        ui->text_buffer[0] = 0;
        if (ui->get_text && !ui->get_text(ui->user_data, it, ui->text_buffer, sizeof ui->text_buffer))
            ui->text_buffer[0] = 0;
        ui->text_buffer[sizeof ui->text_buffer - 1] = 0;
        ui->text_editing = 1;
        return;
    }
    if (it->kind == TOLVIK_UI_ACTION) {
        if (!accept || repeat || !ui->run_action) return;
        const char* prompt = prompt_of(ui, it);
        if (prompt) {
            // The second press counts only for the same key and while its prompt is still showing;
            // otherwise it starts over as a first press.
            const bool live = ui->pending_confirm && ui->status_frames > 0 && same_key(ui->pending_confirm, it);
            if (!live) {
                set_status_for(ui, prompt, kStatusFrames);
                ui->pending_confirm = it;
                return;
            }
            // The confirmation is used up before the action runs, so a failed action needs two new
            // presses.
            ui->pending_confirm = nullptr;
        }
        // A zero result leaves the status alone, which lets the owner show its own message.
        if (ui->run_action(ui->user_data, it)) {
            set_status_for(ui, "Done", kSavedFrames);
            ui->pending_confirm = nullptr;
        }
        return;
    }
    int v = 0;
    if (!ui->set_value || !tolvik_runtime_ui_current_value(ui, it, &v)) return;
    const int d = direction < 0 ? -1 : 1;
    int nv = v;
    if (it->kind == TOLVIK_UI_CHOICE) {
        const long count = it->choices ? long(it->choice_count) : long(it->max) - long(it->min) + 1;
        if (count < 1) return;
        if (it->choice_values) {
            // A value that is not in the table is treated as being at position 0, and the step is
            // taken from there.
            long i = 0;
            for (long k = 0; k < count; ++k)
                if (it->choice_values[k] == v) {
                    i = k;
                    break;
                }
            // Adding count keeps the sum positive before the remainder: with three values, going
            // left from 0 gives (0 + 3 - 1) % 3 = 2.
            nv = it->choice_values[(i + count + d) % count];
        } else {
            // Wraps within min..min+count-1. With min 1, count 3 and value 3, a step right gives 6
            // % 3 = 0 and so 1. The second addition of count handles a value below min, whose
            // remainder can be negative.
            nv = int(it->min + ((long(v) - it->min + d + count) % count + count) % count);
        }
    } else if (it->kind == TOLVIK_UI_TOGGLE) {
        // A held key would otherwise flip the value back and forth.
        if (repeat) return;
        nv = v == 0 ? 1 : 0;
    } else {
        const int step = it->step >= 2 ? it->step : 1;
        long t = long(v) + long(d) * step;
        // Ranges stop at their ends instead of wrapping: 95 with step 10 and max 100 becomes 105
        // and then 100.
        if (t < it->min) t = it->min;
        if (t > it->max) t = it->max;
        nv = int(t);
    }
    // At the end of a range, or with a single choice, nothing changes, so the owner is not called
    // and no "Saved" appears.
    if (nv == v) return;
    if (ui->set_value(ui->user_data, it, nv, v)) accepted_change(ui);
}

// Returns 0 and shows the prompt on the first call, then 1 if called again for the same key while
// the prompt is still counting. The item pointer is stored, so it must stay valid until then.
int tolvik_runtime_ui_confirm(TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, const char* prompt)
{
    if (!ui || !item) return 0;
    if (ui->pending_confirm && same_key(ui->pending_confirm, item) && ui->status_frames > 0) {
        ui->pending_confirm = nullptr;
        return 1;
    }
    set_status_for(ui, prompt ? prompt : "Press again to confirm", kStatusFrames);
    ui->pending_confirm = item;
    return 0;
}

void tolvik_runtime_ui_current_text(const TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, char* buf, size_t cap)
{
    if (!buf || !cap) return;
    buf[0] = 0;
    if (ui && ui->get_text && !ui->get_text(ui->user_data, item, buf, cap)) buf[0] = 0;
    buf[cap - 1] = 0;
}

int tolvik_runtime_ui_commit_text(TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* item, const char* text)
{
    if (!ui || !ui->set_text || !ui->set_text(ui->user_data, item, text ? text : "")) return 0;
    accepted_change(ui);
    return 1;
}

int tolvik_runtime_ui_wants_text_input(const TolvikRuntimeUi* ui) { return ui && ui->open && ui->text_editing; }

void tolvik_runtime_ui_set_status(TolvikRuntimeUi* ui, const char* text)
{
    if (!ui) return;
    set_status_for(ui, text, kStatusFrames);
    // New text replaces the prompt, so the waiting confirmation is dropped; otherwise the next
    // press could confirm something no longer on screen.
    ui->pending_confirm = nullptr;
}

void tolvik_runtime_ui_set_backdrop(TolvikRuntimeUi* ui, float dim, float opacity)
{
    if (!ui) return;
    // The test v != v is true only for NaN, which becomes 0 instead of passing through both
    // comparisons.
    auto clamp01 = [](float v) { return v < 0 || v != v ? 0.0f : v > 1 ? 1.0f : v; };
    ui->backdrop_dim = clamp01(dim);
    ui->panel_opacity = clamp01(opacity);
}

void tolvik_runtime_ui_set_toast(TolvikRuntimeUi* ui, const char* title, const char* body)
{
    if (!ui) return;
    copy_text(ui->toast_title, sizeof ui->toast_title, title);
    copy_text(ui->toast_body, sizeof ui->toast_body, body);
}

int tolvik_runtime_ui_toast_visible(const TolvikRuntimeUi* ui)
{
    return ui && (ui->toast_title[0] || ui->toast_body[0]) ? 1 : 0;
}

// Returns 1 if the menu took the input. A closed menu takes only a fresh press of the menu code,
// while an open one takes everything, including releases and unknown codes.
int tolvik_runtime_ui_handle_input(TolvikRuntimeUi* ui, int code, int pressed, int repeat)
{
    if (!ui) return 0;
    if (!ui->open) {
        if (code != TOLVIK_UI_IN_MENU || !pressed || repeat) return 0;
        ui->row = 0;
        clear_folder(ui);
        ui->open = 1;
        ui->in_section = 0;
        make_visible(ui, 1);
        return 1;
    }
    if (!pressed) return 1;
    switch (code) {
    case TOLVIK_UI_IN_MENU:
        // Ignoring repeats keeps the key press that opened the menu from closing it while still
        // held.
        if (!repeat) tolvik_runtime_ui_close(ui);
        return 1;
    case TOLVIK_UI_IN_BACK:
        if (repeat) return 1;
        if (ui->in_section) {
            // Back climbs one level at a time: out of a folder, then out of the section, and from
            // the section list it closes the menu.
            if (!tolvik_runtime_ui_leave_folder(ui)) tolvik_runtime_ui_leave_section(ui);
        } else {
            tolvik_runtime_ui_close(ui);
        }
        return 1;
    case TOLVIK_UI_IN_UP:
    case TOLVIK_UI_IN_DOWN: {
        const int d = code == TOLVIK_UI_IN_UP ? -1 : 1;
        if (!ui->in_section) {
            const size_t n = ui->section_count;
            // Going up adds n - 1 instead of subtracting 1, since size_t would wrap below zero.
            // With three sections, up from 0 gives (0 + 2) % 3 = 2.
            ui->current_section = n ? (ui->current_section % n + (d < 0 ? n - 1 : 1)) % n : 0;
            return 1;
        }
        const size_t n = tolvik_runtime_ui_page_entry_count(ui);
        if (!n) return 1;
        // A row that is past the end of the page counts as 0.
        size_t r = ui->row < n ? ui->row : 0;
        const bool skip = ui->nav_flags & TOLVIK_UI_NAV_SKIP_DISABLED;
        // At most n steps are tried, so a page with every row disabled ends the loop and leaves
        // the selection where it was.
        for (size_t tries = 0; tries < n; ++tries) {
            r = (r + (d < 0 ? n - 1 : 1)) % n;
            if (!skip) {
                ui->row = r;
                return 1;
            }
            const TolvikRuntimeUiItem* it = tolvik_runtime_ui_page_entry(ui, r, nullptr, 0);
            if (!it || tolvik_runtime_ui_item_enabled(ui, it)) {
                ui->row = r;
                return 1;
            }
        }
        return 1;
    }
    case TOLVIK_UI_IN_LEFT:
    case TOLVIK_UI_IN_RIGHT:
        // Accept is 0 here, so left and right can change values but cannot run an action, open a
        // folder or start text editing.
        if (ui->in_section) tolvik_runtime_ui_adjust_current(ui, code == TOLVIK_UI_IN_LEFT ? -1 : 1, 0, repeat);
        return 1;
    case TOLVIK_UI_IN_ACCEPT:
        if (ui->in_section) {
            // Accept acts as a step to the right, so on a choice it moves to the next entry and on
            // a toggle it flips the value.
            tolvik_runtime_ui_adjust_current(ui, 1, 1, repeat);
        } else if (!repeat && ui->current_section < ui->section_count) {
            tolvik_runtime_ui_enter_section(ui, ui->current_section);
        }
        return 1;
    default:
        return 1;
    }
}

}  // extern "C"
