/*
 * Defines the erase upgrade as a fixed table of steps, each with a key, a shown text, a progress
 * percent, a time limit in seconds and a shell command, and publishes it as a Procedure with the
 * package database and apt lists directories. A TableUpgrader built over that Procedure walks the
 * rows in order by step number. It runs only the commands of rows 1 to 25. Before the first of
 * them it waits for the package managers and repairs apt's lists and an interrupted dpkg.
 */
#include "installer/erase/Step.h"

#include <iterator>

#include "installer/AptLists.h"
#include "installer/DpkgState.h"

namespace Installer::Erase {

namespace {

// Limits are generous: the slowest hub on a bad line must never hit them. The
// network steps fetch and install whole stacks; the flash of a chip waits on its
// boot loader. A local file or service change takes seconds.
constexpr step_impl kSteps[] = {
    {0, "not_started", "Not started", 0.000, 0, ""},
    {1, "prepare", "Preparing update", 0.000, 300,
     "cp /usr/share/verdanta/zorvi-upgrade/apt-preferences /etc/apt/preferences.d/zorvi-upgrade"},
    {2, "install_tunnel", "Installing diagnostic tools", 0.215, 3600, "apt-get -qy install qdtunnel"},
    {3, "remove_old_quillet", "Disabling updates", 2.366, 1800, "dpkg -P verdanta quillet"},
    {4, "replace_apt_keys", "Updating software sources", 2.796, 300,
     "apt-key del 7C31D0B9; apt-key --keyring /etc/apt/trusted.gpg.d/verdanta.gpg add "
     "/usr/share/verdanta/zorvi-upgrade/zorvi/verdanta.key.asc"},
    {5, "replace_apt_sources", "Updating software sources", 3.226, 300,
     "cp /usr/share/verdanta/zorvi-upgrade/zorvi/verdanta.list /etc/apt/sources.list.d/verdanta.list"},
    {6, "stop_zwave_services", "Stopping Z-Wave adapter", 3.441, 300,
     "svc -d /etc/service/zlinker; svc -d /etc/service/zipgateway"},
    {7, "apt_update", "Preparing software installation", 3.656, 1800, "apt-get update"},
    {8, "install_mqtt_broker", "Installing MQTT broker", 5.806, 3600, "apt-get -qy install mosquitto"},
    {9, "install_mqtt_logger", "Installing MQTT logger", 20.860, 3600, "apt-get -qy install qd-log-mqtt"},
    {10, "install_python", "Installing Python", 26.237, 3600, "apt-get -qy install python3"},
    {11, "uninstall_old_zwave_flasher", "Preparing to flash Z-Wave firmware", 55.269, 1800, "dpkg -P qd-flash"},
    {12, "install_zwave_flasher", "Preparing to flash Z-Wave firmware", 55.699, 3600,
     "apt-get -qy install qd-zw-flash"},
    {13, "flash_erase_zwave_bridge", "Flashing Z-Wave firmware", 57.849, 2700,
     "qd-zw-flash --reset-pin 22 --bridge --erase-nvm -- /dev/ttyS0"},
    {14, "install_zip_gateway", "Installing Z/IP gateway", 69.032, 3600, "apt-get -y install zipgateway"},
    {15, "install_zwave_adapter", "Installing Z-Wave adapter", 73.333, 3600, "apt-get -qy install zlinker"},
    {16, "upgrade_selftest", "Updating self-test software", 77.634, 3600,
     "apt-get -qy --force-yes install qd-selftest"},
    {17, "upgrade_serial_driver", "Updating drivers", 79.785, 3600, "apt-get -qy --force-yes install qd-hardware"},
    {18, "stop_zwave_services", "Stopping Z-Wave software", 85.161, 300,
     "svc -d /etc/service/zlinker; svc -d /etc/service/zipgateway"},
    {19, "upgrade_core", "Updating core hub software", 85.376, 3600, "apt-get -qy --force-yes install corastel"},
    {20, "install_new_quillet", "Updating hub update system", 90.753, 3600, "apt-get -qy install quillet"},
    {21, "install_new_verdanta", "Installing extra software", 92.903, 3600, "apt-get -qy install verdanta"},
    {22, "mark_packages", "Cleaning up", 93.118, 600,
     "apt-mark auto zipgateway zlinker corastel quillet mosquitto python3 qdtunnel"},
    {23, "cleanup", "Cleaning up", 93.333, 300, "rm -f /etc/apt/preferences.d/zorvi-upgrade"},
    {24, "erase_zwave_network", "Factory resetting Z-Wave chip", 93.548, 1800,
     "qd-zw-flash --reset-pin 22 --erase-nvm -- /dev/ttyS0"},
    {25, "reboot", "Rebooting", 100.000, 300, "sleep 10; reboot"},
    {26, "completed", "Completed", 100.000, 0, ""},
};

// The row count must equal kFinalStep plus one, so the header's final step and the table agree:
// with rows 0 to 26, kFinalStep has to be 26, and a row added without raising it fails to compile.
static_assert(std::size(kSteps) == kFinalStep + 1);
// Only the numbers are checked, not the keys: "stop_zwave_services" appears as both step 6 and
// step 18, which is allowed, while a row numbered 9 placed at index 10 would not compile.
static_assert(numberedInOrder(kSteps));

} // namespace

// Over this table, finalStep is 27 - 1 = 26. firstCommandStep is 1, because row 0's command is
// empty, so the repairs run as part of "prepare".
const Procedure kProcedure = {"erase_upgrade", View<const step_impl>(kSteps), kDpkgDirectory, kAptListsDirectory};

} // namespace Installer::Erase
