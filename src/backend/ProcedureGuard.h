#pragma once

#include "UnixSocket/FileDescriptor.h"
#include "util/StringView.h"

namespace Backend {

// Root's own state directory: under /run, so a reboot clears it and nothing of
// a procedure is ever kept on persistent storage.
inline constexpr CStringView kStateDirectory = "/var/run/zorvi-upgrade";

// One procedure at a time on the whole machine, also across restarts of the
// service (a backend orphaned by a killed launcher goes on with its steps), and
// none at all once one has completed, until the hub has restarted.
class ProcedureGuard {
public:
    explicit ProcedureGuard(CStringView directory = kStateDirectory) : directory_(directory) {}

    // Takes the machine-wide procedure lock for this process's life and ends
    // what a dead backend's step left running. False when another process
    // holds the lock, or the leftover could not be ended. Where no lock can be
    // made at all the procedure may still run, as it always could: an
    // unwritable /run must not keep a hub from its upgrade.
    bool acquire();

    // Ends what a dead backend's step left running, unless a live backend
    // holds the lock; makes no directory or file. False when a live backend
    // holds it, or the leftover could not be ended. The lock is released
    // when this process ends.
    bool endLeftover() const;

    // Remembers that a procedure completed on this boot: the marker holds the
    // boot's id and counts only on the boot that wrote it.
    bool markCompleted();
    bool completed() const;

private:
    UnixSocket::FileDescriptor openDirectory(bool create) const;
    bool lockAndEndLeftover(const UnixSocket::FileDescriptor& lock) const;

    CStringView directory_;
    UnixSocket::FileDescriptor lock_;
};

} // namespace Backend
