/*
 * Checks the JSON form of Route and the arithmetic of Pace with made-up times, so nothing here
 * sleeps. on_written adds a chunk to a running total and leaves a time mark there; on_progress
 * takes what the peer has granted and turns a covered mark into a round-trip time. That time can
 * change the size, which limits what decide lets into flight. The force flag links the two: decide
 * raises it with a Wait, and the next adjustment uses it and clears it.
 */
#include "velbrook/net/route.h"

#include <gtest/gtest.h>

namespace velbrook::net {
namespace {

using std::chrono::milliseconds;

TEST(Route, SerializesBothKeysInOrder) {
  EXPECT_EQ(Route{}.serialize(), R"({"direct":false,"relayLost":false})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Route{true, false}.serialize()), R"({"direct":true,"relayLost":false})");
  EXPECT_EQ((Route{true, true}.serialize()), R"({"direct":true,"relayLost":true})");
  EXPECT_EQ((Route{false, true}.serialize()), R"({"direct":false,"relayLost":true})");
}

struct PaceFixture : ::testing::Test {
  Pace::time_point t0 = Pace::Clock::time_point{} + std::chrono::hours(1);
  Pace pace;
  void write(std::uint64_t c, milliseconds at) { pace.on_written(c, t0 + at); }
};

TEST_F(PaceFixture, UsesTheNewestMarkAtOrBelowTheGrant) {
  write(1000, milliseconds(0));   // mark 1000 @0
  write(1000, milliseconds(10));  // mark 2000 @10
  write(1000, milliseconds(20));  // mark 3000 @20
  // Granted 2500 lies between 2000 and 3000: the mark at 2000 (@10) is used
  // and removed together with the one before it; 3000 stays.
  pace.on_progress(Progress{2500, 65536, 0}, t0 + milliseconds(50));
  EXPECT_EQ(pace.marks(), 1u);
  ASSERT_TRUE(pace.min_rtt());
  // Measured from the mark at 2000, written at 10 ms: 50 - 10 = 40.
  EXPECT_EQ(*pace.min_rtt(), milliseconds(40));
}

TEST_F(PaceFixture, NothingGrantedYetMeasuresNothing) {
  write(1000, milliseconds(0));
  // One byte short of the mark at 1000, so the mark stays for a later grant.
  pace.on_progress(Progress{999, 0, 0}, t0 + milliseconds(5));
  EXPECT_EQ(pace.marks(), 1u);
  EXPECT_FALSE(pace.min_rtt());
}

TEST_F(PaceFixture, TinyOrBackwardsRttCountsAsOneMillisecond) {
  write(10, milliseconds(5));
  // Written at 5 ms and granted at 0 ms gives -5 ms, which is raised to 1.
  pace.on_progress(Progress{10, 0, 0}, t0);  // clock went backwards
  EXPECT_EQ(*pace.min_rtt(), milliseconds(1));
}

// The expected sizes follow the ratio (min + 250) / rtt, in milliseconds. With min 10 and rtt 520
// it is 260 / 520, so 200000 becomes 100000. With min 250 and rtt 400 it is 1.25, so 100001
// becomes 125001, rounded down. Growth needs force, stops at double and never passes 262144.
// Shrinking stops at the largest grant + 8192, here 73728 instead of 50000, and that floor is
// itself held to 262144.
TEST_F(PaceFixture, SizeRules) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool force;
    milliseconds first_rtt;   // sets min RTT
    milliseconds second_rtt;  // the measured RTT of the adjustment
    std::uint64_t largest;
    std::uint64_t want;
  } cases[] = {
      {"rtt at min keeps the size", 100000, false, milliseconds(10), milliseconds(10), 65536, 100000},
      {"rtt twice min+250 halves", 200000, false, milliseconds(10), milliseconds(520), 1000, 100000},
      {"halving stops at the largest grant + 8192", 100000, false, milliseconds(10),
       milliseconds(2000), 65536, 65536 + 8192},
      {"floor never above the cap", 262144, false, milliseconds(10), milliseconds(2000), 300000,
       262144},
      {"force with a small rtt doubles", 100000, true, milliseconds(10), milliseconds(10), 65536,
       200000},
      {"doubling stops at the cap", 200000, true, milliseconds(10), milliseconds(10), 65536, 262144},
      {"force with a middling rtt grows by the ratio", 100001, true, milliseconds(250),
       milliseconds(400), 1000, 125001},
  };
  for (const auto& c : cases) {
    Pace p;
    p.set_size(c.size);
    // First measurement: sets min RTT (next adjust is 0, so it may adjust:
    // with force clear and rtt == min the size stays).
    p.on_written(1000, t0);
    p.on_progress(Progress{1000, c.largest, 0}, t0 + c.first_rtt);
    ASSERT_EQ(p.size(), c.size) << c.name;
    // Set only after the first measurement, which would otherwise use it up and change the
    // starting size.
    p.set_force(c.force);
    p.on_written(1000, t0 + milliseconds(1000));
    p.on_progress(Progress{2000, c.largest, 0}, t0 + milliseconds(1000) + c.second_rtt);
    EXPECT_EQ(p.size(), c.want) << c.name;
    EXPECT_FALSE(p.force()) << c.name;
  }
}

TEST_F(PaceFixture, OneAdjustmentPerWindow) {
  write(1000, milliseconds(0));
  pace.on_progress(Progress{1000, 1000, 0}, t0 + milliseconds(10));  // next adjust: 1000
  pace.set_size(200000);
  write(500, milliseconds(20));  // 1500
  write(500, milliseconds(21));  // 2000
  write(500, milliseconds(22));  // 2500
  write(500, milliseconds(23));  // 3000
  // A slow rtt past next adjust halves, and next adjust becomes 3000.
  pace.on_progress(Progress{1500, 1000, 0}, t0 + milliseconds(2000));
  // The RTT is 2000 - 20 = 1980 ms against a minimum of 10. The ratio 260 / 1980 alone would give
  // about 26000, but one adjustment takes away no more than half.
  EXPECT_EQ(pace.size(), 100000u);
  // Granted 2500 is measured (two marks go) but lies below next adjust.
  pace.on_progress(Progress{2500, 1000, 0}, t0 + milliseconds(9000));
  EXPECT_EQ(pace.marks(), 1u);
  EXPECT_EQ(pace.size(), 100000u);
}

TEST_F(PaceFixture, PathChangeDiscardsTheMeasurements) {
  write(1000, milliseconds(0));
  write(1000, milliseconds(1));
  pace.on_progress(Progress{1000, 0, 0}, t0 + milliseconds(30));
  ASSERT_TRUE(pace.min_rtt());
  pace.set_size(123456);
  // The last field is the path number. On the old path this grant would have measured 39 ms from
  // the mark at 2000; the change to path 1 drops mark and minimum instead, and only the size is
  // carried over.
  pace.on_progress(Progress{2000, 0, 1}, t0 + milliseconds(40));
  EXPECT_EQ(pace.path(), 1u);
  EXPECT_FALSE(pace.min_rtt());
  EXPECT_EQ(pace.marks(), 0u);
  EXPECT_EQ(pace.size(), 123456u);
  // Nothing is measured until new chunks are written and granted.
  pace.on_progress(Progress{5000, 0, 1}, t0 + milliseconds(50));
  EXPECT_FALSE(pace.min_rtt());
}

// The two rows with 70000 in flight and a 20000 chunk differ only in the largest grant seen: 80000
// exceeds what is in flight and allows the write, while the default does not. In "granted caught
// up" the grant is 10000 past what was sent, which must count as nothing in flight and not wrap
// around.
TEST(PaceDecide, Table) {
  struct Case {
    const char* name;
    std::uint64_t sent, granted, largest, c;
    Pace::Decision want;
    bool force;
  } cases[] = {
      {"nothing in flight", 0, 0, 0, 60000, Pace::Decision::Write, false},
      {"fits", 60000, 0, 0, 20000, Pace::Decision::Write, false},
      {"does not fit, default grant used", 70000, 0, 0, 20000, Pace::Decision::Wait, true},
      {"does not fit, a larger grant seen", 70000, 0, 80000, 20000, Pace::Decision::Write, false},
      {"a full grant would make room", 30000, 0, 8192, 60000, Pace::Decision::Wait, true},
      {"granted caught up", 60000, 70000, 0, 60000, Pace::Decision::Write, false},
      {"huge chunk, little in flight", 1000, 0, 65536, 81000, Pace::Decision::Write, false},
      {"huge chunk, much in flight", 70000, 0, 65536, 81000, Pace::Decision::Wait, true},
  };
  for (const auto& c : cases) {
    Pace p;
    if (c.sent) p.on_written(c.sent, Pace::time_point{});
    EXPECT_EQ(p.decide(Progress{c.granted, c.largest, 0}, c.c), c.want) << c.name;
    // The Pace is new and set_force is not called, so a raised flag can only come from decide.
    EXPECT_EQ(p.force(), c.force) << c.name;
  }
}

}  // namespace
}  // namespace velbrook::net
