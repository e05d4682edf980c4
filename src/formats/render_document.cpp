/*
 * Turns the bytes of a text payload into wide text, choosing UTF-16 or UTF-8 by the byte order
 * mark, and separately cuts wide text into pages at form feeds.
 */
#include "formats/render_document.h"

#include "common/text.h"

namespace sg {
namespace {

// UTF-16 code units as wide text: unchanged where wchar_t is 16 bits; surrogate pairs
// joined (a lone surrogate becomes U+FFFD) where it is 32 bits.
std::wstring utf16_units_to_wide(const std::u16string& units) {
    if constexpr (sizeof(wchar_t) == 2) {
        return std::wstring(units.begin(), units.end());
    } else {
        std::wstring out;
        out.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char32_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
                // The low half is used up here; otherwise the next pass would take it for a lone
                // surrogate and add U+FFFD.
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0xFFFD));
            } else {
                out.push_back(static_cast<wchar_t>(u));
            }
        }
        return out;
    }
}

std::wstring decode_utf16(std::string_view payload, bool little_endian) {
    std::u16string units;
    units.reserve(payload.size() / 2);
    // Starts past the two-byte mark the caller has matched; an odd last byte has no partner and is
    // dropped.
    for (std::size_t i = 2; i + 1 < payload.size(); i += 2) {
        const auto a = static_cast<unsigned char>(payload[i]);
        const auto b = static_cast<unsigned char>(payload[i + 1]);
        units.push_back(static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b)));
    }
    return utf16_units_to_wide(units);
}

}  // namespace

std::wstring decode_text_payload(std::string_view payload) {
    if (payload.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(payload[0]);
        const auto b1 = static_cast<unsigned char>(payload[1]);
        if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(payload, true);
        if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(payload, false);
    }
    // Payloads without a UTF-16 mark land here, as do those under two bytes.
    return utf8_to_wide(payload);
}

std::vector<std::wstring> split_text_pages(std::wstring_view text) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\f') {
            pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest is added even when empty, so the result has at least one piece: "a\f" gives "a" and
    // "".
    pieces.emplace_back(text.substr(start));
    return pieces;
}


}  // namespace sg
