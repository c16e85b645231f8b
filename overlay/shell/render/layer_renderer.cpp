#include "shell/render/layer_renderer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace veilpane::render {

namespace layer_renderer_detail {

using anim::Color;
using anim::Layer;
using anim::LayerState;
using anim::Path;

void addPath(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  for (const auto& e : path.elements()) {
    switch (e.op) {
      case Path::Op::Move: cairo_move_to(cr, e.pts[0].x, e.pts[0].y); break;
      case Path::Op::Line: cairo_line_to(cr, e.pts[0].x, e.pts[0].y); break;
      case Path::Op::Curve:
        cairo_curve_to(cr, e.pts[0].x, e.pts[0].y, e.pts[1].x, e.pts[1].y, e.pts[2].x, e.pts[2].y);
        break;
      case Path::Op::Close: cairo_close_path(cr); break;
    }
  }
}

void setColor(cairo_t* cr, const Color& c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, std::clamp(c.a * alpha, 0.0, 1.0));
}

void drawGradient(cairo_t* cr, const Layer& layer, const LayerState& s) {
  const auto& colors = s.colors;
  if (colors.empty()) return;
  const anim::Rect& b = s.bounds;
  if (b.width <= 0 || b.height <= 0) return;
  anim::Point start{b.x + s.startPoint.x * b.width, b.y + s.startPoint.y * b.height};
  anim::Point end{b.x + s.endPoint.x * b.width, b.y + s.endPoint.y * b.height};
  cairo_pattern_t* pattern = nullptr;
  if (layer.gradientType == anim::GradientType::Radial) {
    // An ellipse centred on the start point whose edge passes through the end point's x and y.
    double rx = std::fabs(end.x - start.x), ry = std::fabs(end.y - start.y);
    if (rx < 1e-6 || ry < 1e-6) return;
    pattern = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, 1 / rx, 1 / ry);
    cairo_matrix_translate(&m, -start.x, -start.y);
    cairo_pattern_set_matrix(pattern, &m);
  } else {
    pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  }
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  const size_t n = colors.size();
  for (size_t i = 0; i < n; ++i) {
    double offset = s.locations.size() == n ? s.locations[i] : (n == 1 ? 0 : double(i) / double(n - 1));
    const Color& c = colors[i];
    cairo_pattern_add_color_stop_rgba(pattern, std::clamp(offset, 0.0, 1.0), c.r, c.g, c.b, c.a);
  }
  cairo_save(cr);
  cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  cairo_clip(cr);
  cairo_set_source(cr, pattern);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(pattern);
}

