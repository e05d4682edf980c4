#include "server/web_printer_info.h"

#include <string_view>

#include "common/text.h"
#include "platform/paths.h"
#include "server/network_identity.h"
#include "server/server_context.h"

namespace sg {

// "Label:A/B" becomes "Label_A_B".
std::wstring safe_file_name(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
        if (std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
    out = trim(out);
    // Control characters are no part of a file name, and direction overrides would make
    // a saved name show a false extension.
    for (wchar_t& c : out) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool direction = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control || direction) c = L'_';
    }
    return out.empty() ? L"Printer" : out;
}

std::wstring safe_port_token(const std::wstring& text) {
    std::wstring out = text;
    // Dots and hyphens are replaced too, so host "pc-1.lan" with port 9100 gives the port name
    // "IP_pc_1_lan_9100".
    for (wchar_t& c : out) {
        const bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
        if (!keep) c = L'_';
    }
    out = trim(out);
    return out.empty() ? L"HOST" : out;
}

int ipp_client_port(const ServerContext& server) {
    if (!server.config_snapshot().enable_ipp) return 0;
    const int bound = server.bound_ipp_port();
    return bound > 0 ? bound : server.web_port();
}

std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server) {
    return collect_web_printers(server, server.printers_snapshot());
}

std::vector<WebPrinterInfo> collect_web_printers(ServerContext& server, const std::vector<PrinterEntry>& snapshot) {
    const std::wstring host = host_name();
    const std::wstring ip = lan_ipv4();
    const std::wstring folder = program_folder();
    std::vector<WebPrinterInfo> out;
    out.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const PrinterEntry& entry = snapshot[i];
        WebPrinterInfo info;
        info.id = static_cast<unsigned>(i + 1);
        info.printer_name = entry.printer_name;
        info.entry_name = entry.printer_name;
        info.driver_name = entry.printer_name;
        std::wstring error;
        if (auto queue = server.spooler().open(entry.printer_name, error)) {
            spool::PrinterInfo pi;
            if (queue->printer_info(pi)) {
                if (!pi.printer_name.empty()) info.printer_name = pi.printer_name;
                info.driver_name = pi.driver_name.empty() ? info.printer_name : pi.driver_name;
            }
        }
        info.host_name = host;
        info.host_ip = ip;
        info.raw_port = entry.port;
        info.port_name = L"IP_" + safe_port_token(host) + L"_" + to_wstring_int(entry.port);
        info.package_file_name = safe_file_name(info.driver_name) + L".zip";
        info.package_path = path_join(folder, info.package_file_name);
        out.push_back(std::move(info));
    }
    return out;
}

std::shared_ptr<const std::string> WebGeneration::answer(const std::string& name,
                                                         const std::function<std::string()>& make) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = answers_.find(name); it != answers_.end()) return it->second;
    auto made = std::make_shared<const std::string>(make());
    if (answers_.size() < kWebAnswersKept) answers_.emplace(name, made);
    return made;
}

std::shared_ptr<const WebGeneration> WebPageCache::current(ServerContext& server) {
    std::vector<PrinterEntry> snapshot = server.printers_snapshot();
    std::wstring language = server.config_snapshot().language;
    const int web_port = server.web_port();
    const int ipp_port = ipp_client_port(server);
    const auto now = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const bool same = generation_ && generation_->snapshot == snapshot && generation_->language == language &&
                              generation_->web_port == web_port && generation_->ipp_port == ipp_port;
            if (same && (making_ || now - generation_->found_at < max_age_)) return generation_;
            if (!making_) break;
            made_.wait(lock);
        }
        making_ = true;
    }
    std::shared_ptr<const WebGeneration> fresh;
    try {
        auto printers = collect_web_printers(server, snapshot);
        fresh = std::make_shared<const WebGeneration>(std::move(snapshot), std::move(language), web_port,
                                                      std::move(printers), ipp_port);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        making_ = false;
        made_.notify_all();
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    generation_ = fresh;
    making_ = false;
    made_.notify_all();
    return fresh;
}

}  // namespace sg
