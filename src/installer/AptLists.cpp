#include "installer/AptLists.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "installer/Query.h"
#include "output/print.h"
#include "util/FileUtil.h"

namespace Installer {

namespace {

using UnixSocket::FileDescriptor;

// Reads every source's lists, as any apt command does first. It writes no
// binary cache (as root it would otherwise rebuild it), and it asks no dpkg for
// foreign architectures: the question is apt's alone, and a broken dpkg is
// mended after the lists.
constexpr const char* kCanRead[] = {
    "apt-cache", "-o",   "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "-o", "Dir::Bin::dpkg=/bin/true",
    "policy",    nullptr};
constexpr CStringView kFetch = "apt-get update";
// Kept with the lists, so that it outlives a restart of the hub. apt's own
// update, once it fetched the lists whole, removes it with the files it does
// not know, and that is as good as ours.
constexpr const char* kOwedName = "zorvi-upgrade.fetch-owed";
constexpr const char* kKept[] = {"lock", kOwedName};

bool kept(const char* name) {
    for (const char* keep : kKept)
        if (std::strcmp(name, keep) == 0) return true;
    return false;
}

bool synced(int directory) {
    if (::fsync(directory) == 0) return true;
    perror("fsync");
    return false;
}

// The fetch is owed, durably, before anything is removed.
bool owe(int directory) {
    FileDescriptor owed(::openat(directory, kOwedName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!owed.valid()) {
        perror("open");
        return false;
    }
    return synced(directory);
}

// Every list file: apt fetches only what it lacks or what changed, so a file
// left behind may be one it would never fetch again. Its directories (partial/,
// auxfiles/) and lock stay.
bool removeLists(int directory) {
    FileDescriptor listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) {
        perror("open");
        return false;
    }
    alignas(dirent64) char entries[4096];
    for (ssize_t n; (n = ::getdents64(listing.get(), entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            struct stat st = {};
            if (kept(entry->d_name) || ::fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
                S_ISDIR(st.st_mode))
                continue;
            if (::unlinkat(directory, entry->d_name, 0) == -1 && errno != ENOENT) {
                perror("unlink");
                return false;
            }
        }
    }
    return synced(directory);
}

} // namespace

bool repairAptLists(CStringView path, CommandRunner run) {
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return true; // no lists: nothing apt could misread
    struct stat st = {};
    if (::fstatat(directory.get(), kOwedName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        print("apt's lists in ", path, " were removed and not fetched since; fetching them again");
    } else {
        // 127: apt-cache is not there to ask, and apt-get would fail the steps.
        const int status = ask(kCanRead);
        if (status == 0 || status == 127) return true;
        print("apt cannot read its lists in ", path, "; removing them and fetching them again");
        if (!owe(directory.get()) || !removeLists(directory.get())) {
            print("apt's lists in ", path, " cannot be read and could not be removed");
            return false;
        }
    }
    if (!run(kFetch)) {
        print("apt's lists: ", kFetch, " failed; they are fetched again at the next request");
        return false;
    }
    if (::unlinkat(directory.get(), kOwedName, 0) == -1 && errno != ENOENT) perror("unlink");
    (void)synced(directory.get());
    return true;
}

} // namespace Installer
