/*
 * Chooses the mode of an automatic job from its bytes and the driver profile. Printer languages
 * are tested first and settled there; the payload kind counts only for what remains.
 */
#include "server/auto_mode.h"

#include "config/app_config.h"
#include "server/payload.h"

namespace sg {

std::wstring choose_auto_mode_for(const DriverProfile& profile, std::string_view payload, bool ghostpdl_available) {
    return choose_auto_mode_for(profile, payload, classify_payload(payload), ghostpdl_available);
}

std::wstring choose_auto_mode_for(const DriverProfile& profile, std::string_view payload, PayloadKind kind,
                                  bool ghostpdl_available) {
    if (is_printer_language(payload)) {
        // Rendering needs all three conditions; if one is missing, such as the engine, the bytes
        // go to the printer unchanged.
        return profile.driver_installed && profile.host_based && ghostpdl_available ? kModeRender : kModeRaw;
    }
    switch (kind) {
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
