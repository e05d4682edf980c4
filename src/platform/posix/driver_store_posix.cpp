#include "platform/driver_store.h"

namespace sg::drivers {
namespace {

// Linux has no Windows printer drivers: packages are files an administrator provides.
class NoDriverStore : public DriverStore {
public:
    bool available() const override { return false; }
    bool printer_driver(const std::wstring&, DriverFiles&, std::wstring& error) override {
        error = L"This system has no Windows printer driver store.";
        return false;
    }
    bool registry_inf_path(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring&) override {
        return false;
    }
    std::wstring windows_folder() const override { return L"C:\\Windows"; }
};

}  // namespace

DriverStore& system_driver_store() {
    static NoDriverStore store;
    return store;
}

}  // namespace sg::drivers
