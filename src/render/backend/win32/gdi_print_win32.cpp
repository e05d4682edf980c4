// winspool.h needs windows.h first.
// clang-format off
#include "render/backend/win32/gdi_draw_win32.h"
#include <winspool.h>
// clang-format on

#include <optional>
#include <vector>

#include "common/text.h"
#include "platform/error.h"
#include "render/backend/page_printer.h"
#include "render/devmode.h"
#include "render/render_engines.h"
#include "render/render_trace.h"

namespace sg {
namespace {

using gdiplus::api;

// Both the allocation and the dmSize written into the built-in mode use this constant, so the
// structure never claims more bytes than the buffer holds. 220 bytes is the size of a plain
// DEVMODEW, with no private driver bytes behind it.
constexpr int kBuiltinDevmodeSize = 220;

void to_devmode(const DeviceModeFields& f, DEVMODEW& dm) {
    dm.dmFields = f.fields;
    dm.dmOrientation = f.orientation;
    dm.dmPaperSize = f.paper_size;
    dm.dmPaperLength = f.paper_length;
    dm.dmPaperWidth = f.paper_width;
    dm.dmCopies = f.copies;
    dm.dmDuplex = f.duplex;
}

DeviceModeFields from_devmode(const DEVMODEW& dm) {
    DeviceModeFields f;
    f.fields = dm.dmFields;
    f.orientation = dm.dmOrientation;
    f.paper_size = dm.dmPaperSize;
    f.paper_length = dm.dmPaperLength;
    f.paper_width = dm.dmPaperWidth;
    f.copies = dm.dmCopies;
    f.duplex = dm.dmDuplex;
    return f;
}

// Closes the printer on every way out. OpenPrinterW fills `h` in place, and a null handle is
// skipped.
struct PrinterHandle {
    HANDLE h = nullptr;
    ~PrinterHandle() {
        if (h != nullptr) ::ClosePrinter(h);
    }
};

// The printer's device mode with the job's options, or the built-in one. False with
// `error` when the driver's device mode cannot carry the paper asked for: printing on
// another paper than the one requested would waste it without a word.
bool job_devmode(HANDLE printer, const std::wstring& name, const RenderOptions& options,
                 std::vector<unsigned char>& buffer, std::wstring& error, const RenderTrace& trace) {
    const LONG size = ::DocumentPropertiesW(nullptr, printer, const_cast<wchar_t*>(name.c_str()), nullptr, nullptr, 0);
    if (size >= 1) {
        buffer.assign(static_cast<std::size_t>(size), 0);
        auto* dm = reinterpret_cast<DEVMODEW*>(buffer.data());
        if (::DocumentPropertiesW(nullptr, printer, const_cast<wchar_t*>(name.c_str()), dm, nullptr, DM_OUT_BUFFER) ==
            IDOK) {
            DeviceModeFields fields = from_devmode(*dm);
            std::wstring report;
            if (!prepare_devmode(fields, options, &report)) {
                error = report;
                return false;
            }
            to_devmode(fields, *dm);
            trace.line(L"[render-trace] devmode prepared");
            if (!options.sides.empty())
                trace.line((fields.fields & kDmDuplex) != 0
                               ? format_message(L"[render-trace] sides %s: duplex %d", options.sides.c_str(),
                                                static_cast<int>(fields.duplex))
                               : L"[render-trace] sides " + options.sides + L": the driver has no duplex; one-sided");
            return true;
        }
    }
    buffer.assign(kBuiltinDevmodeSize, 0);
    auto* dm = reinterpret_cast<DEVMODEW*>(buffer.data());
    dm->dmSpecVersion = 0x0401;
    dm->dmDriverVersion = 0x0401;
    dm->dmSize = kBuiltinDevmodeSize;
    DeviceModeFields fields = builtin_device_mode();
    DeviceModeFields probe = fields;
    std::wstring report;
    if (!prepare_devmode(probe, options, &report))
        trace.line(L"[render-trace] " + report + L" (ignored: the driver gave no device mode)");
    prepare_devmode(fields, options, nullptr);
    to_devmode(fields, *dm);
    return true;
}

// The trace line that a started document is done with, written after every release.
struct FinishTrace {
    const RenderTrace& trace;
    // Set only after StartDocW succeeded, so a job that fails earlier writes no finish line.
    bool armed = false;
    ~FinishTrace() {
        if (armed) trace.line(L"[render-trace] doc finished");
    }
};

// May hold null, when printer_dc failed; then there is nothing to delete.
struct DcOwner {
    HDC dc;
    ~DcOwner() {
        if (dc != nullptr) ::DeleteDC(dc);
    }
};

// Must be created only after gdiplus::start returned true, so that every stop has its start.
struct GdiplusHold {
    ~GdiplusHold() { gdiplus::stop(); }
};

// Every way out before the pages are done, an exception included, aborts the document
// instead of leaving it open on a device context that is about to be deleted.
struct OpenDocument {
    HDC dc;
    // Cleared by the caller once print_page_document has returned, since the document is ended or
    // aborted by then.
    bool open = true;
    ~OpenDocument() {
        if (open) ::AbortDoc(dc);
    }
};

// The printer's device context for the job's device mode (kept in `devmode`); null with `error`.
HDC printer_dc(HANDLE printer, const std::wstring& printer_name, const RenderOptions& options,
               std::vector<unsigned char>& devmode, const RenderTrace& trace, std::wstring& error) {
    if (!job_devmode(printer, printer_name, options, devmode, error, trace)) return nullptr;
    HDC dc = ::CreateDCW(L"WINSPOOL", printer_name.c_str(), nullptr, reinterpret_cast<DEVMODEW*>(devmode.data()));
    if (dc == nullptr) {
        error = L"CreateDC failed for the printer device context: " + windows_error_text();
        return nullptr;
    }
    trace.line(L"[render-trace] printer DC created");
    return dc;
}

// The resolutions are dots per inch and the other values device pixels: at 600 dpi an offset of
// 150 is a quarter inch the printer cannot reach. The context must come from the job's device
// mode, because paper and orientation change these numbers.
PageGeometry measure_geometry(HDC dc) {
    DeviceCaps c;
    c.logpixels_x = ::GetDeviceCaps(dc, LOGPIXELSX);
    c.logpixels_y = ::GetDeviceCaps(dc, LOGPIXELSY);
    c.physical_offset_x = ::GetDeviceCaps(dc, PHYSICALOFFSETX);
    c.physical_offset_y = ::GetDeviceCaps(dc, PHYSICALOFFSETY);
    c.horzres = ::GetDeviceCaps(dc, HORZRES);
    c.vertres = ::GetDeviceCaps(dc, VERTRES);
    c.physical_width = ::GetDeviceCaps(dc, PHYSICALWIDTH);
    c.physical_height = ::GetDeviceCaps(dc, PHYSICALHEIGHT);
    return page_geometry_from_caps(c);
}

// The started spooler document on a printer device context.
class GdiDocument : public PageDocument {
public:
    // Borrows the context, graphics, options and trace, which must outlive this object; only the
    // geometry is copied.
    GdiDocument(HDC dc, Gdiplus::GpGraphics* document_graphics, const RenderOptions& options,
                const PageGeometry& geometry, RenderTrace& trace)
        : dc_(dc), graphics_(document_graphics), options_(options), geometry_(geometry), trace_(trace) {}

