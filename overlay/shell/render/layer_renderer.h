#pragma once
// Draws a layer tree with Cairo at a media time: the presented value of every
// property (layer.h), shape and gradient content, sublayers, shadows (blurred
// from the content or from the shadow path), masks and group opacity. The
// layer model's y grows upward; drawView flips once for the image surface.
// Main thread only; no state between calls.

#include <cairo.h>

#include "core/anim/layer.h"

namespace veilpane::render {

// Draws `layer` into `cr`, whose user space is the layer's superlayer space (y up).
void drawLayer(cairo_t* cr, const anim::Layer& layer, double time);

// Three box blurs in a row, approximating a Gaussian of `sigma` pixels, on
// an A8 image surface in place (a shadow's alpha).
void blurAlpha(cairo_surface_t* a8, double sigma);

// Clears `target` (an image surface) and draws the view whose root layer
// fills it: the root's bounds map onto the surface's width x height points.
// `scale` is device pixels per point.
void drawView(cairo_surface_t* target, const anim::Layer& root, double time, double scale = 1);

}  // namespace veilpane::render
