#include "platform/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11_connection.h"

namespace platform {

namespace x11_capture_detail {

// One SysV segment the server writes into. The X image describing it is
// used on the grabbing thread only; the mapping may outlive the grabber.
struct Segment {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    bool attached = false;
};

// Segments not in `idle` are held by a PixelBuffer; its release brings the
// segment back, or unmaps it once the grabber has closed.
struct SegmentPool {
    std::mutex mutex;
    std::vector<Segment*> idle;
    bool closed = false;
};

void unmap(Segment* seg) {
    if (seg->info.shmaddr && seg->info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(seg->info.shmaddr);
    seg->info.shmaddr = nullptr;
}

void destroyImage(Segment* seg) {
    if (seg->image) {
        seg->image->data = nullptr;  // the segment's memory is not Xlib's to free
        XDestroyImage(seg->image);
        seg->image = nullptr;
    }
}

// Maps a fresh segment's pages into this process now: the first read of each
// by the encoder's converter otherwise takes a page fault per 4 KiB (tens of
// milliseconds for a 1080p frame, more in a virtual machine) and, at 60
// frames/s, holds up the frames right after the start. One madvise does it
// for a fraction of what touching every page costs; writing every byte, as
// before, cost more than the rest of a 10 s capture.
void prefault(char* address, size_t size) {
#ifdef MADV_POPULATE_READ
    if (madvise(address, size, MADV_POPULATE_READ) == 0) return;
#endif
    // Kernels before 5.14.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < size; at += page) address[at] = 0;
}

bool createSegment(Display* d, Visual* visual, int depth, int width, int height, Segment& seg,
                   std::string& err) {
    seg.image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &seg.info,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!seg.image) {
        err = "XShmCreateImage failed";
        return false;
    }
    if (seg.image->bits_per_pixel != 32 || seg.image->byte_order != LSBFirst) {
        err = "unsupported X pixel layout (" + std::to_string(seg.image->bits_per_pixel) + " bits per pixel)";
        destroyImage(&seg);
        return false;
    }
    size_t size = static_cast<size_t>(seg.image->bytes_per_line) * static_cast<size_t>(height);
    seg.info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (seg.info.shmid < 0) {
        err = std::string("shmget failed: ") + std::strerror(errno);
        destroyImage(&seg);
        return false;
    }
    seg.info.shmaddr = static_cast<char*>(shmat(seg.info.shmid, nullptr, 0));
    if (seg.info.shmaddr == reinterpret_cast<char*>(-1)) {
        err = std::string("shmat failed: ") + std::strerror(errno);
        seg.info.shmaddr = nullptr;
        shmctl(seg.info.shmid, IPC_RMID, nullptr);
        destroyImage(&seg);
        return false;
    }
    seg.image->data = seg.info.shmaddr;
    prefault(seg.info.shmaddr, size);
    seg.info.readOnly = False;
    X11ErrorTrap trap(d);
    XShmAttach(d, &seg.info);
    bool failed = trap.failed();
    // Marked for removal now that both sides are attached: it goes with the
    // last detach, even if we crash.
    shmctl(seg.info.shmid, IPC_RMID, nullptr);
    if (failed) {
        err = "XShmAttach failed: " + trap.errorText();
        unmap(&seg);
        destroyImage(&seg);
        return false;
    }
    seg.attached = true;
    return true;
}

}  // namespace x11_capture_detail

using namespace x11_capture_detail;

struct X11FrameGrabber::Impl {
    std::unique_ptr<X11Connection> conn;
    Display* d = nullptr;
    CaptureSource source;
    int out_w = 0, out_h = 0;
    bool show_cursor = false;

    Window target = None;  // the window, or the root for a display
    Visual* visual = nullptr;
    int depth = 0;
    int src_x = 0, src_y = 0, src_w = 0, src_h = 0;

    // Window capture.
    bool redirected = false;
    Pixmap pixmap = None;
    bool pixmap_stale = true;
    bool mapped = true;
    bool gone = false;

    std::shared_ptr<SegmentPool> pool = std::make_shared<SegmentPool>();
    std::vector<Segment*> segments;  // all made, idle or held
    size_t max_segments = 2;         // made when needed, up to this many
    Segment staging;                 // source-sized, when scaling
    SwsContext* sws = nullptr;

    // What changed since the last read: the server reports damage to the
    // window (or the root), so a poll that saw none reads nothing. Without
    // the extension every poll reads.
    Damage damage = None;
    int damage_event_base = -1;
    bool damaged = true;  // the first poll always reads

