#include "installer/Limits.h"

#include <cstdlib>

#include "util/Clock.h"

namespace Installer::Limits {

namespace {

struct StepLimit {
    CStringView key;
    uint32_t seconds;
};

// Generous: the slowest hub on a bad line must never hit them. The network
// steps fetch and install whole stacks; the flash of a chip waits on its boot
// loader. A local file or service change takes seconds.
constexpr StepLimit kStepLimits[] = {
    {"prepare", 300},
    {"install_tunnel", 3600},
    {"remove_old_quillet", 1800},
    {"replace_apt_keys", 300},
    {"replace_apt_sources", 300},
    {"stop_zwave_services", 300},
    {"apt_update", 1800},
    {"install_mqtt_broker", 3600},
    {"install_mqtt_logger", 3600},
    {"install_python", 3600},
    {"uninstall_old_zwave_flasher", 1800},
    {"install_zwave_flasher", 3600},
    {"flash_erase_zwave_bridge", 2700},
    {"flash_migrate_zwave_bridge", 2700},
    {"install_zip_gateway", 3600},
    {"install_zwave_adapter", 3600},
    {"upgrade_selftest", 3600},
    {"upgrade_serial_driver", 3600},
    {"upgrade_core", 3600},
    {"install_new_quillet", 3600},
    {"install_new_verdanta", 3600},
    {"mark_packages", 600},
    {"cleanup", 300},
    {"erase_zwave_network", 1800},
    {"reboot", 300},
};

int64_t divisor() {
    static const int64_t value = [] {
        const char* text = std::getenv("ZORVI_LIMIT_DIVISOR");
        long n = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
        return n >= 1 && n <= 100000 ? static_cast<int64_t>(n) : int64_t{1};
    }();
    return value;
}

} // namespace

uint32_t stepSeconds(CStringView key) {
    for (const StepLimit& limit : kStepLimits)
        if (limit.key == key) return limit.seconds;
    return kDefaultSeconds;
}

int64_t milliseconds(uint32_t seconds) { return int64_t{seconds} * 1000 / divisor(); }

timespec deadline(uint32_t seconds) { return Clock::after(milliseconds(seconds)); }

} // namespace Installer::Limits
