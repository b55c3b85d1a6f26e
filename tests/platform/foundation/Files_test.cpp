/*
 * Covers the file helpers: atomic whole-file writes, whole-file and byte-range reads, appends,
 * directory creation, listing and removal, path joining, and a private per-process temporary
 * folder. Failures return false or an empty optional. When an ErrorPtr is given, it is filled with
 * the POSIX errno under kPOSIXErrorDomain. New files and folders default to owner-only modes,
 * which the tests read through fileMode.
 */
#include "platform/foundation/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "FileMode.h"
#include "TestSupport.h"

namespace files = platform::files;

// writeFileAtomic defaults to mode 0600 and takes an explicit mode as its fourth argument. Listing
// the folder afterwards shows only the target, so no temporary file stays behind. A missing parent
// fails with ENOENT, and a path ending in '/' fails too.
TEST(Files, AtomicWriteReplacesWholeContentAndLeavesNoTemporaryFiles) {
    testsupport::TempDir dir;
    const std::string path = dir.file("state.json");
    ASSERT_TRUE(files::writeFileAtomic(path, std::string_view("first")));
    EXPECT_EQ(files::readFile(path), "first");
    EXPECT_EQ(fileMode(path), 0600u);
    ASSERT_TRUE(files::writeFileAtomic(path, std::string_view("second, longer"), nullptr, 0644));
    EXPECT_EQ(files::readFile(path), "second, longer");
    EXPECT_EQ(fileMode(path), 0644u);
    const std::vector<uint8_t> bytes = {0, 1, 2, 255};
    ASSERT_TRUE(files::writeFileAtomic(path, bytes));
    EXPECT_EQ(files::readFileBytes(path), bytes);
    EXPECT_EQ(files::listDirectory(dir.path()), (std::vector<std::string>{"state.json"}));

    platform::ErrorPtr err;
    EXPECT_FALSE(files::writeFileAtomic(dir.file("no/such/dir/x"), std::string_view("x"), &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, files::kPOSIXErrorDomain);
    EXPECT_EQ(err->code, ENOENT);
    EXPECT_FALSE(files::writeFileAtomic(dir.path() + "/", std::string_view("x")));
}

// A reader thread loops while the main thread rewrites the file 100 times, alternating 200000 and
// 50000 bytes. Any read that fails or matches neither whole content counts as bad. waitFor ensures
// at least one read happened before stopping.
TEST(Files, ReadersNeverSeeAHalfWrittenFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("config");
    const std::string a(200000, 'a');
    const std::string b(50000, 'b');
    ASSERT_TRUE(files::writeFileAtomic(path, a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto got = files::readFile(path);
            if (!got || (*got != a && *got != b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(files::writeFileAtomic(path, i % 2 ? a : b));
    testsupport::waitFor([&] { return reads > 0; });
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

// appendFile creates the file with mode 0600 and adds to its end. readRange(path, offset, length)
// returns fewer bytes near the end, and an empty string at or past the end or for length 0. That
// includes offset ~0ull, where offset plus length would wrap around.
TEST(Files, ReadRangeAppendAndSizes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("log.1");
    ASSERT_TRUE(files::appendFile(path, "0123"));
    ASSERT_TRUE(files::appendFile(path, "456789"));
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(files::fileSize(path), 10u);
    EXPECT_EQ(files::readRange(path, 0, 4), "0123");
    EXPECT_EQ(files::readRange(path, 4, 3), "456");
    EXPECT_EQ(files::readRange(path, 8, 100), "89");  // short at the end
    EXPECT_EQ(files::readRange(path, 10, 5), "");
    EXPECT_EQ(files::readRange(path, ~0ull, 5), "");
    EXPECT_EQ(files::readRange(path, 3, 0), "");

    platform::ErrorPtr err;
    EXPECT_FALSE(files::readRange(dir.file("missing"), 0, 1, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    EXPECT_FALSE(files::readFile(dir.path()).has_value());  // a directory is not a file
    EXPECT_FALSE(files::fileSize(dir.file("missing")).has_value());
}

// makeDirectories creates every missing level with mode 0700, succeeds when the path exists, and
// fails when a file sits in the path. remove succeeds on a missing path but fails on a non-empty
// folder, which removeAll deletes with its contents. joinPath leaves one '/' between parts and
// none when the first part is empty.
TEST(Files, DirectoriesListingAndRemoval) {
    testsupport::TempDir dir;
    const std::string deep = dir.file("a/b/c");
    ASSERT_TRUE(files::makeDirectories(deep));
    EXPECT_TRUE(files::isDirectory(deep));
    EXPECT_EQ(fileMode(deep), 0700u);
    EXPECT_TRUE(files::makeDirectories(deep));  // already there
    ASSERT_TRUE(files::writeFileAtomic(dir.file("a/file"), std::string_view("x")));
    platform::ErrorPtr err;
    EXPECT_FALSE(files::makeDirectories(dir.file("a/file/sub"), 0700, &err));  // a file is in the way
    ASSERT_TRUE(err);

    ASSERT_TRUE(files::writeFileAtomic(dir.file("a/z"), std::string_view("")));
    EXPECT_EQ(files::listDirectory(dir.file("a")), (std::vector<std::string>{"b", "file", "z"}));
    EXPECT_FALSE(files::listDirectory(dir.file("nope")).has_value());
    EXPECT_TRUE(files::exists(dir.file("a/z")));
    EXPECT_TRUE(files::isRegularFile(dir.file("a/z")));
    EXPECT_FALSE(files::isRegularFile(dir.file("a")));

    EXPECT_TRUE(files::remove(dir.file("a/z")));
    EXPECT_FALSE(files::exists(dir.file("a/z")));
    EXPECT_TRUE(files::remove(dir.file("a/z")));  // already gone
    EXPECT_FALSE(files::remove(dir.file("a")));   // not empty
    EXPECT_TRUE(files::removeAll(dir.file("a")));
    EXPECT_FALSE(files::exists(dir.file("a")));
    EXPECT_EQ(files::joinPath("a/", "/b"), "a/b");
    EXPECT_EQ(files::joinPath("a", "b"), "a/b");
    EXPECT_EQ(files::joinPath("", "b"), "b");
}

// TMPDIR points at a fresh folder, and the directory is created under it with mode 0700. Later
// calls return the same path.
TEST(Files, ProcessTemporaryDirectoryIsPrivateAndPerProcess) {
    testsupport::TempDir base;
    ::setenv("TMPDIR", base.path().c_str(), 1);
    const std::string mine = files::processTemporaryDirectory();
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.rfind(base.path() + "/", 0), 0u) << mine;
    EXPECT_EQ(fileMode(mine), 0700u);
    EXPECT_EQ(files::processTemporaryDirectory(), mine);

    // A forked child gets its own directory, which goes away when it exits, and leaves
    // its parent's alone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string child = files::processTemporaryDirectory();
        files::writeFileAtomic(child + "/movie.mov", std::string_view("data"));
        child += "\n";
        (void)!::write(fds[1], child.data(), child.size());
        std::exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end first, so read returns 0 and ends the loop if the child
    // exits without writing.
    std::string childPath;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') childPath += c;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    ASSERT_FALSE(childPath.empty());
    EXPECT_NE(childPath, mine);
    EXPECT_FALSE(files::exists(childPath)) << "the child's directory outlived it";
    EXPECT_TRUE(files::isDirectory(mine));
}
