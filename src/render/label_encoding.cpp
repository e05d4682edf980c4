/*
 * Turns one rendered page into the bytes a label or receipt printer takes directly, either ZPL or
 * ESC/POS. The name tables decide, by substring, which language a printer speaks and how wide its
 * paper is. encode_label_page then drives the conversion: the page is measured in printer dots,
 * reduced to one bit per dot with set bits for dark, and wrapped in the commands of the chosen
 * language. A picture is drawn at label size before packing, while a raster page is scaled during
 * packing. No state is kept between calls, and a failed call leaves the output empty.
 */
#include "render/label_encoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "common/text.h"
#include "formats/render_document.h"
#include "render/backend/label_picture.h"

namespace sg {
namespace {

// Entries must stay lower case, because the names are lowered before they are compared. This table
// is tested before the ESC/POS ones, so a name matching both is taken as ZPL.
constexpr std::array<std::wstring_view, 13> kZplNames = {L"zpl",   L"zebra", L"zdesigner", L"gk888", L"gk420",
                                                         L"gt800", L"gt820", L"gx430",     L"zd42",  L"zd62",
                                                         L"zq52",  L"105sl", L"zm400"};

// "rinter" is handled apart (see escpos_name).
constexpr std::array<std::wstring_view, 30> kEscPosNames = {
    L"esc/pos",  L"escpos", L"esc-pos", L"tm-t",    L"tm-m",   L"tm-u",           L"tm-p", L"tm-l",
    L"tm-h",     L"pos58",  L"pos-58",  L"pos80",   L"pos-80", L"58mm",           L"80mm", L"xprinter",
    L"gprinter", L"gp-5",   L"gp-8",    L"goojprt", L"hprt",   L"npp-",           L"mpt-", L"rongta",
    L"rp326",    L"rp58",   L"rp80",    L"ocpp",    L"csn-a",  L"thermal printer"};

// Tested after the other tables; a hit is enough by itself, with no receipt hint needed.
constexpr std::array<std::wstring_view, 6> kEscPosMakers = {L"佳博", L"芯烨", L"容大", L"汉印", L"快麦", L"得力"};

// Each entry also contains an entry of kEscPosNames ("gp-58" holds "gp-5"), so a name that selects
// the narrow width is recognised as ESC/POS too, unless a ZPL name matches first. Keep that true
// when adding one.
constexpr std::array<std::wstring_view, 6> k58mmNames = {L"58mm", L"pos58", L"pos-58", L"gp-58", L"rp58", L"mpt-58"};

// Words that mark a generic "... printer" name as a receipt or label device.
constexpr std::array<std::wstring_view, 5> kReceiptHints = {L"receipt", L"label", L"thermal", L"ticket", L"kiosk"};

// Rows sent per raster command. The command's row count is a 16-bit field, so this may not exceed
// 65535.
constexpr int kEscPosBandRows = 1024;
// Counted at four bytes a pixel, so the limit is 67,108,864 dots; 8192 x 8192 just fits.
constexpr std::uint64_t kMaxLabelBitmapBytes = 256ull * 1024 * 1024;

// Matches an entry anywhere in the name, even inside a longer word, so very short entries would
// catch unrelated printers.
template <std::size_t N>
bool contains_any(const std::wstring& lower, const std::array<std::wstring_view, N>& list) {
    for (std::wstring_view entry : list)
        if (lower.find(entry) != std::wstring::npos) return true;
    return false;
}

// Only lower-case ASCII counts as a letter; digits, punctuation and Chinese characters therefore
// end a word in has_pos_word.
bool is_letter(wchar_t c) {
    return (c >= L'a' && c <= L'z');
}

// "pos" as a word of its own ("POS Printer", "POS-80C", "pos_58"), not inside "PostScript".
bool has_pos_word(const std::wstring& lower) {
    // The search resumes one character further on, so a rejected hit does not hide a later one:
    // "postscript pos" fails at 0 but matches at 11.
    for (std::size_t at = lower.find(L"pos"); at != std::wstring::npos; at = lower.find(L"pos", at + 1)) {
        const bool starts = at == 0 || !is_letter(lower[at - 1]);
        const bool ends = at + 3 >= lower.size() || !is_letter(lower[at + 3]);
        if (starts && ends) return true;
    }
    return false;
}

// Every name containing "printer" would match the entry "rinter", so an office laser on
// a render-mode queue would be sent ESC/POS bytes. It counts only with a receipt hint.
bool escpos_name(const std::wstring& lower) {
    if (contains_any(lower, kEscPosNames)) return true;
    return lower.find(L"rinter") != std::wstring::npos && (contains_any(lower, kReceiptHints) || has_pos_word(lower));
}

int round_half_away(double v) {
    return static_cast<int>(std::lround(v));
}

void append_ascii(std::string& out, long long value) {
    out += std::to_string(value);
}

// `bits` must hold bytes_per_row * size.height bytes, rows from top to bottom. The graphic is sent
// as hexadecimal text, two digits a byte, with a line break after each row.
void append_zpl(const std::vector<std::uint8_t>& bits, int bytes_per_row, LabelSize size, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Widened before multiplying so that a large label does not overflow int. The ^GFA counts are
    // in bitmap bytes, not hex digits: 102 bytes by 1219 rows gives 124338, though 248676 digits
    // follow.
    const long long total = static_cast<long long>(bytes_per_row) * size.height;
    out.reserve(out.size() + static_cast<std::size_t>(total) * 2 + static_cast<std::size_t>(size.height) + 128);
    out += "^XA\n^CI28\n^PW";
    append_ascii(out, size.width);
    out += "\n^LL";
    append_ascii(out, size.height);
    out += "\n^LH0,0\n^FO0,0\n^GFA,";
    append_ascii(out, total);
    out += ',';
    append_ascii(out, total);
    out += ',';
    append_ascii(out, bytes_per_row);
    out += ',';
    const std::size_t start = out.size();
    // Sized to exactly what the loop writes, 2 * bytes_per_row + 1 characters a row, since the raw
    // pointer below has no bounds check.
    out.resize(start + static_cast<std::size_t>(total) * 2 + static_cast<std::size_t>(size.height));
    char* w = out.data() + start;
    const std::uint8_t* p = bits.data();
    for (int y = 0; y < size.height; ++y) {
        for (int i = 0; i < bytes_per_row; ++i, ++p) {
            *w++ = kHex[*p >> 4];
            *w++ = kHex[*p & 0x0F];
        }
        *w++ = '\n';
    }
    out += "\n^PQ1,0,0,Y\n^XZ\n";
}

}  // namespace

// ZPL has to be tried first: "Zebra label printer" also passes escpos_name through "rinter" and
// "label". Within each step a match in either name is enough.
LabelLanguage detect_label_language(const std::wstring& printer_name, const std::wstring& driver_name) {
    const std::wstring printer = to_lower(printer_name);
    const std::wstring driver = to_lower(driver_name);
    if (contains_any(driver, kZplNames) || contains_any(printer, kZplNames)) return LabelLanguage::Zpl;
    if (escpos_name(driver) || escpos_name(printer)) return LabelLanguage::EscPos;
    if (contains_any(driver, kEscPosMakers) || contains_any(printer, kEscPosMakers)) return LabelLanguage::EscPos;
    return LabelLanguage::None;
}

// At 8 dots per mm these widths are 48 mm and 72 mm of printable line. A name that matches nothing
// gets the wider one.
int label_width_dots(const std::wstring& printer_name, const std::wstring& driver_name) {
    if (contains_any(to_lower(printer_name), k58mmNames) || contains_any(to_lower(driver_name), k58mmNames)) return 384;
    return 576;
}

LabelSize label_target_size(int source_width, int source_height, int dots_per_mm, int max_width) {
    // Source pixels are taken as 300 per inch. At 8 dots per mm the factor is about 0.677, so 1200
    // x 1800 becomes 813 x 1219.
    const double factor = dots_per_mm * 25.4 / 300.0;
    LabelSize size{std::max(1, round_half_away(source_width * factor)),
                   std::max(1, round_half_away(source_height * factor))};
    // Too wide a label shrinks in proportion and a narrow one is never enlarged. With a limit of
    // 576, 813 x 1219 becomes 576 x 864. Height must be worked out first, while size.width still
    // holds the old width. Zero or less means no limit.
    if (max_width > 0 && size.width > max_width) {
        size.height = std::max(1, round_half_away(static_cast<double>(size.height) * max_width / size.width));
        size.width = max_width;
    }
    return size;
}

bool render_picture_for_label(const RenderPage& page, int width, int height, std::string& pixels, std::wstring* error) {
    return draw_label_picture(page.image_bytes, width, height, pixels, error);
}

// Averages the block of source pixels under each target dot and sets the bit, highest bit
// leftmost, when the block is dark. Returns the bytes per row. `source` must hold source_width *
// source_height * 4 bytes; that is not checked here but in encode_label.
int pack_label_bits(std::string_view source, int source_width, int source_height, int target_width, int target_height,
                    std::vector<std::uint8_t>& bits) {
    // Rows are padded to whole bytes: 10 dots take 2 bytes, and the 6 spare bits stay zero, which
    // is white.
    const int bytes_per_row = (std::max(target_width, 0) + 7) / 8;
    bits.assign(static_cast<std::size_t>(std::max(target_height, 0)) * bytes_per_row, 0);
    if (target_width <= 0 || target_height <= 0 || source_width <= 0 || source_height <= 0) return bytes_per_row;

    // Source column span of every target column.
    std::vector<std::int64_t> col_from(static_cast<std::size_t>(target_width));
    std::vector<std::int64_t> col_to(static_cast<std::size_t>(target_width));
    for (int x = 0; x < target_width; ++x) {
        std::int64_t a = static_cast<std::int64_t>(source_width) * x / target_width;
        std::int64_t b = static_cast<std::int64_t>(source_width) * (x + 1) / target_width;
        // When enlarging, a span can come out empty; it is widened to one pixel so the mean has
        // something to count. Source width 2 to target width 4 reads columns 0, 0, 1, 1. The end
        // cannot pass source_width, as `a` is below it.
        if (b <= a) b = a + 1;
        col_from[x] = a;
        col_to[x] = b;
    }
    const auto* px = reinterpret_cast<const std::uint8_t*>(source.data());
    const std::size_t stride = static_cast<std::size_t>(source_width) * 4;
    // Luminance summed down the rows of one target row, per source column; each source
    // row is read once per target row that covers it.
    std::vector<std::uint32_t> column_sums(static_cast<std::size_t>(source_width));
    for (int y = 0; y < target_height; ++y) {
        std::int64_t r0 = static_cast<std::int64_t>(source_height) * y / target_height;
        std::int64_t r1 = static_cast<std::int64_t>(source_height) * (y + 1) / target_height;
        if (r1 <= r0) r1 = r0 + 1;
        std::fill(column_sums.begin(), column_sums.end(), 0u);
        for (std::int64_t r = r0; r < r1; ++r) {
            const std::uint8_t* p = px + static_cast<std::size_t>(r) * stride;
            std::uint32_t* sums = column_sums.data();
            // Bytes are blue, green, red and an ignored fourth. The weights add up to 1000, so one
            // pixel contributes at most 255.
            for (int c = 0; c < source_width; ++c, p += 4) sums[c] += (p[1] * 587u + p[2] * 299u + p[0] * 114u) / 1000u;
        }
        std::uint8_t* row_bits = bits.data() + static_cast<std::size_t>(y) * bytes_per_row;
        const std::uint64_t rows = static_cast<std::uint64_t>(r1 - r0);
        for (int x = 0; x < target_width; ++x) {
            std::uint64_t sum = 0;
            for (std::int64_t c = col_from[x]; c < col_to[x]; ++c) sum += column_sums[static_cast<std::size_t>(c)];
            // mean < 128 exactly when sum < 128 * count (integer mean, truncated)
            if (sum < 128 * rows * static_cast<std::uint64_t>(col_to[x] - col_from[x]))
                row_bits[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    return bytes_per_row;
}

void append_escpos_raster(const std::vector<std::uint8_t>& bits, int bytes_per_row, int height, std::string& out) {
    if (height <= 0 || bytes_per_row <= 0) return;
    // A 2500-row image goes out as bands of 1024, 1024 and 452 rows, each with its own header,
    // which the printer joins without a gap.
    for (int top = 0; top < height; top += kEscPosBandRows) {
        const int rows = std::min(kEscPosBandRows, height - top);
        // GS v 0 in normal size, then the width in bytes and the row count, low byte first: 72
        // bytes by 452 rows ends in 48 00 C4 01.
        const char header[] = {0x1D,
                               0x76,
                               0x30,
                               0x00,
                               static_cast<char>(bytes_per_row & 0xFF),
                               static_cast<char>((bytes_per_row >> 8) & 0xFF),
                               static_cast<char>(rows & 0xFF),
                               static_cast<char>((rows >> 8) & 0xFF)};
        out.append(header, sizeof header);
        out.append(reinterpret_cast<const char*>(bits.data()) + static_cast<std::size_t>(top) * bytes_per_row,
                   static_cast<std::size_t>(rows) * bytes_per_row);
    }
}

namespace {

bool encode_label(LabelLanguage language, const RenderPage& page, int dots_per_mm, int max_width_dots, std::string& out,
                  std::wstring* error) {
    auto fail = [&](const wchar_t* text) {
        if (error) *error = text;
        return false;
    };
    if (language != LabelLanguage::EscPos && language != LabelLanguage::Zpl)
        return fail(L"No label language selected.");
    if (dots_per_mm != 8 && dots_per_mm != 12) return fail(L"Unsupported label head resolution.");
    if (!page.is_raster && !page.is_image) return fail(L"The page carries no raster content.");
    // Zero switches off the width clamp in label_target_size.
    const int width_limit = language == LabelLanguage::EscPos ? max_width_dots : 0;

    // Declared out here because `source` only views these pixels and is read after the branch
    // ends.
    std::string picture_pixels;
    std::string_view source;
    int source_width = 0;
    int source_height = 0;
    LabelSize target;
    if (!page.is_raster) {
        if (!label_picture_size(page.image_bytes, source_width, source_height, error)) return false;
        target = label_target_size(source_width, source_height, dots_per_mm, width_limit);
        // A ZPL label has no width limit; a huge picture must not become a huge bitmap.
        if (static_cast<std::uint64_t>(target.width) * static_cast<std::uint64_t>(target.height) * 4 >
            kMaxLabelBitmapBytes)
            return fail(L"The picture is too large to print as a label.");
        // Drawn at the target size, so pack_label_bits then maps pixel to dot one to one.
        if (!render_picture_for_label(page, target.width, target.height, picture_pixels, error)) return false;
        source = picture_pixels;
        source_width = target.width;
        source_height = target.height;
    } else {
        source = page.pixels;
        source_width = page.width;
        source_height = page.height;
        target = label_target_size(source_width, source_height, dots_per_mm, width_limit);
    }
    // Guards the unchecked reads in pack_label_bits. The factors are widened first so the product
    // is not computed in int.
    if (source_width < 1 || source_height < 1 ||
        source.size() < static_cast<std::size_t>(source_width) * static_cast<std::size_t>(source_height) * 4)
        return fail(L"The raster content is truncated.");

    std::vector<std::uint8_t> bits;
    const int bytes_per_row = pack_label_bits(source, source_width, source_height, target.width, target.height, bits);
    if (language == LabelLanguage::EscPos) {
        out.assign("\x1B\x40", 2);
        append_escpos_raster(bits, bytes_per_row, target.height, out);
        // ESC d feeds three lines, then GS V cuts the paper. The length is given because the last
        // byte is zero and would otherwise be dropped.
        out.append("\x1B\x64\x03\x1D\x56\x42\x00", 7);
    } else {
        append_zpl(bits, bytes_per_row, target, out);
    }
    return true;
}

}  // namespace

bool encode_label_page(LabelLanguage language, const RenderPage& page, int dots_per_mm, int max_width_dots,
                       std::string& out, std::wstring* error) {
    out.clear();
    try {
        if (encode_label(language, page, dots_per_mm, max_width_dots, out, error)) return true;
    } catch (const std::bad_alloc&) {
        // The caller then prints the job through the driver instead.
        if (error) *error = L"Out of memory while encoding the label.";
    }
    // Also reached after an exception midway through appending, so a half-built label never gets
    // to the caller.
    out.clear();
    return false;
}

}  // namespace sg
