// The digest of a download, hashed on a thread of its own while it arrives:
// the same digest as libcrypto's BLAKE2b-512 of the whole (an independent
// implementation), however the bytes come, and a thread that neither takes
// signals nor outlives its object.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "download/background_digest.h"
#include "test_support.h"

namespace {

ArchiveDigest reference_digest(const std::string& bytes) {
    ArchiveDigest digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
    return digest;
}

/// The threads of this process other than the calling one.
std::vector<std::string> other_threads() {
    std::vector<std::string> threads;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    const std::string self = std::to_string(gettid());
    while (const dirent* entry = readdir(tasks)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != self) {
            threads.push_back(name);
        }
    }
    closedir(tasks);
    return threads;
}

/// The "SigBlk:" mask of thread `tid`, as /proc shows it.
std::string blocked_signals(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "";
}

}  // namespace

TEST(BackgroundDigest, HashesEveryByteInOrderHoweverTheyArrive) {
    const std::size_t ring = 1 << 20;
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<std::size_t> parts;  // repeated until `total` is handed over
    };
    const Case cases[] = {
        {"nothing", 0, {1}},
        {"one byte", 1, {1}},
        {"libcurl's buffer at a time, past the ring several times", 3 * ring + 12345, {102400}},
        {"odd parts that straddle the ring's end", 2 * ring + 7, {1, 4095, 65537, 333333}},
        {"one part larger than the ring", 2 * ring + 1, {2 * ring + 1}},
        {"exactly the ring, then a byte", ring + 1, {ring, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = varied_bytes(c.total);
        BackgroundDigest digest;
        ASSERT_TRUE(digest.usable());
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t part = std::min(c.parts[i % c.parts.size()], bytes.size() - at);
            digest.add(bytes.data() + at, part);
            at += part;
        }
        const std::optional<ArchiveDigest> result = digest.finish();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, reference_digest(bytes));
    }
}

TEST(BackgroundDigest, ItsThreadTakesNoSignalAndEndsWithItsObject) {
    const std::vector<std::string> before = other_threads();
    std::string thread;
    {
        BackgroundDigest digest;
        const std::string bytes = varied_bytes(3 << 20);
        digest.add(bytes.data(), bytes.size() / 2);
        std::vector<std::string> started;
        for (const std::string& tid : other_threads()) {
            if (std::find(before.begin(), before.end(), tid) == before.end()) {
                started.push_back(tid);
            }
        }
        ASSERT_EQ(started.size(), 1u);
        thread = started[0];
        // Every signal blocked (but those that cannot be, and the two that
        // the C library keeps for itself): SIGINT and the others stay with
        // the thread that runs the transfer and checks for them.
        const unsigned long long mask = std::stoull(blocked_signals(started[0]), nullptr, 16);
        for (int signal_number = 1; signal_number < 65; ++signal_number) {
            if (signal_number != SIGKILL && signal_number != SIGSTOP && signal_number != 32 &&
                signal_number != 33) {
                EXPECT_TRUE(mask & (1ull << (signal_number - 1))) << "signal " << signal_number;
            }
        }
        // Left without finish(), as after a failed or interrupted transfer,
        // with bytes still waiting: the object's end stops the thread.
        digest.add(bytes.data() + bytes.size() / 2, bytes.size() / 2);
    }
    // The kernel lets go of a joined thread's /proc entry a moment after the
    // join returns; a thread still working would keep it for good.
    const std::string entry = "/proc/self/task/" + thread;
    for (int tries = 0; tries < 1000 && access(entry.c_str(), F_OK) == 0; ++tries) {
        usleep(10000);
    }
    EXPECT_NE(access(entry.c_str(), F_OK), 0) << "the hashing thread still runs";
}
