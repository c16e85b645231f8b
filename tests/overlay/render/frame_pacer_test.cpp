#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veilpane::render
