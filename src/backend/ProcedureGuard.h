#pragma once

#include "UnixSocket/FileDescriptor.h"
#include "util/StringView.h"

namespace Backend {

// Root's own state directory: under /run, so a reboot clears it and nothing of
// a procedure is ever kept on persistent storage.
inline constexpr CStringView kStateDirectory = "/var/run/zorvi-upgrade";
inline constexpr CStringView kBootIdFile = "/proc/sys/kernel/random/boot_id";

// One procedure at a time on the whole machine, also across restarts of the
// service (a backend orphaned by a killed launcher goes on with its steps), and
// none at all once one has completed, until the hub has restarted.
class ProcedureGuard {
public:
    explicit ProcedureGuard(CStringView directory = kStateDirectory) : directory_(directory) {}

    // Takes the machine-wide procedure lock for this process's life. False when
    // another process holds it. Where no lock can be made at all the procedure
    // may still run, as it always could: an unwritable /run must not keep a hub
    // from its upgrade.
    bool acquire();

    // Remembers that a procedure completed on this boot: the marker holds the
    // boot's id and counts only on the boot that wrote it.
    bool markCompleted();
    bool completed() const;

private:
    struct BootId {
        explicit BootId(CStringView path = kBootIdFile);
        char text[64] = {};
        int32_t length = 0; // 0: unknown (no /proc); a marker then counts when it is empty too
    };

    UnixSocket::FileDescriptor openDirectory(bool create) const;

    CStringView directory_;
    UnixSocket::FileDescriptor lock_;
};

} // namespace Backend