    bool print_page(const RenderPage& page, std::int32_t& pages, std::wstring& error) override {
        if (page.is_image) {
            if (::StartPage(dc_) < 1) {
                error = L"StartPage failed: " + windows_error_text();
                return false;
            }
            gdiplus::Graphics g(create_page_graphics(dc_));
            if (!g) {
                error = L"A GDI+ graphics context could not be created for the page.";
                return false;
            }
            if (page.is_raster) trace_.diag(page, geometry_);
            if (!draw_picture_page(g.get(), dc_, page, options_, geometry_)) {
                error = L"The image payload could not be decoded for rendering.";
                return false;
            }
            api().Flush(g.get(), Gdiplus::FlushIntentionFlush);
            g.reset();
            ::EndPage(dc_);
            ++pages;
            return true;
        }
        const std::wstring_view text = strip_trailing_line_ends(page.text);
        Gdiplus::GpGraphics* slot = nullptr;
        bool open = false;
        auto release_slot = [&] {
            if (slot != nullptr) {
                api().Flush(slot, Gdiplus::FlushIntentionFlush);
                api().DeleteGraphics(slot);
                slot = nullptr;
            }
        };
        auto start_page = [&] {
            ::StartPage(dc_);
            slot = create_page_graphics(dc_);
            open = true;
        };
        auto end_page = [&] {
            release_slot();
            ::EndPage(dc_);
            open = false;
        };
        const int started = draw_text_page(graphics_, slot, text, options_, geometry_,
                                           static_cast<int>(kMaxJobPages) - pages, start_page, end_page, &advances_);
        release_slot();
        if (started < 0) {
            error = too_many_pages_text();
            return false;
        }
        if (started < 1) {
            error = L"The text payload could not be rendered.";
            return false;
        }
        if (open) ::EndPage(dc_);
        pages += started;
        return true;
    }

