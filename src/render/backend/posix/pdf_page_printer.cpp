// The Linux page printer: the render pages become one PDF document, drawn with cairo in
// device pixels of a 300 dpi page so the layout rules are the same as on a printer device
// context, text shaped and measured by Pango (fontconfig finds the fonts, with fallback
// for scripts the chosen font lacks), pictures by the picture decoder. The PDF goes to the
// spooler as one document of type application/pdf while cairo writes it; a failing page
// abandons the document, so nothing of it prints.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "formats/picture_header.h"
#include "render/backend/page_printer.h"
#include "render/backend/posix/pango_line.h"
#include "render/backend/posix/pdf_page_printer.h"
#include "render/backend/posix/pdf_raster_writer.h"
#include "render/page_layout.h"
#include "render/picture_reduce.h"
#include "render/render_engines.h"
#include "render/render_trace.h"

namespace sg {
namespace {

using namespace pdfprint;

constexpr const wchar_t* kDocumentName = L"Spoolgate Render Job";
constexpr const char* kTextLanguage = "zh-cn";  // Simplified Chinese glyph forms, as on Windows

// The Windows family names a job may ask for, mapped to the CJK fonts Linux installs.
constexpr const char* kFontAliases = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>Microsoft YaHei</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK SC</family><family>Droid Sans Fallback</family></prefer>
  </alias>
  <alias binding="same"><family>SimHei</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK SC</family></prefer>
  </alias>
  <alias binding="same"><family>Microsoft JhengHei</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK TC</family></prefer>
  </alias>
</fontconfig>
)";

// Generic names fontconfig always resolves.
constexpr const char* kGenericFamilies[] = {"sans", "sans-serif", "serif", "monospace", "system-ui"};

// Fontconfig's configuration is the process's: the aliases are loaded once, whichever
// server prints first.
void install_font_aliases(const RenderTrace& trace) {
    static std::once_flag once;
    std::call_once(once, [&trace] {
        FcConfig* config = FcConfigGetCurrent();
        if (config == nullptr ||
            !FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kFontAliases), FcFalse))
            trace.line(L"[render-trace] the font aliases could not be loaded into fontconfig");
    });
}

// Font maps kept between documents: a fresh one loads and shapes every font anew. A map is
// used by one document at a time.
class FontMapPool {
public:
    PangoFontMap* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                PangoFontMap* map = free_.back();
                free_.pop_back();
                return map;
            }
        }
        return pango_cairo_font_map_new();
    }
    void give(PangoFontMap* map) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(map);
    }

private:
    std::mutex mutex_;
    std::vector<PangoFontMap*> free_;
};

FontMapPool& font_maps() {
    static FontMapPool* pool = new FontMapPool;  // lives as long as the process
    return *pool;
}

// Owners of the cairo, Pango and GLib objects of one document.
struct CairoSurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectFree {
    void operator()(void* o) const { g_object_unref(o); }
};
struct FontMapGive {
    void operator()(PangoFontMap* m) const { font_maps().give(m); }
};
struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;
using FontMap = std::unique_ptr<PangoFontMap, FontMapGive>;
using Context = std::unique_ptr<PangoContext, GObjectFree>;
using FontDescription = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

