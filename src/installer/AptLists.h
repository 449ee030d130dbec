#pragma once

#include "installer/DpkgRepair.h"
#include "util/StringView.h"

namespace Installer {

inline constexpr CStringView kAptListsDirectory = "/var/lib/apt/lists";

// apt's lists as a power cut can leave them: apt-get update writes them and
// nothing syncs them, so a file may reach the card empty or cut short, and apt
// then refuses every command ("Splitting of clearsigned file ... failed").
//
// Before a procedure's first command: apt is asked whether it can read its
// lists (apt-cache policy, with no cache written). When it cannot, its list
// files in `directory` are removed (not its lock, not partial/) and fetched
// again with `run` ("apt-get update"). A fetch that fails stays owed, on the
// storage beside the lists, until one succeeds: the request fails with that
// reason and every later one fetches again. False when the lists could not be
// removed or fetched.
bool repairAptLists(CStringView directory, CommandRunner run);

} // namespace Installer