    // Cursor, refetched when XFixes says it changed.
    int xfixes_event_base = -1;
    bool cursor_dirty = true;
    std::vector<uint32_t> cursor;
    int cursor_w = 0, cursor_h = 0, cursor_xhot = 0, cursor_yhot = 0;
    // Where the cursor was drawn into the last frame (frame coordinates of
    // its hot spot), and whether it showed there.
    int drawn_x = 0, drawn_y = 0;
    bool drawn_visible = false;

    // `queuedOnly`: a round trip just read what the server had sent.
    void processEvents(bool queuedOnly);
    bool refreshPixmap(std::string& err);
    bool ensureStaging(std::string& err);
    void fetchCursorImage();
    // The pointer's hot spot in frame coordinates; false when it is not on this screen.
    bool pointerPosition(int& x, int& y);
    bool cursorVisibleAt(int x, int y) const;
    void drawCursor(XImage* image, int x, int y);
    void closeAll();
};

void X11FrameGrabber::Impl::processEvents(bool queuedOnly) {
    while (!conn->lost() && (queuedOnly ? XEventsQueued(d, QueuedAlready) : XPending(d)) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (xfixes_event_base >= 0 && ev.type == xfixes_event_base + XFixesCursorNotify) {
            cursor_dirty = true;
            continue;
        }
        if (damage_event_base >= 0 && ev.type == damage_event_base + XDamageNotify) {
            damaged = true;
            continue;
        }
        switch (ev.type) {
            case ConfigureNotify:
                if (ev.xconfigure.window == target &&
                    (ev.xconfigure.width != src_w || ev.xconfigure.height != src_h)) {
                    pixmap_stale = true;
                }
                break;
            case UnmapNotify:
                if (ev.xunmap.window == target) mapped = false;
                break;
            case MapNotify:
                if (ev.xmap.window == target) {
                    mapped = true;
                    pixmap_stale = true;  // the server made new backing storage
                }
                break;
            case DestroyNotify:
                if (ev.xdestroywindow.window == target) gone = true;
                break;
            default:
                break;
        }
    }
}

bool X11FrameGrabber::Impl::refreshPixmap(std::string& err) {
    X11ErrorTrap trap(d);
    if (pixmap != None) XFreePixmap(d, pixmap);
    pixmap = None;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, target, &attrs) || trap.failed()) {
        gone = true;
        err = "window " + std::to_string(source.window_id) + " closed";
        return false;
    }
    if (attrs.map_state != IsViewable) {
        mapped = false;
        return false;
    }
    Pixmap p = XCompositeNameWindowPixmap(d, target);
    if (trap.failed()) return false;  // raced with an unmap; the next event tells
    pixmap = p;
    src_x = attrs.border_width;
    src_y = attrs.border_width;
    src_w = attrs.width;
    src_h = attrs.height;
    pixmap_stale = false;
    damaged = true;  // new storage: whatever it holds has not been read
    return true;
}

bool X11FrameGrabber::Impl::ensureStaging(std::string& err) {
    if (staging.image && staging.image->width == src_w && staging.image->height == src_h) return true;
    if (staging.image) {
        if (staging.attached) XShmDetach(d, &staging.info);
        XSync(d, False);
        unmap(&staging);
        destroyImage(&staging);
        staging = Segment{};
    }
    return createSegment(d, visual, depth, src_w, src_h, staging, err);
}

void X11FrameGrabber::Impl::fetchCursorImage() {
    if (!cursor_dirty) return;
    XFixesCursorImage* ci = XFixesGetCursorImage(d);
    if (!ci) return;
    cursor_w = ci->width;
    cursor_h = ci->height;
    cursor_xhot = ci->xhot;
    cursor_yhot = ci->yhot;
    cursor.resize(static_cast<size_t>(cursor_w) * static_cast<size_t>(cursor_h));
    // Xlib hands the 32-bit pixels over as longs.
    for (size_t i = 0; i < cursor.size(); ++i) cursor[i] = static_cast<uint32_t>(ci->pixels[i]);
    XFree(ci);
    cursor_dirty = false;
}

bool X11FrameGrabber::Impl::pointerPosition(int& x, int& y) {
    Window root_ret = None, child = None;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    X11ErrorTrap trap(d);  // the window may be going: the next poll's events tell
    if (!XQueryPointer(d, target, &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &mask) || trap.failed())
        return false;
    x = source.kind == CaptureSource::Kind::Window ? win_x : root_x - src_x;
    y = source.kind == CaptureSource::Kind::Window ? win_y : root_y - src_y;
    return true;
}