// Whether fontconfig knows the family by name (or it is one of the defaults that are
// aliased or generic): an unknown family fails the text page as on Windows, instead of
// printing in whatever font fontconfig would substitute.
bool family_available(PangoFontMap* map, const std::wstring& family) {
    const std::string name = to_lower_ascii(wide_to_utf8(family));
    if (iequals(family, kDefaultTextFont) || iequals(family, L"SimHei") || iequals(family, L"Microsoft JhengHei"))
        return true;
    for (const char* generic : kGenericFamilies)
        if (name == generic) return true;
    PangoFontFamily** families = nullptr;
    int count = 0;
    pango_font_map_list_families(map, &families, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = to_lower_ascii(pango_font_family_get_name(families[i])) == name;
    g_free(families);
    return found;
}

// The document's bytes go to the spooler as cairo produces them.
struct SpoolSink {
    spool::Queue* queue = nullptr;
    std::uint64_t written = 0;  // bytes the spooler took
    bool failed = false;
    bool dropping = false;  // the document is being abandoned: nothing more is sent
    std::wstring error;
};

cairo_status_t write_to_spooler(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<SpoolSink*>(closure);
    if (sink->dropping) return CAIRO_STATUS_SUCCESS;
    if (sink->failed) return CAIRO_STATUS_WRITE_ERROR;
    // A spooler may take less than it was offered.
    for (std::size_t done = 0; done < length;) {
        std::size_t written = 0;
        if (!sink->queue->write(data + done, length - done, written, sink->error) || written == 0) {
            if (sink->error.empty()) sink->error = L"The spooler took no bytes.";
            sink->failed = true;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        done += written;
    }
    sink->written += length;
    return CAIRO_STATUS_SUCCESS;
}

// A picture in cairo's 24-bit RGB layout.
struct Picture {
    std::vector<std::uint32_t> pixels;
    int width = 0, height = 0;
};

// Paints `picture` into the placement rectangle: smooth when it is scaled, except that a
// one-bit picture stays strictly black and white.
// `words`: `width` x `height` 32-bit pixels 0x??RRGGBB (the top byte is not read), rows
// `width` words apart; cairo only reads them.
bool paint_words(cairo_t* cr, const void* words, int width, int height, const PlacedRect& r, bool nearest) {
    Surface image(cairo_image_surface_create_for_data(static_cast<unsigned char*>(const_cast<void*>(words)),
                                                      CAIRO_FORMAT_RGB24, width, height, width * 4));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return false;
    // Truncated toward zero, as the Windows path hands the rectangle to GDI+.
    const double x = static_cast<int>(r.x), y = static_cast<int>(r.y);
    const double w = std::max(static_cast<int>(r.w), 1), h = std::max(static_cast<int>(r.h), 1);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / width, h / height);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    // The PDF surface keeps its own snapshot of an image it still has to write.
    cairo_surface_finish(image.get());
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

bool paint_picture(cairo_t* cr, const Picture& picture, const PlacedRect& r, bool nearest) {
    return paint_words(cr, picture.pixels.data(), picture.width, picture.height, r, nearest);
}

class PdfDocument : public PageDocument {
public:
    PdfDocument(cairo_t* cr, PangoFontMap* font_map, const RenderOptions& options, const PageGeometry& geometry,
                RenderTrace& trace)
        : cr_(cr), font_map_(font_map), options_(options), geometry_(geometry), trace_(trace) {}

    bool print_page(const RenderPage& page, std::int32_t& pages, std::wstring& error) override {
        if (page.is_image) {
            std::wstring refused;
            if (!draw_picture(page, refused)) {
                error = refused.empty() ? L"The image payload could not be decoded for rendering." : refused;
                return false;
            }
            cairo_show_page(cr_);
            ++pages;
            return true;
        }
        const int started =
            draw_text(strip_trailing_line_ends(page.text), static_cast<int>(kMaxJobPages) - pages, true);
        if (started < 0) {
            error = too_many_pages_text();
            return false;
        }
        if (started < 1) {
            error = L"The text payload could not be rendered.";
            return false;
        }
        cairo_show_page(cr_);  // the last page is left open by the text layout
        pages += started;
        return true;
    }

    int count_pages(const RenderPage& page, int max_pages) override {
        if (page.is_image) return 1;
        return draw_text(strip_trailing_line_ends(page.text), max_pages, false);
    }

    // The document is finished (or dropped) by the caller, which owns the surface.
    void end_document() override {}
    void abort_document() override {}

private:
    // `refused`: why a picture was not decoded at all (its header or its compressed data).
    bool draw_picture(const RenderPage& page, std::wstring& refused) {
        if (page.is_raster) return draw_raster(page);
        DecodedPicture picture;
        std::wstring error;
        bool checks_refused = false;
        if (!decode_picture(page.image_bytes, picture, error, checks_refused)) {
            if (checks_refused) refused = error;
            return false;
        }
        const Resolution& res = picture.resolution;
        return paint_decoded(picture.rgba.get(), picture.width, picture.height,
                             place_picture(picture.width, picture.height, res.x, res.y, options_, geometry_));
    }

    // RGBA rows: reduced to the device pixels they cover when they have more, drawn onto
    // white, one-bit when asked.
    bool paint_decoded(const unsigned char* rgba, int width, int height, const PlacedRect& r) {
        const int device_w = std::max(static_cast<int>(r.w), 1);
        const int device_h = std::max(static_cast<int>(r.h), 1);
        Picture picture;
        if (device_w <= width && device_h <= height &&
            static_cast<long long>(device_w) * device_h < static_cast<long long>(width) * height) {
            // The reducer reads B G R A; the channels pass through in the order they came.
            PixelSource source;
            source.pixels = rgba;
            source.width = width;
            source.height = height;
            source.stride = static_cast<std::ptrdiff_t>(width) * 4;
            source.bytes_per_pixel = 4;
            source.alpha = true;
            const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(device_w) * 3;
            std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride) * device_h);
            if (!reduce_picture(source, rgb.data(), device_w, device_h, stride)) return false;
            picture.pixels = rgb_words(rgb.data(), device_w, device_h, stride);
            picture.width = device_w;
            picture.height = device_h;
        } else {
            picture.pixels = rgba_over_white(rgba, width, height);
            picture.width = width;
            picture.height = height;
        }
        if (options_.monochrome) to_one_bit(picture.pixels);
        return paint_picture(cr_, picture, r, options_.monochrome);
    }

    // A 300 dpi raster page (B G R A rows) centred on the paper; with monochrome in grey
    // levels, placed as the colour page is: the page is already at the printer's pixels.
    bool draw_raster(const RenderPage& page) {
        if (page.width <= 0 || page.height <= 0) return false;
        const std::size_t row = static_cast<std::size_t>(page.width) * 4;
        if (page.pixels.size() < row * static_cast<std::size_t>(page.height)) return false;
        trace_.diag(page, geometry_);
        // The layout gives device coordinates, which start at the printable area; the PDF's
        // start at the paper's corner.
        PlacedRect r = place_raster(page.width, page.height, options_, geometry_);
        r.x += geometry_.offset_x;
        r.y += geometry_.offset_y;
        if (options_.monochrome) {
            // Grey words: cairo writes an image whose pixels are all grey as DeviceGray.
            std::vector<std::uint32_t> grey(static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height));
            const auto* in = reinterpret_cast<const unsigned char*>(page.pixels.data());
            for (std::size_t i = 0; i < grey.size(); ++i, in += 4) grey[i] = 0x010101u * luma601(in[2], in[1], in[0]);
            return paint_words(cr_, grey.data(), page.width, page.height, r, false);
        }
        // B G R A bytes are cairo's 32-bit pixels on a little-endian machine and the 24-bit
        // format ignores the alpha byte, so the page is painted from its own bytes: no copy
        // of a 34 MB Letter raster per page.
        static_assert(std::endian::native == std::endian::little);
        return paint_words(cr_, page.pixels.data(), page.width, page.height, r, false);
    }

    // What every text page of the document shares: the options and the page are the
    // document's, so the font, the frame and the characters' measurements are made once.
    struct TextTools {
        Context context;
        TextFrame frame;
        AdvanceCache advances;
        // The last strings the wrapping measured whole: a line drawn with the same text is
        // drawn from their glyphs instead of being shaped again.
        ShapedLine recent[2];
        int next = 0;
    };

    // Null when the family is not installed (traced once) or Pango fails.
    TextTools* text_tools() {
        if (text_tools_ || text_failed_) return text_tools_.get();
        text_failed_ = true;
        const std::wstring family = text_font_family(options_);
        if (!family_available(font_map_, family)) {
            trace_.line(L"[render-trace] font family not installed: " + family);
            return nullptr;
        }
        auto tools = std::make_unique<TextTools>();
        tools->context.reset(pango_font_map_create_context(font_map_));
        if (!tools->context) return nullptr;
        PangoContext* context = tools->context.get();
        cairo_font_options_t* font_options = cairo_font_options_create();
        // Metrics as designed, not snapped to a screen's pixel grid: the page is vector.
        cairo_font_options_set_hint_metrics(font_options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(font_options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, font_options);
        cairo_font_options_destroy(font_options);
        // Glyphs where the font's advances put them, not on whole device pixels: snapped
        // glyphs would need a position correction for nearly every glyph in the PDF.
        pango_context_set_round_glyph_positions(context, FALSE);
        PangoLanguage* language = pango_language_from_string(kTextLanguage);
        pango_context_set_language(context, language);

        const float em = text_em_pixels(options_, geometry_);
        FontDescription font(pango_font_description_new());
        pango_font_description_set_family(font.get(), wide_to_utf8(family).c_str());
        pango_font_description_set_absolute_size(font.get(), em * PANGO_SCALE);
        pango_context_set_font_description(context, font.get());

        float line_height = 0;
        if (PangoFontMetrics* metrics = pango_context_get_metrics(context, font.get(), language)) {
            line_height = static_cast<float>(pango_font_metrics_get_height(metrics)) / PANGO_SCALE;
            if (line_height <= 0)
                line_height = static_cast<float>(pango_font_metrics_get_ascent(metrics) +
                                                 pango_font_metrics_get_descent(metrics)) /
                              PANGO_SCALE;
            pango_font_metrics_unref(metrics);
        }
        // Only now: metrics taken under the page's scale would come in device units.
        pango_cairo_update_context(cr_, context);
        tools->frame = text_frame(options_, geometry_, line_height, em);
        text_failed_ = false;
        text_tools_ = std::move(tools);
        return text_tools_.get();
    }

    // The printer pages started (the last one left open), 0 when the font is not there, -1
    // when the text needs more than `max_pages`. Without `draw` the pages are only counted.
    int draw_text(std::wstring_view text, int max_pages, bool draw) {
        TextTools* t = text_tools();
        if (t == nullptr) return 0;
        PangoContext* context = t->context.get();
        auto measure = [t, context](const std::wstring& s) -> float {
            if (s.empty()) return 0.0f;
            ShapedLine shaped = ShapedLine::shape(context, wide_to_utf8(s));
            const float width = static_cast<float>(shaped.width()) / PANGO_SCALE;
            // Strings of up to three characters are the per-character measurements.
            if (s.size() > 3) {
                t->recent[t->next] = std::move(shaped);
                t->next ^= 1;
            }
            return width;
        };
        const TextFrame& frame = t->frame;
        if (!draw) return count_text_pages(text, frame, measure, max_pages, &t->advances);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        // A cairo surface always has a page open: ending one starts the next.
        return draw_text_lines(
            text, frame, measure, max_pages, [] {}, [&] { cairo_show_page(cr_); },
            [&](const std::wstring& line, float y) {
                const std::string utf8 = wide_to_utf8(drawn_part(line));
                if (utf8.empty()) return;
                ShapedLine fresh;
                const ShapedLine* shaped = nullptr;
                for (const ShapedLine& r : t->recent)
                    if (r.text() == utf8) shaped = &r;
                if (shaped == nullptr) {
                    fresh = ShapedLine::shape(context, utf8);
                    shaped = &fresh;
                }
                cairo_save(cr_);
                // A word wider than the line is cut at the frame's edge.
                cairo_rectangle(cr_, frame.left, y, frame.usable_width, frame.line_step);
                cairo_clip(cr_);
                shaped->show(cr_, frame.left, y);
                cairo_restore(cr_);
            },
            &t->advances);
    }

    cairo_t* cr_;
    PangoFontMap* font_map_;
    const RenderOptions& options_;
    PageGeometry geometry_;
    RenderTrace& trace_;
    std::unique_ptr<TextTools> text_tools_;  // made for the first text page
    bool text_failed_ = false;
};

