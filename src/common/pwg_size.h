// The size a PWG self-describing media name carries: "<class>_<name>_<w>x<h><unit>", as in
// "iso_a4_210x297mm" or "na_letter_8.5x11in". Spoolers name their papers so and IPP clients
// send them, so the one reading serves both.
#pragma once

#include <string_view>

namespace sg {

// Width and height in micrometres (rounded down) of a name of keyword characters (case
// ignored) whose last part is "<w>x<h>mm" or "<w>x<h>in", each side a decimal of 1 mm to
// 10 m; false for anything else.
bool pwg_size_um(std::string_view name, int& width_um, int& height_um);

}  // namespace sg
