/*
 * Runs CacheLock against real temporary directories: readers beside a writer, the file that
 * carries the lock, something else standing in that file's place, and a wait that runs out. Two
 * lock objects in one process compete as two installations would, so no second process is needed.
 * Locks built on a directory report through RecordedReports::sink, which is reached by static
 * calls, so the test that compares the texts clears them first.
 */
#include "agent/cache_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "installer_names.h"
#include "test_support.h"

namespace {

TEST(CacheLock, ManyReadersOrOneWriter) {
    TempDir dir;
    const std::optional<TrustedDirectory> root = open_trusted_directory(dir.path());
    ASSERT_TRUE(root.has_value());
    CacheLock first(*root, RecordedReports::sink);
    CacheLock second(*root, RecordedReports::sink);
    EXPECT_TRUE(first.try_take(LockKind::shared));
    EXPECT_TRUE(second.try_take(LockKind::shared));
    second.release();
    EXPECT_FALSE(second.try_take(LockKind::exclusive));
    EXPECT_FALSE(second.held());
    first.release();
    // The shared lock of first has to be gone by now, or this wait could not end in taken.
    EXPECT_EQ(second.wait_for(LockKind::exclusive), LockWait::taken);
    EXPECT_EQ(second.kind(), LockKind::exclusive);
    EXPECT_FALSE(first.try_take(LockKind::shared));
    // Moving the lock keeps it held; only its end releases it.
    std::optional<CacheLock> moved(std::move(second));
    EXPECT_TRUE(moved->held());
    EXPECT_FALSE(first.try_take(LockKind::shared));
    moved.reset();
    EXPECT_TRUE(first.try_take(LockKind::exclusive));
}

TEST(CacheLock, IsAPrivateFileNotTheDirectory) {
    TempDir dir;
    const std::optional<TrustedDirectory> root = open_trusted_directory(dir.path());
    ASSERT_TRUE(root.has_value());
    // Whoever can open the directory can lock it; that must not stop a run.
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // flock ties the lock to this one open of the directory. A CacheLock that opened and locked
    // the directory itself would be refused while this descriptor stays open, so it is closed
    // after the lock has been tried.
    ASSERT_EQ(flock(directory, LOCK_EX), 0);
    CacheLock lock(*root, RecordedReports::sink);
    EXPECT_TRUE(lock.try_take(LockKind::exclusive));
    close(directory);
    struct stat info;
    ASSERT_EQ(lstat((dir / cache_lock_file_name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(CacheLock, ALinkOrADirectoryInItsPlaceIsNoLock) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "directory");
        TempDir dir;
        TempDir elsewhere;
        const std::string lock_path = dir / cache_lock_file_name;
        if (link) {
            // The link's target does not exist, so an open that followed the link and created the
            // file would leave it in elsewhere, where the last check of the loop looks.
            ASSERT_EQ(symlink((elsewhere / "target").c_str(), lock_path.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(lock_path.c_str(), 0700), 0);
        }
        const std::optional<TrustedDirectory> root = open_trusted_directory(dir.path());
        ASSERT_TRUE(root.has_value());
        CacheLock lock(*root, RecordedReports::sink);
        EXPECT_EQ(lock.wait_for(LockKind::shared), LockWait::unavailable);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(exists(elsewhere / "target"));
    }
}

TEST(CacheLock, AWaitEndsAfterTheBoundAndSaysOnceThatItWaits) {
    TempDir dir;
    const std::optional<TrustedDirectory> root = open_trusted_directory(dir.path());
    ASSERT_TRUE(root.has_value());
    CacheLock holder(*root, RecordedReports::sink);
    ASSERT_TRUE(holder.try_take(LockKind::exclusive));
    RecordedReports::clear();
    CacheLock waiter(*root, RecordedReports::sink);
    EXPECT_EQ(waiter.wait_for(LockKind::shared), LockWait::timed_out);
    // A second wait on the same object also runs to its bound, and the single text expected below
    // covers both waits.
    EXPECT_EQ(waiter.wait_for_exclusive_unless([] { return true; }), LockWait::timed_out);
    EXPECT_FALSE(waiter.held());
    EXPECT_EQ(RecordedReports::texts(),
              std::vector<std::string>{"Waiting for another installation to finish\u2026"});
}

TEST(CacheLock, WithoutADirectoryNothingIsHeld) {
    CacheLock none;
    EXPECT_FALSE(none.try_take(LockKind::shared));
    EXPECT_EQ(none.wait_for(LockKind::exclusive), LockWait::unavailable);
    EXPECT_FALSE(none.held());
}

}  // namespace