constexpr double kPointsPerPixel = 72.0 / kDeviceDpi;

// The job's queue on the spooler given, else the system's; null with `error`.
std::unique_ptr<spool::Queue> open_queue(spool::Spooler* spooler, const std::wstring& printer_name,
                                         const RenderTrace& trace, std::wstring& error) {
    spool::Spooler& spool = spooler != nullptr ? *spooler : spool::system_spooler();
    std::wstring why;
    std::unique_ptr<spool::Queue> queue = spool.open(printer_name, why);
    if (!queue) {
        error = L"OpenPrinter failed: " + why;
        return nullptr;
    }
    trace.line(L"[render-trace] printer opened");
    return queue;
}

// The paper of the job on the queue.
bool queue_paper(spool::Queue& queue, const RenderOptions& options, const RenderTrace& trace, PaperSize& paper,
                 std::wstring& error) {
    spool::PrinterInfo info;
    if (!queue.printer_info(info)) info = {};
    if (!job_paper(options, info.default_media, paper, error)) return false;
    trace.line(format_message(L"[render-trace] paper %.1fx%.1f mm (queue default: %s)", paper.width_mm,
                              paper.height_mm, info.default_media.empty() ? L"none" : info.default_media.c_str()));
    return true;
}

// A PDF surface of the paper's size, writing into `sink`.
cairo_surface_t* pdf_surface(SpoolSink& sink, int width_px, int height_px) {
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write_to_spooler, &sink, width_px * kPointsPerPixel,
                                                                   height_px * kPointsPerPixel);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, wide_to_utf8(kDocumentName).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Spoolgate");
    return surface;
}

