#pragma once

#include <cstdint>

#include "installer/DpkgRepair.h"
#include "util/StringView.h"

namespace Installer {

inline constexpr CStringView kAptListsDirectory = "/var/lib/apt/lists";

// apt's lists as a power cut can leave them: apt-get update writes them and
// nothing syncs them, so a file may reach the card empty or cut short, and
// apt then refuses every command ("Splitting of clearsigned file ... failed").
class AptLists {
public:
    // Judges the lists in `directory` from the files alone: a Release file's
    // signature must be whole, and each index it lists must have the size it
    // lists. A repository whose Release file is cut short has all its files
    // removed (its indexes cannot be judged), an index of the wrong size is
    // removed alone. Returns how many files were removed; -1 when one could
    // not be. A directory that cannot be read, or that apt is writing (its
    // lock held), is left alone: 0.
    static int32_t removeUnreadable(CStringView directory);
};

// Before a procedure's first command: removes the lists apt cannot read and,
// when it removed any, says so in one line and fetches them again with `run`
// ("apt-get update"). False only when a file could not be removed; a fetch
// that fails leaves the lists apt can read, and the steps find out.
bool repairAptLists(CStringView directory, CommandRunner run);

} // namespace Installer
