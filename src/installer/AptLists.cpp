#include "installer/AptLists.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UnixSocket/FileDescriptor.h"
#include "output/print.h"
#include "util/FileUtil.h"

namespace Installer {

namespace {

constexpr TemporaryStringView kSignedRelease = "InRelease";
constexpr TemporaryStringView kRelease = "Release";
constexpr TemporaryStringView kDetachedSignature = "Release.gpg";
constexpr TemporaryStringView kSignatureStart = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr TemporaryStringView kSignatureEnd = "-----END PGP SIGNATURE-----";
constexpr CStringView kFetch = "apt-get update";
constexpr uint32_t kNameMax = 256; // NAME_MAX and its NUL byte
constexpr uint32_t kLineKept = 512; // longer lines are no checksum line of an index

bool endsWith(TemporaryStringView text, TemporaryStringView end) {
    return text.size() >= end.size() && text.dropFront(text.size() - end.size()) == end;
}

// apt's lock on its lists: held while apt-get update renames its files in.
bool beingWritten(int directory) {
    UnixSocket::FileDescriptor lock(::openat(directory, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) return false;
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_GETLK, &query) == -1) {
        perror("fcntl");
        return false;
    }
    return query.l_type != F_UNLCK;
}

// Whether the file's first bytes are `start` (when given) and its last ones,
// but for line ends, `end`.
bool framed(int directory, const char* name, TemporaryStringView start, TemporaryStringView end) {
    UnixSocket::FileDescriptor file(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!file.valid() || ::fstat(file.get(), &st) == -1) return false;
    char head[64];
    char tail[64];
    if (!start.empty() && (::pread(file.get(), head, start.size(), 0) != static_cast<ssize_t>(start.size()) ||
                           TemporaryStringView(head, start.size()) != start))
        return false;
    off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    ssize_t n = ::pread(file.get(), tail, sizeof tail, from);
    if (n <= 0) return false;
    while (n > 0 && (tail[n - 1] == '\n' || tail[n - 1] == '\r')) --n;
    return endsWith(TemporaryStringView(tail, static_cast<uint32_t>(n)), end);
}

bool unlinked(int directory, const char* name) {
    if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) return true;
    perror("unlink");
    return false;
}

// Removes every file of the repository whose lists start with `prefix`,
// reading the directory through a descriptor of its own.
int32_t removeRepository(int directory, TemporaryStringView prefix) {
    UnixSocket::FileDescriptor listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) {
        perror("open");
        return -1;
    }
    int32_t removed = 0;
    alignas(dirent64) char entries[4096];
    for (ssize_t n; (n = ::getdents64(listing.get(), entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            TemporaryStringView name(entry->d_name, static_cast<uint32_t>(std::strlen(entry->d_name)));
            if (entry->d_type != DT_REG || !name.startsWith(prefix)) continue;
            if (!unlinked(directory, entry->d_name)) return -1;
            ++removed;
        }
    }
    return removed;
}

// Reads a Release file's checksum lines (" HASH SIZE PATH") and removes each
// listed index present under another size. apt names an index after its URI:
// the repository's prefix, then the path with '_' escaped and '/' as '_'.
class IndexChecker {
public:
    IndexChecker(int directory, TemporaryStringView prefix) : directory_(directory), prefix_(prefix) {}

    void readLines(int file) { FileUtil::forEachLine(file, line_, sizeof line_, {this, &IndexChecker::onLine}); }
    int32_t removed() const { return failed_ ? -1 : removed_; }

private:
    static TemporaryStringView word(TemporaryStringView& text) {
        while (!text.empty() && text[0] == ' ') text = text.dropFront(1);
        uint32_t end = text.find(' ');
        TemporaryStringView found(text.data(), end);
        text = text.dropFront(end);
        return found;
    }