// A PDF page has no unprintable border, but the printer that prints it has: text and
// pictures keep the usual hardware margin from the paper's edges.
PageGeometry device_geometry(int width_px, int height_px) {
    DeviceCaps caps;
    caps.logpixels_x = caps.logpixels_y = kDeviceDpi;
    caps.physical_offset_x = caps.physical_offset_y = kDeviceOffset;
    caps.horzres = caps.physical_width = width_px;
    caps.vertres = caps.physical_height = height_px;
    return page_geometry_from_caps(caps);
}

// A document of raster pages only, each page one image compressed where it was rendered
// (RasterPrepare), so printing a page is writing its bytes. Monochrome pages take the picture
// way of the cairo document instead.
class RasterDocument : public PageDocument {
public:
    RasterDocument(RasterPdfWriter& writer, const SpoolSink& sink, const RenderOptions& options,
                   const PageGeometry& geometry)
        : writer_(writer), sink_(sink), options_(options), geometry_(geometry) {}

    bool print_page(const RenderPage& page, std::int32_t& pages, std::wstring& error) override {
        const std::size_t row = static_cast<std::size_t>(std::max(page.width, 0)) * 4;
        const bool whole = page.pixels.size() >= row * static_cast<std::size_t>(std::max(page.height, 0));
        if (!page.is_raster || page.width <= 0 || page.height <= 0 ||
            (page.pixels.empty() ? page.image_bytes.empty() : !whole)) {
            error = L"The image payload could not be decoded for rendering.";
            return false;
        }
        std::string made;
        const bool grey = options_.monochrome;
        if (!page.pixels.empty() && !(grey ? deflate_grey : deflate_rgb)(page.pixels.data(), row, page.width,
                                                                         page.height, made)) {
            error = L"The image payload could not be decoded for rendering.";
            return false;
        }
        const std::string& flate = page.pixels.empty() ? page.image_bytes : made;
        // As the cairo document places a raster page: device pixels from the printable area's
        // corner, truncated toward zero, in points from the paper's bottom left corner.
        PlacedRect r = place_raster(page.width, page.height, options_, geometry_);
        r.x += geometry_.offset_x;
        r.y += geometry_.offset_y;
        const double x = static_cast<int>(r.x), y = static_cast<int>(r.y);
        const double w = std::max(static_cast<int>(r.w), 1), h = std::max(static_cast<int>(r.h), 1);
        const ImagePlacement at{x * kPointsPerPixel, (geometry_.physical_height - y - h) * kPointsPerPixel,
                                w * kPointsPerPixel, h * kPointsPerPixel};
        const int image = writer_.add_image(page.width, page.height, flate, grey);
        if (image == 0 || !writer_.add_page(image, at)) {
            error = L"The spooler did not take the rendered document: " + sink_.error;
            return false;
        }
        shown_.push_back({image, at});
        ++pages;
        return true;
    }

