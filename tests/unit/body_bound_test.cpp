// A body's bound: what the GET announced wins over what the HEAD announced,
// and a body that nobody announced leaves a reserve free on its file system.
#include <gtest/gtest.h>

#include <ostream>

#include "download/body_bound.h"

namespace {

constexpr unsigned long long MiB = 1024 * 1024;
constexpr unsigned long long GiB = 1024 * MiB;

struct BoundCase {
    const char* name;
    curl_off_t get_length;
    curl_off_t head_length;
    FileSystemRoom room;
    curl_off_t bytes;
    BodyBound::Source source;
};

void PrintTo(const BoundCase& c, std::ostream* out) {
    *out << c.name;
}

class BodyBoundTable : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BodyBoundTable, ChoosesTheBound) {
    const BoundCase& c = GetParam();
    const BodyBound bound = body_bound(c.get_length, c.head_length, c.room);
    EXPECT_EQ(bound.bytes, c.bytes);
    EXPECT_EQ(bound.source, c.source);
}

const FileSystemRoom big{40 * GiB, 100 * GiB};

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyBoundTable,
    ::testing::Values(
        // A newer, larger release than the HEAD saw is fetched whole.
        BoundCase{"get_over_head", 5000, 3000, big, 5000, BodyBound::Source::get},
        BoundCase{"get_under_head", 2000, 3000, big, 2000, BodyBound::Source::get},
        BoundCase{"get_empty", 0, 3000, big, 0, BodyBound::Source::get},
        BoundCase{"head_alone", -1, 3000, big, 3000, BodyBound::Source::head},
        // 5 % of 100 GiB is more than 64 MiB and less than half the room.
        BoundCase{"room_big", -1, -1, big, static_cast<curl_off_t>(40 * GiB - 5 * GiB),
                  BodyBound::Source::room},
        // A HEAD's 0 is no length: some servers answer HEAD so.
        BoundCase{"head_zero", -1, 0, big, static_cast<curl_off_t>(35 * GiB),
                  BodyBound::Source::room},
        // 64 MiB is more than 5 % of a 1 GiB file system.
        BoundCase{"room_floor", -1, -1, FileSystemRoom{800 * MiB, GiB},
                  static_cast<curl_off_t>(800 * MiB - 64 * MiB), BodyBound::Source::room},
        // A small tmpfs: half of what is free stays free.
        BoundCase{"room_small", -1, -1, FileSystemRoom{60 * MiB, 64 * MiB},
                  static_cast<curl_off_t>(30 * MiB), BodyBound::Source::room},
        BoundCase{"room_none", -1, -1, FileSystemRoom{}, 0, BodyBound::Source::room}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(RoomReserve, IsTheLargerOfFivePercentAnd64MiBAtMostHalfTheRoom) {
    EXPECT_EQ(room_reserve(FileSystemRoom{40 * GiB, 100 * GiB}), 5 * GiB);
    EXPECT_EQ(room_reserve(FileSystemRoom{40 * GiB, GiB}), 64 * MiB);
    EXPECT_EQ(room_reserve(FileSystemRoom{100 * MiB, 200 * GiB}), 50 * MiB);
    EXPECT_EQ(room_reserve(FileSystemRoom{1, 64 * MiB}), 0u);
}

}  // namespace
