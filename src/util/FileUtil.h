#pragma once

#include <cstdint>

#include "UnixSocket/FileDescriptor.h"
#include "util/Function.h"
#include "util/StringView.h"

// Small-file routines on the raw system calls. Every failing call is reported
// with perror and the bare call name; results are values, nothing throws.
namespace FileUtil {

// Reads the whole file into `buffer`. Returns the byte count; -1 when the file
// cannot be opened or does not fit in `capacity`; 0 for an empty file or a read
// error. The buffer is not NUL-terminated.
int32_t readFile(CStringView path, char* buffer, int32_t capacity);

// Reads `file` to its end and hands each line to `onLine` without its '\n' (a
// last line without one too). A line longer than `capacity` comes cut to its
// first `capacity` bytes, with `cut` set. `line` holds the line being read.
using LineHandler = Function<void(TemporaryStringView line, bool cut)>;
void forEachLine(int file, char* line, uint32_t capacity, const LineHandler& onLine);

// Replaces the file's content so that after a power loss it holds either the
// old or the new content, never a truncated mix.
bool writeFileDurably(CStringView path, const char* data, uint32_t length);

bool syncFile(const UnixSocket::FileDescriptor& file);

// The directory that contains `path`, opened read-only (fd -1 when there is none).
UnixSocket::FileDescriptor openParentDirectory(CStringView path);

// Opens the directory `name` (relative to `at`, or AT_FDCWD) without following
// a symbolic link: a link is refused with errno ELOOP and no message. Other
// failures are reported with perror unless errno is `quietErrno`.
UnixSocket::FileDescriptor openDirectoryNoFollow(int at, CStringView name, int quietErrno = 0);

} // namespace FileUtil
