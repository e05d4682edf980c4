/*
 * Turns the job group of an IPP request into render options by walking its attributes in request
 * order and dispatching on the attribute name. An attribute that passes its check writes into the
 * result at once; one that fails is added to the unsupported list and leaves the options as they
 * were. Checks that depend on the printer look in the printer group passed in, so the outcome
 * follows what that group advertises. Media is matched by size, and the printer's own entry then
 * replaces the client's spelling. When two attributes set the same option, as "media" and
 * "media-col" do, the later one wins.
 */
#include "web/ipp_template.h"

#include <cstdlib>

#include "common/text.h"
#include "formats/pwg_media.h"

namespace sg {

namespace {

using ipp::Attribute;
using ipp::Tag;
using ipp::Value;

// The value types taken as a media name; the tag is tested before the text is looked up, so an
// integer or a collection under "media" is refused.
bool is_string(const Value& v) { return v.tag == Tag::Keyword || v.tag == Tag::Name || v.tag == Tag::NameWithLanguage; }

// Whether `supported` lists a value `match` accepts.
template <class Match>
bool listed_if(const ipp::Group& printer, std::string_view supported, Match match) {
    // A printer group without the attribute lists nothing, so the value asked for is refused
    // instead of let through.
    const Attribute* a = printer.find(supported);
    if (a == nullptr) return false;
    for (const Value& v : a->values)
        if (match(v)) return true;
    return false;
}

bool listed(const ipp::Group& printer, std::string_view supported, std::string_view keyword) {
    // Compares the text exactly, case included, and ignores the tag, so a keyword and a name with
    // the same text both match.
    return listed_if(printer, supported, [&](const Value& v) { return v.text == keyword; });
}

// The supported media whose size is within a millimetre of `m`'s.
const PwgMedia* supported_size(const ipp::Group& printer, const PwgMedia& m, PwgMedia& out) {
    const Attribute* names = printer.find("media-supported");
    if (names == nullptr) return nullptr;
    for (const Value& v : names->values) {
        PwgMedia have;
        // Sizes are in hundredths of a millimetre: 21050 by 29650 matches an entry of 21000 by
        // 29700, while 21101 by 29700 does not. Supported names that do not parse as a size are
        // passed over.
        if (pwg_media_by_name(v.text, have) && std::abs(have.width - m.width) <= 100 &&
            std::abs(have.height - m.height) <= 100) {
            // The first match in the printer's order wins. The pointer returned is to the caller's
            // `out`, which stays untouched when nothing matches.
            out = have;
            return &out;
        }
    }
    return nullptr;
}

// The paper option for a supported media: the device mode's name where it has one, else
// the size in whole millimetres.
std::wstring paper_option(const PwgMedia& m) {
    if (!m.paper.empty()) return m.paper;
    // Adding 50 before the division rounds to the nearest millimetre: 21590 by 27940 becomes
    // "216x279".
    return to_wstring_int((m.width + 50) / 100) + L"x" + to_wstring_int((m.height + 50) / 100);
}

// 1setOf rangeOfInteger of pages or document numbers: each range from 1 up, lower first.
bool read_ranges(const Attribute& a, PageRanges* out) {
    if (a.values.empty()) return false;
    for (const Value& v : a.values) {
        if (v.tag != Tag::RangeOfInteger || v.a < 1 || v.b < v.a) return false;
        // Ranges are appended as they pass, so a bad one later leaves `out` partly filled; the
        // page-ranges caller therefore reads into a local list. With null the values are checked
        // and dropped.
        if (out) out->push_back({v.a, v.b});
    }
    return true;
}

// Works on references for the length of one ipp_job_template call, so the printer group and the
// result must outlive it.
struct Reader {
    const ipp::Group& printer;
    IppJobTemplate& out;

    void refuse(const Attribute& a) { out.unsupported.push_back(a); }

    void media(const Attribute& a) {
        PwgMedia m, have;
        if (a.values.size() == 1 && is_string(a.values[0]) && pwg_media_by_name(a.values[0].text, m) &&
            supported_size(printer, m, have)) {
            out.media = have.name;
            out.options.paper = paper_option(have);
        } else {
            refuse(a);
        }
    }