bool X11FrameGrabber::Impl::cursorVisibleAt(int x, int y) const {
    const int left = x - cursor_xhot, top = y - cursor_yhot;
    return !cursor.empty() && left < src_w && top < src_h && left + cursor_w > 0 && top + cursor_h > 0;
}

void X11FrameGrabber::Impl::drawCursor(XImage* image, int x, int y) {
    if (cursor.empty()) return;
    blend_argb_premultiplied(reinterpret_cast<uint8_t*>(image->data), image->width, image->height,
                             static_cast<size_t>(image->bytes_per_line), cursor.data(), cursor_w, cursor_h,
                             x - cursor_xhot, y - cursor_yhot);
}

void X11FrameGrabber::Impl::closeAll() {
    if (!conn) return;
    {
        X11Bound bound(*conn, "the capture's close");
        X11ErrorTrap trap(d);  // the window may be gone already
        if (damage != None) XDamageDestroy(d, damage);
        damage = None;
        if (redirected) XCompositeUnredirectWindow(d, target, CompositeRedirectAutomatic);
        if (pixmap != None) XFreePixmap(d, pixmap);
        if (xfixes_event_base >= 0) XFixesSelectCursorInput(d, DefaultRootWindow(d), 0);
        for (Segment* seg : segments) {
            if (seg->attached) XShmDetach(d, &seg->info);
            seg->attached = false;
            destroyImage(seg);
        }
        if (staging.image && staging.attached) XShmDetach(d, &staging.info);
        trap.failed();
    }
    unmap(&staging);
    destroyImage(&staging);
    staging = Segment{};
    std::vector<Segment*> idle;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->closed = true;
        idle.swap(pool->idle);
    }
    for (Segment* seg : idle) {
        unmap(seg);
        delete seg;
    }
    segments.clear();
    if (sws) sws_freeContext(sws);
    sws = nullptr;
    redirected = false;
    pixmap = None;
    conn.reset();
    d = nullptr;
}

X11FrameGrabber::X11FrameGrabber() = default;

X11FrameGrabber::~X11FrameGrabber() { close(); }

bool X11FrameGrabber::open(const CaptureSource& source, int width, int height, bool showCursor,
                           int buffers, std::string& err) {
    close();
    if (width < 1 || height < 1) {
        err = "invalid frame size " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->conn = X11Connection::open(err);
    if (!impl->conn) return false;
    Display* d = impl->d = impl->conn->display();
    impl->source = source;
    impl->out_w = width;
    impl->out_h = height;
    // From here on, closeAll() undoes whatever was set up.
    struct Guard {
        std::unique_ptr<Impl>& impl;
        ~Guard() {
            if (impl) impl->closeAll();
        }
    } guard{impl};
    std::optional<X11Bound> bound(std::in_place, *impl->conn, "the capture's set-up");

    if (!XShmQueryExtension(d)) {
        err = "the X server has no MIT-SHM extension";
        return false;
    }
    X11ErrorTrap trap(d);
    if (source.kind == CaptureSource::Kind::Window) {
        int event_base = 0, error_base = 0, major = 0, minor = 2;
        if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
            !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) {
            err = "the X server has no Composite extension (0.2 or later)";
            return false;
        }
        impl->target = static_cast<Window>(source.window_id);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, impl->target, &attrs) || trap.failed()) {
            err = "window " + std::to_string(source.window_id) + " not found";
            return false;
        }
        impl->visual = attrs.visual;
        impl->depth = attrs.depth;
        impl->src_x = impl->src_y = attrs.border_width;
        impl->src_w = attrs.width;
        impl->src_h = attrs.height;
        impl->mapped = attrs.map_state == IsViewable;
        XSelectInput(d, impl->target, StructureNotifyMask);
        XCompositeRedirectWindow(d, impl->target, CompositeRedirectAutomatic);
        if (trap.failed()) {
            err = "cannot redirect window " + std::to_string(source.window_id) + ": " + trap.errorText();
            return false;
        }
        impl->redirected = true;
    } else {
        impl->target = DefaultRootWindow(d);
        impl->visual = DefaultVisual(d, DefaultScreen(d));
        impl->depth = DefaultDepth(d, DefaultScreen(d));
        impl->src_x = source.x;
        impl->src_y = source.y;
        impl->src_w = source.width;
        impl->src_h = source.height;
        int root_w = DisplayWidth(d, DefaultScreen(d)), root_h = DisplayHeight(d, DefaultScreen(d));
        if (impl->src_w < 1 || impl->src_h < 1 || impl->src_x < 0 || impl->src_y < 0 ||
            impl->src_x + impl->src_w > root_w || impl->src_y + impl->src_h > root_h) {
            err = "display area lies outside the screen";
            return false;
        }
    }
    Visual* v = impl->visual;
    if (!v || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF ||
        (impl->depth != 24 && impl->depth != 32)) {
        err = "unsupported X visual (depth " + std::to_string(impl->depth) + "); a 24- or 32-bit BGR visual is needed";
        return false;
    }

    {
        int event_base = 0, error_base = 0, major = 1, minor = 1;
        if (XDamageQueryExtension(d, &event_base, &error_base) && XDamageQueryVersion(d, &major, &minor)) {
            // Damage to a window covers what is drawn into its children too.
            impl->damage = XDamageCreate(d, impl->target, XDamageReportNonEmpty);
            impl->damage_event_base = event_base;
        }
    }

    if (showCursor) {
        int event_base = 0, error_base = 0;
        if (XFixesQueryExtension(d, &event_base, &error_base)) {
            impl->xfixes_event_base = event_base;
            impl->show_cursor = true;
            XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
        }
    }

    // Two to start with; more only when the consumers hold on to frames
    // (a capture read by an encoder holds several, one read at once does not).
    impl->max_segments = static_cast<size_t>(std::max(buffers, 2));
    for (int i = 0; i < 2; ++i) {
        auto seg = std::make_unique<Segment>();
        if (!createSegment(d, impl->visual, impl->depth, width, height, *seg, err)) return false;
        impl->segments.push_back(seg.get());
        impl->pool->idle.push_back(seg.release());
    }
    if (trap.failed()) {
        err = "X capture set-up failed: " + trap.errorText();
        return false;
    }
    bound.reset();
    if (impl->conn->lost()) {
        err = impl->conn->lostText();
        return false;
    }
    impl_ = std::move(impl);
    return true;
}

