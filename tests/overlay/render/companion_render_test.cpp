// The companion's views drawn on Cairo image surfaces: light where the body
// is, nothing where it is not.

#include <gtest/gtest.h>

#include "core/companion/corner_view.h"
#include "core/companion/edge_view.h"
#include "core/companion/wisp_view.h"
#include "shell/render/layer_renderer.h"

namespace veilpane {
namespace {

class Clock : public IMediaClock {
 public:
  double now() const override { return 50; }
};

class Image {
 public:
  Image(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
  ~Image() { cairo_surface_destroy(surface_); }
  cairo_surface_t* surface() const { return surface_; }
  // Alpha at (x, y) in the view's y-up points.
  int alpha(int x, int yUp) const {
    const int h = cairo_image_surface_get_height(surface_);
    const unsigned char* row = cairo_image_surface_get_data(surface_) + (h - 1 - yUp) * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<const uint32_t*>(row)[x] >> 24;
  }

 private:
  cairo_surface_t* surface_;
};

TEST(CompanionRenderTest, WispIsLitWhereItsBodyIsAndClearInTheCorners) {
  Clock clock;
  WispView wisp({0, 0, 112, 112}, clock);
  wisp.apply(185, 0.35, false);
  wisp.setPresented(true, false, clock.now(), 0.32);
  Image img(112, 112);
  render::drawView(img.surface(), *wisp.layer(), clock.now() + 2);
  EXPECT_GT(img.alpha(56, 56), 200) << "the body";
  EXPECT_GT(img.alpha(56, 84), 0) << "the glow around it";
  for (auto [x, y] : {std::pair{1, 1}, {110, 1}, {1, 110}, {110, 110}}) EXPECT_EQ(img.alpha(x, y), 0) << x << "," << y;
  // Eyes: darker dots in the body, drawn with the face.
  const unsigned char* data = cairo_image_surface_get_data(img.surface());
  auto green = [&](int x, int yUp) {
    return data[(111 - yUp) * cairo_image_surface_get_stride(img.surface()) + x * 4 + 1];
  };
  EXPECT_LT(green(56 - 9, 58), green(56, 48));

  // Dismissed: nothing at all, not even the glow.
  wisp.setPresented(false, false, clock.now(), 0.32);
  render::drawView(img.surface(), *wisp.layer(), clock.now() + 2);
  EXPECT_EQ(img.alpha(56, 56), 0);
  EXPECT_EQ(img.alpha(105, 7), 0);
  // Half-way through growing out of the corner the body sits toward it.
  wisp.setPresented(true, true, clock.now(), 1);
  render::drawView(img.surface(), *wisp.layer(), clock.now() + 0.3);
  EXPECT_GT(img.alpha(85, 30), 0);
  EXPECT_EQ(img.alpha(20, 90), 0);
}

TEST(CompanionRenderTest, CornerReservoirHugsItsCorner) {
  Clock clock;
  CornerView corner(CornerRole::topRight, clock);
  corner.setFrame({0, 0, 52, 52});
  corner.layout();
  {
    auto tx = anim::Transaction::withoutActions();
    corner.material()->setColors({anim::Color{1, 1, 1, 1}, anim::Color{0.5, 0.8, 1, 0.8}, anim::Color{0.5, 0.8, 1, 0.3},
                                  anim::Color::clear()});
    corner.reveal()->setOpacity(1);
  }
  Image img(52, 52);
  render::drawView(img.surface(), *corner.layer(), clock.now() + 10);
  EXPECT_GT(img.alpha(44, 44), 0) << "inside the rounded corner";
  EXPECT_EQ(img.alpha(5, 5), 0) << "the far corner of the view";
}

}  // namespace
}  // namespace veilpane
