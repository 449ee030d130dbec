/*
 * Checks FileUtil's reading, durable writing, parent-directory opening and syncing against a fresh
 * mkdtemp directory per test, comparing return values, stderr messages, contents, modes and the
 * number of names in the directory, which shows whether a temporary was left behind.
 */
#include "util/FileUtil.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class FileUtilTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorvi-fileutil-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // The path comes from a fixed pattern, so the single quotes hold it whole.
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    std::string path(const char* name) const { return dir + "/" + name; }
    static void put(const std::string& p, const std::string& content) { std::ofstream(p) << content; }
    static std::string get(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts names not starting with a dot, which leaves out . and ..
    int entries() const {
        int n = 0;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
    static CStringView view(const std::string& s) { return CStringView::fromCString(s.c_str()); }

    std::string dir;
};

// readFile gives the byte count when the file fits, e.g. 3 for abc or 8 for exactly 8 bytes, but
// -1 when it holds more than the buffer, so a zero-size buffer fails for any non-empty file.
TEST_F(FileUtilTest, ReadFileReportsFitMissingTooLargeAndEmpty) {
    char buf[8];
    put(path("exact"), "12345678");
    put(path("larger"), "123456789");
    put(path("short"), "abc");
    put(path("empty"), "");
    EXPECT_EQ(FileUtil::readFile(view(path("exact")), buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    EXPECT_EQ(FileUtil::readFile(view(path("larger")), buf, 8), -1);
    EXPECT_EQ(FileUtil::readFile(view(path("short")), buf, 8), 3);
    EXPECT_EQ(FileUtil::readFile(view(path("empty")), buf, 8), 0);
    EXPECT_EQ(FileUtil::readFile(view(path("empty")), buf, 0), 0);
    EXPECT_EQ(FileUtil::readFile(view(path("short")), buf, 0), -1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(FileUtil::readFile(view(path("missing")), buf, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: No such file or directory\n");
}

TEST_F(FileUtilTest, ReadFileOfADirectoryIsAReadError) {
    char buf[8];
    testing::internal::CaptureStderr();
    // Opening a directory succeeds and the read fails, so the result is 0, not -1, with the read
    // error printed.
    EXPECT_EQ(FileUtil::readFile(view(dir), buf, 8), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read: Is a directory\n");
}

TEST_F(FileUtilTest, WriteReplacesContentAndLeavesNoTemporary) {
    std::string p = path("model");
    put(p, "old content that is longer");
    chmod(p.c_str(), 0600);
    EXPECT_TRUE(FileUtil::writeFileDurably(view(p), "new", 3));
    EXPECT_EQ(get(p), "new");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the replaced file's mode is kept
    // One name: the temporary used for the replacement is gone.
    EXPECT_EQ(entries(), 1);

    std::string fresh = path("fresh");
    EXPECT_TRUE(FileUtil::writeFileDurably(view(fresh), "", 0));
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(), 2);
}

// A write that fails half way (here: the file-size limit) must leave the old
// content in place, not a truncated file, and remove its temporary.
TEST_F(FileUtilTest, FailedWriteLeavesTheOldContent) {
    std::string p = path("state");
    put(p, "precious");
    // A child, because the size limit and the SIGXFSZ setting change the whole process.
    pid_t child = fork();
    if (child == 0) {
        // Ignored, so exceeding the limit makes the write fail with an error instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        static char big[16384];
        bool ok = FileUtil::writeFileDurably(view(p), big, sizeof big);
        // Exit 0 means writeFileDurably reported the failure.
        _exit(ok ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(get(p), "precious");
    EXPECT_EQ(entries(), 1);
}

TEST_F(FileUtilTest, WriteIntoMissingDirectoryFailsWithOpen) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FileUtil::writeFileDurably(view(path("no/such/file")), "x", 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: No such file or directory\n");
}

TEST_F(FileUtilTest, ParentDirectoryOfEachPathShape) {
    // Each shape must open the directory it names; compare by inode.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    mkdir("a", 0755);
    mkdir("a/b", 0755);
    struct {
        const char* path;
        const char* directory;
    } cases[] = {{"a/b/c", "a/b"}, {"a/b/", "a"}, {"c", "."}, {"/c", "/"}, {"/", "/"}};
    for (auto& c : cases) {
        UnixSocket::FileDescriptor f = FileUtil::openParentDirectory(CStringView::fromCString(c.path));
        ASSERT_GE(f.get(), 0) << c.path;
        struct stat got, want;
        fstat(f.get(), &got);
        stat(c.directory, &want);
        EXPECT_EQ(got.st_ino, want.st_ino) << c.path;
    }
    // An empty path and a missing directory both give an empty descriptor.
    EXPECT_EQ(FileUtil::openParentDirectory(CStringView()).get(), -1);
    EXPECT_EQ(FileUtil::openParentDirectory("no/such/x").get(), -1);
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FileUtilTest, SyncFileRefusesAClosedFile) {
    UnixSocket::FileDescriptor none;
    EXPECT_FALSE(FileUtil::syncFile(none));
    UnixSocket::FileDescriptor f(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(FileUtil::syncFile(f));
    int fd = f.get();
    // Moving leaves f empty, so only moved closes the descriptor, and close reports success.
    UnixSocket::FileDescriptor moved(std::move(f));
    EXPECT_EQ(f.get(), -1); // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_TRUE(moved.close());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // really closed
}

} // namespace
