#include "installer/DpkgState.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/Query.h"

namespace Installer {

namespace {

bool isDigits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Debian's package name rule: lower-case letters, digits, '+', '-', '.', at
// least two characters, starting with a letter or digit.
bool isPackageName(TemporaryStringView name) {
    if (name.size() < 2 || name.size() > DpkgState::kMaxNameLength) return false;
    for (uint32_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '+' && c != '-' && c != '.'))) return false;
    }
    return true;
}

// dpkg's journal: entries it wrote and has not yet folded into its status
// file. dpkg refuses to work (and so does apt) until "dpkg --configure -a"
// has, whatever the packages' states; no query of dpkg's reports them.
uint32_t countJournal(int adminDirectory) {
    UnixSocket::FileDescriptor updates(::openat(adminDirectory, "updates", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!updates.valid()) return 0;
    uint32_t pending = 0;
    alignas(dirent64) char entries[2048];
    for (ssize_t n; (n = ::getdents64(updates.get(), entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // dpkg's journal entries are numbered files; anything else is not its.
            if (isDigits(entry->d_name)) ++pending;
            at += entry->d_reclen;
        }
    }
    return pending;
}

// Sorts dpkg-query's lines, "<want><status><error><package>" (its
// db:Status-Abbrev, then the name), into the state's counts and lists.
class Answer {
public:
    explicit Answer(DpkgState& state) : state_(state) {}

    void onLine(TemporaryStringView line, bool cut) {
        if (cut || line.size() < 4) return;
        const char want = line[0], status = line[1], error = line[2];
        TemporaryStringView name = line.dropFront(3);
        if (status == 'H' || error == 'R') {
            if (!isPackageName(name)) {
                ++state_.unusable;
                return;
            }
            DpkgState::List& list = want == 'p' ? state_.purge : want == 'r' ? state_.remove : state_.reinstall;
            list.add(name);
        } else if (status == 'F' || status == 'U' || status == 'W' || status == 't') {
            ++state_.unfinished; // half-configured, unpacked, awaiting or pending triggers
        }
    }

private:
    DpkgState& state_;
};

} // namespace

void DpkgState::List::add(TemporaryStringView name) {
    ++total;
    if (count == kMaxListed) return;
    std::memcpy(names[count], name.data(), name.size());
    names[count][name.size()] = '\0';
    ++count;
}

DpkgState DpkgState::read(CStringView directory) {
    DpkgState state;
    UnixSocket::FileDescriptor admin(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!admin.valid()) return state;
    state.journal = countJournal(admin.get());
    char adminOption[160];
    std::snprintf(adminOption, sizeof adminOption, "--admindir=%s", directory.c_str());
    const char* const query[] = {"dpkg-query", adminOption, "--show", "--showformat=${db:Status-Abbrev}${Package}\\n",
                                 nullptr};
    Answer answer(state);
    // A database dpkg-query cannot read is nothing known to repair: dpkg
    // itself would fail the steps and say why.
    if (ask(query, {&answer, &Answer::onLine}) != 0) {
        DpkgState unknown;
        unknown.journal = state.journal;
        return unknown;
    }
    return state;
}

} // namespace Installer