    int count_pages(const RenderPage&, int) override { return 1; }
    void end_document() override {}
    void abort_document() override {}

    // The pages printed so far once more (a copy the spooler cannot count): their images are
    // in the document already.
    bool repeat(std::int32_t& pages) {
        const std::size_t n = shown_.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (!writer_.add_page(shown_[i].image, shown_[i].at)) return false;
            ++pages;
        }
        return true;
    }

private:
    struct Shown {
        int image;
        ImagePlacement at;
    };
    RasterPdfWriter& writer_;
    const SpoolSink& sink_;
    const RenderOptions& options_;
    PageGeometry geometry_;
    std::vector<Shown> shown_;
};

// What one document holds, made when its first page comes (open_pdf_job), so that a job
// failing before its first page never reaches the spooler.
struct PdfJob {
    explicit PdfJob(const RenderTrace& t) : trace(t) {}
    ~PdfJob() {
        if (started) trace.line(L"[render-trace] doc finished");
    }
    PdfJob(const PdfJob&) = delete;
    PdfJob& operator=(const PdfJob&) = delete;

    const RenderTrace& trace;
    std::unique_ptr<spool::Queue> queue;
    int width_px = 0, height_px = 0;
    // Copies the spooler cannot count are printed as repeated pages.
    int rounds = 1;
    bool started = false;
    SpoolSink sink;
    // Drawn by cairo:
    Surface surface;
    Cairo cr;
    FontMap font_map;
    std::unique_ptr<PdfDocument> document;
    // Raster pages only:
    std::unique_ptr<RasterPdfWriter> writer;
    std::unique_ptr<RasterDocument> raster;
};

