// The desktop program on Windows: single instance, the main window with its server and
// settings pages, the notification icon, and the message loop.
#include "app/desktop.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop_model.h"
#include "app/print_server.h"
#include "common/text.h"
#include "config/startup_entry.h"
#include "i18n/log_translate.h"
#include "i18n/text_catalog.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/win32/win_util.h"

// After <windows.h> (win_util.h).
#include <commctrl.h>
#include <shellapi.h>

// Build-time settings of the about page; placeholders unless the build names real ones.
#ifndef SPOOLGATE_PROJECT_SITE
#define SPOOLGATE_PROJECT_SITE L"Home:"
#endif
#ifndef SPOOLGATE_PROJECT_URL
// This text is both the caption of the about link and the target that on_command hands to
// ShellExecuteW, so a build that overrides it must give a wide string literal holding a complete
// address.
#define SPOOLGATE_PROJECT_URL L"https://spoolgate.example.org/"
#endif
#ifndef SPOOLGATE_CREDIT_URL_1
#define SPOOLGATE_CREDIT_URL_1 L"https://kestrel.example.org/"
#endif
#ifndef SPOOLGATE_CREDIT_URL_2
#define SPOOLGATE_CREDIT_URL_2 L"https://windows-spoolgate.example.org/"
#endif

namespace sg::desktop {
namespace {

// Private messages of the main window, taken from the WM_APP range so that they cannot collide
// with system messages or with the WM_USER messages of the common controls. WM_APP_LOG_LINE
// carries a heap-allocated std::wstring in its LPARAM, which the receiver owns; WM_APP_HIDE and
// WM_APP_REFRESH carry nothing.
constexpr UINT WM_APP_LOG_LINE = WM_APP + 1;
constexpr UINT WM_APP_TRAY = WM_APP + 2;
constexpr UINT WM_APP_HIDE = WM_APP + 3;
constexpr UINT WM_APP_REFRESH = WM_APP + 4;

// The ids travel in the low word of WM_COMMAND's WPARAM, so they must stay unique and fit into 16
// bits. Group boxes and plain labels are created with id 0, which on_command ignores.
enum ControlId : int {
    IDC_TAB = 1001,
    IDC_PRINTER_COMBO = 1002,
    IDC_RAW_PORT_EDIT = 1003,
    IDC_MODE_COMBO = 1004,
    IDC_ADD_UPDATE = 1005,
    IDC_MODIFY = 1006,
    IDC_REMOVE = 1007,
    IDC_REFRESH_PRINTERS = 1008,
    IDC_SAVE = 1009,
    IDC_PRINTER_LIST = 1010,
    IDC_WEB_PORT_EDIT = 1011,
    IDC_START = 1012,
    IDC_STOP = 1013,
    IDC_OPEN_WEB = 1014,
    IDC_STARTUP_ADD = 1015,
    IDC_STARTUP_REMOVE = 1016,
    IDC_LOG_VIEW = 1017,
    IDC_MINIMIZE_TO_TRAY = 1018,
    IDC_LANGUAGE_COMBO = 1019,
    IDC_APPLY_LANGUAGE = 1020,
    IDC_ABOUT_LINK = 1021,
    IDC_ENABLE_LPD = 1023,
    IDC_LPD_PORT_EDIT = 1024,
    IDC_ENABLE_MDNS = 1025,
    IDC_SERVER_STATUS = 1026,
    IDC_STARTUP_STATUS = 1027,
    IDC_SERVER_INFO = 1028,
    IDC_ENABLE_IPP = 1029,
    IDC_IPP_PORT_EDIT = 1030,
};

// TrackPopupMenu returns one of these directly in show_tray_menu, and returns 0 when the menu is
// dismissed, so 0 must not be used as an id here.
enum MenuId : UINT {
    ID_TRAY_SHOW = 2001,
    ID_TRAY_HIDE = 2002,
    ID_TRAY_START = 2003,
    ID_TRAY_STOP = 2004,
    ID_TRAY_QUIT = 2005
};

constexpr const wchar_t* kMainClass = L"SpoolgateMainWindow";
constexpr const wchar_t* kPageClass = L"SpoolgatePageWindow";
constexpr const wchar_t* kMutexName = L"Global\\Spoolgate-Custom.SingleInstance";
constexpr int kAppIconId = 101;

constexpr COLORREF kGreen = RGB(0, 96, 0);
constexpr COLORREF kRed = RGB(210, 0, 0);
constexpr COLORREF kLinkBlue = RGB(0, 102, 204);

// The instance lock; released before a restart starts the new instance.
HANDLE g_instance_mutex = nullptr;

// The buffer gets one character more than the reported length, for the terminator.
// GetWindowTextLengthW may report more than the text holds, so the result is cut to the count
// really copied: for "9100" the length is 4, the buffer 5 and the result 4 characters. An empty
// text and a failed call both give an empty string.
std::wstring window_text(HWND hwnd) {
    const int length = ::GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int got = ::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// CB_GETLBTEXT takes no buffer size, so the length must be asked for first and the buffer made to
// fit it with the terminator. An index without an item, such as -1 for no selection, gives CB_ERR
// and so an empty string.
std::wstring combo_item_text(HWND combo, LRESULT index) {
    const LRESULT length = ::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Reads one cell through a fixed buffer, so texts longer than 511 characters come back cut. The
// buffer starts zeroed, which makes a cell that cannot be read an empty string.
std::wstring list_cell(HWND list, int row, int column) {
    wchar_t buffer[512] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 512;
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

// The message changes cells of an existing row and never adds one; set_row inserts missing rows
// first. The const_cast is needed because LVITEMW serves reading and writing with the same
// pointer, while setting a text only reads from it.
void set_list_cell(HWND list, int row, int column, const std::wstring& text) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

bool is_checked(HWND box) {
    return ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}
void set_checked(HWND box, bool on) {
    ::SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

void place(HWND control, int x, int y, int w, int h) {
    ::MoveWindow(control, x, y, w, h, TRUE);
}

// The server and the startup entry as the controller uses them.
class ServerServices final : public DesktopServices {
public:
    // Only a reference is kept, so the server must outlive this object. In MainWindow that follows
    // from server_ being declared before services_.
    explicit ServerServices(PrintServer& server) : server_(server) {}
    bool is_running() const override { return server_.is_running(); }
    bool start() override { return server_.start(); }
    void stop() override { server_.stop(); }
    AppConfig config_snapshot() const override { return server_.config_snapshot(); }
    void replace_config(const AppConfig& config) override { server_.replace_config(config); }
    bool save_config() override { return server_.save_config(); }
    std::wstring config_path() const override { return server_.config_path(); }
    std::wstring setup_url() const override { return server_.setup_url(); }
    // The sg:: qualifier is essential here and in the next method: without it the name would find
    // this member function itself, and the call would recurse without end.
    bool add_startup_entry(std::wstring* message) override { return sg::add_startup_entry(message); }
    bool remove_startup_entry(std::wstring* message) override { return sg::remove_startup_entry(message); }

private:
    PrintServer& server_;
};

// The window is the controller's view, but privately: only the class itself can pass itself on as
// a DesktopView, as it does when it builds controller_. Apart from on_log_line, which may run on
// any thread, the methods work on window handles and fields that belong to the window thread.
class MainWindow : private DesktopView {
public:
    MainWindow(HINSTANCE instance, bool autostart);
    ~MainWindow() override;
    // The address of this object is stored in the window's user data, in the server's log callback
    // and in the controller, so a copy would leave them pointing at the wrong object.
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    bool create();
    void first_show(int show_command);

private:
    static LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK page_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    void on_log_line(const std::wstring& line);
    void on_create();
    void on_close();
    void on_refresh();
    HWND make_control(HWND parent, const wchar_t* cls, DWORD style, int id, const wchar_t* key = nullptr,
                      DWORD ex_style = 0);
    void create_controls();
    void create_pages();
    void create_printer_editors(HWND p);
    void create_printer_list(HWND p);
    void create_server_controls(HWND p);
    void create_settings_controls(HWND s);
    void configure_combo(HWND combo, int min_visible, int dropped_width);
    void apply_texts();
    void layout();
    void layout_server_page(int W, int H);
    void layout_settings_page(int W, int H);
    void show_current_page();
    void redraw_combos();
    LRESULT control_colour(HDC dc, HWND control, UINT msg);
    void on_command(int id, int code);

    // Printer list editing and server control: the controller decides, the window shows.
    void append_log_view(const std::wstring& text);
    void refresh_installed_printers();
    std::vector<PrinterRowText> printer_row_texts() const;
    // The list view itself is the working copy of the printer rows: there is no second list beside
    // it, and each call reads the cells afresh, including rows not saved yet.
    std::vector<PrinterEntry> read_printer_rows() const { return printer_rows_to_entries(printer_row_texts()); }
    void fill_language_combo();
    void apply_language();
    void restart_application(bool was_running);
    void select_printer_named(const std::wstring& name);
    // Not to be confused with the DesktopView method of the same name further down: this one takes
    // the raw MB_ICON flags, and the other maps BoxIcon to them and calls this one.
    int box(const std::wstring& text, UINT icon);
    std::wstring t(const wchar_t* key) const { return catalog_.text(key); }

    // DesktopView
    ControlValues controls() const override;
    EditorValues editor() const override;
    int selected_row() const override;
    void notice(const std::wstring& text) override { append_log_view(text); }
    void box(const std::wstring& text, BoxIcon icon) override;
    void show_settings(const ControlValues& values, const std::wstring& first_printer) override;
    void set_row(std::size_t index, const PrinterRowText& row) override;
    void delete_row(std::size_t index) override;
    void show_editor(const EditorShown& shown) override;
    void show_raw_port(const std::wstring& text) override;
    void focus_raw_port() override { ::SetFocus(raw_port_edit_); }
    void refresh_status() override { refresh_status_panel(); }
    void open_url(const std::wstring& url) override;
    void restart_program(bool autostart) override { restart_application(autostart); }

    // Notification icon and status panel.
    void add_tray_icon();
    void update_tray_tip();
    void remove_tray_icon();
    void on_tray(LPARAM lp);
    void show_tray_menu();
    void show_main_window();
    void refresh_status_panel();

    HINSTANCE instance_;
    // Atomic because on_log_line reads it from server threads while main_proc sets and clears it
    // on the window thread. It is declared before server_ so that it already holds null if the
    // server logs during its own construction, and still exists while the server is being
    // destroyed.
    std::atomic<HWND> window_{nullptr};
    PrintServer server_;
    TextCatalog catalog_;
    // This adapter and the controller below keep references to the members above them. Members are
    // built in the order of declaration and destroyed in reverse, so moving these two up would
    // hand out references to objects not yet built.
    ServerServices services_{server_};
    DesktopController controller_{services_, catalog_, *this};
    bool autostart_;
    // Makes on_close quit where it would otherwise hide the window. It is set by the tray menu's
    // quit entry and after a successful restart, and is not reset, because the program is then on
    // its way out.
    bool force_exit_ = false;
    bool autostart_done_ = false;
    // 0 is the server page and 1 the settings page, the order in which create_pages inserts the
    // tabs.
    int current_tab_ = 0;
    // A stock font that the system owns, so the destructor leaves it alone; the two fonts below
    // are created here and must be deleted.
    HFONT gui_font_ = nullptr;
    HFONT status_font_ = nullptr;
    HFONT link_font_ = nullptr;
    HICON app_icon_ = nullptr;
    // Kept for the life of the icon, because changing and deleting it identify it by the same
    // window handle and uID it was added with.
    NOTIFYICONDATAW tray_{};
    // True only while the shell has accepted the icon. The hide, close and first show decisions
    // depend on it, since a hidden window can be brought back only through the icon.
    bool tray_added_ = false;
    // The result of the last lookup by refresh_status_panel, kept so that painting can pick the
    // colour without another lookup.
    bool startup_exists_ = false;
    // Parallel to the items of language_combo_: the code at position i belongs to the combo item
    // i.
    std::vector<std::wstring> language_codes_;

    HWND tab_ = nullptr, server_page_ = nullptr, settings_page_ = nullptr;
    HWND printer_combo_ = nullptr, raw_port_edit_ = nullptr, mode_label_ = nullptr, mode_combo_ = nullptr;
    HWND add_update_ = nullptr, modify_ = nullptr, remove_ = nullptr, refresh_printers_ = nullptr, save_ = nullptr;
    HWND printer_list_ = nullptr, web_port_edit_ = nullptr;
    HWND server_status_ = nullptr, server_info_ = nullptr, start_ = nullptr, stop_ = nullptr, open_web_ = nullptr;
    HWND startup_status_ = nullptr, startup_add_ = nullptr, startup_remove_ = nullptr, log_view_ = nullptr;
    HWND minimize_to_tray_box_ = nullptr, enable_lpd_ = nullptr, lpd_port_edit_ = nullptr, enable_mdns_ = nullptr;
    HWND enable_ipp_ = nullptr, ipp_port_edit_ = nullptr;
    HWND language_combo_ = nullptr, apply_language_ = nullptr, about_title_ = nullptr, version_ = nullptr;
    HWND link_caption_ = nullptr, about_link_ = nullptr, credit_line_ = nullptr, credit_1_ = nullptr;
    HWND credit_2_ = nullptr, description_ = nullptr;
    // Placed controls without an id: the groups, labels and hints.
    HWND config_group_ = nullptr, hint_ = nullptr, installed_label_ = nullptr, raw_port_label_ = nullptr;
    HWND web_port_label_ = nullptr, web_port_hint_ = nullptr, control_group_ = nullptr, startup_group_ = nullptr;
    HWND logs_group_ = nullptr, app_group_ = nullptr, lpd_port_label_ = nullptr, language_group_ = nullptr;
    HWND language_label_ = nullptr, about_group_ = nullptr, ipp_port_label_ = nullptr, ipp_port_hint_ = nullptr;
    // Controls whose text is a catalog key.
    std::vector<std::pair<HWND, const wchar_t*>> keyed_;
};

// No window exists yet, so lines the server logs meanwhile are dropped by on_log_line. The fonts
// and the catalog language must be ready here, because create() already needs the translated title
// and builds the controls before it returns.
MainWindow::MainWindow(HINSTANCE instance, bool autostart)
    : instance_(instance), server_([this](const std::wstring& line) { on_log_line(line); }), autostart_(autostart) {
    HFONT stock = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    gui_font_ = stock;
    LOGFONTW status{};
    LOGFONTW link{};
    // GetObjectW returns the number of bytes it wrote, so a smaller count means the font
    // description cannot be used and the fallback applies. The link font is copied before the
    // weight changes, which keeps it at normal weight with an underline.
    if (stock && ::GetObjectW(stock, sizeof(LOGFONTW), &status) == sizeof(LOGFONTW)) {
        link = status;
        status.lfWeight = FW_BOLD;
        // A negative lfHeight means character height and a positive one cell height, so the sign
        // is dropped for the comparison. A stock font of -11 gives 11 and is raised to a cell
        // height of 28; one of 28 or more keeps its own size.
        const LONG height = status.lfHeight < 0 ? -status.lfHeight : status.lfHeight;
        // 28 pixels of cell height: the stopped text then fits its 316-pixel field.
        if (height <= 27) status.lfHeight = 28;
        link.lfUnderline = TRUE;
    } else {
        ::lstrcpynW(status.lfFaceName, L"Microsoft JhengHei", LF_FACESIZE);
        ::lstrcpynW(link.lfFaceName, L"Microsoft JhengHei", LF_FACESIZE);
        // The descriptions were zeroed at the start, so the fields not set here ask the font
        // mapper for its defaults.
        status.lfHeight = 26;
        status.lfWeight = FW_BOLD;
        link.lfHeight = 16;
        link.lfUnderline = TRUE;
    }
    status_font_ = ::CreateFontIndirectW(&status);
    link_font_ = ::CreateFontIndirectW(&link);
    const AppConfig config = server_.config_snapshot();
    catalog_.set_language(config.language);
}

// On the normal way out on_close has already removed the icon and stopped the server, and this is
// a repeat. It matters when the window could not be created or went away by another path: the
// server must be stopped while the members its log callback uses still exist.
MainWindow::~MainWindow() {
    remove_tray_icon();
    server_.stop();
    if (status_font_) ::DeleteObject(status_font_);
    if (link_font_) ::DeleteObject(link_font_);
}

// Any thread: a copy of the line travels to the window thread, which frees it.
void MainWindow::on_log_line(const std::wstring& line) {
    // The handle is read once, so the check and the post use the same value even if the window is
    // destroyed in between; the post then fails and the copy is freed below. Lines that arrive
    // before the window exists or after it is gone are dropped.
    HWND hwnd = window_.load();
    if (!hwnd) return;
    auto* copy = new (std::nothrow) std::wstring(line);
    if (!copy) return;
    // Posting instead of sending keeps the server threads from waiting for the window thread. A
    // sent message could block both for ever when the window thread is itself waiting in
    // server_.stop(). Ownership of the copy passes to the receiver only if the post succeeds.
    if (!::PostMessageW(hwnd, WM_APP_LOG_LINE, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
}

// Registers both window classes and creates the main window. WM_NCCREATE and WM_CREATE are handled
// inside CreateWindowExW, so when this returns true the pages, the controls and, if the shell
// accepted it, the notification icon already exist.
bool MainWindow::create() {
    app_icon_ = ::LoadIconW(instance_, MAKEINTRESOURCEW(kAppIconId));
    if (!app_icon_) app_icon_ = ::LoadIconW(nullptr, IDI_APPLICATION);
    WNDCLASSEXW main_class{};
    main_class.cbSize = sizeof(main_class);
    main_class.style = CS_HREDRAW | CS_VREDRAW;
    main_class.lpfnWndProc = main_proc;
    main_class.hInstance = instance_;
    main_class.hIcon = app_icon_;
    main_class.hIconSm = app_icon_;
    main_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour may stand in for a background brush if 1 is added to its index; the addition
    // keeps index 0 distinct from a null brush.
    main_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    main_class.lpszClassName = kMainClass;
    // A class that is already registered is no failure, because it can be used as it is.
    // GetLastError has to be read directly after the call, before another API call replaces the
    // value.
    if (!::RegisterClassExW(&main_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    WNDCLASSEXW page_class{};
    page_class.cbSize = sizeof(page_class);
    page_class.lpfnWndProc = page_proc;
    page_class.hInstance = instance_;
    page_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    page_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    page_class.lpszClassName = kPageClass;
    if (!::RegisterClassExW(&page_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    // The style has neither a sizing border nor a maximize box, so the user cannot change the 1120
    // by 820 outer size, for which the fixed pixel positions in the layout methods leave room.
    // Passing this as the last argument is how main_proc learns which object the window belongs
    // to.
    HWND hwnd = ::CreateWindowExW(0, kMainClass, t(L"app_title").c_str(),
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 1120, 820, nullptr, nullptr, instance_, this);
    return hwnd != nullptr;
}

// Must follow a successful create(), because the choice depends on tray_added_, which is settled
// during WM_CREATE. The refresh is posted, so it runs only once the message loop is turning,
// behind the start and hide messages that on_create may have queued.
void MainWindow::first_show(int show_command) {
    HWND hwnd = window_.load();
    switch (first_show_mode(autostart_, controller_.minimize_to_tray(), tray_added_)) {
        case FirstShow::Hidden: ::ShowWindow(hwnd, SW_HIDE); break;
        case FirstShow::Minimized: ::ShowWindow(hwnd, SW_SHOWMINIMIZED); break;
        case FirstShow::AsAsked: ::ShowWindow(hwnd, show_command); break;
    }
    ::UpdateWindow(hwnd);
    ::PostMessageW(hwnd, WM_APP_REFRESH, 0, 0);
}

LRESULT CALLBACK MainWindow::main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The first message to carry the pointer given to CreateWindowExW. Messages that come even
    // earlier, such as WM_GETMINMAXINFO, find no user data and get the default treatment.
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Stored now and not after CreateWindowExW returns, because WM_CREATE arrives inside that
        // call and on_create and its helpers read window_.
        self->window_.store(hwnd);
    }
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    // The last message a window gets. Clearing the handle stops on_log_line from posting to it,
    // and clearing the user data keeps anything later from reaching the object.
    if (msg == WM_NCDESTROY) {
        self->window_.store(nullptr);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
    return self->handle(msg, wp, lp);
}

// Controls report to their direct parent, which is a page and not the main window, so the page
// passes these messages on unchanged and handle() sees the original ids and handles. The result
// must be passed back too: for the WM_CTLCOLOR messages it is the brush the control paints with.
LRESULT CALLBACK MainWindow::page_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_NOTIFY:
        case WM_COMMAND:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORSTATIC: {
            HWND parent = ::GetParent(hwnd);
            return parent ? ::SendMessageW(parent, msg, wp, lp) : 0;
        }
        default: return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// Returning 0 marks a message as done; what breaks out of the switch gets the default treatment.
// Results with a meaning of their own are the TRUE of WM_SETCURSOR and the brush from
// control_colour.
LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
    HWND hwnd = window_.load();
    switch (msg) {
        case WM_CREATE: on_create(); return 0;
        case WM_DESTROY:
            // Repeated here for the case that the window is destroyed without passing through
            // on_close. The quit message's 0 becomes the exit code in run().
            remove_tray_icon();
            ::PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            layout();
            redraw_combos();
            return 0;
        case WM_CLOSE: on_close(); return 0;
        // Default processing offers this message to the parent first, so it climbs from the link
        // through its page to this window, with the handle under the pointer still in WPARAM. TRUE
        // ends the handling there; otherwise the class cursor would replace the hand.
        case WM_SETCURSOR:
            if (reinterpret_cast<HWND>(wp) == about_link_) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lp);
            // Notifications of the printer list also arrive here through page_proc and are
            // ignored. TCN_SELCHANGE comes after the tab control has changed its selection, so
            // asking for the current tab gives the new one; the -1 for no selection is treated as
            // page 0.
            if (header && header->idFrom == IDC_TAB && header->code == TCN_SELCHANGE) {
                const LRESULT selected = ::SendMessageW(tab_, TCM_GETCURSEL, 0, 0);
                current_tab_ = selected < 0 ? 0 : static_cast<int>(selected);
                show_current_page();
            }
            return 0;
        }
        case WM_COMMAND: on_command(LOWORD(wp), HIWORD(wp)); return 0;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORSTATIC: return control_colour(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp), msg);
        case WM_APP_LOG_LINE: {
            // Takes over the string that on_log_line allocated, so it is freed even if showing it
            // throws.
            std::unique_ptr<std::wstring> line(reinterpret_cast<std::wstring*>(lp));
            if (line) append_log_view(*line);
            return 0;
        }
        case WM_APP_TRAY: on_tray(lp); return 0;
        // Without an icon the window is only minimized, so that the taskbar can still bring it
        // back.
        case WM_APP_HIDE: ::ShowWindow(hwnd, tray_added_ ? SW_HIDE : SW_MINIMIZE); return 0;
        case WM_APP_REFRESH: on_refresh(); return 0;
        default: break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void MainWindow::on_close() {
    HWND hwnd = window_.load();
    // Without a notification icon a hidden window could not be brought back (and a
    // second start is refused), so closing then quits.
    if (close_quits(force_exit_, controller_.minimize_to_tray(), tray_added_)) {
        // The server is stopped while the window still exists, so its closing lines can still be
        // posted. DestroyWindow then sends WM_DESTROY before it returns, which calls
        // remove_tray_icon again; tray_added_ makes that second call do nothing.
        remove_tray_icon();
        server_.stop();
        ::DestroyWindow(hwnd);
    } else {
        ::ShowWindow(hwnd, SW_HIDE);
        append_log_view(t(L"log_hidden_to_tray"));
    }
}

// After the first show: the pages laid out and filled anew.
void MainWindow::on_refresh() {
    layout();
    show_current_page();
    // The printer combo has to be filled before the settings are loaded, because show_settings
    // selects the first configured printer by looking its name up there.
    refresh_installed_printers();
    controller_.load_settings_into_controls();
    redraw_combos();
    ::InvalidateRect(server_page_, nullptr, TRUE);
    ::UpdateWindow(server_page_);
    ::InvalidateRect(settings_page_, nullptr, TRUE);
}

// Creates a visible child at a dummy size of 10 by 10; layout() gives it its real place. With a
// key, the control is remembered so that apply_texts can fill in its text in the current language.
// Controls without a key hold user input or a text that depends on state and is set elsewhere. A
// control that could not be created is not remembered and comes back as null.
HWND MainWindow::make_control(HWND parent, const wchar_t* cls, DWORD style, int id, const wchar_t* key,
                              DWORD ex_style) {
    HWND control = ::CreateWindowExW(ex_style, cls, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    // New controls start with the old system font, so each must be given the interface font. The
    // status field and the link get their own fonts afterwards, in create_controls.
    if (control) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(gui_font_), TRUE);
    if (control && key) keyed_.emplace_back(control, key);
    return control;
}

// The pages come first because the other controls are their children. The special fonts follow
// last, since make_control has just given these two controls the ordinary one.
void MainWindow::create_controls() {
    create_pages();
    create_printer_editors(server_page_);
    create_server_controls(server_page_);
    create_settings_controls(settings_page_);
    ::SendMessageW(server_status_, WM_SETFONT, reinterpret_cast<WPARAM>(status_font_), TRUE);
    ::SendMessageW(about_link_, WM_SETFONT, reinterpret_cast<WPARAM>(link_font_), TRUE);
    configure_combo(printer_combo_, 12, 360);
    configure_combo(language_combo_, 6, 220);
}

// The tab control with its two items and the two pages it switches.
void MainWindow::create_pages() {
    HWND hwnd = window_.load();
    // The tab control and the pages are siblings in the same area. WS_CLIPSIBLINGS keeps the tab
    // control from painting over the page that lies above it.
    tab_ = ::CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, 0, 0, 10, 10,
                             hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TAB)), instance_, nullptr);
    ::SendMessageW(tab_, WM_SETFONT, reinterpret_cast<WPARAM>(gui_font_), TRUE);
    // The captions stay empty until apply_texts sets them by index, so index 0 must remain the
    // server tab and index 1 the settings tab.
    for (int i = 0; i < 2; ++i) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<wchar_t*>(L"");
        ::SendMessageW(tab_, TCM_INSERTITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    }
    // The pages are children of the main window and not of the tab control, which is what lets
    // page_proc reach the main window with a single GetParent. The settings page starts without
    // WS_VISIBLE because tab 0 is shown first.
    server_page_ = ::CreateWindowExW(0, kPageClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 10, 10, hwnd,
                                     nullptr, instance_, nullptr);
    settings_page_ = ::CreateWindowExW(0, kPageClass, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 10, 10, hwnd, nullptr,
                                       instance_, nullptr);
    ::SetWindowPos(server_page_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::SetWindowPos(settings_page_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// The configuration group: the row editors, the printer list and the web port.
void MainWindow::create_printer_editors(HWND p) {
    config_group_ = make_control(p, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_config");
    hint_ = make_control(p, WC_STATICW, 0, 0, L"config_hint");
    installed_label_ = make_control(p, WC_STATICW, 0, 0, L"label_installed_printer");
    printer_combo_ = make_control(p, WC_COMBOBOXW,
                                  CBS_DROPDOWNLIST | WS_VSCROLL | CBS_HASSTRINGS | CBS_NOINTEGRALHEIGHT | WS_TABSTOP,
                                  IDC_PRINTER_COMBO, nullptr, WS_EX_CLIENTEDGE);
    raw_port_label_ = make_control(p, WC_STATICW, 0, 0, L"label_raw_port");
    raw_port_edit_ =
        make_control(p, WC_EDITW, ES_AUTOHSCROLL | WS_TABSTOP, IDC_RAW_PORT_EDIT, nullptr, WS_EX_CLIENTEDGE);
    // No key, because apply_texts picks this label from fixed strings by language code instead of
    // from the catalog.
    mode_label_ = make_control(p, WC_STATICW, 0, 0);
    mode_combo_ = make_control(p, WC_COMBOBOXW, CBS_DROPDOWNLIST | CBS_HASSTRINGS | CBS_NOINTEGRALHEIGHT | WS_TABSTOP,
                               IDC_MODE_COMBO, nullptr, WS_EX_CLIENTEDGE);
    // The order is part of the contract with the controller: mode_index is the position in this
    // combo, so RAW is 0, XPS 1, RENDER 2 and AUTO 3. The combo has no sort style, so the order of
    // insertion stays. Index 3, AUTO, is selected at the start.
    for (const wchar_t* mode : {L"RAW", L"XPS", L"RENDER", L"AUTO"})
        ::SendMessageW(mode_combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mode));
    ::SendMessageW(mode_combo_, CB_SETCURSEL, 3, 0);
    // Has no key because its caption depends on whether a row is being edited; apply_texts and
    // show_editor each set it.
    add_update_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, IDC_ADD_UPDATE);
    modify_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_MODIFY, L"button_modify_group");
    remove_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_REMOVE, L"button_remove_group");
    refresh_printers_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_REFRESH_PRINTERS, L"button_refresh_printers");
    save_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_SAVE, L"button_save");
    create_printer_list(p);
    web_port_label_ = make_control(p, WC_STATICW, 0, 0, L"label_web_port");
    web_port_edit_ =
        make_control(p, WC_EDITW, ES_AUTOHSCROLL | WS_TABSTOP, IDC_WEB_PORT_EDIT, nullptr, WS_EX_CLIENTEDGE);
    ::SetWindowTextW(web_port_edit_, L"80");
    web_port_hint_ = make_control(p, WC_STATICW, 0, 0, L"web_port_hint");
}

void MainWindow::create_printer_list(HWND p) {
    // Single selection is what lets selected_row answer with one index. LVS_SHOWSELALWAYS keeps
    // the chosen row marked while the focus is in the edit fields above.
    printer_list_ = make_control(p, WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, IDC_PRINTER_LIST,
                                 nullptr, WS_EX_CLIENTEDGE);
    ::SendMessageW(printer_list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    const int widths[] = {380, 85, 95};
    // The columns are name, port and mode, in that order; list_cell and set_list_cell address them
    // by these indexes. They must exist before rows are filled, since a cell without its column is
    // not shown.
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.cx = widths[i];
        column.iSubItem = i;
        column.pszText = const_cast<wchar_t*>(L"");
        ::SendMessageW(printer_list_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
}

// Server control, the startup entry and the log view.
void MainWindow::create_server_controls(HWND p) {
    control_group_ = make_control(p, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_server_control");
    // SS_CENTERIMAGE centres a single line of text vertically, so the status stays in the middle
    // of its field whatever height the bold font has.
    server_status_ = make_control(p, WC_STATICW, SS_CENTER | SS_CENTERIMAGE, IDC_SERVER_STATUS);
    server_info_ = make_control(p, WC_STATICW, 0, IDC_SERVER_INFO);
    start_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_START, L"button_start");
    stop_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_STOP, L"button_stop");
    open_web_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_OPEN_WEB, L"button_open_web");
    startup_group_ = make_control(p, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_autostart");
    startup_status_ = make_control(p, WC_STATICW, SS_CENTER | SS_CENTERIMAGE, IDC_STARTUP_STATUS);
    startup_add_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_STARTUP_ADD, L"button_add_startup");
    startup_remove_ = make_control(p, WC_BUTTONW, BS_PUSHBUTTON, IDC_STARTUP_REMOVE, L"button_remove_startup");
    logs_group_ = make_control(p, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_server_logs");
    log_view_ = make_control(p, WC_EDITW, ES_MULTILINE | ES_READONLY | WS_VSCROLL | ES_AUTOVSCROLL, IDC_LOG_VIEW,
                             nullptr, WS_EX_CLIENTEDGE);
    // The default limit (32767 characters) would stop the log view within hours.
    ::SendMessageW(log_view_, EM_SETLIMITTEXT, 0, 0);
}

// Application settings, the language chooser and the about group.
void MainWindow::create_settings_controls(HWND s) {
    app_group_ = make_control(s, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_app_settings");
    // An automatic check box flips its mark before it sends WM_COMMAND, so on_command can read the
    // new state from the box at once.
    minimize_to_tray_box_ =
        make_control(s, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, IDC_MINIMIZE_TO_TRAY, L"setting_minimize_to_tray");
    enable_lpd_ = make_control(s, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, IDC_ENABLE_LPD, L"setting_enable_lpd");
    lpd_port_label_ = make_control(s, WC_STATICW, 0, 0, L"label_lpd_port");
    lpd_port_edit_ =
        make_control(s, WC_EDITW, ES_AUTOHSCROLL | WS_TABSTOP, IDC_LPD_PORT_EDIT, nullptr, WS_EX_CLIENTEDGE);
    ::SetWindowTextW(lpd_port_edit_, L"515");
    enable_mdns_ = make_control(s, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, IDC_ENABLE_MDNS, L"setting_enable_mdns");
    enable_ipp_ = make_control(s, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, IDC_ENABLE_IPP, L"setting_enable_ipp");
    ipp_port_label_ = make_control(s, WC_STATICW, 0, 0, L"label_ipp_port");
    ipp_port_edit_ =
        make_control(s, WC_EDITW, ES_AUTOHSCROLL | WS_TABSTOP, IDC_IPP_PORT_EDIT, nullptr, WS_EX_CLIENTEDGE);
    ::SetWindowTextW(ipp_port_edit_, L"631");
    ipp_port_hint_ = make_control(s, WC_STATICW, 0, 0, L"ipp_port_hint");
    language_group_ = make_control(s, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_language");
    language_label_ = make_control(s, WC_STATICW, 0, 0, L"label_language");
    language_combo_ = make_control(s, WC_COMBOBOXW,
                                   CBS_DROPDOWNLIST | WS_VSCROLL | CBS_HASSTRINGS | CBS_NOINTEGRALHEIGHT | WS_TABSTOP,
                                   IDC_LANGUAGE_COMBO, nullptr, WS_EX_CLIENTEDGE);
    apply_language_ =
        make_control(s, WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, IDC_APPLY_LANGUAGE, L"button_apply_language");
    about_group_ = make_control(s, WC_BUTTONW, BS_GROUPBOX, 0, L"frame_about");
    about_title_ = make_control(s, WC_STATICW, 0, 0);
    version_ = make_control(s, WC_STATICW, 0, 0);
    link_caption_ = make_control(s, WC_STATICW, 0, 0);
    // SS_NOTIFY is what makes this static control usable as a link: without it the control sends
    // no clicks and lets the mouse through to the page, so the hand cursor would not appear
    // either.
    about_link_ = make_control(s, WC_STATICW, SS_NOTIFY | WS_TABSTOP, IDC_ABOUT_LINK);
    credit_line_ = make_control(s, WC_STATICW, 0, 0);
    credit_1_ = make_control(s, WC_STATICW, 0, 0);
    credit_2_ = make_control(s, WC_STATICW, 0, 0);
    description_ = make_control(s, WC_STATICW, 0, 0);
}

// Item index -1 sets the height of the closed selection field and index 0 that of the lines in the
// dropped list. The dropped list may be wider than the field, so long printer names stay readable.
void MainWindow::configure_combo(HWND combo, int min_visible, int dropped_width) {
    ::SendMessageW(combo, CB_SETMINVISIBLE, static_cast<WPARAM>(min_visible), 0);
    ::SendMessageW(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 22);
    ::SendMessageW(combo, CB_SETITEMHEIGHT, 0, 18);
    ::SendMessageW(combo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(dropped_width), 0);
}

// Fills in all texts that depend on the language, so it must run after create_controls has
// collected keyed_. Catalog keys cover most of them; the rest are chosen here by code, with "tw"
// and "zh-cn" having their own strings and other codes getting English.
void MainWindow::apply_texts() {
    HWND hwnd = window_.load();
    const std::wstring& code = catalog_.current_code();
    const bool tw = code == L"tw";
    const bool cn = code == L"zh-cn";
    ::SetWindowTextW(hwnd, t(L"app_title").c_str());
    const wchar_t* tab_keys[] = {L"tab_server", L"tab_settings"};
    for (int i = 0; i < 2; ++i) {
        // A local copy is needed because the item wants a pointer to writable text that stays
        // valid until the message returns.
        std::wstring text = t(tab_keys[i]);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = text.data();
        ::SendMessageW(tab_, TCM_SETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    }
    for (const auto& [control, key] : keyed_) ::SetWindowTextW(control, t(key).c_str());
    ::SetWindowTextW(add_update_,
                     t(controller_.editing_row() >= 0 ? L"button_update_group" : L"button_add_group").c_str());
    ::SetWindowTextW(mode_label_, cn ? L"打印模式" : tw ? L"列印模式" : L"Print mode");
    const std::wstring column_texts[] = {t(L"column_printer"), t(L"column_port"), (cn || tw) ? L"模式" : L"Mode"};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT;
        column.pszText = const_cast<wchar_t*>(column_texts[i].c_str());
        ::SendMessageW(printer_list_, LVM_SETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    ::SetWindowTextW(about_title_, tw   ? L"Spoolgate - Windows 網路印表機伺服器"
                                   : cn ? L"Spoolgate - Windows 网络打印服务器"
                                        : L"Spoolgate - Windows Network Print Server");
    ::SetWindowTextW(version_, (tw || cn) ? L"版本 2.2" : L"Version 2.2");
    ::SetWindowTextW(link_caption_, SPOOLGATE_PROJECT_SITE);
    ::SetWindowTextW(about_link_, SPOOLGATE_PROJECT_URL);
    ::SetWindowTextW(credit_line_, tw   ? L"基於 Kestrel 和 Windows-Spoolgate 修改："
                                   : cn ? L"基于 Kestrel 和 Windows-Spoolgate 修改："
                                        : L"Based on Kestrel and Windows-Spoolgate:");
    ::SetWindowTextW(credit_1_, SPOOLGATE_CREDIT_URL_1);
    ::SetWindowTextW(credit_2_, SPOOLGATE_CREDIT_URL_2);
    ::SetWindowTextW(description_,
                     tw ? L"這是一個輕量級 TCP/IP 列印伺服器，可將本機 Windows 印表機轉換為網路 IP 印表機。"
                     : cn ? L"这是一个轻量级 TCP/IP 打印服务器，可将本机 Windows 打印机转换为网络 IP 打印机。"
                          : L"This is a lightweight TCP/IP print server that turns a local Windows printer into an "
                            L"IP printer.");
    // During WM_CREATE this call does nothing, as the icon is added only after the texts; the
    // status refresh at the end of on_create then sets the first tip that shows the server state.
    update_tray_tip();
    fill_language_combo();
}

// The tab control fills the client area with a margin of 10 pixels: a client area of 1100 by 780
// gives a tab control of 1080 by 760. TCM_ADJUSTRECT with FALSE then shrinks that rectangle to the
// part below the tabs. Both pages get the same rectangle, so switching tabs needs no new layout.
void MainWindow::layout() {
    HWND hwnd = window_.load();
    RECT client{};
    ::GetClientRect(hwnd, &client);
    RECT tab_rect{client.left + 10, client.top + 10, client.right - 10, client.bottom - 10};
    ::MoveWindow(tab_, tab_rect.left, tab_rect.top, tab_rect.right - tab_rect.left, tab_rect.bottom - tab_rect.top,
                 TRUE);
    RECT page = tab_rect;
    ::SendMessageW(tab_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&page));
    const int W = page.right - page.left;
    const int H = page.bottom - page.top;
    ::MoveWindow(server_page_, page.left, page.top, W, H, TRUE);
    ::MoveWindow(settings_page_, page.left, page.top, W, H, TRUE);
    layout_server_page(W, H);
    layout_settings_page(W, H);
}

// The controls of each page, for a page of W by H pixels.
void MainWindow::layout_server_page(int W, int H) {
    // Two columns with 14 pixels between them: the left one takes W - 354 and the right one the
    // last 340. With W at 1080 the left group ends at 726 and the right groups start at 740.
    // Controls keep 12 pixels from the edge of their group.
    place(config_group_, 0, 0, W - 354, 420);
    place(hint_, 12, 28, W - 378, 34);
    place(installed_label_, 12, 72, 150, 20);
    // For a combo box the height given here includes the dropped list; the height of the closed
    // field comes from configure_combo. Cutting 260 down to the visible height would leave the
    // list no room.
    place(printer_combo_, 12, 96, 270, 260);
    place(raw_port_label_, 292, 72, 75, 20);
    place(raw_port_edit_, 292, 96, 75, 24);
    place(mode_label_, 377, 72, 90, 20);
    place(mode_combo_, 377, 96, 100, 120);
    place(add_update_, 482, 94, 92, 28);
    place(modify_, 580, 94, 82, 28);
    place(remove_, 12, 132, 90, 28);
    place(refresh_printers_, 112, 132, 150, 28);
    place(save_, 272, 132, 110, 28);
    place(printer_list_, 12, 172, W - 378, 190);
    place(web_port_label_, 12, 374, 110, 20);
    place(web_port_edit_, 132, 370, 90, 24);
    // The hint starts at 232 and ends at W - 366, which is 12 pixels inside the configuration
    // group.
    place(web_port_hint_, 232, 372, W - 598, 22);
    place(control_group_, W - 340, 0, 340, 250);
    place(server_status_, W - 328, 34, 316, 38);
    place(server_info_, W - 328, 84, 316, 90);
    place(start_, W - 328, 186, 118, 30);
    place(stop_, W - 198, 186, 118, 30);
    place(open_web_, W - 328, 222, 140, 30);
    place(startup_group_, W - 340, 262, 340, 158);
    place(startup_status_, W - 328, 296, 316, 24);
    place(startup_add_, W - 328, 342, 100, 30);
    place(startup_remove_, W - 218, 342, 100, 30);
    // The log takes whatever height is left. With H at 740 the group is 306 high and reaches the
    // bottom of the page, and the view below it is 266 high and ends at 728.
    place(logs_group_, 0, 434, W, H - 434);
    place(log_view_, 12, 462, W - 24, H - 474);
}

void MainWindow::layout_settings_page(int W, int H) {
    place(app_group_, 0, 0, W, 208);
    place(minimize_to_tray_box_, 12, 34, W - 24, 24);
    place(enable_lpd_, 12, 64, W - 24, 24);
    place(lpd_port_label_, 12, 92, 100, 20);
    place(lpd_port_edit_, 122, 90, 90, 24);
    place(enable_mdns_, 12, 120, W - 24, 24);
    place(enable_ipp_, 12, 148, W - 24, 24);
    place(ipp_port_label_, 12, 176, 100, 20);
    place(ipp_port_edit_, 122, 174, 90, 24);
    place(ipp_port_hint_, 222, 176, W - 234, 20);
    // Everything below moves down by the IPP rows' 56 pixels.
    const int y = 56;
    place(language_group_, 0, y + 162, W, 90);
    place(language_label_, 12, y + 196, 150, 20);
    place(language_combo_, 172, y + 192, 220, 140);
    place(apply_language_, 404, y + 190, 120, 30);
    // The group starts at y + 262, which is 318, so this height lets it end 12 pixels above the
    // bottom of the page, within limits. H of 600 gives 270; H of 740 gives 410, which is cut to
    // 340. The minimum of 250 puts the bottom edge at 568, still below the last text, which ends
    // at 538.
    int about_height = H - 274 - y;
    if (about_height < 250) about_height = 250;
    if (about_height > 340) about_height = 340;
    place(about_group_, 0, y + 262, W, about_height);
    place(about_title_, 18, y + 292, W - 30, 22);
    place(version_, 18, y + 316, W - 30, 20);
    place(link_caption_, 18, y + 342, 56, 20);
    place(about_link_, 76, y + 340, W - 90, 24);
    place(credit_line_, 18, y + 374, W - 30, 20);
    place(credit_1_, 18, y + 398, W - 30, 20);
    place(credit_2_, 18, y + 420, W - 30, 20);
    place(description_, 18, y + 458, W - 30, 24);
}

void MainWindow::show_current_page() {
    ::ShowWindow(server_page_, current_tab_ == 0 ? SW_SHOW : SW_HIDE);
    ::ShowWindow(settings_page_, current_tab_ == 1 ? SW_SHOW : SW_HIDE);
}

void MainWindow::redraw_combos() {
    // A combo box consists of several windows. SWP_FRAMECHANGED makes it work out its frame again,
    // and the dropped list is redrawn by its own handle, because it is not a child of the combo
    // and RDW_ALLCHILDREN does not reach it.
    for (HWND combo : {printer_combo_, mode_combo_, language_combo_}) {
        ::SetWindowPos(combo, nullptr, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        const UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW;
        ::RedrawWindow(combo, nullptr, nullptr, flags);
        COMBOBOXINFO info{};
        // GetComboBoxInfo fails unless the size of the structure is filled in first.
        info.cbSize = sizeof(info);
        if (::GetComboBoxInfo(combo, &info)) {
            if (info.hwndItem) ::RedrawWindow(info.hwndItem, nullptr, nullptr, flags);
            if (info.hwndList) ::RedrawWindow(info.hwndList, nullptr, nullptr, flags);
        }
    }
}

// Sets text and background colours on the control's device context and returns the matching
// background brush. Both brushes are system brushes, which must not be deleted, so nothing has to
// be kept or freed.
LRESULT MainWindow::control_colour(HDC dc, HWND control, UINT msg) {
    HWND parent = ::GetParent(control);
    const bool combo_part = parent == printer_combo_ || parent == language_combo_ || control == printer_combo_ ||
                            control == language_combo_;
    // The log view has to be named by its handle: a read-only edit control asks for its colours
    // with WM_CTLCOLORSTATIC, and would otherwise get the grey of the labels.
    if (msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX || control == log_view_ || combo_part) {
        ::SetTextColor(dc, RGB(0, 0, 0));
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        ::SetBkMode(dc, OPAQUE);
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    ::SetBkMode(dc, TRANSPARENT);
    if (control == about_link_) {
        ::SetTextColor(dc, kLinkBlue);
    } else if (control == server_status_) {
        ::SetTextColor(dc, server_.is_running() ? kGreen : kRed);
    } else if (control == startup_status_) {
        ::SetTextColor(dc, startup_exists_ ? kGreen : kRed);
    } else {
        ::SetTextColor(dc, RGB(0, 0, 0));
    }
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

// The order matters. Texts need the controls, the settings need the filled printer combo, and the
// status panel reads the printer rows that loading the settings puts into the list. The icon is
// added before first_show and WM_APP_HIDE need to know whether it exists.
void MainWindow::on_create() {
    create_controls();
    apply_texts();
    show_current_page();
    add_tray_icon();
    refresh_installed_printers();
    controller_.load_settings_into_controls();
    refresh_status_panel();
    if (!autostart_done_) {
        autostart_done_ = true;
        HWND hwnd = window_.load();
        // The start is posted as if the button had been pressed, so it runs through on_command
        // once the message loop is turning and not inside CreateWindowExW. The hide message queued
        // after it is handled next, and the refresh from first_show last.
        if (controller_.automatic_start_due()) {
            ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_START, BN_CLICKED), 0);
            if (autostart_ && controller_.minimize_to_tray()) ::PostMessageW(hwnd, WM_APP_HIDE, 0, 0);
        }
    }
}

// Codes are ignored for the buttons, which send only BN_CLICKED as long as they lack BS_NOTIFY.
// Edit fields and combos also report here for each change, but have no case and fall through to
// the default.
void MainWindow::on_command(int id, int code) {
    switch (id) {
        case IDC_ADD_UPDATE: controller_.add_or_update_row(); break;
        case IDC_MODIFY: controller_.modify_selected(); break;
        case IDC_REMOVE: controller_.remove_selected_row(); break;
        case IDC_REFRESH_PRINTERS: refresh_installed_printers(); break;
        case IDC_SAVE: controller_.save_and_apply(); break;
        case IDC_START: controller_.start_from_window(); break;
        case IDC_STOP: controller_.stop_from_window(); break;
        case IDC_OPEN_WEB: controller_.open_setup_page(); break;
        case IDC_STARTUP_ADD: controller_.change_startup_entry(true); break;
        case IDC_STARTUP_REMOVE: controller_.change_startup_entry(false); break;
        case IDC_MINIMIZE_TO_TRAY: controller_.set_minimize_to_tray(is_checked(minimize_to_tray_box_)); break;
        case IDC_APPLY_LANGUAGE: apply_language(); break;
        case IDC_ABOUT_LINK:
            // Code 0 is STN_CLICKED. The link also reports double clicks and being enabled or
            // disabled, and those must not open the page again.
            if (code == 0)
                ::ShellExecuteW(window_.load(), L"open", SPOOLGATE_PROJECT_URL, nullptr, nullptr, SW_SHOWNORMAL);
            break;
        default: break;
    }
}

// ---- Printer list editing and server control ----

void MainWindow::append_log_view(const std::wstring& text) {
    // The server's bilingual messages come in its message language already; its English
    // diagnostic lines are shown translated in the Traditional window.
    const std::wstring shown = translate_log_line(text, catalog_.current_code() == L"tw") + L"\r\n";
    LRESULT length = ::GetWindowTextLengthW(log_view_);
    // Any client can add lines (an empty connection logs one): keep only the newest.
    if (static_cast<std::size_t>(length) + shown.size() > kLogViewLimit) {
        // Reads the whole text back, because log_view_trim_length decides from the text and the
        // size of the new line how many characters to drop at the front. That range is then
        // selected and replaced with nothing.
        std::wstring current(static_cast<std::size_t>(length) + 1, L'\0');
        current.resize(static_cast<std::size_t>(::GetWindowTextW(log_view_, current.data(), static_cast<int>(current.size()))));
        const std::size_t cut = log_view_trim_length(current, shown.size());
        ::SendMessageW(log_view_, EM_SETSEL, 0, static_cast<LPARAM>(cut));
        ::SendMessageW(log_view_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        // The cut has shortened the text, so the position for appending must be read again: 1000
        // characters less a cut of 300 leave 700, and the new line goes in there.
        length = ::GetWindowTextLengthW(log_view_);
    }
    ::SendMessageW(log_view_, EM_SETSEL, static_cast<WPARAM>(length), length);
    ::SendMessageW(log_view_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(shown.c_str()));
    ::SendMessageW(log_view_, EM_SCROLLCARET, 0, 0);
    // A change of server state that comes with a log line therefore shows up in the panel without
    // a message of its own. For the same reason refresh_status_panel must not write to the log
    // view, or the two would call each other without end.
    refresh_status_panel();
}

// The box is modal but keeps dispatching messages, so log lines and clicks on the icon are still
// handled while it is open, and code after the call may find the state changed.
int MainWindow::box(const std::wstring& text, UINT icon) {
    return ::MessageBoxW(window_.load(), text.c_str(), t(L"app_title").c_str(), MB_OK | icon);
}

// Looks for the whole name, ignoring case, so "Office" does not select "Office 2". If the printer
// is not installed, the present selection stays as it is.
void MainWindow::select_printer_named(const std::wstring& name) {
    const LRESULT index = ::SendMessageW(printer_combo_, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(name.c_str()));
    if (index != CB_ERR) ::SendMessageW(printer_combo_, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void MainWindow::refresh_installed_printers() {
    // Must be read before the combo is emptied. If the same name is in the new list it is selected
    // again; otherwise the first printer is, and with no printers nothing is selected. With "B"
    // remembered and a new list of A, B and C, index 1 is selected.
    const std::wstring remembered = window_text(printer_combo_);
    ::SendMessageW(printer_combo_, CB_RESETCONTENT, 0, 0);
    std::vector<std::wstring> names;
    server_.spooler().list_printers(names);
    for (const auto& name : sorted_printer_names(std::move(names)))
        ::SendMessageW(printer_combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    const LRESULT found = remembered.empty()
                              ? CB_ERR
                              : ::SendMessageW(printer_combo_, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                               reinterpret_cast<LPARAM>(remembered.c_str()));
    if (found != CB_ERR) {
        ::SendMessageW(printer_combo_, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
    } else if (::SendMessageW(printer_combo_, CB_GETCOUNT, 0, 0) > 0) {
        ::SendMessageW(printer_combo_, CB_SETCURSEL, 0, 0);
    }
    ::RedrawWindow(printer_combo_, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
}

// Replaces what the controls show with the given values. Setting a check mark by message sends no
// WM_COMMAND, so filling the boxes does not report back to the controller as a user's click would.
void MainWindow::show_settings(const ControlValues& values, const std::wstring& first_printer) {
    set_checked(minimize_to_tray_box_, values.minimize_to_tray);
    ::SendMessageW(printer_list_, LVM_DELETEALLITEMS, 0, 0);
    // The list has just been emptied, so each index equals the present count and set_row appends:
    // row 0 goes into an empty list, row 1 into a list of one.
    for (std::size_t i = 0; i < values.rows.size(); ++i) set_row(i, values.rows[i]);
    ::SetWindowTextW(web_port_edit_, values.web_port_text.c_str());
    set_checked(enable_lpd_, values.enable_lpd);
    ::SetWindowTextW(lpd_port_edit_, values.lpd_port_text.c_str());
    set_checked(enable_mdns_, values.enable_mdns);
    set_checked(enable_ipp_, values.enable_ipp);
    ::SetWindowTextW(ipp_port_edit_, values.ipp_port_text.c_str());
    if (!first_printer.empty()) select_printer_named(first_printer);
    redraw_combos();
}

std::vector<PrinterRowText> MainWindow::printer_row_texts() const {
    std::vector<PrinterRowText> rows;
    const int count = static_cast<int>(::SendMessageW(printer_list_, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
        rows.push_back(
            {list_cell(printer_list_, i, 0), list_cell(printer_list_, i, 1), list_cell(printer_list_, i, 2)});
    return rows;
}

// Hands over the texts as typed. Port numbers are not parsed or checked here, so the receiver must
// expect empty or non-numeric text.
ControlValues MainWindow::controls() const {
    ControlValues values;
    values.rows = printer_row_texts();
    values.web_port_text = window_text(web_port_edit_);
    values.lpd_port_text = window_text(lpd_port_edit_);
    values.minimize_to_tray = is_checked(minimize_to_tray_box_);
    values.enable_lpd = is_checked(enable_lpd_);
    values.enable_mdns = is_checked(enable_mdns_);
    values.enable_ipp = is_checked(enable_ipp_);
    values.ipp_port_text = window_text(ipp_port_edit_);
    return values;
}

// With no printer selected the name stays empty, and with no mode selected mode_index is -1, the
// value of CB_ERR.
EditorValues MainWindow::editor() const {
    const LRESULT selected = ::SendMessageW(printer_combo_, CB_GETCURSEL, 0, 0);
    EditorValues values;
    if (selected != CB_ERR) values.printer = combo_item_text(printer_combo_, selected);
    values.port_text = window_text(raw_port_edit_);
    values.mode_index = static_cast<int>(::SendMessageW(mode_combo_, CB_GETCURSEL, 0, 0));
    return values;
}

// The search starts after index -1, that is at the first row, and gives -1 when no row is
// selected.
int MainWindow::selected_row() const {
    return static_cast<int>(
        ::SendMessageW(printer_list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_SELECTED, 0)));
}

void MainWindow::box(const std::wstring& text, BoxIcon icon) {
    box(text, icon == BoxIcon::Error ? MB_ICONERROR : icon == BoxIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION);
}

void MainWindow::set_row(std::size_t index, const PrinterRowText& row) {
    // An index at or past the end appends a row. The list may place it at a lower index than
    // asked, so the position it returns is used for the other cells: index 5 in a list of two rows
    // ends up as row 2. If the insertion fails, nothing more is written.
    int at = static_cast<int>(index);
    if (at >= static_cast<int>(::SendMessageW(printer_list_, LVM_GETITEMCOUNT, 0, 0))) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = at;
        item.pszText = const_cast<wchar_t*>(row.name.c_str());
        at = static_cast<int>(::SendMessageW(printer_list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (at < 0) return;
    } else {
        set_list_cell(printer_list_, at, 0, row.name);
    }
    set_list_cell(printer_list_, at, 1, row.port);
    set_list_cell(printer_list_, at, 2, row.mode);
}

// The rows behind the deleted one move up by one, so indexes noted before the call no longer fit.
void MainWindow::delete_row(std::size_t index) {
    ::SendMessageW(printer_list_, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
}

// While a row is being edited its printer is selected by name; otherwise the editor goes back to
// the first installed printer. A configured printer that is no longer installed leaves the
// selection as it was.
void MainWindow::show_editor(const EditorShown& shown) {
    ::SendMessageW(mode_combo_, CB_SETCURSEL, static_cast<WPARAM>(shown.mode_index), 0);
    if (shown.editing) {
        select_printer_named(shown.printer);
    } else if (::SendMessageW(printer_combo_, CB_GETCOUNT, 0, 0) > 0) {
        ::SendMessageW(printer_combo_, CB_SETCURSEL, 0, 0);
    }
    ::SetWindowTextW(raw_port_edit_, shown.port_text.c_str());
    ::SetWindowTextW(add_update_, t(shown.editing ? L"button_update_group" : L"button_add_group").c_str());
}

void MainWindow::show_raw_port(const std::wstring& text) {
    ::SetWindowTextW(raw_port_edit_, text.c_str());
}

void MainWindow::open_url(const std::wstring& url) {
    ::ShellExecuteW(window_.load(), L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void MainWindow::fill_language_combo() {
    language_codes_.clear();
    ::SendMessageW(language_combo_, CB_RESETCONTENT, 0, 0);
    for (const auto& code : catalog_.available_languages()) {
        const std::wstring text = language_option_text(catalog_, code);
        const LRESULT at = ::SendMessageW(language_combo_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The code is recorded only if the item was really added, which keeps language_codes_ in
        // step with the combo positions that apply_language uses as indexes.
        if (at != CB_ERR && at != CB_ERRSPACE) language_codes_.push_back(code);
    }
    // If the current language is not among the options, the first one is selected, so the combo is
    // empty only when there are no languages at all.
    LRESULT selected = CB_ERR;
    for (std::size_t i = 0; i < language_codes_.size(); ++i) {
        if (language_codes_[i] == catalog_.current_code()) selected = static_cast<LRESULT>(i);
    }
    if (selected == CB_ERR && !language_codes_.empty()) selected = 0;
    if (selected != CB_ERR) ::SendMessageW(language_combo_, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    ::RedrawWindow(language_combo_, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_UPDATENOW);
}

void MainWindow::apply_language() {
    const LRESULT selected = ::SendMessageW(language_combo_, CB_GETCURSEL, 0, 0);
    // No selection arrives as -1, and it must be caught before the cast to an unsigned index turns
    // it into a huge number.
    if (selected == CB_ERR || static_cast<std::size_t>(selected) >= language_codes_.size()) return;
    controller_.apply_language(language_codes_[static_cast<std::size_t>(selected)]);
}

void MainWindow::restart_application(bool was_running) {
    // Without the path nothing can be started, so this is settled before the server is stopped or
    // the lock released. The messages here are bilingual literals and not catalog texts.
    const std::wstring exe = fs::executable_path();
    if (exe.empty()) {
        box(L"Failed to determine the application path; the program keeps running.\r\n"
            L"无法确定程序路径，程序将继续运行。",
            MB_ICONERROR);
        return;
    }
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring command = restart_command_line(exe, was_running);
    const std::wstring folder = directory_of(exe);
    // Hand-over: the new instance checks the instance lock and, started with --autostart,
    // binds the same ports at once. So the server stops (waiting for active jobs) and the
    // lock is released before it starts; both are taken back if it cannot be started.
    if (was_running) server_.stop();
    // A named mutex disappears with its last handle, so closing it is what lets the new process
    // create it as its own.
    if (g_instance_mutex) {
        ::CloseHandle(g_instance_mutex);
        g_instance_mutex = nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // Handles are not inherited, so the new process does not keep any of this one's objects alive.
    // It starts in the program's own folder, if that is known, and not in the current directory.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        g_instance_mutex = ::CreateMutexW(nullptr, TRUE, kMutexName);
        if (was_running) server_.start();
        refresh_status_panel();
        box(L"Failed to restart the application; the program keeps running.\r\n"
            L"重启新实例失败，程序将继续运行。",
            MB_ICONERROR);
        return;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The flag must be set before the message is handled, or on_close could merely hide the window
    // and leave two programs running. The close is posted, so the controller call that led here
    // returns before the window is destroyed.
    force_exit_ = true;
    ::PostMessageW(window_.load(), WM_CLOSE, 0, 0);
}

// ---- Notification icon and status panel ----

void MainWindow::add_tray_icon() {
    // Adding is skipped if the icon is already there. If the shell refuses it, tray_added_ stays
    // false and the window is minimized or closed instead of hidden.
    if (tray_added_) return;
    tray_ = NOTIFYICONDATAW{};
    tray_.cbSize = sizeof(NOTIFYICONDATAW);
    tray_.hWnd = window_.load();
    tray_.uID = 1;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = WM_APP_TRAY;
    tray_.hIcon = app_icon_;
    ::lstrcpynW(tray_.szTip, cut_tip(t(L"app_title")).c_str(), 128);
    if (::Shell_NotifyIconW(NIM_ADD, &tray_)) {
        tray_added_ = true;
        // The version can be set only once the icon exists. It decides how events arrive: with
        // version 4 the event is in the low word of LPARAM, which is what on_tray reads.
        tray_.uVersion = NOTIFYICON_VERSION_4;
        ::Shell_NotifyIconW(NIM_SETVERSION, &tray_);
    }
}

void MainWindow::update_tray_tip() {
    if (!tray_added_) return;
    // The flags name the fields to change, so the callback message set when the icon was added
    // stays in force.
    tray_.uFlags = NIF_ICON | NIF_TIP;
    ::lstrcpynW(tray_.szTip, tray_tip_text(t(L"app_title"), server_.is_running()).c_str(), 128);
    ::Shell_NotifyIconW(NIM_MODIFY, &tray_);
}

void MainWindow::remove_tray_icon() {
    if (!tray_added_) return;
    ::Shell_NotifyIconW(NIM_DELETE, &tray_);
    tray_added_ = false;
}

void MainWindow::on_tray(LPARAM lp) {
    switch (LOWORD(lp)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP: show_tray_menu(); break;
        case WM_LBUTTONDBLCLK:
        // NIN_SELECT and NIN_KEYSELECT are the icon's activation by mouse and by keyboard, so the
        // window can also be opened without a mouse.
        case NIN_SELECT:
        case NIN_KEYSELECT: show_main_window(); break;
        default: break;
    }
}

// Both calls are needed: the first undoes hiding and the second undoes minimizing, and a window
// can be in both states at once.
void MainWindow::show_main_window() {
    HWND hwnd = window_.load();
    ::ShowWindow(hwnd, SW_SHOW);
    ::ShowWindow(hwnd, SW_RESTORE);
    ::SetForegroundWindow(hwnd);
}

void MainWindow::show_tray_menu() {
    HWND hwnd = window_.load();
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    // Only one of the start and stop entries can be chosen; the other is greyed according to the
    // server's state when the menu opens.
    const bool running = server_.is_running();
    ::AppendMenuW(menu, MF_STRING, ID_TRAY_SHOW, t(L"tray_show_window").c_str());
    ::AppendMenuW(menu, MF_STRING, ID_TRAY_HIDE, t(L"tray_hide_window").c_str());
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING | (running ? MF_GRAYED : 0), ID_TRAY_START, t(L"button_start").c_str());
    ::AppendMenuW(menu, MF_STRING | (running ? 0 : MF_GRAYED), ID_TRAY_STOP, t(L"button_stop").c_str());
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, ID_TRAY_QUIT, t(L"tray_quit").c_str());
    ::SetForegroundWindow(hwnd);
    POINT cursor{};
    ::GetCursorPos(&cursor);
    // TPM_RETURNCMD makes the call wait and return the chosen id instead of sending WM_COMMAND.
    // The window had to be brought to the foreground before this, or the menu would not close on a
    // click elsewhere; the empty WM_NULL message posted afterwards belongs to the same well-known
    // rule.
    const UINT chosen = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, cursor.x, cursor.y, 0, hwnd, nullptr));
    ::DestroyMenu(menu);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    switch (chosen) {
        case ID_TRAY_SHOW: show_main_window(); break;
        case ID_TRAY_HIDE: ::ShowWindow(hwnd, SW_HIDE); break;
        case ID_TRAY_START: controller_.start_from_window(); break;
        case ID_TRAY_STOP: controller_.stop_from_window(); break;
        case ID_TRAY_QUIT:
            // The same message as the window's close button sends; only the flag turns it from
            // hiding into quitting.
            force_exit_ = true;
            ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
            break;
        default: break;
    }
}

// Brings the panel, the buttons and the icon's tip into line with the present state, and can be
// called at any time on the window thread. The two status fields are invalidated at the end
// because their colour may have changed, and control_colour is asked again only when they repaint.
void MainWindow::refresh_status_panel() {
    const bool running = server_.is_running();
    ::SetWindowTextW(server_status_, t(running ? L"status_running" : L"status_stopped").c_str());
    // Looked up afresh on each call, so an entry added or removed outside this window shows at the
    // next refresh.
    startup_exists_ = find_startup_entry();
    ::SetWindowTextW(startup_status_, t(startup_exists_ ? L"startup_enabled" : L"startup_disabled").c_str());
    const std::wstring url = running ? server_.setup_url() : std::wstring();
    ::SetWindowTextW(server_info_, status_info_text(catalog_, read_printer_rows(), running, url).c_str());
    ::EnableWindow(start_, !running);
    ::EnableWindow(stop_, running);
    ::EnableWindow(open_web_, running);
    ::EnableWindow(startup_add_, !startup_exists_);
    ::EnableWindow(startup_remove_, startup_exists_);
    update_tray_tip();
    ::InvalidateRect(server_status_, nullptr, TRUE);
    ::InvalidateRect(startup_status_, nullptr, TRUE);
}

// The command line after the program name.
std::wstring arguments_of(const wchar_t* command_line) {
    if (!command_line) return {};
    const wchar_t* p = command_line;
    // A quoted program name ends at the closing quote and may contain spaces; an unquoted one ends
    // at the first space or tab. The command line "C:\My Apps\gate.exe" --autostart, quoted as
    // shown, gives --autostart. A missing closing quote or a line without arguments gives an empty
    // string.
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

}  // namespace

bool available() {
    return true;
}

// Holds the instance lock around the whole life of the window. The result is 0 after a normal end
// and also when another instance is already running, and 1 when the window could not be created.
int run() {
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, kMutexName);
    // For an existing name CreateMutexW still succeeds and returns a handle, so only the last
    // error tells the two cases apart, and the handle must be closed here. If the mutex cannot be
    // created at all, the program goes on without the lock.
    if (mutex && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::MessageBoxW(nullptr,
                      L"Spoolgate 已经在运行，请使用任务栏托盘图标操作。\nSpoolgate is already running. Use the tray "
                      L"icon instead.",
                      L"Spoolgate", MB_OK | MB_ICONWARNING);
        ::CloseHandle(mutex);
        return 0;
    }
    g_instance_mutex = mutex;
    // Must come before the window is created, because the tab and list view classes are registered
    // here.
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_LINK_CLASS;
    ::InitCommonControlsEx(&controls);
    const bool autostart = autostart_requested(arguments_of(::GetCommandLineW()));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ::GetStartupInfoW(&startup);
    // The start-up information holds a valid show command only if the flag says so, for example
    // when a shortcut asks for a minimized window.
    const int show_command = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
    int exit_code = 1;
    {
        // The inner block ends the window's life, and with it the server's, before the lock is
        // released below, so that a new instance does not find the old server still running.
        MainWindow window(::GetModuleHandleW(nullptr), autostart);
        if (!window.create()) {
            ::MessageBoxW(nullptr, L"Failed to create the main window.", L"Spoolgate", MB_OK | MB_ICONERROR);
        } else {
            window.first_show(show_command);
            MSG msg{};
            // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with 0 ends the loop
            // in both cases.
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            exit_code = static_cast<int>(msg.wParam);
        }
    }
    // Null here if a restart has already given up the lock to the new process, or if it was never
    // obtained.
    if (g_instance_mutex) {
        ::CloseHandle(g_instance_mutex);
        g_instance_mutex = nullptr;
    }
    return exit_code;
}

}  // namespace sg::desktop
