/*
 * Gives the descriptor owner its move assignment, destructor and close; the destructor discards
 * close's result, so a failed close only shows up on stderr.
 */
#include "UnixSocket/FileDescriptor.h"

#include <cstdio>
#include <unistd.h>

namespace UnixSocket {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    const int mine = fd_;
    fd_ = other.fd_;
    other.fd_ = mine;
    return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

bool FileDescriptor::close() {
    // Nothing owned, so no system call; a second close() therefore returns false.
    if (fd_ < 0) return false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) == -1) {
        perror("close");
        return false;
    }
    return true;
}

} // namespace UnixSocket