    void media_col(const Attribute& a) {
        if (a.values.size() != 1 || a.values[0].tag != Tag::BeginCollection) return refuse(a);
        bool ok = true;
        PwgMedia m, have;
        bool sized = false;
        // The dimensions take precedence: once "media-size" is present, "media-size-name" is not
        // consulted, even if the size turns out to be unusable.
        if (const Attribute* size = a.member("media-size")) {
            const Attribute* x = size->values.size() == 1 ? size->member("x-dimension") : nullptr;
            const Attribute* y = size->values.size() == 1 ? size->member("y-dimension") : nullptr;
            if (x && y && x->values.size() == 1 && y->values.size() == 1 && x->values[0].tag == Tag::Integer &&
                y->values[0].tag == Tag::Integer) {
                m.width = x->values[0].a;
                m.height = y->values[0].a;
                sized = supported_size(printer, m, have) != nullptr;
            }
            ok = sized;
        } else if (const Attribute* name = a.member("media-size-name")) {
            sized = name->values.size() == 1 && pwg_media_by_name(name->values[0].text, m) &&
                    supported_size(printer, m, have);
            ok = sized;
        }
        // The driver's own source and type are used; another one asked for cannot be honoured.
        for (const char* member : {"media-source", "media-type"}) {
            const Attribute* v = a.member(member);
            const std::string supported = std::string(member) + "-supported";
            if (v && (v->values.size() != 1 || !listed(printer, supported, v->values[0].text))) ok = false;
        }
        // Nothing is written before this point, so a collection refused for its source or type
        // does not leave its size behind in the options.
        if (!ok) return refuse(a);
        // A collection with neither kind of size can still be accepted; media and paper then keep
        // what an earlier attribute gave them.
        if (sized) {
            out.media = have.name;
            out.options.paper = paper_option(have);
        }
    }

    // Overrides name pages (and documents: a job holds one) and what to print them with. No
    // job template attribute is taken per page, so only an override of nothing but pages and
    // document numbers is honoured, which changes nothing; any other member refuses it whole.
    void overrides(const Attribute& a) {
        for (const Value& v : a.values) {
            if (v.tag != Tag::BeginCollection || v.members.empty()) return refuse(a);
            for (const Attribute& m : v.members) {
                const bool known = m.name == "pages" || m.name == "document-numbers" || m.name == "document-number";
                if (!known || !read_ranges(m, nullptr)) return refuse(a);
            }
        }
    }

    void read(const Attribute& a) {
        const std::string& n = a.name;
        // Null when the attribute has no value or several, which makes the single-valued branches
        // below refuse both cases with one test.
        const Value* v = a.values.size() == 1 ? &a.values[0] : nullptr;
        if (n == "copies") {
            if (v && v->tag == Tag::Integer && v->a >= 1 && v->a <= 999) out.options.copies = v->a;
            else refuse(a);
        } else if (n == "media") {
            media(a);
        } else if (n == "media-col") {
            media_col(a);
        } else if (n == "orientation-requested") {
            if (v && v->tag == Tag::Enum && v->a == 3) out.options.orientation = L"portrait";
            else if (v && v->tag == Tag::Enum && v->a == 4) out.options.orientation = L"landscape";
            else refuse(a);
        } else if (n == "print-color-mode") {
            if (!v || v->tag != Tag::Keyword) return refuse(a);
            // The monochrome keywords are taken without asking the printer group, "color" needs to
            // be listed there, and "auto" is accepted without changing the option.
            if (v->text == "monochrome" || v->text == "process-monochrome" || v->text == "auto-monochrome")
                out.options.monochrome = true;
            else if (v->text != "auto" && !(v->text == "color" && listed(printer, "print-color-mode-supported", "color")))
                refuse(a);
        } else if (n == "print-scaling") {
            if (!v || v->tag != Tag::Keyword) return refuse(a);
            if (v->text == "none") out.options.fit = false;
            else if (v->text == "auto" || v->text == "fit") out.options.fit = true;
            else refuse(a);
        } else if (n == "sides") {
            if (v && v->tag == Tag::Keyword && listed(printer, "sides-supported", v->text))
                out.options.sides = utf8_to_wide(v->text);
            else
                refuse(a);
        } else if (n == "print-quality") {
            // The driver's own quality is used: only "normal" is taken as asked.
            if (!v || v->tag != Tag::Enum ||
                !listed_if(printer, "print-quality-supported", [&](const Value& q) { return q.a == v->a; }))
                refuse(a);
        } else if (n == "printer-resolution") {
            if (!v || v->tag != Tag::Resolution || !listed_if(printer, "printer-resolution-supported", [&](const Value& r) {
                    return r.a == v->a && r.b == v->b && r.units == v->units;
                }))
                refuse(a);
        } else if (n == "page-ranges") {
            PageRanges ranges;
            if (read_ranges(a, &ranges)) out.options.page_ranges = std::move(ranges);
            else refuse(a);
        } else if (n == "overrides") {
            overrides(a);
        } else if (n == "finishings") {
            // The list is accepted when each value is the enum 3, and no option changes; one other
            // value refuses the whole attribute.
            for (const Value& f : a.values)
                if (f.tag != Tag::Enum || f.a != 3) return refuse(a);
        } else {
            Attribute unknown(n, Value::out_of_band(Tag::Unsupported));
            refuse(unknown);
        }
    }
};

}  // namespace

IppJobTemplate ipp_job_template(const ipp::Message& request, const ipp::Group& printer) {
    IppJobTemplate out;
    Reader reader{printer, out};
    // Groups with another tag are skipped. Should the request hold several job groups, they are
    // read in order into the same result.
    for (const ipp::Group& g : request.groups)
        if (g.tag == Tag::JobGroup)
            for (const Attribute& a : g.attributes) reader.read(a);
    return out;
}

}  // namespace sg