    void onLine(TemporaryStringView line, bool cut) {
        bool keep = !cut && checksums_ && line.startsWith(" ");
        if (!cut && !line.startsWith(" "))
            checksums_ = line == "MD5Sum:" || line == "SHA1:" || line == "SHA256:" || line == "SHA512:";
        if (!keep || failed_) return;
        (void)word(line); // the hash
        TemporaryStringView size = word(line);
        TemporaryStringView path = word(line);
        off_t listed = 0;
        for (char c : size) {
            if (c < '0' || c > '9' || listed > (static_cast<off_t>(1) << 48)) return;
            listed = listed * 10 + (c - '0');
        }
        char name[kNameMax];
        uint32_t length = 0;
        auto add = [&](TemporaryStringView text) {
            if (length + text.size() >= kNameMax) return false;
            std::memcpy(name + length, text.data(), text.size());
            length += text.size();
            return true;
        };
        if (size.empty() || path.empty() || !add(prefix_)) return;
        for (char c : path)
            if (!(c == '_' ? add("%5f") : add(TemporaryStringView(c == '/' ? "_" : &c, 1)))) return;
        name[length] = '\0';
        struct stat st = {};
        if (::fstatat(directory_, name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode)) return;
        if (st.st_size == listed) return;
        if (!unlinked(directory_, name)) failed_ = true;
        else ++removed_;
    }

    int directory_;
    TemporaryStringView prefix_;
    char line_[kLineKept];
    bool checksums_ = false; // inside a section of checksum lines
    int32_t removed_ = 0;
    bool failed_ = false;
};

int32_t checkIndexes(int directory, const char* release, TemporaryStringView prefix) {
    UnixSocket::FileDescriptor file(::openat(directory, release, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return 0;
    IndexChecker checker(directory, prefix);
    checker.readLines(file.get());
    return checker.removed();
}

bool exists(int directory, const char* name) {
    struct stat st = {};
    return ::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One repository's lists, named by its Release file: a whole signature, or
// everything of it goes; then its indexes, one by one. A Release file beside
// an InRelease is not what apt reads; one without a detached signature is an
// unsigned repository's, judged by its size alone.
int32_t checkRepository(int directory, const char* release, TemporaryStringView name) {
    bool isSigned = endsWith(name, kSignedRelease);
    TemporaryStringView prefix(name.data(), name.size() - (isSigned ? kSignedRelease : kRelease).size());
    // apt names a repository's files after its URI, ending in '_': no other
    // name is one of its.
    if (prefix.empty() || prefix[prefix.size() - 1] != '_') return 0;
    bool whole;
    if (isSigned) {
        whole = framed(directory, release, kSignatureStart, kSignatureEnd);
    } else {
        char sibling[kNameMax];
        auto named = [&](TemporaryStringView end) {
            std::memcpy(sibling, prefix.data(), prefix.size());
            std::memcpy(sibling + prefix.size(), end.data(), end.size());
            sibling[prefix.size() + end.size()] = '\0';
            return sibling;
        };
        if (prefix.size() + kDetachedSignature.size() >= kNameMax || exists(directory, named(kSignedRelease)))
            return 0;
        struct stat st = {};
        whole = ::fstatat(directory, release, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0 &&
                (!exists(directory, named(kDetachedSignature)) ||
                 framed(directory, sibling, TemporaryStringView(), kSignatureEnd));
    }
    return whole ? checkIndexes(directory, release, prefix) : removeRepository(directory, prefix);
}

} // namespace

int32_t AptLists::removeUnreadable(CStringView path) {
    UnixSocket::FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || beingWritten(directory.get())) return 0;
    // A removal changes the directory under the reading: read it again until
    // a whole pass removes nothing.
    int32_t total = 0;
    for (int32_t removed = 1; removed > 0;) {
        removed = 0;
        alignas(dirent64) char entries[4096];
        ::lseek(directory.get(), 0, SEEK_SET);
        for (ssize_t n; removed == 0 && (n = ::getdents64(directory.get(), entries, sizeof entries)) > 0;) {
            for (ssize_t at = 0; removed == 0 && at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                TemporaryStringView name(entry->d_name, static_cast<uint32_t>(std::strlen(entry->d_name)));
                bool release = endsWith(name, kSignedRelease) || endsWith(name, kRelease);
                if (entry->d_type != DT_REG || !release) continue;
                removed = checkRepository(directory.get(), entry->d_name, name);
                if (removed < 0) return -1;
            }
        }
        total += removed;
    }
    return total;
}

bool repairAptLists(CStringView directory, CommandRunner run) {
    int32_t removed = AptLists::removeUnreadable(directory);
    if (removed == 0) return true;
    if (removed < 0) {
        print("apt's lists in ", directory, " cannot be read and could not be removed");
        return false;
    }
    print("apt's lists: ", removed, " files in ", directory, " cut short or empty, removed; fetching them again");
    if (!run(kFetch)) print("apt's lists: ", kFetch, " failed; going on with the lists apt can read");
    return true;
}

} // namespace Installer
