#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "shell/render/frame_pacer.h"

namespace veilpane::render {
namespace {

using anim::Activity;

TEST(FramePacerTest, TransitionsDrawEveryTickIdleLoopsAtThirtyAndStillTreesNever) {
  // Ticks of a 60 Hz frame clock after a first frame at t = 0 with revision 1.
  struct Case {
    const char* what;
    Activity activity;
    int drawnOf6;  // frames drawn over the next six ticks
  } cases[] = {
      {"transition running", Activity::Transient, 6},
      {"only idle loops", Activity::Idle, 3},
      {"nothing moves", Activity::None, 0},
  };
  for (const auto& c : cases) {
    FramePacer pacer;
    ASSERT_TRUE(pacer.shouldDraw(0, c.activity, 1)) << "the first frame always draws";
    pacer.drew(0, 1);
    int drawn = 0;
    for (int tick = 1; tick <= 6; ++tick) {
      double t = tick / 60.0;
      if (pacer.shouldDraw(t, c.activity, 1)) {
        pacer.drew(t, 1);
        ++drawn;
      }
    }
    EXPECT_EQ(drawn, c.drawnOf6) << c.what;
  }
}

TEST(FramePacerTest, AChangedTreeDrawsAtOnceEvenWhenIdle) {
  FramePacer pacer;
  pacer.drew(0, 1);
  EXPECT_FALSE(pacer.shouldDraw(1.0 / 60, Activity::Idle, 1));
  EXPECT_TRUE(pacer.shouldDraw(1.0 / 60, Activity::Idle, 2));
  EXPECT_TRUE(pacer.shouldDraw(1.0 / 60, Activity::None, 2));
  pacer.drew(1.0 / 60, 2);
  pacer.invalidate();
  EXPECT_TRUE(pacer.shouldDraw(2.0 / 60, Activity::None, 2));
}

TEST(FramePacerTest, AStillTreeRestsUntilItMovesOrChanges) {
  FramePacer pacer;
  pacer.drew(0, 1, 5);  // nothing moves before t = 5
  EXPECT_EQ(pacer.restingUntil(1, 1), std::optional<double>(5));
  EXPECT_FALSE(pacer.shouldDraw(1, Activity::Idle, 1));
  EXPECT_DOUBLE_EQ(pacer.nextFrameAt(Activity::Idle), 5);
  EXPECT_TRUE(pacer.shouldDraw(5, Activity::Idle, 1));
  EXPECT_TRUE(pacer.shouldDraw(1, Activity::Idle, 2)) << "a changed tree draws at once";
  EXPECT_EQ(pacer.restingUntil(1, 2), std::nullopt);

  // A motion that just ended shows its end once, then rests for good.
  pacer.drew(6, 1, 6);
  EXPECT_TRUE(pacer.shouldDraw(6.02, Activity::None, 1));
  pacer.drew(6.02, 1, INFINITY);
  EXPECT_FALSE(pacer.shouldDraw(100, Activity::None, 1));
  EXPECT_EQ(pacer.nextFrameAt(Activity::None), INFINITY);
}

TEST(FramePacerTest, SlowLoopsDrawFifteenTimesASecondBurstsThirtyOnAGridEveryPanelShares) {
  struct Case {
    const char* what;
    bool bursting;
    int framesPerSecond;
  } cases[] = {
      {"a burst of an idle loop", true, 30},
      {"slow loops only", false, 15},
  };
  for (const auto& c : cases) {
    // Two panels that last drew at different moments, ticked by one 60 Hz clock.
    FramePacer a, b;
    a.drew(0.001, 1, 0.001);
    b.drew(0.027, 1, 0.027);
    std::vector<double> aFrames, bFrames;
    for (int tick = 1; tick <= 60; ++tick) {
      const double t = tick / 60.0;
      for (auto [pacer, frames] : {std::pair{&a, &aFrames}, std::pair{&b, &bFrames}}) {
        if (pacer->shouldDraw(t, Activity::Idle, 1, c.bursting)) {
          pacer->drew(t, 1, t);
          frames->push_back(t);
        }
      }
    }
    EXPECT_NEAR(static_cast<double>(aFrames.size()), c.framesPerSecond, 1) << c.what;
    // After the first frame each, both draw on the same ticks.
    ASSERT_GE(bFrames.size(), 2u);
    EXPECT_EQ(std::vector<double>(aFrames.end() - (bFrames.size() - 1), aFrames.end()),
              std::vector<double>(bFrames.begin() + 1, bFrames.end()))
        << c.what;
  }
}

}  // namespace
}  // namespace veilpane::render
