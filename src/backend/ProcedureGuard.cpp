#include "backend/ProcedureGuard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "installer/StepProcess.h"
#include "output/print.h"
#include "util/BootId.h"
#include "util/FileUtil.h"

namespace Backend {

using UnixSocket::FileDescriptor;

namespace {
constexpr const char* kLockName = "procedure.lock";
constexpr const char* kCompletedName = "completed";
} // namespace

FileDescriptor ProcedureGuard::openDirectory(bool create) const {
    if (create && ::mkdir(directory_.c_str(), 0755) == -1 && errno != EEXIST) perror("mkdir");
    FileDescriptor directory = FileUtil::openDirectoryNoFollow(AT_FDCWD, directory_, create ? 0 : ENOENT);
    if (!directory.valid() && errno == ELOOP) {
        print(directory_, " is a symbolic link; refusing to follow it");
        errno = ELOOP;
    }
    return directory;
}

bool ProcedureGuard::acquire() {
    if (lock_.valid()) return true;
    FileDescriptor directory = openDirectory(true);
    // Not followed, and no procedure without its lock there either.
    if (!directory.valid() && errno == ELOOP) return false;
    // Close-on-exec: the lock belongs to this process alone; a daemon that a
    // step starts must not keep it after the procedure is over.
    FileDescriptor lock(
        directory.valid() ? ::openat(directory.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1);
    if (!lock.valid()) {
        if (directory.valid()) perror("open");
        print("Procedure lock unavailable in ", directory_, "; running without it");
        return true;
    }
    // The lock's last holder may have died in a step whose processes live on:
    // no procedure starts beside them.
    if (!lockAndEndLeftover(lock)) return false;
    lock_ = std::move(lock);
    return true;
}

bool ProcedureGuard::endLeftover() const {
    // Nothing is made here: where no directory or lock was ever made, no
    // backend holds the lock, and no step could be recorded without them.
    FileDescriptor directory = openDirectory(false);
    if (!directory.valid()) return true;
    FileDescriptor lock(::openat(directory.get(), kLockName, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return lock.valid() ? lockAndEndLeftover(lock) : Installer::StepProcess::endLeftover(directory_);
}

bool ProcedureGuard::lockAndEndLeftover(const FileDescriptor& lock) const {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK) perror("flock");
        return false;
    }
    return Installer::StepProcess::endLeftover(directory_);
}

bool ProcedureGuard::markCompleted() {
    FileDescriptor directory = openDirectory(true);
    if (!directory.valid()) return false;
    FileDescriptor marker(
        ::openat(directory.get(), kCompletedName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!marker.valid()) {
        perror("open");
        return false;
    }
    // As the kernel shows it, with its newline.
    const BootId boot = BootId::now();
    char text[sizeof boot.text + 1];
    std::memcpy(text, boot.text, static_cast<size_t>(boot.length));
    text[boot.length] = '\n';
    const ssize_t length = boot.length > 0 ? boot.length + 1 : 0;
    if (::write(marker.get(), text, static_cast<size_t>(length)) != length) perror("write");
    return true;
}

bool ProcedureGuard::completed() const {
    FileDescriptor directory = openDirectory(false);
    if (!directory.valid()) return false;
    FileDescriptor marker(::openat(directory.get(), kCompletedName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!marker.valid()) return false;
    // Only this boot's marker counts: /run may outlive a restart of the hub
    // (a persistent /run, a container) and must not refuse the next upgrade.
    // An unknown boot (no /proc) writes an empty marker, which counts on such a hub.
    char text[sizeof BootId::text] = {};
    ssize_t n = ::read(marker.get(), text, sizeof text - 1);
    return n >= 0 && BootId::of(text, static_cast<uint32_t>(n)) == BootId::now();
}

} // namespace Backend
