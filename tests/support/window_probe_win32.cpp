/*
 * Finds another program's windows by class, title or control id, then reads and works them through
 * messages. Handles travel as plain integers and are cast back for the Windows calls, so callers
 * need no Windows headers. State and texts are sent, which waits for the window's answer, while
 * clicks, keys and selection notices are posted, so success there means only that they were
 * queued. List view messages point at a structure, so they go through RemoteBuffer, memory
 * allocated inside the list's own process.
 */
#include "platform/win32/win_util.h"
#include "support/window_probe.h"

// After <windows.h> (win_util.h).
#include <commctrl.h>

namespace sg::window_probe {
namespace {

HWND h(Handle window) {
    return reinterpret_cast<HWND>(window);
}
Handle out(HWND window) {
    return reinterpret_cast<Handle>(window);
}

struct ChildSearch {
    int id;
    HWND found;
};

BOOL CALLBACK find_child(HWND child, LPARAM param) {
    auto* search = reinterpret_cast<ChildSearch*>(param);
    // EnumChildWindows walks nested children too, and FALSE ends the walk, so when an id is used
    // twice the first window met wins.
    if (::GetDlgCtrlID(child) == search->id) {
        search->found = child;
        return FALSE;
    }
    return TRUE;
}

// Points at locals of find_dialogs, which stay alive because EnumWindows returns only after its
// last callback.
struct DialogSearch {
    const std::wstring* title;
    std::vector<Handle>* found;
};

BOOL CALLBACK find_dialog(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<DialogSearch*>(param);
    wchar_t cls[64] = {};
    ::GetClassNameW(window, cls, 64);
    if (std::wstring(cls) != L"#32770") return TRUE;
    // Room for 255 characters and the terminator, so a wanted title longer than that finds
    // nothing.
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    if (*search->title == title) search->found->push_back(out(window));
    return TRUE;
}

// Tells a control's parent what a user's action on it would have told it.
bool notify_parent(HWND control, WORD code) {
    // WM_COMMAND carries the control id in the low word and the notice code in the high word of
    // its first parameter, and the control's handle in the second. A control without a parent
    // gives false.
    HWND parent = ::GetParent(control);
    return parent && ::PostMessageW(parent, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(control), code),
                                    reinterpret_cast<LPARAM>(control));
}

// Memory in the control's process for messages whose parameters point at data.
class RemoteBuffer {
public:
    // If the process cannot be opened or the allocation fails, memory_ stays null and the object
    // tests false, so callers check it before use.
    RemoteBuffer(HWND window, SIZE_T size) : size_(size) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        process_ = UniqueHandle(::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
        if (process_)
            memory_ = ::VirtualAllocEx(process_.get(), nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteBuffer() {
        // Runs while process_ is still open, as members are destroyed after this body. MEM_RELEASE
        // requires a size of 0 and frees the whole allocation.
        if (memory_) ::VirtualFreeEx(process_.get(), memory_, 0, MEM_RELEASE);
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;
    explicit operator bool() const { return memory_ != nullptr; }
    char* address() const { return static_cast<char*>(memory_); }
    bool write(SIZE_T offset, const void* data, SIZE_T size) {
        SIZE_T done = 0;
        // The range is checked against the buffer before anything is copied, and a partial copy
        // counts as a failure.
        return offset + size <= size_ && ::WriteProcessMemory(process_.get(), address() + offset, data, size, &done) &&
               done == size;
    }
    bool read(SIZE_T offset, void* data, SIZE_T size) {
        SIZE_T done = 0;
        return offset + size <= size_ && ::ReadProcessMemory(process_.get(), address() + offset, data, size, &done) &&
               done == size;
    }

private:
    UniqueHandle process_;
    void* memory_ = nullptr;
    SIZE_T size_;
};

}  // namespace

Handle find_top(const std::wstring& class_name, const std::wstring& title) {
    return out(::FindWindowW(class_name.c_str(), title.empty() ? nullptr : title.c_str()));
}

std::vector<Handle> find_dialogs(const std::wstring& title) {
    std::vector<Handle> found;
    DialogSearch search{&title, &found};
    ::EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&search));
    return found;
}

std::vector<std::wstring> top_level_classes() {
    std::vector<std::wstring> classes;
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(window, &pid);
            if (pid == ::GetCurrentProcessId()) return TRUE;
            wchar_t cls[128] = {};
            ::GetClassNameW(window, cls, 128);
            reinterpret_cast<std::vector<std::wstring>*>(param)->emplace_back(cls);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&classes));
    return classes;
}

