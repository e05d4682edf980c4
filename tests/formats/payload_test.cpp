/*
 * Checks how raw print job bytes are recognised: their label, kind, printer language, picture or
 * raster format, and whether they are an XPS package. The tests are mostly tables of payload and
 * expected answer, and most payloads are copied into an ExactBuffer before the function under test
 * sees them. The XPS search is also run on seeded random buffers, where all_scanners_say compares
 * looks_like_xps and each block scanner the CPU supports with a plain string_view search. Tests
 * share constants and helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/payload.h"
#include "formats/payload_scan.h"
#include "support/picture_fixtures.h"

namespace sg {
namespace {

using namespace std::literals;

// An exact-size heap copy, so the address sanitizer flags any read past the end.
class ExactBuffer {
public:
    // Both members are set from the argument, so their declaration order does not matter here.
    // Empty input still gets a one-byte block, which gives view() a real pointer with length 0.
    explicit ExactBuffer(std::string_view bytes) : size_(bytes.size()), data_(new char[bytes.size() ? bytes.size() : 1]) {
        if (size_) std::memcpy(data_.get(), bytes.data(), size_);
    }
    // The view borrows the heap block and must not outlive this object. A temporary such as
    // ExactBuffer(x).view() is fine as a call argument, because the temporary lives until the full
    // expression ends.
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

// Lets EXPECT_STREQ print a readable kind on failure. Add a case for each new enumerator: two
// different kinds missing from the switch would both give "?" and compare equal.
const char* kind_name(PayloadKind k) {
    switch (k) {
        case PayloadKind::Other: return "Other";
        case PayloadKind::Text: return "Text";
        case PayloadKind::Image: return "Image";
        case PayloadKind::Pdf: return "Pdf";
        case PayloadKind::ZipPackage: return "ZipPackage";
    }
    return "?";
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The XPS tests depend on these lengths: 19 bytes here and 27 for the name below.
constexpr std::string_view kContentTypes = "[Content_Types].xml";
constexpr std::string_view kFdseq = "FixedDocumentSequence.fdseq";

// A small XPS-like package: local header, both part names, padding.
std::string xps_package(std::size_t padding = 100) {
    // The s suffix turns the literal into a std::string that can be appended to. With the default
    // padding the package is 4 + 19 + 100 + 27 + 100 = 250 bytes, so neither name touches the end
    // of the buffer.
    std::string s = "PK\x03\x04"s;
    s += kContentTypes;
    s += repeat('\x00', padding);
    s += kFdseq;
    s += repeat('\x00', padding);
    return s;
}

// looks_like_xps and every block scanner this CPU runs must agree with a plain search.
::testing::AssertionResult all_scanners_say(std::string_view bytes, bool expected) {
    // One expected value serves both looks_like_xps and the direct scanner calls, because the
    // callers pass bytes that already start with PK. A buffer without that signature would need
    // separate expectations.
    ExactBuffer buf(bytes);
    if (looks_like_xps(buf.view()) != expected) return ::testing::AssertionFailure() << "looks_like_xps";
    for (int width : {16, 32}) {
        // A width this CPU lacks is skipped, not failed, so how many scanners are compared depends
        // on the machine running the test.
        if (!detail::vector_width_supported(width)) continue;
        if (detail::has_xps_part_names(buf.view(), width) != expected) {
            return ::testing::AssertionFailure() << "scanner of width " << width;
        }
    }
    return ::testing::AssertionSuccess();
}

// The payload is a std::string so it can hold zero bytes. A literal containing \0 needs the s
// suffix, otherwise the conversion from const char* stops at the first zero.
struct LabelCase {
    const char* what;
    std::string payload;
    std::string label;
};

// Pins the label for each rule and the edges where one rule gives way to the next. The PCLm and
// JZJZ markers count only near the start, so the same marker is tried inside and beyond the first
// 4 KiB.
TEST(DescribePayload, FirstMatchingRuleGivesTheLabel) {
    // The marker starts at byte 9 + 5000 = 5009, well past the 4096 bytes searched, so the label
    // stays plain PDF.
    const std::string pclm_late = "%PDF-1.7\n" + repeat(' ', 5000) + "PCLm";
    const std::string pclm_inside = "%PDF-1.7\n% PCLm 1.0\n" + repeat(' ', 5000);
    const std::string pclm_last_fit = "%PDF" + repeat(' ', 4092 - 4) + "PCLm";   // ends at byte 4096
    const std::string pclm_straddles = "%PDF" + repeat(' ', 4093 - 4) + "PCLm";  // ends at byte 4097
    // The literal is split before E because E is a hex digit: written together, \x1BE would be
    // read as one escape. The same split appears in other payloads below.
    const std::string pjl = "\x1B%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCL\r\n\x1B" "E";
    const std::string zjs = "\x1B%-12345X@PJL SET LANGUAGEHINT=ZJS\r\n"s;
    // The ESC%-12345X prefix is 9 bytes, so JZJZ starts at offset 109 here, and at 9 + 4096 = 4105
    // in the next payload, where it no longer counts.
    const std::string jzjz = "\x1B%-12345X" + repeat('\x00', 100) + "JZJZ";
    const std::string zjs_late = "\x1B%-12345X" + repeat(' ', 4096) + "JZJZ";
    const LabelCase cases[] = {
        {"empty", "", "empty"},
        {"xps", xps_package(), "XPS/OpenXPS (ZIP/OPC heuristic)"},
        {"urf", "UNIRAST\0\x00\x00\x00\x01"s, "URF/Apple Raster (signature match)"},
        {"urf without its zero byte", "UNIRASTX", "Unknown/other RAW data"},
        {"pwg", "RaS2PwgRaster\0"s, "PWG Raster (RaS2 signature match)"},
        {"pdf", "%PDF-1.7\n1 0 obj", "PDF (PCLm not confirmed)"},
        {"pclm in first 4 KiB", pclm_inside, "PCLm (PDF header marker heuristic)"},
        {"pclm ending at byte 4096", pclm_last_fit, "PCLm (PDF header marker heuristic)"},
        {"pclm crossing byte 4096", pclm_straddles, "PDF (PCLm not confirmed)"},
        {"pclm after 4 KiB", pclm_late, "PDF (PCLm not confirmed)"},
        {"postscript", "%!PS-Adobe-3.0\n", "PostScript"},
        {"postscript prefix too short", "%!P", "Unknown/other RAW data"},
        {"zpl", "^XA^FO50,50^FDHi^FS^XZ", "ZPL (Zebra label)"},
        {"esc/pos init", "\x1B@text", "ESC/POS (receipt/label)"},
        {"esc/pos gs", "\x1B\x1D" "a", "ESC/POS (receipt/label)"},
        {"esc @ of two bytes", "\x1B@", "ESC-prefixed data (format unknown)"},
        {"pjl", pjl, "PCL/PJL (ESC%-prefix heuristic)"},
        {"esc % alone", "\x1B%", "PCL/PJL (ESC%-prefix heuristic)"},
        {"zjs language hint", zjs, "ZjStream (ZJS) host-based raster"},
        {"zjs magic", jzjz, "ZjStream (ZJS) host-based raster"},
        {"zjs magic after 4 KiB", zjs_late, "PCL/PJL (ESC%-prefix heuristic)"},
        {"pcl reset", "\x1B" "E\x1B&l0O", "ESC-prefixed data (format unknown)"},
        {"lone esc", "\x1B", "ESC-prefixed data (format unknown)"},
        {"zip that is not xps", "PK\x03\x04" + std::string(kContentTypes) + repeat('x', 40), "Unknown/other RAW data"},
        {"text", "hello", "Unknown/other RAW data"},
    };
    for (const auto& c : cases) {
        ExactBuffer buf(c.payload);
        EXPECT_EQ(describe_payload(buf.view()), c.label) << c.what;
        // The two-argument form takes an XPS answer the caller already has. It must give the same
        // label as the form that takes the bytes alone.
        EXPECT_EQ(describe_payload(buf.view(), looks_like_xps(buf.view())), c.label) << c.what;
    }
}

// One fixture of each kind of job the server meets, and every answer the intake, automatic
// mode and the render pipeline take from the classifier. The single questions must agree
// with the whole answer.
TEST(ClassifyJobPayload, OneAnswerForEveryQuestion) {
    using F = PictureFormat;
    // This label can go with different kinds: plain text, an ordinary zip and binary data all
    // carry it in the table below.
    const std::string no = "Unknown/other RAW data";
    // Builds a byte order mark followed by one two-byte unit per character, so H becomes 48 00 in
    // little endian and 00 48 in big endian. Input must be ASCII, since the other byte is a fixed
    // zero.
    auto utf16 = [](std::string_view ascii, bool little) {
        std::string s = little ? "\xFF\xFE" : "\xFE\xFF";
        // The braces matter: they build a string from a list of two characters. Parentheses would
        // select the constructor taking a count and a character.
        for (char c : ascii) s += little ? std::string{c, '\0'} : std::string{'\0', c};
        return s;
    };
    // The language flag is independent of the kind: PostScript and ZPL are Text with the flag set,
    // PCL and PJL are Other with it set, and ESC/POS text leaves it clear.
    struct Case {
        const char* what;
        std::string payload;
        PayloadKind kind;
        bool language, xps;
        std::optional<PictureFormat> picture;
        std::string description;
    };
    // The ESC/POS receipt is 2 + 48 + 13 = 63 bytes with one ESC, about 1.6 % control bytes, so it
    // passes as Text. The PJL job has one ESC in 19 bytes, about 5 %, and is Other. A UTF-16 mark
    // alone is not enough for Text, as the case with 0x01 units shows.
    const Case cases[] = {
        {"png", testing::make_png(2, 2, 6, 8), PayloadKind::Image, false, false, F::Png, "PNG picture"},
        {"jpeg", testing::small_jpeg(), PayloadKind::Image, false, false, F::Jpeg, "JPEG picture"},
        {"gif", testing::make_gif(2, 2), PayloadKind::Image, false, false, F::Gif, "GIF picture"},
        {"bmp", testing::make_bmp(2, 2), PayloadKind::Image, false, false, F::Bmp, "BMP picture"},
        {"tiff II", testing::make_tiff(2, 2), PayloadKind::Image, false, false, F::Tiff, "TIFF picture"},
        {"tiff MM", testing::make_tiff(2, 2, true), PayloadKind::Image, false, false, F::Tiff, "TIFF picture"},
        {"emf", "\x01\0\0\0\x6C\0\0\0"s, PayloadKind::Image, false, false, F::Emf, "EMF picture"},
        {"placeable wmf", "\xD7\xCD\xC6\x9A\0\0"s, PayloadKind::Image, false, false, F::Wmf, "WMF picture"},
        {"pdf", "%PDF-1.7\n1 0 obj", PayloadKind::Pdf, false, false, {}, "PDF (PCLm not confirmed)"},
        {"postscript", "%!PS-Adobe-3.0\n%%Pages: 1\n", PayloadKind::Text, true, false, {}, "PostScript"},
        {"pcl", "\x1B" "E\x1B&l0O", PayloadKind::Other, true, false, {}, "ESC-prefixed data (format unknown)"},
        {"pjl", "\x1B%-12345X@PJL JOB\r\n", PayloadKind::Other, true, false, {}, "PCL/PJL (ESC%-prefix heuristic)"},
        {"zpl", "^XA^FO50,50^FDHi^FS^XZ", PayloadKind::Text, true, false, {}, "ZPL (Zebra label)"},
        {"esc/pos", "\x1B@" + repeat('-', 48) + "\nTOTAL 12.00\n", PayloadKind::Text, false, false, {},
         "ESC/POS (receipt/label)"},
        {"xps zip", xps_package(), PayloadKind::ZipPackage, false, true, {}, "XPS/OpenXPS (ZIP/OPC heuristic)"},
        {"plain zip", "PK\x03\x04word/document.xml"s + repeat('x', 40), PayloadKind::ZipPackage, false, false, {}, no},
        {"utf-8 text", "Stra\xC3\x9F" "e 12,50 \xE2\x82\xAC\r\n", PayloadKind::Text, false, false, {}, no},
        {"utf-16 text, little endian", utf16("Hello, printer\r\n\f", true), PayloadKind::Text, false, false, {}, no},
        {"utf-16 text, big endian", utf16("Hello, printer\r\n", false), PayloadKind::Text, false, false, {}, no},
        {"utf-16 mark before binary", utf16(repeat('\x01', 40), true), PayloadKind::Other, false, false, {}, no},
        {"binary", "\x00\x01\x02\x03\x04\x05\x06\x07"s, PayloadKind::Other, false, false, {}, no},
    };
    for (const auto& c : cases) {
        const ExactBuffer buf(c.payload);
        const PayloadClass got = classify_job_payload(buf.view());
        EXPECT_STREQ(kind_name(got.kind), kind_name(c.kind)) << c.what;
        EXPECT_EQ(got.printer_language, c.language) << c.what;
        EXPECT_EQ(got.xps, c.xps) << c.what;
        EXPECT_EQ(got.picture, c.picture) << c.what;
        EXPECT_EQ(got.description, c.description) << c.what;
        // From here the single-question functions are compared with the combined result and not
        // with the table, so a failure here alone means the two ways of asking have drifted apart.
        EXPECT_EQ(classify_payload(buf.view()), got.kind) << c.what;
        EXPECT_EQ(is_printer_language(buf.view()), got.printer_language) << c.what;
        EXPECT_EQ(looks_like_xps(buf.view()), got.xps) << c.what;
        EXPECT_EQ(describe_payload(buf.view()), got.description) << c.what;
        // A picture is one the header reader sizes, or a metafile drawn as it is.
        EXPECT_EQ(picture_format_of(buf.view()), got.picture) << c.what;
        // The optional is tested first, so it is never dereferenced when there is no picture. EMF
        // and WMF count as pictures but not as sized ones.
        EXPECT_EQ(is_sized_picture(buf.view()), got.picture && *got.picture != F::Emf && *got.picture != F::Wmf)
            << c.what;
        EXPECT_FALSE(got.raster) << c.what;
    }
    // Raster documents by their signature alone; no picture, so their kind stays Other.
    const PayloadClass pwg = classify_job_payload("RaS2"s + std::string(1796, '\0'));
    // Comparing an optional with a value also proves it is set, since an empty optional never
    // equals a value.
    EXPECT_EQ(pwg.raster, RasterStreamFormat::PwgRaster);
    EXPECT_EQ(pwg.kind, PayloadKind::Other);
    EXPECT_EQ(classify_job_payload("UNIRAST\0\0\0\0\1"s).raster, RasterStreamFormat::AppleRaster);
    // Six of the seven signature letters are not enough to report a raster format.
    EXPECT_FALSE(classify_job_payload("UNIRAS"s).raster);
}

// Also used by the LooksLikeXps table, where expected means that the payload is an XPS package.
struct LanguageCase {
    const char* what;
    std::string payload;
    bool expected;
};

// One byte is never enough: ESC and ^ each need a second byte. After ^ even a zero byte is
// accepted, while after ESC the second byte must be one of a fixed set.
TEST(IsPrinterLanguage, RecognisesPclPjlPostScriptAndZpl) {
    std::vector<LanguageCase> cases = {
        {"empty", "", false},
        {"one byte esc", "\x1B", false},
        {"one byte caret", "^", false},
        {"zpl", "^XA", true},
        {"caret anything", "^\x00"s, true},
        {"postscript", "%!PS-Adobe-3.0", true},
        {"adobe header", "%!Adobe", true},
        {"percent bang only", "%!", false},
        {"percent bang other", "%!X", false},
        {"pdf", "%PDF-1.7", false},
        {"esc @ (esc/pos)", "\x1B@", false},
        {"esc gs (esc/pos)", "\x1B\x1D", false},
        {"esc x", "\x1Bx", false},
        {"esc upper C", "\x1B" "C", false},
        {"esc nul", "\x1B\x00"s, false},
        {"text", "Hello", false},
    };
    // Adds one case per accepted second byte, 11 in all, which is why cases is a vector and not an
    // array. The match is case-sensitive: c is in the set, while C is a negative case above.
    for (char c : std::string("!%&()*Ecrst")) cases.push_back({"esc command", std::string("\x1B") + c, true});
    for (const auto& c : cases) {
        ExactBuffer buf(c.payload);
        EXPECT_EQ(is_printer_language(buf.view()), c.expected) << c.what << " (" << c.payload.size() << " bytes)";
    }
}

struct KindCase {
    const char* what;
    std::string payload;
    PayloadKind expected;
};

// Signatures take precedence over the text test: GIF89a, BM and %PDF-1.7 are printable, yet they
// are not Text. A signature cut short falls through, so 89 50 4E is Text because bytes above 0x7F
// do not count as control bytes, while PK 03 is Other with one control byte in three.
TEST(ClassifyPayload, SignaturesAtOffsetZero) {
    const KindCase cases[] = {
        {"empty", "", PayloadKind::Other},
        {"png", "\x89PNG\r\n\x1A\n"s, PayloadKind::Image},
        {"png cut short falls to the text test", "\x89PN", PayloadKind::Text},
        {"jpeg", "\xFF\xD8\xFF\xE0"s, PayloadKind::Image},
        {"jpeg three bytes", "\xFF\xD8\xFF", PayloadKind::Image},
        {"gif", "GIF89a", PayloadKind::Image},
        {"bmp two bytes", "BM", PayloadKind::Image},
        {"tiff le", "II*\0"s, PayloadKind::Image},
        {"tiff be", "MM\0*"s, PayloadKind::Image},
        {"emf", "\x01\0\0\0\x6C\0\0\0"s, PayloadKind::Image},
        {"placeable wmf", "\xD7\xCD\xC6\x9A"s, PayloadKind::Image},
        {"pdf", "%PDF-1.7", PayloadKind::Pdf},
        {"pclm pdf", "%PDF-1.7\n% PCLm 1.0\n", PayloadKind::Pdf},
        {"zip without fdseq", "PK\x03\x04" + std::string(kContentTypes), PayloadKind::ZipPackage},
        {"xps", xps_package(), PayloadKind::ZipPackage},
        {"pk three bytes", "PK\x03"s, PayloadKind::Other},
        {"one byte A", "A", PayloadKind::Text},
        {"esc/pos receipt text", "\x1B@" + repeat('-', 48) + "\nTOTAL 12.00\n", PayloadKind::Text},
        {"esc/pos raster", "\x1B@\x1D" "v0\x00\x30\x00\x18\x00"s + repeat('\x01', 64), PayloadKind::Other},
        {"binary", repeat('\x00', 64), PayloadKind::Other},
    };
    for (const auto& c : cases) {
        ExactBuffer buf(c.payload);
        EXPECT_STREQ(kind_name(classify_payload(buf.view())), kind_name(c.expected)) << c.what;
    }
}

// Each case is 1000 bytes of UTF-8 text with `bad` control bytes spread through it.
TEST(ClassifyPayload, TextRuleAllowsTwoPercentControlBytes) {
    // Bad bytes go to offsets 3, 43, 83 and so on, so each is distinct and the count is exact.
    // Keep bad at 25 or below: a 26th byte would land at 1003, past the end.
    auto text_with = [](std::size_t bad, char control) {
        std::string line = "Stra\xC3\x9F" "e\t12,50 \xE2\x82\xAC\tok\r\n";  // tabs, CR LF, multibyte UTF-8
        std::string s;
        while (s.size() < 1000) s += line;
        // The line is 22 bytes, so 46 copies give 1012 and the cut falls inside the last one,
        // after 45 × 22 = 990, without splitting a multibyte character.
        s.resize(1000);
        s[999] = '\f';
        // Some writes break a character: i = 5 hits byte 203, the second byte of a two-byte
        // sequence. The 20-byte case is Text all the same, so the rule counts control bytes and
        // does not demand valid UTF-8.
        for (std::size_t i = 0; i < bad; ++i) s[i * 40 + 3] = control;
        return s;
    };
    // 20 of 1000 is exactly 2 % and still passes, while 21 fails. The later cases use 24 bytes,
    // 2.4 %, to show that DEL, ESC and vertical tab count like NUL, whereas tab, CR, LF and form
    // feed do not.
    const KindCase cases[] = {
        {"tabs, CR, LF, FF and UTF-8", text_with(0, '\0'), PayloadKind::Text},
        {"2 % NUL", text_with(20, '\0'), PayloadKind::Text},
        {"2.1 % NUL", text_with(21, '\0'), PayloadKind::Other},
        {"3 % NUL", text_with(24, '\0'), PayloadKind::Other},
        {"3 % DEL", text_with(24, '\x7F'), PayloadKind::Other},
        {"3 % ESC", text_with(24, '\x1B'), PayloadKind::Other},
        {"3 % vertical tab", text_with(24, '\x0B'), PayloadKind::Other},
    };
    for (const auto& c : cases) {
        ExactBuffer buf(c.payload);
        EXPECT_STREQ(kind_name(classify_payload(buf.view())), kind_name(c.expected)) << c.what;
    }
}

TEST(ClassifyPayload, TextRuleLooksOnlyAtTheFirst8KiB) {
    // Half of the whole buffer is NUL, so this is Text only because the second 8192 bytes are not
    // counted.
    const std::string clean_then_binary = repeat('a', 8192) + repeat('\0', 8192);
    EXPECT_EQ(classify_payload(ExactBuffer(clean_then_binary).view()), PayloadKind::Text);
    // 200 NULs in the first 8192 bytes are about 2.4 %, just over the limit, which allows 163.
    const std::string binary_then_clean = repeat('\0', 200) + repeat('a', 8192);
    EXPECT_EQ(classify_payload(ExactBuffer(binary_then_clean).view()), PayloadKind::Other);
}

TEST(LooksLikeXps, NeedsZipSignatureAndBothPartNames) {
    // Just 2 + 19 + 27 = 48 bytes: two signature bytes are enough here, and nothing is needed
    // before, between or after the names.
    const std::string both = "PK" + std::string(kContentTypes) + std::string(kFdseq);
    const LanguageCase cases[] = {
        {"package", xps_package(), true},
        {"both names back to back, nothing else", both, true},
        {"fdseq before content types", "PK" + std::string(kFdseq) + std::string(kContentTypes), true},
        {"no zip signature", "ZZ" + both.substr(2), false},
        {"zip signature not at offset 0", " " + both, false},
        {"without fdseq", "PK\x03\x04" + std::string(kContentTypes) + repeat('x', 100), false},
        {"without content types", "PK\x03\x04" + std::string(kFdseq) + repeat('x', 100), false},
        {"case differs", "PK[content_types].xml" + std::string(kFdseq), false},
        {"fdseq cut at the end", "PK" + std::string(kContentTypes) + std::string(kFdseq.substr(0, 26)), false},
        {"only PK", "PK", false},
        {"three zip bytes", "PK\x03", false},
    };
    for (const auto& c : cases) {
        ExactBuffer buf(c.payload);
        EXPECT_EQ(looks_like_xps(buf.view()), c.expected) << c.what;
    }
}

// The scan works in blocks with a byte-wise tail; put the part names at every position
// around the block edges and the buffer end and compare with a plain search.
TEST(LooksLikeXps, FindsPartNamesAtEveryOffset) {
    // A fixed seed makes the filler the same on each run, so a reported size and offset can be
    // reproduced.
    std::mt19937 rng(12345);
    // Starts at 27, the length of the longer name, so size - kFdseq.size() below cannot wrap
    // around. Steps of 1 up to 200 cover each alignment around the block edges; larger sizes step
    // by 3 to save time.
    for (std::size_t size = 27; size <= 420; size += (size < 200 ? 1 : 3)) {
        for (std::size_t a_at = 2; a_at + kContentTypes.size() <= size; a_at += 5) {
            // The second name is tried right after the signature, in the middle, and flush with
            // the end of the buffer, where the byte-wise tail has to find it.
            for (std::size_t b_at : {std::size_t{2}, size / 2, size - kFdseq.size()}) {
                std::string s(size, '.');
                // Filler made of the names' own end bytes gives the scanners many false candidates
                // to reject. The index stays below 6, so the literal's terminating zero is not
                // used.
                for (auto& ch : s) ch = "[lFqx."[rng() % 6];  // first and last bytes of the names
                s[0] = 'P';
                s[1] = 'K';
                s.replace(a_at, kContentTypes.size(), kContentTypes);
                // Skipped when the name would cover the signature or run past the end: at size 40
                // the middle position 20 would need 47 bytes. This write may also overwrite part
                // of the first name, for example when both start at 2.
                if (b_at >= 2 && b_at + kFdseq.size() <= size) s.replace(b_at, kFdseq.size(), kFdseq);
                const std::string_view v(s);
                // Searched for and not assumed, because the second name may have been skipped or
                // may have destroyed the first.
                const bool expected = v.find(kContentTypes) != v.npos && v.find(kFdseq) != v.npos;
                ASSERT_TRUE(all_scanners_say(s, expected)) << "size " << size << " a " << a_at << " b " << b_at;
            }
        }
    }
}

TEST(LooksLikeXps, AgreesWithPlainSearchOnNearMisses) {
    // Fragments that match the first and last byte of a name, or most of it, but not all.
    const std::string fragments[] = {"[Content_Types].xm", "[Content_Types].xmL", "[", "l", "F", "q",
                                     "FixedDocumentSequence.fdse", "FixedDocumentSequence fdseq",
                                     std::string(kContentTypes), std::string(kFdseq), "PK", "\0"s};
    std::mt19937 rng(777);
    int positives = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string s = "PK";
        const int parts = static_cast<int>(rng() % 40);
        for (int i = 0; i < parts; ++i) {
            const auto& f = fragments[rng() % std::size(fragments)];
            // Whole names are kept about one time in four. The generator is drawn from only for
            // those fragments, so changing the list or this condition shifts the sequence of all
            // later rounds.
            if ((f == kContentTypes || f == kFdseq) && rng() % 4 != 0) continue;  // keep positives rarer
            s += f;
        }
        const std::string_view v(s);
        // The buffer has to be searched, since fragments can join into a full name:
        // "[Content_Types].xm" followed by "l" is one, and so is "FixedDocumentSequence.fdse"
        // followed by "q".
        const bool expected = v.size() >= 27 && v.find(kContentTypes) != v.npos && v.find(kFdseq) != v.npos;
        positives += expected;
        ASSERT_TRUE(all_scanners_say(s, expected)) << "round " << round;
    }
    // If edits to the fragments made matches rare, the rounds would mostly compare negatives and
    // still pass; this catches that.
    EXPECT_GT(positives, 100);  // both outcomes were exercised
}

// Uses a 4 MiB buffer and adds one name at a time, so the answer must stay false until both are
// present.
TEST(LooksLikeXps, ScansTheWholeBuffer) {
    std::mt19937 rng(99);
    std::string big(4 << 20, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    big[0] = 'P';
    big[1] = 'K';
    // Random bytes could only contain a name by a 1 in 2^150 chance.
    EXPECT_TRUE(all_scanners_say(big, false));
    big.replace(10, kContentTypes.size(), kContentTypes);
    EXPECT_TRUE(all_scanners_say(big, false));
    // Placed in the last 27 bytes, almost 4 MiB after the first name, so a scan that stops early
    // or mishandles the tail would miss it.
    big.replace(big.size() - kFdseq.size(), kFdseq.size(), kFdseq);
    EXPECT_TRUE(all_scanners_say(big, true));
    EXPECT_EQ(describe_payload(ExactBuffer(big).view()), "XPS/OpenXPS (ZIP/OPC heuristic)");
}

}  // namespace
}  // namespace sg
