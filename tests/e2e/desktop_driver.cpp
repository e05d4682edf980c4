// Works the desktop program's main window for the end-to-end tests: one command per
// line on standard input, one reply line on standard output ("ok ..." or "err ...").
// Texts travel as UTF-8 with backslash escapes for backslash, tab, CR and LF; lists are
// tab-separated. Control id 0 is the main window itself.
//
//   main                      -> ok <pid> <visible 0|1>    (err when there is no window)
//   text ID | set ID TEXT | click ID | enabled ID | visible ID | minimized ID | checked ID | check ID 0|1
//   combo ID                  -> ok <selected>\t<item>\t<item>...
//   combo_select ID INDEX | rows ID COLUMNS (-> rows joined by \x1e) | row_select ID ROW
//   tab INDEX | tab_selected
//   boxes TITLE               -> ok <text of each message box with that title>\t...
//   box_ok TITLE              -> presses OK on the first such box
//   post MSG WPARAM LPARAM    -> posts to the main window
//   rect ID                   -> ok left top right bottom (screen)
//   tops                      -> ok <class>\t... of the other processes' top-level windows
//   top_visible CLASS         -> ok 1 while a top-level window of that class is visible
//   menu                      -> ok 1 while a pop-up menu is open, else ok 0
//   menu_key VK               -> posts a key press to the open pop-up menu
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/window_probe.h"

namespace wp = sg::window_probe;

namespace {

std::string escape(const std::wstring& text) {
    std::string out;
    for (char c : sg::wide_to_utf8(text)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::wstring unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char n = text[++i];
            out += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
        } else {
            out += text[i];
        }
    }
    return sg::utf8_to_wide(out);
}

void reply(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

wp::Handle main_window() {
    return wp::find_top(L"SpoolgateMainWindow", L"");
}

std::vector<std::string> split(const std::string& line, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        const std::size_t space = line.find(' ', start);
        if (space == std::string::npos) break;
        parts.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

std::string run(const std::string& line) {
    const auto args = split(line, 4);
    const std::string& cmd = args[0];
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto num = [&](std::size_t i) { return std::strtoll(arg(i).c_str(), nullptr, 0); };
    const wp::Handle top = main_window();
    if (cmd == "boxes" || cmd == "box_ok") {
        const std::wstring title = unescape(split(line, 2).size() > 1 ? split(line, 2)[1] : "");
        const auto boxes = wp::find_dialogs(title);
        if (cmd == "box_ok") {
            if (boxes.empty()) return "err no box";
            wp::post(boxes.front(), 0x0111 /* WM_COMMAND */, 1 /* IDOK */, 0);
            return "ok";
        }
        std::string out = "ok ";
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (i) out += "\t";
            out += escape(wp::text(wp::find_control(boxes[i], 0xFFFF)));
        }
        return out;
    }
    if (cmd == "tops") {
        std::string out = "ok ";
        const auto classes = wp::top_level_classes();
        for (std::size_t i = 0; i < classes.size(); ++i) {
            if (i) out += "\t";
            out += escape(classes[i]);
        }
        return out;
    }
    if (cmd == "top_visible") {
        const wp::Handle window = wp::find_top(unescape(arg(1)), L"");
        return std::string("ok ") + (window && wp::is_visible(window) ? "1" : "0");
    }
    if (cmd == "menu") return std::string("ok ") + (wp::open_menu() ? "1" : "0");
    if (cmd == "menu_key") return wp::menu_key(static_cast<unsigned>(num(1))) ? "ok" : "err no menu";
    if (!top) return "err no main window";
    if (cmd == "main") return "ok " + std::to_string(wp::process_id(top)) + " " + (wp::is_visible(top) ? "1" : "0");
    if (cmd == "post") {
        return wp::post(top, static_cast<unsigned>(num(1)), static_cast<std::uintptr_t>(num(2)),
                        static_cast<std::intptr_t>(num(3)))
                   ? "ok"
                   : "err post";
    }
    if (cmd == "tab") return wp::tab_select(wp::find_control(top, 1001), static_cast<int>(num(1))) ? "ok" : "err tab";
    if (cmd == "tab_selected") return "ok " + std::to_string(wp::tab_selected(wp::find_control(top, 1001)));
    const int id = static_cast<int>(num(1));
    const wp::Handle control = id == 0 ? top : wp::find_control(top, id);
    if (!control) return "err no control " + arg(1);
    if (cmd == "text") return "ok " + escape(wp::text(control));
    if (cmd == "set")
        return wp::set_text(control, unescape(split(line, 3).size() > 2 ? split(line, 3)[2] : "")) ? "ok" : "err set";
    if (cmd == "click") return wp::click(control) ? "ok" : "err click";
    if (cmd == "enabled") return std::string("ok ") + (wp::is_enabled(control) ? "1" : "0");
    if (cmd == "visible") return std::string("ok ") + (wp::is_visible(control) ? "1" : "0");
    if (cmd == "minimized") return std::string("ok ") + (wp::is_minimized(control) ? "1" : "0");
    if (cmd == "checked") return std::string("ok ") + (wp::is_checked(control) ? "1" : "0");
    if (cmd == "check") return wp::set_checked(control, num(2) != 0) ? "ok" : "err check";
    if (cmd == "combo") {
        std::string out = "ok " + std::to_string(wp::combo_selected(control));
        const int count = wp::combo_count(control);
        for (int i = 0; i < count; ++i) out += "\t" + escape(wp::combo_item(control, i));
        return out;
    }
    if (cmd == "combo_select") return wp::combo_select(control, static_cast<int>(num(2))) ? "ok" : "err select";
    if (cmd == "rows") {
        std::string out = "ok ";
        const auto rows = wp::list_rows(control, static_cast<int>(num(2)));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r) out += "\x1e";
            for (std::size_t c = 0; c < rows[r].size(); ++c) out += (c ? "\t" : "") + escape(rows[r][c]);
        }
        return out;
    }
    if (cmd == "row_select") return wp::list_select(control, static_cast<int>(num(2))) ? "ok" : "err row";
    if (cmd == "rect") {
        int r[4];
        if (!wp::screen_rect(control, r)) return "err rect";
        return "ok " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " +
               std::to_string(r[3]);
    }
    return "err unknown command";
}

}  // namespace

int main() {
    char buffer[16384];
    while (std::fgets(buffer, sizeof(buffer), stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        if (line == "quit") break;
        reply(run(line));
    }
    return 0;
}