// The job's pages `rounds` times into one document.
struct PrintCopies {
    PageStream& pages;
    PdfJob& job;
    const DocumentOpener& open;
    const std::wstring& printer_name;
    std::uint64_t copy_bytes_limit;
};

// False, with the document being dropped, when a page or the spooler failed.
bool print_copies(const PrintCopies& copies, std::int32_t& printed, std::wstring& error) {
    PdfJob& job = copies.job;
    for (int round = 0; round < job.rounds; ++round) {
        GdiRenderResult pass = round == 0 ? print_page_stream(copies.pages, copies.open, job.trace)
                                          : print_page_stream(copies.pages, *job.document, job.trace);
        if (!pass.ok || job.sink.failed) {
            job.sink.dropping = true;  // the queue's close abandons the document
            error = pass.ok ? L"The spooler did not take the rendered document: " + job.sink.error : pass.error;
            return false;
        }
        printed += pass.pages;
        if (round + 1 < job.rounds) {
            // Cairo writes most of a page as it ends, so the copies so far tell what one costs.
            const std::uint64_t written = job.sink.written;
            const std::uint64_t per_copy = std::max<std::uint64_t>(1, written / static_cast<unsigned>(round + 1));
            if (written + per_copy > copies.copy_bytes_limit) {
                job.trace.line(format_message(
                    L"Copies for %s were limited to %d of %d: each copy adds about %llu KiB, and a job may write "
                    L"at most %u MiB.",
                    copies.printer_name.c_str(), round + 1, job.rounds, static_cast<unsigned long long>(per_copy >> 10),
                    static_cast<unsigned>(copies.copy_bytes_limit >> 20)));
                break;
            }
        }
    }
    return true;
}

