/*
 * Puts two CacheLock objects on one directory in a single process and checks that they exclude
 * each other as readers and a writer do, and that a default-constructed lock answers false to each
 * call made on it.
 */
#include "agent/cache_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "test_support.h"

namespace {

TEST(CacheLock, ManyReadersOrOneWriter) {
    TempDir dir;
    const std::optional<TrustedDirectory> root = open_trusted_directory(dir.path());
    ASSERT_TRUE(root.has_value());
    CacheLock first(*root);
    CacheLock second(*root);
    EXPECT_TRUE(first.try_take(LockKind::shared));
    EXPECT_TRUE(second.try_take(LockKind::shared));
    second.release();
    // first still holds its shared lock, so the exclusive request fails, and the failed request
    // must leave second with no lock at all.
    EXPECT_FALSE(second.try_take(LockKind::exclusive));
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_TRUE(second.wait_for(LockKind::exclusive));
    EXPECT_FALSE(first.try_take(LockKind::shared));
    // Moving the lock keeps it held; only its end releases it.
    std::optional<CacheLock> moved(std::move(second));
    EXPECT_TRUE(moved->held());
    EXPECT_FALSE(first.try_take(LockKind::shared));
    moved.reset();
    EXPECT_TRUE(first.try_take(LockKind::exclusive));
}

TEST(CacheLock, WithoutADirectoryNothingIsHeld) {
    CacheLock none;
    EXPECT_FALSE(none.try_take(LockKind::shared));
    EXPECT_FALSE(none.wait_for(LockKind::exclusive));
    EXPECT_FALSE(none.held());
}

}  // namespace
