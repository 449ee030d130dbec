#pragma once

#include <sys/types.h>

namespace Installer {

// A step's processes are its process group and every descendant of it, in
// whatever group or session it moved to: apt-get runs dpkg in a session of its
// own (on a pseudo-terminal), which a signal to the group never reaches.
class ProcessTree {
public:
    // Stops the group and its descendants (so none forks or is orphaned in
    // between), then kills them all with SIGKILL and waits (at most 5 s)
    // until each has ended.
    static void kill(pid_t group);
};

} // namespace Installer