// The document written out and handed to the spooler.
bool finish_spooling(cairo_surface_t* surface, const SpoolSink& sink, spool::Queue& queue, const RenderTrace& trace,
                     std::wstring& error) {
    cairo_surface_finish(surface);
    if (sink.failed || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = sink.failed ? L"The spooler did not take the rendered document: " + sink.error
                            : L"The PDF document could not be written: " +
                                  utf8_to_wide(cairo_status_to_string(cairo_surface_status(surface)));
        return false;
    }
    std::wstring why;
    if (!queue.end_page(why) || !queue.end_document(why)) {
        error = L"The spooler did not take the rendered document: " + why;
        return false;
    }
    const std::wstring reference = queue.job_reference();
    if (!reference.empty()) trace.line(L"[render-trace] spooled as " + reference);
    queue.close(why);
    return true;
}

// The queue opened, the paper chosen and the document started, then what draws its pages:
// the raster writer (`raster`) or cairo. Null with `error` when any of it failed.
PageDocument* open_pdf_job(PdfJob& job, spool::Spooler* spooler, const std::wstring& printer_name,
                           const RenderOptions& options, bool raster, RenderTrace& trace, std::wstring& error) {
    job.queue = open_queue(spooler, printer_name, trace, error);
    if (!job.queue) return nullptr;
    PaperSize paper;
    if (!queue_paper(*job.queue, options, trace, paper, error)) return nullptr;
    job.width_px = paper_pixels(paper.width_mm);
    job.height_px = paper_pixels(paper.height_mm);
    if (options.copies > 1 && !job.queue->set_copies(options.copies)) job.rounds = options.copies;
    if (!options.sides.empty())
        trace.line(L"[render-trace] sides " + options.sides +
                   (job.queue->set_sides(options.sides) ? L": carried by the spooler" : L": not carried by this spooler"));
    std::wstring why;
    if (!job.queue->start_document(kDocumentName, L"application/pdf", why) || !job.queue->start_page(why)) {
        error = L"StartDoc failed: " + why;
        return nullptr;  // closing the queue drops what was started
    }
    trace.line(L"[render-trace] doc started");
    job.started = true;
    job.sink.queue = job.queue.get();
    const PageGeometry geometry = device_geometry(job.width_px, job.height_px);
    if (raster) {
        SpoolSink& sink = job.sink;
        job.writer = std::make_unique<RasterPdfWriter>(
            [&sink](const char* data, std::size_t size) {
                for (std::size_t done = 0; done < size;) {
                    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30));
                    if (write_to_spooler(&sink, reinterpret_cast<const unsigned char*>(data + done), chunk) !=
                        CAIRO_STATUS_SUCCESS)
                        return false;
                    done += chunk;
                }
                return true;
            },
            job.width_px * kPointsPerPixel, job.height_px * kPointsPerPixel);
        trace.line(L"[render-trace] graphics created");
        trace.line(L"[render-trace] geometry queried");
        job.raster = std::make_unique<RasterDocument>(*job.writer, job.sink, options, geometry);
        return job.raster.get();
    }
    install_font_aliases(trace);
    job.surface.reset(pdf_surface(job.sink, job.width_px, job.height_px));
    job.cr.reset(cairo_create(job.surface.get()));
    job.font_map.reset(font_maps().take());
    if (cairo_status(job.cr.get()) != CAIRO_STATUS_SUCCESS || !job.font_map) {
        job.sink.dropping = true;
        error = L"The PDF document could not be created for the printer.";
        return nullptr;
    }
    cairo_scale(job.cr.get(), kPointsPerPixel, kPointsPerPixel);  // from here on, device pixels
    trace.line(L"[render-trace] graphics created");
    trace.line(L"[render-trace] geometry queried");
    job.document = std::make_unique<PdfDocument>(job.cr.get(), job.font_map.get(), options, geometry, trace);
    return job.document.get();
}

