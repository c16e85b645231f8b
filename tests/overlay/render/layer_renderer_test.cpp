// Drawing layer trees onto Cairo image surfaces: placement with y up,
// transforms about the anchor, masks, shadows, gradients and group opacity.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/anim/layer.h"
#include "shell/render/layer_renderer.h"

namespace veilpane::render {
namespace {

using anim::Color;
using anim::Layer;
using anim::Path;
using anim::Rect;

struct Image {
  explicit Image(int w, int h) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
  ~Image() { cairo_surface_destroy(surface); }
  // Alpha of the pixel whose centre is (x, y) in y-up points.
  int alpha(int x, int yUp) const {
    int h = cairo_image_surface_get_height(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    uint32_t px = *reinterpret_cast<const uint32_t*>(data + (h - 1 - yUp) * stride + x * 4);
    return px >> 24;
  }
  cairo_surface_t* surface;
};

std::shared_ptr<Layer> root(double w, double h) {
  auto r = Layer::plain("root");
  r->setFrame({0, 0, w, h});
  return r;
}

std::shared_ptr<Layer> square(Rect frame, Color fill) {
  auto s = Layer::shape();
  s->setFrame(frame);
  s->setPath(Path().addRect({0, 0, frame.width, frame.height}));
  s->setFillColor(fill);
  return s;
}

TEST(LayerRendererTest, YGrowsUpAndTransformsScaleAboutTheAnchor) {
  Image img(100, 100);
  auto r = root(100, 100);
  auto s = square({0, 0, 20, 20}, Color::black());
  r->addSublayer(s);
  drawView(img.surface, *r, 0);
  EXPECT_EQ(img.alpha(5, 5), 255) << "bottom left in layer space is the bottom rows of the image";
  EXPECT_EQ(img.alpha(5, 94), 0);

  // Anchor at the top-right corner: halving the size keeps that corner in place.
  s->setAnchorPoint({1, 1});
  s->setFrame({40, 40, 20, 20});
  s->setTransform(anim::Transform::scale(0.5, 0.5));
  drawView(img.surface, *r, 0);
  EXPECT_EQ(img.alpha(55, 55), 255);
  EXPECT_EQ(img.alpha(45, 45), 0);
  // Then moved by (-30, -30): p' = s * p + t.
  s->setTransform(anim::Transform::identity().translated(-30, -30).scaled(0.5, 0.5));
  drawView(img.surface, *r, 0);
  EXPECT_EQ(img.alpha(25, 25), 255);
  EXPECT_EQ(img.alpha(55, 55), 0);
}

TEST(LayerRendererTest, PresentedValuesAreWhatIsDrawn) {
  Image img(40, 40);
  auto r = root(40, 40);
  auto s = square({0, 0, 40, 40}, Color::black());
  r->addSublayer(s);
  s->addAnimation("fade", anim::timed(std::make_shared<anim::BasicAnimation>("opacity", 0.0, 1.0),
                                      {.beginTime = 10, .duration = 1}));
  drawView(img.surface, *r, 10.5);
  EXPECT_NEAR(img.alpha(20, 20), 128, 1);
  drawView(img.surface, *r, 11);  // completed and removed: the model's opacity 1
  EXPECT_EQ(img.alpha(20, 20), 255);
}

TEST(LayerRendererTest, MaskAlphaLimitsContentAndShadow) {
  Image img(100, 100);
  auto r = root(100, 100);
  auto content = square({10, 10, 80, 80}, Color{1, 0, 0, 1});
  content->setShadowOpacity(1);
  content->setShadowRadius(6);
  content->setShadowOffset({0, 0});
  auto hole = Layer::shape();
  hole->setFrame({0, 0, 80, 80});
  hole->setPath(Path().addRect({0, 0, 80, 80}).addRoundedRect({20, 20, 40, 40}, 10, 10));
  hole->fillRule = anim::FillRule::EvenOdd;
  hole->setFillColor(Color::white(1, 1));
  content->setMask(hole);
  r->addSublayer(content);
  drawView(img.surface, *r, 0);
  EXPECT_EQ(img.alpha(15, 15), 255);
  EXPECT_EQ(img.alpha(50, 50), 0) << "the even-odd hole shows nothing";
  EXPECT_EQ(img.alpha(5, 50), 0) << "the mask clips the shadow too";
}

TEST(LayerRendererTest, ShadowPathGlowsBeyondTheShape) {
  Image img(100, 100);
  auto r = root(100, 100);
  auto s = square({30, 30, 40, 40}, Color{0, 0, 1, 1});
  s->setShadowOpacity(1);
  s->setShadowRadius(10);
  s->setShadowOffset({0, 0});
  s->setShadowPath(Path().addRect({0, 0, 40, 40}));
  r->addSublayer(s);
  drawView(img.surface, *r, 0);
  EXPECT_GT(img.alpha(26, 50), 20) << "blurred shadow outside the shape";
  EXPECT_EQ(img.alpha(2, 2), 0);
}

TEST(LayerRendererTest, RadialGradientFadesToItsLastColourAtTheEllipse) {
  Image img(100, 60);
  auto r = root(100, 60);
  auto g = Layer::gradient("glow", anim::GradientType::Radial);
  g->setFrame({0, 0, 100, 60});
  g->setStartPoint({0.5, 0.5});
  g->setEndPoint({1, 1});
  g->setColors({Color{1, 1, 1, 1}, Color::clear()});
  r->addSublayer(g);
  drawView(img.surface, *r, 0);
  EXPECT_GT(img.alpha(50, 30), 245);
  EXPECT_NEAR(img.alpha(75, 30), 128, 8) << "half-way to the ellipse along x";
  EXPECT_NEAR(img.alpha(50, 45), 128, 8) << "half-way along y: the ellipse follows the bounds";
  EXPECT_EQ(img.alpha(1, 1), 0);
}

TEST(LayerRendererTest, GroupOpacityAppliesOnceToOverlappingSublayers) {
  Image img(40, 40);
  auto r = root(40, 40);
  auto group = Layer::plain();
  group->setFrame({0, 0, 40, 40});
  group->setOpacity(0.5);
  group->addSublayer(square({0, 0, 40, 40}, Color::black()));
  group->addSublayer(square({0, 0, 40, 40}, Color::black()));
  r->addSublayer(group);
  drawView(img.surface, *r, 0);
  EXPECT_NEAR(img.alpha(20, 20), 128, 1);
  // A layer scaled to nothing is skipped rather than breaking the drawing.
  group->setTransform(anim::Transform::scale(0, 0));
  drawView(img.surface, *r, 0);
  EXPECT_EQ(img.alpha(20, 20), 0);
  EXPECT_EQ(cairo_surface_status(img.surface), CAIRO_STATUS_SUCCESS);
}

// The plain form of the shadow blur: three box blurs of radius r along the
// rows, then the columns, each over the whole image with 0 beyond its edges.
void plainBlur(std::vector<unsigned char>& px, int w, int h, double sigma) {
  const int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  auto box = [&](int count, int length, auto at) {
    for (int i = 0; i < count; ++i) {
      std::vector<int> line(length);
      for (int k = 0; k < length; ++k) line[k] = at(i, k);
      for (int k = 0; k < length; ++k) {
        int sum = 0;
        for (int j = k - r; j <= k + r; ++j) sum += j >= 0 && j < length ? line[j] : 0;
        at(i, k) = static_cast<unsigned char>(sum / (2 * r + 1));
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    box(h, w, [&](int y, int x) -> unsigned char& { return px[y * w + x]; });
    box(w, h, [&](int x, int y) -> unsigned char& { return px[y * w + x]; });
  }
}

TEST(LayerRendererTest, ShadowBlurIsExactlyThreeBoxBlurs) {
  struct Case {
    const char* what;
    int w, h;
    int x0, y0, x1, y1;  // where the shape lies; clear elsewhere
    double sigma;
  } cases[] = {
      {"a body in the middle", 112, 112, 32, 32, 80, 80, 7.6},
      {"touching every edge", 60, 40, 0, 0, 60, 40, 3},
      {"a corner, wide blur", 52, 52, 40, 0, 52, 12, 9},
      {"a thin strip", 300, 18, 10, 8, 290, 10, 2.6},
      {"one pixel", 20, 20, 7, 11, 8, 12, 1},
      {"too small to blur", 20, 20, 5, 5, 10, 10, 0.4},
  };
  std::mt19937 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cairo_surface_t* a8 = cairo_image_surface_create(CAIRO_FORMAT_A8, c.w, c.h);
    const int stride = cairo_image_surface_get_stride(a8);
    unsigned char* data = cairo_image_surface_get_data(a8);
    std::memset(data, 0, static_cast<size_t>(stride) * c.h);
    std::vector<unsigned char> expected(static_cast<size_t>(c.w) * c.h, 0);
    for (int y = c.y0; y < c.y1; ++y) {
      for (int x = c.x0; x < c.x1; ++x) {
        const auto v = static_cast<unsigned char>(random() % 4 == 0 ? random() % 256 : 255);
        data[y * stride + x] = v;
        expected[y * c.w + x] = v;
      }
    }
    cairo_surface_mark_dirty(a8);
    blurAlpha(a8, c.sigma);
    if (c.sigma >= 0.5) plainBlur(expected, c.w, c.h, c.sigma);
    int differing = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) differing += data[y * stride + x] != expected[y * c.w + x];
    }
    EXPECT_EQ(differing, 0);
    cairo_surface_destroy(a8);
  }
}

}  // namespace
}  // namespace veilpane::render