X11Connection::Handle X11FrameGrabber::connection() const { return impl_ ? impl_->conn->handle() : nullptr; }

X11FrameGrabber::Result X11FrameGrabber::grab(PixelBufferRef& out, std::string& err, int64_t* captured_ns) {
    Impl* im = impl_.get();
    if (!im) {
        err = "capture is not open";
        return Result::Gone;
    }
    // The server went away: nothing more will come from it.
    if (im->conn->lost()) {
        err = im->conn->lostText();
        return Result::Gone;
    }
    const bool is_window = im->source.kind == CaptureSource::Kind::Window;
    // With the cursor drawn, the pointer query's round trip also brings in
    // the events that wait; without it the connection is asked for them.
    int cursor_x = 0, cursor_y = 0;
    const bool pointer_known = im->show_cursor && im->pointerPosition(cursor_x, cursor_y);
    im->processEvents(im->show_cursor);
    if (is_window) {
        if (im->gone) {
            err = "window " + std::to_string(im->source.window_id) + " closed";
            return Result::Gone;
        }
        if (!im->mapped) return Result::Skipped;
        if (im->pixmap_stale && !im->refreshPixmap(err)) return im->gone ? Result::Gone : Result::Skipped;
    }

    // A moved or reshaped cursor is new content as much as a repaint is.
    bool cursor_shown = false;
    if (im->show_cursor) {
        const bool reshaped = im->cursor_dirty;
        im->fetchCursorImage();
        cursor_shown = pointer_known && im->cursorVisibleAt(cursor_x, cursor_y);
        const bool moved = cursor_shown != im->drawn_visible ||
                           (cursor_shown && (cursor_x != im->drawn_x || cursor_y != im->drawn_y));
        if (moved || (reshaped && cursor_shown)) im->damaged = true;
    }
    if (!im->damaged) return Result::Unchanged;

    Segment* seg = nullptr;
    {
        std::lock_guard<std::mutex> lock(im->pool->mutex);
        if (!im->pool->idle.empty()) {
            seg = im->pool->idle.back();
            im->pool->idle.pop_back();
        }
    }
    if (!seg && im->segments.size() < im->max_segments) {
        auto made = std::make_unique<Segment>();
        std::string ignored;  // out of shared memory: wait for one to come back
        if (createSegment(im->d, im->visual, im->depth, im->out_w, im->out_h, *made, ignored)) {
            seg = made.release();
            im->segments.push_back(seg);
        }
    }
    if (!seg) return Result::Skipped;
    auto give_back = [&] {
        std::lock_guard<std::mutex> lock(im->pool->mutex);
        im->pool->idle.push_back(seg);
    };

    const bool direct = im->src_w == im->out_w && im->src_h == im->out_h;
    if (!direct && !im->ensureStaging(err)) {
        give_back();
        return Result::Gone;
    }
    XImage* image = direct ? seg->image : im->staging.image;
    Drawable drawable = is_window ? im->pixmap : im->target;
    // Cleared before the read: drawing from here on is reported again.
    // Without the Damage extension nothing would report it, so every poll reads.
    if (im->damage != None) {
        XDamageSubtract(im->d, im->damage, None, None);
        im->damaged = false;
    }
    bool ok;
    const auto sent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point answered;
    {
        X11ErrorTrap trap(im->d);
        ok = XShmGetImage(im->d, drawable, image, im->src_x, im->src_y, AllPlanes);
        answered = std::chrono::steady_clock::now();
        if (ok && cursor_shown) im->drawCursor(image, cursor_x, cursor_y);
        ok = ok && !trap.failed();
        if (!ok && !is_window) err = "XShmGetImage failed: " + trap.errorText();
    }
    im->drawn_x = cursor_x;
    im->drawn_y = cursor_y;
    im->drawn_visible = cursor_shown;
    if (!ok) {
        im->damaged = true;
        give_back();
        if (im->conn->lost()) {
            err = im->conn->lostText();
            return Result::Gone;
        }
        if (!is_window) return Result::Gone;
        // Resized or remapped under us, or closed: a fresh pixmap tells which.
        im->pixmap_stale = true;
        if (!im->refreshPixmap(err) && im->gone) return Result::Gone;
        return Result::Skipped;
    }

    if (!direct) {
        im->sws = sws_getCachedContext(im->sws, im->src_w, im->src_h, AV_PIX_FMT_BGRA, im->out_w, im->out_h,
                                       AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!im->sws) {
            give_back();
            err = "cannot scale " + std::to_string(im->src_w) + "x" + std::to_string(im->src_h);
            return Result::Gone;
        }
        const uint8_t* src[4] = {reinterpret_cast<uint8_t*>(image->data), nullptr, nullptr, nullptr};
        int src_stride[4] = {image->bytes_per_line, 0, 0, 0};
        uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(seg->image->data), nullptr, nullptr, nullptr};
        int dst_stride[4] = {seg->image->bytes_per_line, 0, 0, 0};
        sws_scale(im->sws, src, src_stride, 0, im->src_h, dst, dst_stride);
    }

    std::shared_ptr<SegmentPool> pool = im->pool;
    PixelBuffer* buffer = PixelBuffer::createWithBytes(
        im->out_w, im->out_h, static_cast<size_t>(seg->image->bytes_per_line),
        reinterpret_cast<uint8_t*>(seg->info.shmaddr), [pool, seg] {
            {
                std::lock_guard<std::mutex> lock(pool->mutex);
                if (!pool->closed) {
                    pool->idle.push_back(seg);
                    return;
                }
            }
            unmap(seg);
            delete seg;
        });
    if (!buffer) {
        give_back();
        err = "out of memory";
        return Result::Gone;
    }
    out = PixelBufferRef::adopt(buffer);
    if (captured_ns) {
        // The server copied the pixels somewhere between the request and its
        // answer, which a busy server may take a while to give.
        *captured_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (sent + (answered - sent) / 2).time_since_epoch())
                           .count();
    }
    return Result::Frame;
}

void X11FrameGrabber::close() {
    if (impl_) impl_->closeAll();
    impl_.reset();
}

void blend_argb_premultiplied(uint8_t* bgra, int width, int height, size_t bytesPerRow,
                              const uint32_t* argb, int imageWidth, int imageHeight, int x, int y) {
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(width, x + imageWidth), y1 = std::min(height, y + imageHeight);
    for (int py = y0; py < y1; ++py) {
        uint8_t* row = bgra + static_cast<size_t>(py) * bytesPerRow;
        const uint32_t* src_row = argb + static_cast<size_t>(py - y) * static_cast<size_t>(imageWidth);
        for (int px = x0; px < x1; ++px) {
            uint32_t s = src_row[px - x];
            uint32_t a = s >> 24;
            if (a == 0) continue;
            uint8_t* p = row + static_cast<size_t>(px) * 4;
            uint32_t inv = 255 - a;
            p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (s & 0xFF) + (p[0] * inv + 127) / 255));
            p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((s >> 8) & 0xFF) + (p[1] * inv + 127) / 255));
            p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((s >> 16) & 0xFF) + (p[2] * inv + 127) / 255));
            p[3] = 255;
        }
    }
}

}  // namespace platform
