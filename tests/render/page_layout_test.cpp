#include "render/page_layout.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "render/devmode.h"

namespace sg {
namespace {

// 10 units per character: easy to reason about line widths.
float fixed_width(const std::wstring& s) {
    return 10.0f * static_cast<float>(s.size());
}

PageGeometry geometry_600dpi() {
    // A4 at 600 dpi with 0.25 inch unprintable borders.
    return page_geometry_from_caps(DeviceCaps{600, 600, 150, 150, 4960, 7016, 4960, 7016});
}

TEST(PageGeometry, FromDeviceCaps) {
    const PageGeometry g = geometry_600dpi();
    EXPECT_EQ(g.printable_width, 4660.0f);
    EXPECT_EQ(g.printable_height, 6716.0f);
    EXPECT_EQ(g.offset_x, 150.0f);
    const PageGeometry z = page_geometry_from_caps(DeviceCaps{0, -1, 600, 600, 1000, 1000, 0, -5});
    EXPECT_EQ(z.dpi_x, 300.0f);
    EXPECT_EQ(z.dpi_y, 300.0f);
    EXPECT_EQ(z.printable_width, 1000.0f);  // offsets eat everything: HORZRES itself
    EXPECT_EQ(z.physical_width, 0.0f);
    EXPECT_EQ(z.physical_height, 0.0f);
}

TEST(PlacePicture, NaturalSizeScaleFitAndPlacement) {
    const PageGeometry g = geometry_600dpi();
    RenderOptions o;
    // 600 px at 300 dpi on a 600 dpi printer: 2 inches = 1200 device pixels, centred at the top.
    PlacedRect r = place_picture(600, 600, 300, 300, o, g);
    EXPECT_FLOAT_EQ(r.w, 1200.0f);
    EXPECT_FLOAT_EQ(r.h, 1200.0f);
    EXPECT_FLOAT_EQ(r.x, 150.0f + (4660.0f - 1200.0f) / 2);
    EXPECT_FLOAT_EQ(r.y, 150.0f);

    // No resolution counts as 96 dpi.
    r = place_picture(96, 48, 0, -1, o, g);
    EXPECT_FLOAT_EQ(r.w, 600.0f);
    EXPECT_FLOAT_EQ(r.h, 300.0f);

    o.scale = 100.05;  // within the tolerance
    EXPECT_FLOAT_EQ(place_picture(600, 600, 300, 300, o, g).w, 1200.0f);
    o.scale = 100.2;
    EXPECT_FLOAT_EQ(place_picture(600, 600, 300, 300, o, g).w, 1200.0f * 1.002f);
    o.scale = 50;
    EXPECT_FLOAT_EQ(place_picture(600, 600, 300, 300, o, g).w, 600.0f);
    o.scale = 0;  // not positive: 100 %
    EXPECT_FLOAT_EQ(place_picture(600, 600, 300, 300, o, g).w, 1200.0f);

    // An oversized picture: fit keeps the aspect ratio and lands at the left edge.
    o.scale = 100;
    r = place_picture(6000, 3000, 300, 300, o, g);
    EXPECT_FLOAT_EQ(r.w, 4660.0f);
    EXPECT_FLOAT_EQ(r.h, 2330.0f);
    EXPECT_FLOAT_EQ(r.x, 150.0f);
    // Taller than the page: both limits apply.
    r = place_picture(3000, 9000, 300, 300, o, g);
    EXPECT_FLOAT_EQ(r.h, 6716.0f);
    EXPECT_NEAR(r.w, 6716.0f / 3.0f, 0.01f);
    // Without fit it runs off the page, from the left edge.
    o.fit = false;
    r = place_picture(6000, 3000, 300, 300, o, g);
    EXPECT_FLOAT_EQ(r.w, 12000.0f);
    EXPECT_FLOAT_EQ(r.x, 150.0f);
    // Never below one pixel.
    r = place_picture(1, 1, 100000, 100000, o, g);
    EXPECT_FLOAT_EQ(r.w, 1.0f);
}

TEST(PlaceRaster, CentredOnThePhysicalPageShrunkOnlyBeyondOnePercent) {
    const PageGeometry g = geometry_600dpi();
    RenderOptions o;
    o.fit = false;
    o.margin = 1.0;  // ignored for raster pages
    // A4 at 300 dpi is 2480 x 3508: exactly the physical page at 600 dpi, so it starts at
    // the paper's corner, the physical offset before the device origin.
    PlacedRect r = place_raster(2480, 3508, o, g);
    EXPECT_FLOAT_EQ(r.w, 4960.0f);
    EXPECT_FLOAT_EQ(r.x, -150.0f);
    EXPECT_FLOAT_EQ(r.y, -150.0f);
    // 0.5 % too big: drawn as is, not shrunk.
    r = place_raster(2492, 3508, o, g);
    EXPECT_FLOAT_EQ(r.w, 4984.0f);
    EXPECT_FLOAT_EQ(r.x, -150.0f);
    // 10 % too wide: shrunk to the width, centred vertically.
    r = place_raster(2728, 3508, o, g);
    EXPECT_NEAR(r.w, 4960.0f, 0.01f);
    EXPECT_GT(r.y, 0.0f);
    // Half size: centred on both axes.
    o.scale = 50;
    r = place_raster(2480, 3508, o, g);
    EXPECT_FLOAT_EQ(r.w, 2480.0f);
    EXPECT_FLOAT_EQ(r.x, 1240.0f - 150.0f);
    EXPECT_FLOAT_EQ(r.y, 1754.0f - 150.0f);
    // Without a physical size the printable area plus its borders stands in.
    PageGeometry n = g;
    n.physical_width = 0;
    o.scale = 100;
    r = place_raster(1240, 1754, o, n);
    EXPECT_FLOAT_EQ(r.x, (4960.0f - 2480.0f) / 2 - 150.0f);
}

TEST(WrapTextLines, WordsCjkAndLineFeeds) {
    struct Case {
        std::wstring text;
        float width;
        std::vector<std::wstring> lines;
    } cases[] = {
        {L"", 100, {L""}},
        {L"hello world", 100, {L"hello ", L"world"}},                                // a word is never split
        {L"a supercalifragilistic b", 50, {L"a ", L"supercalifragilistic ", L"b"}},  // too long: alone
        {L"\u4E2D\u6587\u6D4B\u8BD5\u6587\u5B57", 30, {L"\u4E2D\u6587\u6D4B", L"\u8BD5\u6587\u5B57"}},
        {L"ab\u4E2Dcd", 30, {L"ab\u4E2D", L"cd"}},
        {L"one\r\ntwo\n\nthree", 1000, {L"one", L"two", L"", L"three"}},
        {L"tab\there", 1000, {L"tab here"}},
        {L"end\n", 1000, {L"end", L""}},
        // What a text layout breaks at ends a line too, or the rest would be clipped away.
        {L"a\u2028b\u2029c\vd\u0085e\ff", 1000, {L"a", L"b", L"c", L"d", L"e", L"f"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrap_text_lines(c.text, c.width, fixed_width), c.lines) << wide_to_utf8(c.text);
    // A failing measure (no font) counts as 0: nothing wraps.
    EXPECT_EQ(wrap_text_lines(L"a b c", 1, MeasureText()), (std::vector<std::wstring>{L"a b c"}));
}

// A GDI+-like measure that counts its calls: padding (`pad` of the first character) added to
// the width, trailing spaces left out, widths per character with a little kerning after 'A'.
MeasureText gdiplus_like_measure(int& calls, float (*pad)(wchar_t)) {
    return [&calls, pad](const std::wstring& s) {
        ++calls;
        std::wstring t = s;
        while (!t.empty() && t.back() == L' ') t.pop_back();
        if (t.empty()) return 0.0f;
        float w = pad(t[0]);
        for (std::size_t i = 0; i < t.size(); ++i) {
            const wchar_t c = t[i];
            w += (wraps_anywhere(c) ? 20.0f : c == L' ' ? 5.0f : 6.0f + (c % 7)) -
                 (i > 0 && t[i - 1] == L'A' ? 0.7f : 0.0f);
        }
        return w;
    };
}

TEST(WrapTextLines, EstimatesDecideLikeExactMeasurementWithFarFewerCalls) {
    int calls = 0;
    MeasureText measure = gdiplus_like_measure(calls, [](wchar_t) { return 4.0f; });
    std::wstring text;
    for (int i = 0; i < 200; ++i)
        text += (i % 3 == 0) ? L"\u6253\u5370\u670D\u52A1\u5668\u6D4B\u8BD5 " : L"AVery quick brown fox, jumps ";
    text += L"\nend";
    // The algorithm with every decision measured.
    std::vector<std::wstring> exact;
    {
        std::wstring line, word;
        const float max = 400.0f;
        auto over = [&](const std::wstring& s) { return measure(s) > max; };
        auto flush = [&] {
            if (word.empty()) return;
            if (!line.empty() && over(line + word)) {
                exact.push_back(line);
                line = word;
            } else {
                line += word;
            }
            word.clear();
        };
        for (wchar_t c : text) {
            if (c == L'\n') {
                flush();
                exact.push_back(line);
                line.clear();
            } else if (c == L' ') {
                flush();
                line += L' ';
            } else if (wraps_anywhere(c)) {
                flush();
                if (!line.empty() && over(line + c)) {
                    exact.push_back(line);
                    line.clear();
                }
                line += c;
            } else {
                word += c;
            }
        }
        flush();
        exact.push_back(line);
    }
    const int exact_calls = calls;
    calls = 0;
    EXPECT_EQ(wrap_text_lines(text, 400.0f, measure), exact);
    EXPECT_LT(calls * 4, exact_calls) << calls << " of " << exact_calls;
}

TEST(WrapTextLines, CostStaysLinearAndLinesBounded) {
    // Measured characters per input character is the cost of wrapping; a zero-width
    // character (U+200B) must not make every word re-measure its whole line.
    std::size_t measured = 0;
    MeasureText measure = [&](const std::wstring& s) {
        measured += s.size();
        float w = 0;
        for (wchar_t c : s) w += c == L'\u200B' ? 0.0f : c == L' ' ? 1.0f : 10.0f;
        return w;
    };
    std::wstring zero_width_words;
    for (int i = 0; i < 5000; ++i) zero_width_words += L"\u200B\u200B\u200B\u200B ";
    const std::wstring long_word(1'000'000, L'a');
    const std::wstring narrow_word(100'000, L'\u200B');
    const std::wstring spaces = std::wstring(1'000'000, L' ') + L"b";
    struct Case {
        const char* what;
        const std::wstring& text;
        float width;
    } cases[] = {
        {"zero-width words, many to a line (tiny font)", zero_width_words, 100000.0f},
        {"zero-width words, ordinary line", zero_width_words, 2400.0f},
        {"one unbroken line", long_word, 2400.0f},
        {"a word of zero-width characters", narrow_word, 2400.0f},
        {"a line of spaces", spaces, 2400.0f},
    };
    for (const Case& c : cases) {
        measured = 0;
        const std::vector<std::wstring> lines = wrap_text_lines(c.text, c.width, measure);
        EXPECT_LE(measured, 4 * c.text.size() + 100) << c.what;
        for (const std::wstring& line : lines) ASSERT_LE(line.size(), kMaxLineChars) << c.what;
    }
    // What could show is kept: the unbroken line up to past the edge, every zero-width
    // character (in lines of at most kMaxLineChars), the word after the spaces.
    std::vector<std::wstring> lines = wrap_text_lines(long_word, 2400.0f, measure);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(lines[0].size(), 240u);
    lines = wrap_text_lines(narrow_word, 2400.0f, measure);
    std::size_t kept = 0;
    for (const std::wstring& line : lines) kept += line.size();
    EXPECT_EQ(kept, narrow_word.size());
    lines = wrap_text_lines(spaces, 2400.0f, measure);
    EXPECT_EQ(lines.back(), L"b");
}

TEST(TextLayout, TrailingBlankLinesFrameAndPageBreaks) {
    EXPECT_EQ(strip_trailing_line_ends(L"text\r\n\n\n\r\n"), L"text");
    EXPECT_EQ(strip_trailing_line_ends(L"\n\n"), L"");
    EXPECT_EQ(strip_trailing_line_ends(L"a\n b"), L"a\n b");

    PageGeometry g = geometry_600dpi();
    RenderOptions o;
    EXPECT_FLOAT_EQ(text_em_pixels(o, g), 11.0f * 600 / 72);
    o.fontsize = 0.1;
    EXPECT_FLOAT_EQ(text_em_pixels(o, g), 4.0f);
    EXPECT_EQ(text_font_family(o), L"Microsoft YaHei");
    o.font = L"  Liberation Sans ";
    EXPECT_EQ(text_font_family(o), L"Liberation Sans");

    TextFrame f = text_frame(o, g, 100, 90);
    EXPECT_FLOAT_EQ(f.line_step, 120.0f);
    EXPECT_FLOAT_EQ(f.top, 150.0f);
    EXPECT_FLOAT_EQ(f.bottom, 150.0f + 6716.0f);
    EXPECT_FLOAT_EQ(text_frame(o, g, 0, 90).line_step, 108.0f);  // no font height: em

    // 6716 / 120 = 55.9: 55 lines per page.
    TextPager pager(f);
    std::vector<TextPager::Slot> slots;
    for (int i = 0; i < 120; ++i) slots.push_back(pager.place());
    EXPECT_EQ(pager.pages(), 3);
    EXPECT_EQ(slots[54].page, 0);
    EXPECT_EQ(slots[55].page, 1);
    EXPECT_FLOAT_EQ(slots[55].y, 150.0f);
    EXPECT_FLOAT_EQ(slots[1].y, 270.0f);
    EXPECT_EQ(slots[119].page, 2);
    // No lines still makes one page.
    EXPECT_EQ(TextPager(f).pages(), 1);

    // A line taller than the page: page 0 stays empty and every line starts a page.
    TextPager tall(text_frame(o, g, 7000, 90));
    EXPECT_EQ(tall.place().page, 1);
    tall.place();
    EXPECT_EQ(tall.place().page, 3);
    EXPECT_EQ(tall.pages(), 4);
}

TEST(DrawTextLines, PageByPageUpToTheBound) {
    // Three lines to a page.
    TextFrame f;
    f.top = 10;
    f.line_step = 10;
    f.bottom = 45;
    f.usable_width = 1000;
    auto run = [&](const std::wstring& text, int max_pages, std::string& events) {
        events.clear();
        return draw_text_lines(
            text, f, fixed_width, max_pages, [&] { events += '['; }, [&] { events += ']'; },
            [&](const std::wstring& line, float y) { events += wide_to_utf8(line) + std::to_string(int(y)); });
    };
    std::string events;
    EXPECT_EQ(run(L"a\nb\n\nd\ne\nf\ng", 3, events), 3);
    EXPECT_EQ(events, "[a10b20][d10e20f30][g10");  // empty lines take a slot but draw nothing
    EXPECT_EQ(run(L"", 3, events), 1);
    EXPECT_EQ(events, "[");
    // A page past the bound is found before it is started or drawn on.
    EXPECT_EQ(run(L"a\nb\nc\nd", 1, events), -1);
    EXPECT_EQ(events, "[a10b20c30");
    EXPECT_EQ(run(L"a", 0, events), -1);
    EXPECT_EQ(events, "");
}

TEST(DrawTextLines, MeasurementsSharedByADocumentLayOutEachPageAsAlone) {
    // Estimates differ from whole measurements, and the padding depends on the character,
    // so a page's padding depends on which characters it measured.
    int calls = 0;
    MeasureText measure = gdiplus_like_measure(calls, [](wchar_t c) { return 1.0f + static_cast<float>(c % 4); });
    // Four lines to a page, 400 units wide.
    TextFrame f;
    f.top = 0;
    f.line_step = 10;
    f.bottom = 45;
    f.usable_width = 400;
    auto run = [&](const std::wstring& text, AdvanceCache* cache) {
        std::string events;
        const int pages = draw_text_lines(
            text, f, measure, 1000, [&] { events += '['; }, [&] { events += ']'; },
            [&](const std::wstring& line, float y) { events += wide_to_utf8(line) + "@" + std::to_string(int(y)); },
            cache);
        return std::to_string(pages) + events;
    };
    std::wstring cjk_run, words;
    for (int i = 0; i < 60; ++i) cjk_run += static_cast<wchar_t>(0x6253 + i * 37);
    for (int i = 0; i < 40; ++i) words += L"AVery quick brown fox, jumps ";
    // The pages of one document (what its form feeds separate), laid out in order.
    const std::wstring pages[] = {
        L"",
        L"short line\n\nafter an empty line",
        words,                                                     // words wrap at spaces
        L"a " + std::wstring(300, L'w') + L" b",                   // a word wider than the line
        cjk_run + L"\n" + cjk_run,                                 // CJK wraps anywhere
        L"ab\u4E2Dcd " + cjk_run + L" Latin",                      // and beside Latin
        L"tab\tseparated\twords\t" + words,                        // a tab counts as a space
        L"one\ntwo\nthree\n\nfive",                                // an empty line ends page 1
        L"one\ntwo\nthree\nfour\n\nsix",                           // and starts page 2
        words + L"\n" + cjk_run + L"\r\n" + words,
    };
    std::vector<std::string> alone;
    std::vector<int> counted_alone;
    calls = 0;
    for (const std::wstring& text : pages) {
        alone.push_back(run(text, nullptr));
        counted_alone.push_back(count_text_pages(text, f, measure, 1000));
    }
    const int calls_alone = calls;
    // The document's way: every page counted first, then drawn, all with one cache.
    AdvanceCache cache;
    calls = 0;
    for (std::size_t i = 0; i < std::size(pages); ++i)
        EXPECT_EQ(count_text_pages(pages[i], f, measure, 1000, &cache), counted_alone[i]) << i;
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        const std::string drawn = run(pages[i], &cache);
        EXPECT_EQ(drawn, alone[i]) << i;
        EXPECT_EQ(drawn.substr(0, drawn.find('[')), std::to_string(counted_alone[i])) << i;
    }
    EXPECT_LT(calls * 2, calls_alone) << calls << " of " << calls_alone;
    // An empty line at a page's end takes its slot; the next line starts the next page.
    EXPECT_EQ(alone[7], "2[one@0two@10three@20][five@0");
    EXPECT_EQ(alone[8], "2[one@0two@10three@20four@30][six@10");
}

TEST(PrepareDevmode, PaperOrientationCopies) {
    struct Case {
        std::wstring paper, orientation;
        int copies;
        bool ok;
        std::uint32_t fields;
        int paper_size, width, length, orient, copy_count;
    } cases[] = {
        {L"a4", L"", 0, true, kDmPaperSize, 9, 0, 0, 0, 0},
        {L" A4 ", L"", 0, true, kDmPaperSize, 9, 0, 0, 0, 0},
        {L"letter small", L"", 0, true, kDmPaperSize, 2, 0, 0, 0, 0},
        {L"Env DL", L"", 0, true, kDmPaperSize, 27, 0, 0, 0, 0},
        {L"210x297", L"", 0, true, 0xC, 256, 2100, 2970, 0, 0},
        {L"100 x 150", L"", 0, true, 0xC, 256, 1000, 1500, 0, 0},
        {L"70", L"", 0, true, kDmPaperSize, 70, 0, 0, 0, 0},
        {L"", L" Landscape\n", 2, true, kDmOrientation | kDmCopies, 0, 0, 0, 2, 2},
        {L"", L"portrait", -3, true, kDmOrientation, 0, 0, 0, 1, 0},
        {L"", L"sideways", 1, true, kDmCopies, 0, 0, 0, 0, 1},
        {L"0x150", L"", 0, false, 0, 0, 0, 0, 0, 0},
        {L"210X297", L"landscape", 2, false, 0, 0, 0, 0, 0, 0},  // capital X: not a size
        {L"tabloidish", L"landscape", 2, false, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RenderOptions o;
        o.paper = c.paper;
        o.orientation = c.orientation;
        o.copies = c.copies;
        DeviceModeFields d;
        d.fields = 0x8000;  // a bit the driver set stays
        std::wstring report;
        EXPECT_EQ(prepare_devmode(d, o, &report), c.ok) << wide_to_utf8(c.paper);
        EXPECT_EQ(d.fields, 0x8000u | c.fields) << wide_to_utf8(c.paper);
        EXPECT_EQ(d.paper_size, c.paper_size) << wide_to_utf8(c.paper);
        EXPECT_EQ(d.paper_width, c.width);
        EXPECT_EQ(d.paper_length, c.length);
        EXPECT_EQ(d.orientation, c.orient) << wide_to_utf8(c.orientation);
        EXPECT_EQ(d.copies, c.copy_count);
        EXPECT_EQ(report, c.ok ? L"" : L"Unknown paper size: " + trim(c.paper));
    }
    // A custom size replaces the driver's paper number with width and length.
    DeviceModeFields d;
    d.fields = kDmPaperSize | kDmOrientation;
    RenderOptions o;
    o.paper = L"100x150";
    EXPECT_TRUE(prepare_devmode(d, o, nullptr));
    EXPECT_EQ(d.fields, kDmOrientation | kDmPaperLength | kDmPaperWidth | kDmCopies);
    // Without a report the unknown paper is ignored and the rest applies (built-in mode).
    d = builtin_device_mode();
    o.paper = L"210X297";
    o.orientation = L"landscape";
    o.copies = 4;
    EXPECT_TRUE(prepare_devmode(d, o, nullptr));
    EXPECT_EQ(d.paper_size, 9);
    EXPECT_EQ(d.orientation, 2);
    EXPECT_EQ(d.copies, 4);
    EXPECT_EQ(d.fields, 0x103u);
}

// Sides reach the duplex member only where the driver's device mode has a duplex unit.
TEST(PrepareDevmode, SidesToDuplex) {
    struct Case {
        const wchar_t* sides;
        bool driver_duplex;
        std::int16_t duplex;
    } const cases[] = {
        {L"one-sided", true, kDuplexSimplex},
        {L"two-sided-long-edge", true, kDuplexVertical},
        {L"Two-Sided-Short-Edge ", true, kDuplexHorizontal},
        {L"", true, 7},                      // not asked: the driver's own setting stays
        {L"sideways", true, 7},              // not a sides keyword
        {L"two-sided-long-edge", false, 7},  // no duplex unit: untouched, no bit added
    };
    for (const auto& c : cases) {
        DeviceModeFields d;
        d.fields = c.driver_duplex ? kDmDuplex : 0;
        d.duplex = 7;
        RenderOptions o;
        o.copies = 0;
        o.sides = c.sides;
        EXPECT_TRUE(prepare_devmode(d, o, nullptr));
        EXPECT_EQ(d.duplex, c.duplex) << wide_to_utf8(c.sides);
        EXPECT_EQ(d.fields, c.driver_duplex ? kDmDuplex : 0u) << wide_to_utf8(c.sides);
    }
}

}  // namespace
}  // namespace sg