void drawShape(cairo_t* cr, const Layer& layer, const LayerState& s) {
  if (s.path.empty()) return;
  if (s.fillColor.a > 0) {
    addPath(cr, s.path);
    cairo_set_fill_rule(cr, layer.fillRule == anim::FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    setColor(cr, s.fillColor);
    cairo_fill(cr);
  }
  if (s.strokeColor.a > 0 && s.lineWidth > 0) {
    addPath(cr, s.path);
    cairo_set_line_width(cr, s.lineWidth);
    cairo_set_line_cap(cr, layer.lineCap == anim::LineCap::Round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    setColor(cr, s.strokeColor);
    cairo_stroke(cr);
  }
}

void drawBody(cairo_t* cr, const Layer& layer, const LayerState& s, double time);

void drawShadow(cairo_t* cr, const Layer& layer, const LayerState& s, double time) {
  cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
  if (!s.shadowPath.empty()) {
    addPath(cr, s.shadowPath);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
  } else {
    drawBody(cr, layer, s, time);
  }
  cairo_pattern_t* shape = cairo_pop_group(cr);
  cairo_surface_t* surface = nullptr;
  if (cairo_pattern_get_surface(shape, &surface) == CAIRO_STATUS_SUCCESS) {
    // The radius is in layer points; the blur works in device pixels.
    double dx = s.shadowRadius, dy = 0;
    cairo_user_to_device_distance(cr, &dx, &dy);
    render::blurAlpha(surface, std::hypot(dx, dy) / 2);
  }
  cairo_save(cr);
  cairo_translate(cr, s.shadowOffset.x, s.shadowOffset.y);
  setColor(cr, s.shadowColor, s.shadowOpacity);
  cairo_mask(cr, shape);
  cairo_restore(cr);
  cairo_pattern_destroy(shape);
}

void drawBody(cairo_t* cr, const Layer& layer, const LayerState& s, double time) {
  if (s.backgroundColor.a > 0) {
    cairo_rectangle(cr, s.bounds.x, s.bounds.y, s.bounds.width, s.bounds.height);
    setColor(cr, s.backgroundColor);
    cairo_fill(cr);
  }
  if (layer.kind() == anim::LayerKind::Shape) drawShape(cr, layer, s);
  if (layer.kind() == anim::LayerKind::Gradient) drawGradient(cr, layer, s);
  for (const auto& sub : layer.sublayers()) drawLayer(cr, *sub, time);
}

}  // namespace layer_renderer_detail

void blurAlpha(cairo_surface_t* surface, double sigma) {
  if (sigma < 0.5 || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data || w <= 0 || h <= 0 || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_A8) return;
  const int r = std::max(1, static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  const int d = 2 * r + 1;

  // Only the box around what is not clear can change: a pass spreads it by r
  // along its direction, and everything outside stays 0.
  int x0 = w, x1 = 0, y0 = h, y1 = 0;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = data + y * stride;
    int first = 0;
    while (first < w && row[first] == 0) ++first;
    if (first == w) continue;
    int last = w;
    while (row[last - 1] == 0) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = y + 1;
  }
  if (x0 >= x1) return;

  // sum / d for every sum a window can reach.
  std::vector<unsigned char> quotient(255 * d + 1);
  for (size_t i = 0; i < quotient.size(); ++i) quotient[i] = static_cast<unsigned char>(i / d);
  std::vector<int> line(std::max(w, h) + 2 * r + 1);
  std::vector<unsigned char> rows;
  std::vector<int> sums;

  for (int round = 0; round < 3; ++round) {
    // Along the rows: each row of the box, its values outside [x0, x1) are 0.
    const int a = std::max(0, x0 - r), b = std::min(w, x1 + r);
    for (int y = y0; y < y1; ++y) {
      unsigned char* row = data + y * stride;
      // line[k + r] holds column k for k in [a - r, b + r); zero outside [x0, x1).
      std::fill(line.begin(), line.begin() + (b - a + 2 * r + 1), 0);
      for (int x = x0; x < x1; ++x) line[x - a + r] = row[x];
      int sum = 0;
      for (int k = 0; k < d; ++k) sum += line[k];
      for (int x = a; x < b; ++x) {
        row[x] = quotient[sum];
        sum += line[x - a + d] - line[x - a];
      }
    }
    x0 = a;
    x1 = b;
    // Down the columns, row by row over the box.
    const int c = std::max(0, y0 - r), e = std::min(h, y1 + r);
    const int cols = x1 - x0;
    rows.assign(static_cast<size_t>(e - c + 2 * r + 1) * cols, 0);
    auto src = [&](int y) { return rows.data() + static_cast<size_t>(y - c + r) * cols; };
    for (int y = y0; y < y1; ++y) std::copy_n(data + y * stride + x0, cols, src(y));
    sums.assign(cols, 0);
    for (int k = c - r; k <= c + r; ++k) {
      const unsigned char* in = src(k);
      for (int x = 0; x < cols; ++x) sums[x] += in[x];
    }
    for (int y = c; y < e; ++y) {
      unsigned char* out = data + y * stride + x0;
      const unsigned char* add = src(y + r + 1);
      const unsigned char* sub = src(y - r);
      for (int x = 0; x < cols; ++x) {
        out[x] = quotient[sums[x]];
        sums[x] += add[x] - sub[x];
      }
    }
    y0 = c;
    y1 = e;
  }
  cairo_surface_mark_dirty(surface);
}

void drawLayer(cairo_t* cr, const anim::Layer& layer, double time) {
  using namespace layer_renderer_detail;
  const LayerState s = layer.presented(time);
  if (s.opacity <= 0) return;
  const auto& t = s.transform;
  // A layer scaled to nothing draws nothing (and would break the matrix).
  if (std::fabs(t.sx) < 1e-9 || std::fabs(t.sy) < 1e-9) return;

  cairo_save(cr);
  cairo_translate(cr, s.position.x, s.position.y);
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.sx, 0, 0, t.sy, t.tx, t.ty);
  cairo_transform(cr, &m);
  cairo_translate(cr, -(s.bounds.x + s.anchorPoint.x * s.bounds.width),
                  -(s.bounds.y + s.anchorPoint.y * s.bounds.height));

  const bool shadow = s.shadowOpacity > 0 && s.shadowColor.a > 0;
  const bool grouped = shadow || layer.mask() || s.opacity < 1;
  if (grouped) cairo_push_group(cr);
  if (shadow) drawShadow(cr, layer, s, time);
  drawBody(cr, layer, s, time);
  if (grouped) {
    cairo_pattern_t* content = cairo_pop_group(cr);
    if (layer.mask()) {
      cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
      drawLayer(cr, *layer.mask(), time);
      cairo_pattern_t* mask = cairo_pop_group(cr);
      cairo_push_group(cr);
      cairo_set_source(cr, content);
      cairo_mask(cr, mask);
      cairo_pattern_destroy(mask);
      cairo_pattern_destroy(content);
      content = cairo_pop_group(cr);
    }
    cairo_set_source(cr, content);
    cairo_paint_with_alpha(cr, std::min(s.opacity, 1.0));
    cairo_pattern_destroy(content);
  }
  cairo_restore(cr);
}

void drawView(cairo_surface_t* target, const anim::Layer& root, double time, double scale) {
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const int height = cairo_image_surface_get_height(target);
  // One flip: device rows grow downward, the layer model's y grows upward.
  cairo_translate(cr, 0, height);
  cairo_scale(cr, scale, -scale);
  // The root is placed at the view's origin, whatever its position says.
  const anim::Rect frame = root.frame();
  cairo_translate(cr, -frame.x, -frame.y);
  drawLayer(cr, root, time);
  cairo_destroy(cr);
  cairo_surface_flush(target);
}

}  // namespace veilpane::render
