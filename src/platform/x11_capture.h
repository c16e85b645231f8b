#pragma once
// Frames of one window or one display from the X server, through MIT-SHM.
// A window is read from its own backing pixmap (Composite), so a covered
// window still yields its own pixels; the cursor comes from XFixes. Only
// what changed is read again: the Damage extension says whether anything
// was drawn since the last frame, so a frozen source yields no new frames.
//
// Frames land in a small set of shared-memory segments that are handed out
// as PixelBuffers without a copy; a segment is reused once its buffer's last
// reference is released. When every segment is still held, a grab is skipped
// rather than allocating more.
//
// Threads: open, grab, close and connection() run on one thread at a time
// (the capture stream's sample queue), which owns the X connection. The
// frames may be held and released on any thread, also after close.

#include <memory>
#include <string>

#include "platform/capture_types.h"
#include "platform/pixel_buffer.h"
#include "platform/x11_connection.h"

namespace platform {

class X11FrameGrabber {
public:
    enum class Result {
        Frame,      // `out` holds a new frame
        Unchanged,  // nothing was drawn (nor the cursor moved) since the last frame
        Skipped,    // nothing this time: every buffer held, window unmapped or resizing
        Gone,       // the source, or the X server, went away; err says why
    };

    X11FrameGrabber();
    ~X11FrameGrabber();  // close()
    X11FrameGrabber(const X11FrameGrabber&) = delete;
    X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

    // Connects to $DISPLAY and prepares frames of width x height (the source
    // is scaled when its size differs); `buffers` bounds the frames in flight.
    bool open(const CaptureSource& source, int width, int height, bool showCursor, int buffers,
              std::string& err);
    // With a Frame, `captured_ns` (when given) is the steady clock at which
    // the server read the picture: the middle of the read's round trip.
    // A server that is stopped or hung holds it until the connection is
    // abandoned (connection()); it then returns Gone.
    Result grab(PixelBufferRef& out, std::string& err, int64_t* captured_ns = nullptr);
    void close();
    // The open connection, for another thread to bound or abandon a grab
    // that waits on it; null while closed.
    X11Connection::Handle connection() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Draws a premultiplied ARGB image (a cursor) over BGRA pixels at (x, y),
// clipped to the frame.
void blend_argb_premultiplied(uint8_t* bgra, int width, int height, size_t bytesPerRow,
                              const uint32_t* argb, int imageWidth, int imageHeight, int x, int y);

}  // namespace platform
