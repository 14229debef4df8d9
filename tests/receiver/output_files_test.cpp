// The per-sender files of -o: created where they belong, appended to, few open at once, and
// never through a link planted in the directory.
#include "output_files.h"

#include "temp_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using cvtest::TempDir;

// The count includes "." and "..", as well as the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
}

// A failed or short write fails the test, but ASSERT_EQ returns only from this helper, so the
// caller carries on.
void put(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())); }

TEST(OutputFiles, ReopenedFilesAppendAndAtMostTheLimitStayOpen) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back below; 027 clears group write and
    // everything for others, turning 0644 into 0640.
    mode_t old = umask(027);
    const int before = open_descriptors();
    {
        output_files files(dir.path().c_str(), 2);
        // Three names over a limit of two force reopening in later rounds; a reopen that truncated
        // would leave "a2" instead of "a0a1a2".
        for (int round = 0; round < 3; ++round)
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                output_file* f = files.open(name);
                ASSERT_NE(f, nullptr) << name;
                put(f->fd, std::string(name, 1) + std::to_string(round));
                EXPECT_LE(files.open_count(), 2u);
            }
        // The directory's descriptor and two files.
        EXPECT_EQ(open_descriptors(), before + 3);
    }
    umask(old);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(dir.read("a.txt"), "a0a1a2");
    EXPECT_EQ(dir.read("c.txt"), "c0c1c2");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0644 less the umask
}

TEST(OutputFiles, ALinkOrAFifoPlantedUnderTheNameIsRefused) {
    TempDir dir;
    std::string target = dir.path() + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.txt").c_str(), 0644), 0);
    output_files files(dir.path().c_str());
    // Cleared so that the ELOOP below can't be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(files.open("link.txt"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    // Nobody has the FIFO open for reading, so an ordinary blocking open for writing would hang
    // the test here.
    EXPECT_EQ(files.open("fifo.txt"), nullptr);  // and without blocking
    EXPECT_EQ(dir.read("target"), "keep");
    EXPECT_EQ(files.path("x.txt"), dir.path() + "/x.txt");
}

// The directory is held open: renaming its path away does not send the files elsewhere.
TEST(OutputFiles, FilesFollowTheDirectoryNotItsPath) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0755), 0);
    output_files files((dir.path() + "/out").c_str());
    ASSERT_EQ(rename((dir.path() + "/out").c_str(), (dir.path() + "/moved").c_str()), 0);
    // With a fresh directory at the old path, an open that went by path would succeed and put the
    // file in the wrong place.
    ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0755), 0);
    output_file* f = files.open("s.txt");
    ASSERT_NE(f, nullptr);
    put(f->fd, "here");
    EXPECT_EQ(dir.read("moved/s.txt"), "here");
    EXPECT_EQ(access((dir.path() + "/out/s.txt").c_str(), F_OK), -1);
}

}  // namespace
