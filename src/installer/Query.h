#pragma once

#include "util/FileUtil.h"

namespace Installer {

// Asks a package manager a question: runs `argv` (argv[0] looked up on PATH)
// directly, without a shell or a banner, since it changes nothing. Its
// standard output goes line by line to `onLine`, or nowhere when that is
// empty; its errors go to the log. Returns its exit status; 127 when it could
// not be run, -1 when it was killed.
int ask(const char* const* argv, const FileUtil::LineHandler& onLine = {});

} // namespace Installer
