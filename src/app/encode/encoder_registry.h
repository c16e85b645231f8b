#pragma once
// Video encoders are created by id through one process-wide registry, so that
// callers never name an encoder class. Add a backend by registering it.
//
// Threads: any thread; every operation holds the registry mutex for its whole
// duration, factory calls included (a factory must not call back in).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/encode/media_types.h"
#include "app/encode/video_encoder.h"

namespace app::encode {

using VideoEncoderFactory = std::function<std::unique_ptr<IVideoEncoder>()>;

// One entry per id: registering an id again replaces its caps and factory.
// An empty id or an empty factory is ignored.
void register_video_encoder(std::string id, VideoEncoderCaps caps, VideoEncoderFactory factory);

// A new, uninitialised encoder; null for an id that is not registered.
std::unique_ptr<IVideoEncoder> create_video_encoder(const std::string& id);

// Every registered id with its caps, in the table's own (unsorted) order.
std::vector<VideoEncoderDescriptor> list_video_encoders();

// Registers the built-in H.264 encoder ("videotoolbox_h264_tex"). Idempotent.
void register_builtin_video_encoders();

// The id of the encoder a recording uses.
std::string select_default_encoder_id();

}  // namespace app::encode
