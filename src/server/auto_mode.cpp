#include "server/auto_mode.h"

#include "config/app_config.h"
#include "formats/payload.h"

namespace sg {

std::wstring choose_auto_mode_for(const DriverProfile& profile, std::string_view payload, bool ghostpdl_available) {
    return choose_auto_mode_for(profile, classify_job_payload(payload), ghostpdl_available);
}

std::wstring choose_auto_mode_for(const DriverProfile& profile, const PayloadClass& payload, bool ghostpdl_available) {
    if (payload.printer_language) {
        return profile.driver_installed && profile.host_based && ghostpdl_available ? kModeRender : kModeRaw;
    }
    switch (payload.kind) {
        case PayloadKind::Text:
        case PayloadKind::Image:
        case PayloadKind::Pdf:
            return kModeRender;
        case PayloadKind::ZipPackage:
            return profile.xps ? kModeXps : kModeRender;
        case PayloadKind::Other:
            break;
    }
    return kModeRaw;
}

}  // namespace sg
