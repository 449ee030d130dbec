#pragma once

#include "util/StringView.h"

namespace Installer {

// Waits while another process (the hub's own updater, an administrator's apt)
// holds dpkg's locks in `dpkgDirectory`, logging the holder once, at most
// Limits::kDpkgLockWaitSeconds. False, with a log line naming `step`, when the
// locks are still held then. A lock file that does not exist is free.
bool waitForDpkgLocks(CStringView dpkgDirectory, CStringView step);

// Whether a step's command line runs a program that takes dpkg's locks.
bool takesDpkgLocks(CStringView commandLine);

} // namespace Installer
