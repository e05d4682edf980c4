// The device mode members a render job sets, the paper names it understands, and the
// driver-independent fallback device mode.
#pragma once

#include <cstdint>
#include <string>

#include "formats/render_options.h"

namespace sg {

inline constexpr std::uint32_t kDmOrientation = 0x1;
inline constexpr std::uint32_t kDmPaperSize = 0x2;
inline constexpr std::uint32_t kDmPaperLength = 0x4;
inline constexpr std::uint32_t kDmPaperWidth = 0x8;
inline constexpr std::uint32_t kDmCopies = 0x100;
inline constexpr std::uint32_t kDmDuplex = 0x1000;
inline constexpr std::int16_t kPaperUser = 256;
inline constexpr std::int16_t kPaperA4 = 9;
inline constexpr std::int16_t kOrientPortrait = 1;
inline constexpr std::int16_t kOrientLandscape = 2;
inline constexpr std::int16_t kDuplexSimplex = 1;
inline constexpr std::int16_t kDuplexVertical = 2;    // long edge
inline constexpr std::int16_t kDuplexHorizontal = 3;  // short edge

// The members of a device mode that a job may change, in the device mode's own units.
struct DeviceModeFields {
    std::uint32_t fields = 0;
    std::int16_t orientation = 0;
    std::int16_t paper_size = 0;
    std::int16_t paper_length = 0;  // tenths of a millimetre
    std::int16_t paper_width = 0;   // tenths of a millimetre
    std::int16_t copies = 0;
    std::int16_t duplex = 0;
};

struct PaperName {
    const wchar_t* name;
    std::int16_t number;
};
// Looked up in this order, case-insensitively.
// clang-format off
inline constexpr PaperName kPaperSizes[] = {
    {L"Letter", 1},      {L"Letter Small", 2}, {L"Tabloid", 3}, {L"Ledger", 4},     {L"Legal", 5},
    {L"Statement", 6},   {L"Executive", 7},    {L"A3", 8},      {L"A4", 9},         {L"A4 Small", 10},
    {L"A5", 11},         {L"B4", 12},          {L"B5", 13},     {L"Folio", 14},     {L"Quarto", 15},
    {L"Env Invite", 47}, {L"Env C5", 28},      {L"Env C4", 30}, {L"Env DL", 27},    {L"Env C3", 29},
    {L"Env C6", 31},
};
// clang-format on

// Portrait A4, one copy: what a job starts from when the driver gives no device mode.
DeviceModeFields builtin_device_mode();

// Applies paper, orientation, copies and sides, adding their bits to `fields`; sides only
// where the device mode carries the duplex bit already (a driver that has no duplex unit
// leaves it out, and one-sided is what it prints anyway). A custom size
// (WxH millimetres) sets width and length and clears the paper number's bit. With `report`, an
// unrecognised paper sets it to "Unknown paper size: <value>" and returns false with
// nothing changed; without, the paper is left alone and the rest applies.
bool prepare_devmode(DeviceModeFields& devmode, const RenderOptions& options, std::wstring* report);

}  // namespace sg