// The raster document's pages, then its copies, then the document ended.
GdiRenderResult print_raster_job(PageStream& pages, PdfJob& job, const DocumentOpener& open, bool grey) {
    class Prepared : public PageStream {
    public:
        Prepared(PageStream& pages, bool grey) : pages_(pages), grey_(grey) {}
        bool run_prepared(const RasterPrepare&, const PageSink& sink, std::wstring& error) override {
            return pages_.run_prepared(grey_ ? deflate_grey : deflate_rgb, sink, error);
        }

    private:
        PageStream& pages_;
        const bool grey_;
    } prepared(pages, grey);
    GdiRenderResult result = print_page_stream(prepared, open, job.trace);
    if (!result.ok) return result;
    const auto refused = [&](const std::wstring& why) {
        result.ok = false;
        result.error = L"The spooler did not take the rendered document: " + (job.sink.failed ? job.sink.error : why);
        return result;
    };
    for (int round = 1; round < job.rounds; ++round)
        if (!job.raster->repeat(result.pages)) return refused(L"");
    std::wstring why;
    if (!job.writer->finish(wide_to_utf8(kDocumentName), "Spoolgate") || !job.queue->end_page(why) ||
        !job.queue->end_document(why))
        return refused(why);
    const std::wstring reference = job.queue->job_reference();
    if (!reference.empty()) job.trace.line(L"[render-trace] spooled as " + reference);
    job.queue->close(why);
    return result;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps a few hundred bytes of its start-up for the life of the process, out of
// reach of the leak checker; a sanitized build would otherwise fail every program exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

GdiRenderResult print_pages_gdi(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions& options, spool::Spooler* spooler, RenderTrace& trace) {
    return pdfprint::print_pages_pdf(pages, printer_name, options, spooler, trace, pdfprint::kCopyBytesLimit);
}

void prepare_text_pages() {
    RenderTrace quiet;
    install_font_aliases(quiet);
    SpoolSink sink;
    sink.dropping = true;  // the document's bytes go nowhere
    const int width_px = paper_pixels(210), height_px = paper_pixels(297);
    Surface surface(pdf_surface(sink, width_px, height_px));
    Cairo cr(cairo_create(surface.get()));
    FontMap font_map(font_maps().take());  // back to the pool, with its fonts, for the jobs
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS || !font_map) return;
    cairo_scale(cr.get(), kPointsPerPixel, kPointsPerPixel);
    const RenderOptions options;
    PdfDocument document(cr.get(), font_map.get(), options, device_geometry(width_px, height_px), quiet);
    RenderPage page;
    page.text = L"Aa 1, \u4E2D\u6587\u3002";
    std::int32_t pages = 0;
    std::wstring error;
    if (document.count_pages(page, 1) == 1) document.print_page(page, pages, error);
    cr.reset();
    cairo_surface_finish(surface.get());
}

GdiRenderResult print_pages_gdi(PageStream& pages, const std::wstring& printer_name, const RenderOptions& options,
                                spool::Spooler* spooler, RenderTrace& trace) {
    return pdfprint::print_pages_pdf(pages, printer_name, options, spooler, trace, pdfprint::kCopyBytesLimit);
}

GdiRenderResult pdfprint::print_pages_pdf(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                          const RenderOptions& options, spool::Spooler* spooler, RenderTrace& trace,
                                          std::uint64_t copy_bytes_limit) {
    GdiRenderResult result;
    if (!accept_page_job(pages, printer_name, result)) return result;
    PageListStream stream(pages);
    return print_pages_pdf(stream, printer_name, options, spooler, trace, copy_bytes_limit);
}

GdiRenderResult pdfprint::print_pages_pdf(PageStream& pages, const std::wstring& printer_name,
                                          const RenderOptions& options, spool::Spooler* spooler, RenderTrace& trace,
                                          std::uint64_t copy_bytes_limit) {
    GdiRenderResult result;
    if (!accept_page_printer(printer_name, result)) return result;
    PdfJob job(trace);
    const bool raster = pages.raster_only();
    const DocumentOpener open = [&](std::wstring& error) {
        return open_pdf_job(job, spooler, printer_name, options, raster, trace, error);
    };
    if (raster) return print_raster_job(pages, job, open, options.monochrome);

    std::int32_t printed = 0;
    const PrintCopies copies{pages, job, open, printer_name, copy_bytes_limit};
    if (!print_copies(copies, printed, result.error)) return result;
    job.cr.reset();
    if (!finish_spooling(job.surface.get(), job.sink, *job.queue, trace, result.error)) return result;
    result.ok = true;
    result.pages = printed;
    return result;
}

}  // namespace sg
