// Paper sizes by their PWG self-describing names ("iso_a4_210x297mm"): the names IPP clients
// send and expect in media keywords, with sizes in hundredths of a millimetre as media-size
// carries them.
#pragma once

#include <string>
#include <string_view>

namespace sg {

struct PwgMedia {
    std::string name;        // "iso_a4_210x297mm", "custom_label_100x150mm"
    int width = 0;           // portrait, hundredths of a millimetre
    int height = 0;
    std::wstring paper;      // the paper name the device mode knows ("A4"); empty for none
};

// The media of a driver's paper: the common size within half a millimetre of it, else
// "custom_<paper name as a keyword>_<w>x<h>mm". Empty name for a size not above zero.
PwgMedia pwg_media_for_size(const std::wstring& paper_name, int width_um, int height_um);

// A media keyword's size: a common name, a legacy one ("a4", "na-letter", "letter"), or any
// self-describing name ("<class>_<name>_<w>x<h>mm" or "...in"). False for anything else, and
// for sizes outside 1..10000 mm.
bool pwg_media_by_name(std::string_view keyword, PwgMedia& media);

// A driver paper name ("A4", "Letter", "iso_a4_210x297mm") to a common size; false when the
// name is none of them.
bool pwg_media_by_paper_name(const std::wstring& paper_name, PwgMedia& media);

}  // namespace sg
