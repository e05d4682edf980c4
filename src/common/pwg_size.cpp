#include "common/pwg_size.h"

#include "common/text.h"

namespace sg {

namespace {

// "8.5" or "210" in micrometres of `unit_um` (25400 for inches, 1000 for millimetres); false for
// anything but digits with at most one point, and outside 1 mm .. 10 m.
bool parse_side(std::string_view text, long long unit_um, int& out) {
    if (text.empty() || text.size() > 12) return false;
    long long whole = 0, fraction = 0, scale = 1;
    bool point = false, digits = false;
    for (const char c : text) {
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (point) {
                if (scale < 10000) {
                    fraction = fraction * 10 + (c - '0');
                    scale *= 10;
                }
            } else {
                whole = whole * 10 + (c - '0');
                if (whole > 100000) return false;
            }
        } else {
            return false;
        }
    }
    if (!digits) return false;
    const long long um = (whole * scale + fraction) * unit_um / scale;
    if (um / 10 < 100 || um / 10 > 1000000) return false;  // in hundredths of a millimetre
    out = static_cast<int>(um);
    return true;
}

}  // namespace

bool pwg_size_um(std::string_view name, int& width_um, int& height_um) {
    const std::string lower = to_lower_ascii(name);
    for (const char c : lower)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) return false;
    // The size is the part after the last '_', behind a class and a name.
    const std::size_t last = lower.rfind('_');
    const std::size_t first = lower.find('_');
    if (last == std::string::npos || first == last || first == 0 || last + 1 >= lower.size()) return false;
    std::string_view size = std::string_view(lower).substr(last + 1);
    long long unit = 0;
    if (size.size() > 2 && size.substr(size.size() - 2) == "mm") unit = 1000;
    else if (size.size() > 2 && size.substr(size.size() - 2) == "in") unit = 25400;
    else return false;
    size.remove_suffix(2);
    const std::size_t x = size.find('x');
    int w = 0, h = 0;
    if (x == std::string_view::npos || !parse_side(size.substr(0, x), unit, w) ||
        !parse_side(size.substr(x + 1), unit, h))
        return false;
    width_um = w;
    height_um = h;
    return true;
}

}  // namespace sg