Handle find_control(Handle top, int id) {
    ChildSearch search{id, nullptr};
    ::EnumChildWindows(h(top), find_child, reinterpret_cast<LPARAM>(&search));
    return out(search.found);
}

std::uint32_t process_id(Handle window) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h(window), &pid);
    return pid;
}

bool exists(Handle window) {
    return window && ::IsWindow(h(window));
}
bool is_visible(Handle window) {
    return ::IsWindowVisible(h(window)) != FALSE;
}
bool is_enabled(Handle window) {
    return ::IsWindowEnabled(h(window)) != FALSE;
}
bool is_minimized(Handle window) {
    return ::IsIconic(h(window)) != FALSE;
}

std::wstring text(Handle window) {
    // The reported length may be larger than the real one, so the buffer is cut afterwards to what
    // WM_GETTEXT says it copied. Windows itself carries the text of this message between
    // processes, so no RemoteBuffer is needed.
    const LRESULT length = ::SendMessageW(h(window), WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0) return {};
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = ::SendMessageW(h(window), WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

bool set_text(Handle window, const std::wstring& text) {
    return ::SendMessageW(h(window), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != FALSE;
}

bool click(Handle control) {
    return notify_parent(h(control), BN_CLICKED);
}

bool is_checked(Handle check_box) {
    return ::SendMessageW(h(check_box), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool set_checked(Handle check_box, bool on) {
    ::SendMessageW(h(check_box), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    // BM_SETCHECK alone tells the parent nothing. The notice goes to the parent, not to the box,
    // so it does not toggle the state just set.
    return click(check_box);
}

int combo_count(Handle combo) {
    return static_cast<int>(::SendMessageW(h(combo), CB_GETCOUNT, 0, 0));
}

std::wstring combo_item(Handle combo, int index) {
    const LRESULT length = ::SendMessageW(h(combo), CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    // CB_GETLBTEXT takes no buffer size, so the length has to be known first: at most 4096
    // characters fit, plus the terminator.
    if (length == CB_ERR || length > 4096) return {};
    wchar_t buffer[4097] = {};
    ::SendMessageW(h(combo), CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

int combo_selected(Handle combo) {
    // CB_ERR, which is -1, when nothing is selected.
    return static_cast<int>(::SendMessageW(h(combo), CB_GETCURSEL, 0, 0));
}

bool combo_select(Handle combo, int index) {
    // Index -1 clears the selection, and Windows answers that with CB_ERR too, so only for other
    // indexes is it an error. CB_SETCURSEL sends no CBN_SELCHANGE itself, hence the notice
    // afterwards.
    if (::SendMessageW(h(combo), CB_SETCURSEL, static_cast<WPARAM>(index), 0) == CB_ERR && index != -1) return false;
    return notify_parent(h(combo), CBN_SELCHANGE);
}

std::vector<std::vector<std::wstring>> list_rows(Handle list, int columns) {
    std::vector<std::vector<std::wstring>> rows;
    const int count = static_cast<int>(::SendMessageW(h(list), LVM_GETITEMCOUNT, 0, 0));
    constexpr int kChars = 512;
    // One block serves every cell: the LVITEMW at offset 0, its text directly behind it. The
    // list's process must lay LVITEMW out as this one does, so both need the same bitness.
    RemoteBuffer remote(h(list), sizeof(LVITEMW) + kChars * sizeof(wchar_t));
    if (!remote) return rows;
    for (int row = 0; row < count; ++row) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < columns; ++column) {
            LVITEMW item{};
            item.iSubItem = column;
            item.cchTextMax = kChars;
            // An address in the list's process: it is only passed on, never dereferenced here.
            item.pszText = reinterpret_cast<wchar_t*>(remote.address() + sizeof(LVITEMW));
            // Written over the first character before each request, so a cell for which the list
            // supplies no text reads as empty and not as the cell before it.
            const wchar_t empty = 0;
            wchar_t buffer[kChars] = {};
            if (!remote.write(0, &item, sizeof(item)) || !remote.write(sizeof(LVITEMW), &empty, sizeof(empty)))
                return {};
            ::SendMessageW(h(list), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                           reinterpret_cast<LPARAM>(remote.address()));
            // A failed copy drops the rows read so far, so a caller never gets half a table.
            if (!remote.read(sizeof(LVITEMW), buffer, sizeof(buffer))) return {};
            // Ends the text even if the list filled the whole space; a cell is thus at most 511
            // characters.
            buffer[kChars - 1] = 0;
            cells.emplace_back(buffer);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

bool list_select(Handle list, int row) {
    RemoteBuffer remote(h(list), sizeof(LVITEMW));
    if (!remote) return false;
    LVITEMW item{};
    // The mask limits the change to these two bits; the message takes nothing else from the
    // structure, so the rest stays zero. In a list with multiple selection, other selected rows
    // stay selected.
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    if (!remote.write(0, &item, sizeof(item))) return false;
    return ::SendMessageW(h(list), LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                          reinterpret_cast<LPARAM>(remote.address())) != FALSE;
}

int tab_selected(Handle tab) {
    return static_cast<int>(::SendMessageW(h(tab), TCM_GETCURSEL, 0, 0));
}

bool tab_select(Handle tab, int index) {
    // Arrow keys, as a user would press them: the tab control then tells its parent itself
    // (a notification with a pointer cannot be sent to another process).
    const int current = tab_selected(tab);
    // Without a current tab there is no place to count key presses from.
    if (current < 0) return false;
    const WPARAM key = index > current ? VK_RIGHT : VK_LEFT;
    // One key press per step: from tab 3 to tab 1 posts VK_LEFT twice, and from 1 to 1 posts
    // nothing and succeeds. The keys are handled later, so tab_selected may still give the old tab
    // right after the return.
    for (int i = current; i != index; i += index > current ? 1 : -1) {
        // The last parameter is the repeat count, 1. The key-up below adds the two top bits, which
        // mark a key that was down and is now released.
        if (!::PostMessageW(h(tab), WM_KEYDOWN, key, 1)) return false;
        ::PostMessageW(h(tab), WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    }
    return true;
}

bool post(Handle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    return ::PostMessageW(h(window), message, wparam, lparam) != FALSE;
}

bool screen_rect(Handle window, int rect[4]) {
    RECT r{};
    if (!::GetWindowRect(h(window), &r)) return false;
    rect[0] = r.left;
    rect[1] = r.top;
    rect[2] = r.right;
    rect[3] = r.bottom;
    return true;
}

Handle open_menu() {
    return out(::FindWindowW(L"#32768", nullptr));
}

bool menu_key(unsigned virtual_key) {
    // Looked up again for each key, since an earlier one may have closed the menu.
    HWND menu = ::FindWindowW(L"#32768", nullptr);
    if (!menu) return false;
    ::PostMessageW(menu, WM_KEYDOWN, virtual_key, 1);
    ::PostMessageW(menu, WM_KEYUP, virtual_key, static_cast<LPARAM>(0xC0000001u));
    return true;
}

}  // namespace sg::window_probe
