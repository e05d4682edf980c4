// Looking at and operating another program's windows by message, as a user would: the
// desktop tests' driver uses it to work the real main window. Windows only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sg::window_probe {

using Handle = std::uintptr_t;  // 0: none

// A visible or hidden top-level window of the class (and title, when not empty); 0 when none.
Handle find_top(const std::wstring& class_name, const std::wstring& title);
// Top-level dialog windows ("#32770") with this title, e.g. message boxes.
std::vector<Handle> find_dialogs(const std::wstring& title);
// Class names of every top-level window of other processes than this one, in z-order.
std::vector<std::wstring> top_level_classes();
// The descendant with this control id; 0 when none.
Handle find_control(Handle top, int id);
std::uint32_t process_id(Handle window);
bool exists(Handle window);
bool is_visible(Handle window);
bool is_enabled(Handle window);
bool is_minimized(Handle window);

std::wstring text(Handle window);
bool set_text(Handle window, const std::wstring& text);
// A click as the control's parent sees it (WM_COMMAND with BN_CLICKED), posted so that a
// message box it opens does not block the caller.
bool click(Handle control);
bool is_checked(Handle check_box);
bool set_checked(Handle check_box, bool on);  // then clicks through to the parent

int combo_count(Handle combo);
std::wstring combo_item(Handle combo, int index);
int combo_selected(Handle combo);
bool combo_select(Handle combo, int index);  // and tells the parent (CBN_SELCHANGE)

// Rows of a report-view list, `columns` texts per row (read through the owner's memory).
std::vector<std::vector<std::wstring>> list_rows(Handle list, int columns);
bool list_select(Handle list, int row);

int tab_selected(Handle tab);
bool tab_select(Handle tab, int index);  // by arrow keys; the tab control tells its parent

// Raw message posting for what has no helper.
bool post(Handle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

// The window's rectangle on the screen (left, top, right, bottom); false when it has none.
bool screen_rect(Handle window, int rect[4]);

// The open pop-up menu window, 0 when none. Its items cannot be read from another process
// under Wine; it is worked by keys instead (menu_key).
Handle open_menu();
// A key press (down and up) posted to the open pop-up menu.
bool menu_key(unsigned virtual_key);

}  // namespace sg::window_probe