    int count_pages(const RenderPage& page, int max_pages) override {
        if (page.is_image) return 1;
        return count_text_page(graphics_, strip_trailing_line_ends(page.text), options_, geometry_, max_pages,
                               &advances_);
    }

    void end_document() override { ::EndDoc(dc_); }
    void abort_document() override { ::AbortDoc(dc_); }

private:
    HDC dc_;
    Gdiplus::GpGraphics* graphics_;
    const RenderOptions& options_;
    PageGeometry geometry_;
    RenderTrace& trace_;
    AdvanceCache advances_;  // the document's text pages share options and geometry
};

// What one document on the printer holds, in the order it is made and released backwards:
// made when the first page comes, so a job failing before it never reaches the spooler.
struct GdiJob {
    explicit GdiJob(RenderTrace& t) : trace(t), finish{t} {}
    GdiJob(const GdiJob&) = delete;
    GdiJob& operator=(const GdiJob&) = delete;

    // The printer opened and the document started; null with `error`.
    PageDocument* open(const std::wstring& printer_name, const RenderOptions& options, std::wstring& error) {
        if (!::OpenPrinterW(const_cast<wchar_t*>(printer_name.c_str()), &printer.h, nullptr)) {
            printer.h = nullptr;
            error = L"OpenPrinter failed: " + windows_error_text();
            return nullptr;
        }
        trace.line(L"[render-trace] printer opened");
        dc.dc = printer_dc(printer.h, printer_name, options, devmode, trace, error);
        if (dc.dc == nullptr) return nullptr;

        std::wstring status;  // set on success too
        if (!gdiplus::start(&status)) {
            error = status;
            return nullptr;
        }
        hold.emplace();
        trace.line(L"[render-trace] GDI+ started");

        DOCINFOW info{};
        info.cbSize = sizeof(DOCINFOW);
        info.lpszDocName = L"Spoolgate Render Job";
        if (::StartDocW(dc.dc, &info) <= 0) {
            error = L"StartDoc failed: " + windows_error_text();
            return nullptr;
        }
        finish.armed = true;
        trace.line(L"[render-trace] doc started");
        open_document.dc = dc.dc;
        open_document.open = true;

        if (api().CreateFromHDC(dc.dc, document_graphics.out()) != Gdiplus::Ok) {
            error = L"A GDI+ graphics context could not be created for the printer.";
            return nullptr;
        }
        // Text is measured in device pixels, the unit the layout works in.
        api().SetPageUnit(document_graphics.get(), Gdiplus::UnitPixel);
        trace.line(L"[render-trace] graphics created");

        const PageGeometry geometry = measure_geometry(dc.dc);
        trace.line(L"[render-trace] geometry queried");
        document.emplace(dc.dc, document_graphics.get(), options, geometry, trace);
        return &*document;
    }

    RenderTrace& trace;
    // First, so it runs after every release below, once a document was started.
    FinishTrace finish;
    PrinterHandle printer;
    std::vector<unsigned char> devmode;
    DcOwner dc{nullptr};
    std::optional<GdiplusHold> hold;
    OpenDocument open_document{nullptr, false};
    gdiplus::Graphics document_graphics;
    std::optional<GdiDocument> document;
};

}  // namespace

GdiRenderResult print_pages_gdi(const std::vector<RenderPage>& pages, const std::wstring& printer_name,
                                const RenderOptions& options, spool::Spooler*, RenderTrace& trace) {
    GdiRenderResult result;
    if (!accept_page_job(pages, printer_name, result)) return result;
    GdiJob job(trace);
    PageDocument* document = job.open(printer_name, options, result.error);
    if (document == nullptr) return result;
    result = print_page_document(pages, *document, trace);  // ends or aborts the document, or throws after aborting it
    job.open_document.open = false;
    return result;  // the owners release the graphics, GDI+, the device context and the printer
}

// Text pages draw through the driver with GDI+, which loads its fonts itself.
void prepare_text_pages() {}

GdiRenderResult print_pages_gdi(PageStream& pages, const std::wstring& printer_name, const RenderOptions& options,
                                spool::Spooler*, RenderTrace& trace) {
    GdiRenderResult result;
    if (!accept_page_printer(printer_name, result)) return result;
    GdiJob job(trace);
    result = print_page_stream(
        pages, [&](std::wstring& error) { return job.open(printer_name, options, error); }, trace);
    // The page loop ended or aborted a document it was given; one started without it is aborted here.
    if (job.document) job.open_document.open = false;
    return result;
}

}  // namespace sg
