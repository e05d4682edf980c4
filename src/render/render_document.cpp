/*
 * Turns a payload into pages according to its kind. A picture is passed on still encoded, a PDF is
 * rasterised under the job's memory reservation and stop check, and text is decoded to wide
 * characters and cut at form feeds. Page limits are checked before the pages are built, and a
 * failure leaves the page list empty.
 */
#include "render/render_document.h"

#include <algorithm>

#include "common/text.h"
#include "render/raster_budget.h"
#include "render/render_engines.h"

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
            // The pair D83D DE00 joins to 0x10000 + 0xF400 + 0x200 = 0x1F600; the bound check
            // comes first so a high surrogate at the end never reads past the text.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                // Only the lone unit is replaced; the one after it is still decoded by itself.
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
    // Starts after the two mark bytes and takes whole pairs: of a 5-byte payload, bytes 2 and 3
    // form a unit and byte 4 is dropped.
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
        // Where plain char is signed, 0xFF would read as -1 and the comparisons with the mark
        // would fail.
        const auto b0 = static_cast<unsigned char>(payload[0]);
        const auto b1 = static_cast<unsigned char>(payload[1]);
        if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(payload, true);
        if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(payload, false);
    }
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
    // Also runs when nothing follows the last form feed: "a\fb\f" gives "a", "b" and an empty
    // piece, and empty text gives one empty piece.
    pieces.emplace_back(text.substr(start));
    return pieces;
}

bool build_render_pages(std::string_view payload, PayloadKind kind, std::vector<RenderPage>* pages,
                        std::wstring* error, RasterJobScope* job) {
    if (pages == nullptr) return false;
    pages->clear();
    auto fail = [&](const std::wstring& text) {
        if (error) *error = text;
        return false;
    };
    if (payload.empty()) return fail(L"The print job carried no data.");
    switch (kind) {
        case PayloadKind::Image: {
            RenderPage page;
            page.is_image = true;
            // The bytes are copied, so the page does not depend on the caller's buffer. They are
            // not decoded here, so a damaged picture still returns true.
            page.image_bytes.assign(payload);
            pages->push_back(std::move(page));
            return true;
        }
        case PayloadKind::Pdf: {
            std::vector<PdfRasterPage> rasters;
            std::wstring reason;
            // A stop ends the pages part way; the job then fails and nothing of it prints.
            PdfRenderLimits limits;
            if (job != nullptr) limits.stopping = job->stop_check();
            limits.job = job;
            // Pages are appended only after the whole document succeeded, so a failure part way
            // leaves none behind.
            if (!rasterise_pdf(payload, kRasterPageDpi, rasters, &reason, limits)) return fail(reason);
            for (auto& r : rasters) {
                RenderPage page;
                page.is_image = true;
                page.is_raster = true;
                // Moved because the job's reservation counts each kept page once; a copy would
                // hold memory the budget does not know of.
                page.pixels = std::move(r.pixels);
                page.width = r.width;
                page.height = r.height;
                pages->push_back(std::move(page));
            }
            if (pages->empty()) return fail(L"The PDF document contains no pages.");
            return true;
        }
        case PayloadKind::Text: {
            std::wstring text = decode_text_payload(payload);
            // Every piece prints at least one page: too many are refused before any is made.
            const auto form_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), L'\f'));
            // Equality is already too many, since n form feeds make n + 1 pieces.
            if (form_feeds >= kMaxJobPages) return fail(too_many_pages_text());
            if (form_feeds == 0) {
                RenderPage page;
                page.text = std::move(text);  // no second copy of a long text
                pages->push_back(std::move(page));
                return true;
            }
            pages->reserve(form_feeds + 1);
            // The pieces own their text, so each can be moved into its page.
            for (auto& piece : split_text_pages(text)) {
                RenderPage page;
                page.text = std::move(piece);
                pages->push_back(std::move(page));
            }
            return true;
        }
        default: return fail(L"Unsupported payload for the render path.");
    }
}

}  // namespace sg
