/*
 * fisheyedewarp.cpp - the fisheyedewarp element.
 *
 * How a frame goes through:
 *  1. Caps: the source pad offers the sink pad's format at any size; downstream (for
 *     example a capsfilter) chooses the size, 1280x720 when it leaves the size free.
 *     set_info describes both frames to the engine (input and output together, since the
 *     output takes the input's layout) and places the fisheye circle: given by the
 *     properties, or marked to be found on the next frame when radius is 0.
 *  2. Each buffer: the controlled properties are brought up to the buffer's stream time;
 *     the frame is copied into the engine's input buffer (one block when the rows are
 *     packed on both sides, else row by row); a pending circle search runs on it; the
 *     engine renders one frame from its snapshot of the options; the result is copied the
 *     same way into the output buffer, in one pass (BGRx and BGRA get an opaque fourth
 *     byte in that pass, which the engine does not write). A large copy is shared with
 *     a helper thread (fisheyedewarp_copier.h): the engine's workers are idle meanwhile.
 *  3. Properties and navigation events go straight into the engine's live options, under
 *     the element's lock, from whatever thread they come; the next frame to start
 *     rendering picks them up, a frame already rendering is not disturbed. The engine
 *     writes back what it refused or corrected; every property whose value then differs
 *     from what was asked or from what it was is notified. The properties of one
 *     g_object_set (or one controller update) reach the same frame: a frame waits for a
 *     set in progress.
 *
 * Locks: m_frameLock keeps one frame's copy-in, render and copy-out together against a
 * change of formats or of the rendering path; m_lock guards the option record and the
 * element's settings, and is held while the engine renders (so its snapshot of the
 * options never catches a set half done). Order: m_frameLock, then m_lock, then the
 * engine's own locks. Notifications and bus messages are sent after m_lock is released.
 */
#include "fisheyedewarp.h"

#include <gst/base/gstbasetransform.h>
#include <gst/video/navigation.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <new>

#include "fisheye.h"
#include "fisheyedewarp_copier.h"
#include "fisheyedewarp_formats.h"
#include "fisheyedewarp_steer.h"

GST_DEBUG_CATEGORY_STATIC(fisheyedewarp_debug);
#define GST_CAT_DEFAULT fisheyedewarp_debug

namespace {

constexpr gint kDefaultWidth = 1280, kDefaultHeight = 720;
constexpr uint32_t kViewMask = fofTilt | fofPan | fofZoom | fofOffset;

enum {
    PROP_0,
    PROP_TILT,
    PROP_PAN,
    PROP_ROTATE,
    PROP_ZOOM,
    PROP_INTERPOLATION,
    PROP_UPSIDE_DOWN,
    PROP_LIMIT_VIEW,
    PROP_CENTER_X,
    PROP_CENTER_Y,
    PROP_RADIUS,
    PROP_THRESHOLD,
    PROP_OFFSET_X,
    PROP_OFFSET_Y,
    PROP_ACCELERATION,
    PROP_N
};

GParamSpec* s_props[PROP_N];

// The value every property shows, taken together so that changes can be found.
using TPropValues = std::array<int64_t, PROP_N>;

}  // namespace

struct _GstFisheyeDewarp {
    GstVideoFilter parent;

    // std::mutex rather than GMutex: the thread checker sees its hand-overs (GLib's wait on
    // futexes it cannot see), so the element's own locking stays checked.
    std::mutex m_frameLock;
    std::mutex m_lock;
    FISHEYE_HANDLE m_hFisheye;
    TFisheyeOptions m_Options;    // what the engine has (after its write-back)
    gboolean m_bLimitView;        // the property; the engine gets it once it can check a view
    gboolean m_bAutoCircle;       // radius 0: find the circle on the first frame after caps
    gboolean m_bCentreFromFrame;  // centre -1: the middle of the input frame
    gboolean m_bConfigured;       // the engine has both frame descriptions
    gboolean m_bDetectPending;    // find the circle on the next frame
    // Frames and circle: m_uStateGen counts their changes, m_uRenderedGen is the count the
    // engine's last rendered frame had (its fallback state, see limitActive).
    guint m_uStateGen, m_uRenderedGen;
    gint m_iOutWidth, m_iOutHeight;
    gboolean m_bOpaqueFourth;  // BGRx / BGRA: set the byte the engine leaves alone
    TSteerState m_Steer;
    // Property sets in progress (one per thread inside g_object_set and the like): a frame
    // waits for them, so the properties of one call land in the same frame.
    int m_iOpenBatches;
    std::condition_variable m_batchClosed;
    TFrameCopier m_Copier;  // the frame copies in and out, under m_frameLock
};

G_DEFINE_TYPE(GstFisheyeDewarp, gst_fisheye_dewarp, GST_TYPE_VIDEO_FILTER)

GType gst_fisheye_dewarp_interpolation_get_type(void) {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {{fimNearest, "Nearest neighbour", "nearest"},
                                            {fimBilinear, "Bilinear", "bilinear"},
                                            {fimBicubic, "Bicubic", "bicubic"},
                                            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstFisheyeDewarpInterpolation", values));
    }
    return type;
}

namespace {

TPropValues capture(const GstFisheyeDewarp* self) {
    const TFisheyeOptions& o = self->m_Options;
    TPropValues v{};
    v[PROP_TILT] = o.iTilt;
    v[PROP_PAN] = o.iPan;
    v[PROP_ROTATE] = o.iRotate;
    v[PROP_ZOOM] = o.dwZoom;
    v[PROP_INTERPOLATION] = o.dwInterpolation;
    v[PROP_UPSIDE_DOWN] = o.bUpsideDown;
    v[PROP_LIMIT_VIEW] = self->m_bLimitView;
    v[PROP_CENTER_X] = o.iCenterX;
    v[PROP_CENTER_Y] = o.iCenterY;
    v[PROP_RADIUS] = o.dwRadius;
    v[PROP_THRESHOLD] = o.dwThreshold;
    v[PROP_OFFSET_X] = o.iOffsetX;
    v[PROP_OFFSET_Y] = o.iOffsetY;
    v[PROP_ACCELERATION] = o.bAcceleration;
    return v;
}

guint32 differing(const TPropValues& a, const TPropValues& b) {
    guint32 bits = 0;
    for (int id = 1; id < PROP_N; ++id)
        if (a[id] != b[id]) bits |= 1u << id;
    return bits;
}

void notifyProps(GstFisheyeDewarp* self, guint32 bits) {
    for (int id = 1; id < PROP_N; ++id)
        if (bits & (1u << id)) g_object_notify_by_pspec(G_OBJECT(self), s_props[id]);
}

// The view-limiting check needs the frames and the circle, and when it refuses a view the
// engine falls back to the state of its last rendered frame (frames, circle and all). So
// it is off until a frame has been rendered with the current frames and circle: before
// that, the fallback would bring back old frame descriptions (or none). The first frame
// then catches up on the check (renderFrame).
bool snapshotCurrent(const GstFisheyeDewarp* self) {
    return self->m_uRenderedGen == self->m_uStateGen;
}

bool limitActive(const GstFisheyeDewarp* self) {
    return self->m_bLimitView && self->m_bConfigured && !self->m_bDetectPending &&
           snapshotCurrent(self);
}

// Leaves out the groups that would hand the engine a placeholder: the circle before it is
// known (radius 0, centre still to be taken from the frame).
uint32_t withoutPlaceholders(const GstFisheyeDewarp* self, uint32_t mask) {
    if (self->m_Options.dwRadius == 0) mask &= ~uint32_t(fofRadius);
    if (self->m_Options.iCenterX < 0 || self->m_Options.iCenterY < 0) mask &= ~uint32_t(fofCenter);
    return mask;
}

// Hands the groups of mask to the engine and returns its result; the engine writes what
// it kept back into m_Options. Call with m_lock held.
int32_t applyLocked(GstFisheyeDewarp* self, uint32_t mask) {
    self->m_Options.dwFlags = withoutPlaceholders(self, mask);
    self->m_Options.bLimitView = limitActive(self) ? 1 : 0;
    const int32_t r = Fisheye_SetOptions(self->m_hFisheye, &self->m_Options);
    if (r != 0) GST_INFO_OBJECT(self, "engine options 0x%x: result %d", unsigned(mask), int(r));
    return r;
}

// Applies mask after the caller has written the requested values, and returns the
// properties to notify: those changed since prior and those the engine corrected.
guint32 applyAndCompare(GstFisheyeDewarp* self, uint32_t mask, const TPropValues& prior,
                        int32_t* result = nullptr) {
    const TPropValues requested = capture(self);
    const int32_t r = applyLocked(self, mask);
    if (result) *result = r;
    const TPropValues after = capture(self);
    return differing(prior, after) | differing(requested, after);
}

// ---- property sets that belong together ----
//
// GObject sets the properties of one call (g_object_set, a controller's values for one
// time) with notifications held, and hands them all over when the call ends
// (dispatch_properties_changed). The first property set opens a batch on its thread; the
// hand-over closes it. A frame about to render waits (a bounded time, should notifications
// be held on purpose) until no batch is open.

constexpr auto kBatchWait = std::chrono::milliseconds(200);
thread_local std::vector<GstFisheyeDewarp*> t_openBatches;

void openBatch(GstFisheyeDewarp* self) {
    if (std::find(t_openBatches.begin(), t_openBatches.end(), self) != t_openBatches.end()) return;
    t_openBatches.push_back(self);
    std::lock_guard<std::mutex> l(self->m_lock);
    ++self->m_iOpenBatches;
}

void closeBatch(GstFisheyeDewarp* self) {
    auto it = std::find(t_openBatches.begin(), t_openBatches.end(), self);
    if (it == t_openBatches.end()) return;
    t_openBatches.erase(it);
    {
        std::lock_guard<std::mutex> l(self->m_lock);
        --self->m_iOpenBatches;
    }
    self->m_batchClosed.notify_all();
}

void gst_fisheye_dewarp_dispatch_properties_changed(GObject* object, guint n, GParamSpec** pspecs) {
    closeBatch(GST_FISHEYE_DEWARP(object));
    G_OBJECT_CLASS(gst_fisheye_dewarp_parent_class)->dispatch_properties_changed(object, n, pspecs);
}

// Waits until no property set is in progress (or kBatchWait has passed). Call with m_lock
// held through lock.
void waitForBatches(GstFisheyeDewarp* self, std::unique_lock<std::mutex>& lock) {
    self->m_batchClosed.wait_for(lock, kBatchWait, [self] { return self->m_iOpenBatches == 0; });
}

// Switches between the accelerated and the software path; the engine keeps software when
// the accelerated path cannot be had, which the element reports as a warning.
void setAcceleration(GstFisheyeDewarp* self, gboolean on) {
    self->m_frameLock.lock();
    self->m_lock.lock();
    const TPropValues prior = capture(self);
    self->m_Options.bAcceleration = on ? 1 : 0;
    int32_t r = 0;
    const guint32 bits = applyAndCompare(self, fofAcceleration, prior, &r);
    const bool fellBack = on && !self->m_Options.bAcceleration;
    self->m_lock.unlock();
    self->m_frameLock.unlock();
    if (fellBack)
        GST_ELEMENT_WARNING(
            self, RESOURCE, SETTINGS,
            ("Acceleration is not available here; rendering in software."),
            ("the engine's accelerated path failed with result %d (0x%x)", int(r), unsigned(r)));
    notifyProps(self, bits);
}

void gst_fisheye_dewarp_set_property(GObject* object, guint id, const GValue* value,
                                     GParamSpec* pspec) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(object);
    if (id == PROP_ACCELERATION) {
        // A frame waiting for this thread's batch holds the frame lock the switch needs:
        // the properties set so far go to that frame.
        closeBatch(self);
        g_object_notify_by_pspec(object, pspec);
        setAcceleration(self, g_value_get_boolean(value));
        return;
    }
    // Always a notification, so the end of the call is handed over and closes the batch
    // (at once when notifications are not being held).
    openBatch(self);
    g_object_notify_by_pspec(object, pspec);
    self->m_lock.lock();
    const TPropValues prior = capture(self);
    TFisheyeOptions& o = self->m_Options;
    uint32_t mask = 0;
    switch (id) {
        case PROP_TILT:
            o.iTilt = g_value_get_int(value), mask = fofTilt;
            break;
        case PROP_PAN:
            o.iPan = g_value_get_int(value), mask = fofPan;
            break;
        case PROP_ROTATE:
            o.iRotate = g_value_get_int(value), mask = fofRotate;
            break;
        case PROP_ZOOM:
            o.dwZoom = g_value_get_uint(value), mask = fofZoom;
            break;
        case PROP_INTERPOLATION:
            o.dwInterpolation = uint32_t(g_value_get_enum(value)), mask = fofInterpolation;
            break;
        case PROP_UPSIDE_DOWN:
            o.bUpsideDown = g_value_get_boolean(value) ? 1 : 0, mask = fofUpsideDown;
            break;
        case PROP_LIMIT_VIEW:
            // Turning the limit on brings the current view inside the circle at once.
            self->m_bLimitView = g_value_get_boolean(value);
            mask = self->m_bLimitView ? kViewMask : 0;
            break;
        case PROP_CENTER_X:
        case PROP_CENTER_Y:
            (id == PROP_CENTER_X ? o.iCenterX : o.iCenterY) = g_value_get_int(value);
            self->m_bCentreFromFrame = o.iCenterX < 0 || o.iCenterY < 0;
            if (self->m_bCentreFromFrame && self->m_bConfigured) {
                GstVideoInfo* in = &GST_VIDEO_FILTER(self)->in_info;
                o.iCenterX = GST_VIDEO_INFO_WIDTH(in) / 2;
                o.iCenterY = GST_VIDEO_INFO_HEIGHT(in) / 2;
            }
            mask = fofCenter;
            ++self->m_uStateGen;
            break;
        case PROP_RADIUS:
            o.dwRadius = g_value_get_uint(value);
            self->m_bAutoCircle = o.dwRadius == 0;
            if (self->m_bAutoCircle && self->m_bConfigured) self->m_bDetectPending = TRUE;
            mask = fofRadius;
            ++self->m_uStateGen;
            break;
        case PROP_THRESHOLD:
            o.dwThreshold = g_value_get_uint(value), mask = fofThreshold;
            break;
        case PROP_OFFSET_X:
            o.iOffsetX = g_value_get_int(value), mask = fofOffset;
            break;
        case PROP_OFFSET_Y:
            o.iOffsetY = g_value_get_int(value), mask = fofOffset;
            break;
        default:
            self->m_lock.unlock();
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            return;
    }
    const guint32 bits = applyAndCompare(self, mask, prior);
    self->m_lock.unlock();
    notifyProps(self, bits);
}

void gst_fisheye_dewarp_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(object);
    if (id == 0 || id >= PROP_N) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    self->m_lock.lock();
    const int64_t v = capture(self)[id];
    self->m_lock.unlock();
    switch (G_PARAM_SPEC_VALUE_TYPE(pspec)) {
        case G_TYPE_INT:
            g_value_set_int(value, gint(v));
            break;
        case G_TYPE_UINT:
            g_value_set_uint(value, guint(v));
            break;
        case G_TYPE_BOOLEAN:
            g_value_set_boolean(value, v != 0);
            break;
        default:
            g_value_set_enum(value, gint(v));
            break;
    }
}

// ---- caps ----

// Any size on the other side, same format; the pixel aspect ratio is the output's own.
GstCaps* gst_fisheye_dewarp_transform_caps(GstBaseTransform* trans, GstPadDirection direction,
                                           GstCaps* caps, GstCaps* filter) {
    GstCaps* ret = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
        gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE,
                          1, G_MAXINT, nullptr);
        gst_structure_remove_field(s, "pixel-aspect-ratio");
        ret = gst_caps_merge_structure_full(ret, s,
                                            gst_caps_features_copy(gst_caps_get_features(caps, i)));
    }
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, ret, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(ret);
        ret = both;
    }
    GST_DEBUG_OBJECT(trans, "%s %" GST_PTR_FORMAT " -> %" GST_PTR_FORMAT,
                     direction == GST_PAD_SINK ? "sink" : "src", caps, ret);
    return ret;
}

// Caps GStreamer itself cannot describe as a frame (a size whose bytes do not fit) fail in
// GStreamer's own negotiation, before set_info, with no word on the bus; this says why.
// Returns true when it posted.
bool postIfUndescribable(GstBaseTransform* trans, GstCaps* caps) {
    GstVideoInfo info;
    if (!caps || !gst_caps_is_fixed(caps) || gst_video_info_from_caps(&info, caps)) return false;
    gchar* text = gst_caps_to_string(caps);
    GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION,
                      ("fisheyedewarp cannot take %s: no frame of that size can be described "
                       "(too large).",
                       text),
                      (nullptr));
    g_free(text);
    return true;
}

GstCaps* gst_fisheye_dewarp_fixate_caps(GstBaseTransform* trans, GstPadDirection direction,
                                        GstCaps* caps, GstCaps* othercaps) {
    othercaps = gst_caps_truncate(gst_caps_make_writable(othercaps));
    if (direction == GST_PAD_SINK && !gst_caps_is_empty(othercaps)) {
        GstStructure* s = gst_caps_get_structure(othercaps, 0);
        gst_structure_fixate_field_nearest_int(s, "width", kDefaultWidth);
        gst_structure_fixate_field_nearest_int(s, "height", kDefaultHeight);
        if (gst_structure_has_field(s, "pixel-aspect-ratio"))
            gst_structure_fixate_field_nearest_fraction(s, "pixel-aspect-ratio", 1, 1);
        else
            gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    }
    GST_DEBUG_OBJECT(trans, "fixating %" GST_PTR_FORMAT " against %" GST_PTR_FORMAT, othercaps,
                     caps);
    othercaps = gst_caps_fixate(othercaps);
    postIfUndescribable(trans, othercaps);
    return othercaps;
}

// Caps the element cannot take fail negotiation before they reach set_info; this says why
// on the bus, where a user of gst-launch-1.0 sees it.
GstPadProbeReturn refuseCapsClearly(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstCaps* templ = gst_pad_get_pad_template_caps(pad);
    const bool ok = gst_caps_can_intersect(caps, templ);
    gst_caps_unref(templ);
    if (!ok) {
        gchar* text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(data, CORE, NEGOTIATION,
                          ("fisheyedewarp takes raw video in BGRx, BGRA, BGR, YUY2 or UYVY; it "
                           "was offered %s. Put videoconvert before it.",
                           text),
                          ("caps %" GST_PTR_FORMAT " do not match the sink template", caps));
        g_free(text);
    }
    return GST_PAD_PROBE_OK;
}

gboolean gst_fisheye_dewarp_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps* outcaps) {
    if (GST_BASE_TRANSFORM_CLASS(gst_fisheye_dewarp_parent_class)->set_caps(trans, incaps, outcaps))
        return TRUE;
    if (!postIfUndescribable(trans, incaps)) postIfUndescribable(trans, outcaps);
    return FALSE;
}

gboolean gst_fisheye_dewarp_set_info(GstVideoFilter* filter, GstCaps* incaps, GstVideoInfo* in_info,
                                     GstCaps* outcaps, GstVideoInfo* out_info) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(filter);
    (void)outcaps;
    if (GST_VIDEO_INFO_IS_INTERLACED(in_info)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("fisheyedewarp takes progressive video only; put deinterlace before "
                           "it."),
                          ("interlaced caps %" GST_PTR_FORMAT, incaps));
        return FALSE;
    }
    const uint32_t pf = fisheyeFormatOf(GST_VIDEO_INFO_FORMAT(in_info));
    TVImage in, out;
    if (GST_VIDEO_INFO_FORMAT(out_info) != GST_VIDEO_INFO_FORMAT(in_info) ||
        !fisheyeDescribe(pf, GST_VIDEO_INFO_WIDTH(in_info), GST_VIDEO_INFO_HEIGHT(in_info), &in) ||
        !fisheyeDescribe(pf, GST_VIDEO_INFO_WIDTH(out_info), GST_VIDEO_INFO_HEIGHT(out_info),
                         &out)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("fisheyedewarp cannot convert %s to %s.", GST_VIDEO_INFO_NAME(in_info),
                           GST_VIDEO_INFO_NAME(out_info)),
                          ("caps %" GST_PTR_FORMAT, incaps));
        return FALSE;
    }

    self->m_frameLock.lock();
    self->m_lock.lock();
    const TPropValues prior = capture(self);
    TFisheyeOptions& o = self->m_Options;
    o.tInFormat = in;
    o.tOutFormat = out;
    uint32_t mask = fofInFormat | fofOutFormat | fofCenter | fofRadius;
    if (self->m_bCentreFromFrame) {
        o.iCenterX = int32_t(in.dwWidth / 2);
        o.iCenterY = int32_t(in.dwHeight / 2);
    }
    // Frames first, with no view check (it needs them, and the circle); then the check.
    self->m_bConfigured = FALSE;
    ++self->m_uStateGen;
    int32_t r = 0;
    guint32 bits = applyAndCompare(self, mask, prior, &r);
    self->m_bConfigured = r == 0;
    self->m_bDetectPending = self->m_bConfigured && self->m_bAutoCircle;
    self->m_iOutWidth = GST_VIDEO_INFO_WIDTH(out_info);
    self->m_iOutHeight = GST_VIDEO_INFO_HEIGHT(out_info);
    self->m_bOpaqueFourth = pf == pfRGB32;
    self->m_lock.unlock();
    self->m_frameLock.unlock();
    notifyProps(self, bits);
    GST_INFO_OBJECT(self, "%ux%u %s -> %ux%u: result %d, circle %s", in.dwWidth, in.dwHeight,
                    GST_VIDEO_INFO_NAME(in_info), out.dwWidth, out.dwHeight, int(r),
                    self->m_bDetectPending ? "to be found" : "given");
    if (r != 0) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("The fisheye engine refused a %ux%u %s input with a %ux%u output "
                           "(result %d).",
                           in.dwWidth, in.dwHeight, GST_VIDEO_INFO_NAME(in_info), out.dwWidth,
                           out.dwHeight, int(r)),
                          (nullptr));
        return FALSE;
    }
    return TRUE;
}

// ---- frames ----

void gst_fisheye_dewarp_before_transform(GstBaseTransform* trans, GstBuffer* buffer) {
    const GstClockTime ts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(ts)) return;
    const GstClockTime st = gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, ts);
    if (GST_CLOCK_TIME_IS_VALID(st)) gst_object_sync_values(GST_OBJECT(trans), st);
}

// The first frame with new frames or a new circle while the view is limited. The engine
// checks a view against its last rendered frame and walks a refused one back from there,
// so it first renders the straight view (tilt, pan and offsets 0, zoom 100) with the
// current frames and circle; then the wanted view is checked from that one, corrected
// where it must be, and rendered. Call with m_lock held; adds the properties to notify.
int32_t renderFirstLimited(GstFisheyeDewarp* self, guint32* bits) {
    TFisheyeOptions& o = self->m_Options;
    const TPropValues prior = capture(self);
    const TFisheyeOptions wanted = o;
    o.iTilt = o.iPan = o.iOffsetX = o.iOffsetY = 0;
    o.dwZoom = 100;
    applyLocked(self, kViewMask);  // not checked: the fallback state is not current yet
    const guint gen = self->m_uStateGen;
    int32_t r = Fisheye_OneFrame(self->m_hFisheye);
    if (r == 0) self->m_uRenderedGen = gen;
    o.iTilt = wanted.iTilt, o.iPan = wanted.iPan, o.dwZoom = wanted.dwZoom;
    o.iOffsetX = wanted.iOffsetX, o.iOffsetY = wanted.iOffsetY;
    *bits |= applyAndCompare(self, kViewMask, prior);
    return r == 0 ? Fisheye_OneFrame(self->m_hFisheye) : r;
}

// Copies the frame into the engine, finds the circle when that is pending, renders and
// copies the result out. Returns GST_FLOW_ERROR (with a bus error) on an engine failure.
GstFlowReturn renderFrame(GstFisheyeDewarp* self, GstVideoFrame* inFrame, GstVideoFrame* outFrame) {
    self->m_frameLock.lock();
    self->m_lock.lock();
    const TVImage in = self->m_Options.tInFormat;
    const TVImage out = self->m_Options.tOutFormat;
    const bool detect = self->m_bDetectPending;
    self->m_lock.unlock();

    const char* step = "Fisheye_LockInBuffer";
    void* p = nullptr;
    int32_t r = Fisheye_LockInBuffer(self->m_hFisheye, &p);
    if (r == 0) {
        const size_t rowBytes =
            std::min(fisheyeRowBytes(in), size_t(GST_VIDEO_FRAME_COMP_PSTRIDE(inFrame, 0)) *
                                              GST_VIDEO_FRAME_WIDTH(inFrame));
        self->m_Copier.copy(static_cast<uint8_t*>(p), fisheyeRowPitch(in),
                            static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(inFrame, 0)),
                            size_t(GST_VIDEO_FRAME_PLANE_STRIDE(inFrame, 0)), rowBytes,
                            std::min<size_t>(in.dwHeight, GST_VIDEO_FRAME_HEIGHT(inFrame)),
                            false);
        r = Fisheye_UnlockInBuffer(self->m_hFisheye);
        step = "Fisheye_UnlockInBuffer";
    }
    guint32 bits = 0;
    if (r == 0 && detect) {
        self->m_lock.lock();
        const TPropValues prior = capture(self);
        self->m_bDetectPending = FALSE;
        ++self->m_uStateGen;  // a new circle
        bits = applyAndCompare(self, fofAutoCalibrate | fofThreshold, prior);
        GST_INFO_OBJECT(self, "circle found: centre (%d, %d), radius %u", self->m_Options.iCenterX,
                        self->m_Options.iCenterY, self->m_Options.dwRadius);
        self->m_lock.unlock();
    }
    if (r == 0) {
        step = "Fisheye_OneFrame";
        // m_lock is held through the render: the engine takes its snapshot of the options
        // with no property set half done.
        std::unique_lock<std::mutex> lock(self->m_lock);
        waitForBatches(self, lock);
        if (!snapshotCurrent(self) && self->m_bLimitView) {
            r = renderFirstLimited(self, &bits);
        } else {
            r = Fisheye_OneFrame(self->m_hFisheye);
            if (r == 0) self->m_uRenderedGen = self->m_uStateGen;
        }
    }
    if (r == 0) {
        step = "Fisheye_LockOutBuffer";
        r = Fisheye_LockOutBuffer(self->m_hFisheye, &p);
        if (r == 0) {
            uint8_t* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(outFrame, 0));
            const size_t pitch = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(outFrame, 0));
            const size_t width = std::min<size_t>(out.dwWidth, GST_VIDEO_FRAME_WIDTH(outFrame));
            const size_t rows = std::min<size_t>(out.dwHeight, GST_VIDEO_FRAME_HEIGHT(outFrame));
            const size_t rowBytes = std::min(
                fisheyeRowBytes(out), size_t(GST_VIDEO_FRAME_COMP_PSTRIDE(outFrame, 0)) * width);
            const auto* src = static_cast<const uint8_t*>(p);
            const bool opaque = self->m_bOpaqueFourth;
            self->m_Copier.copy(dst, pitch, src, fisheyeRowPitch(out),
                                opaque ? std::min(width, rowBytes / 4) * 4 : rowBytes, rows,
                                opaque);
            r = Fisheye_UnlockOutBuffer(self->m_hFisheye);
            step = "Fisheye_UnlockOutBuffer";
        }
    }
    self->m_frameLock.unlock();
    notifyProps(self, bits);
    if (r != 0) {
        GST_ELEMENT_ERROR(
            self, STREAM, FAILED,
            ("The fisheye engine could not render the frame (%s returned %d).", step, int(r)),
            ("engine result %d (0x%x)", int(r), unsigned(r)));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

GstFlowReturn gst_fisheye_dewarp_transform_frame(GstVideoFilter* filter, GstVideoFrame* in,
                                                 GstVideoFrame* out) {
    return renderFrame(GST_FISHEYE_DEWARP(filter), in, out);
}

// Maps both buffers as frames itself (rather than through GstVideoFilter's transform, which
// lets an unmappable buffer pass with a warning) so that a buffer too small for its caps is
// an error that stops the stream.
GstFlowReturn gst_fisheye_dewarp_transform(GstBaseTransform* trans, GstBuffer* inbuf,
                                           GstBuffer* outbuf) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(trans);
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    if (!filter->negotiated) {
        GST_ELEMENT_ERROR(self, CORE, NOT_IMPLEMENTED, (nullptr), ("caps not negotiated"));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstVideoFrame in, out;
    if (!gst_video_frame_map(&in, &filter->in_info, inbuf, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(
            self, STREAM, FORMAT,
            ("fisheyedewarp got a buffer of %" G_GSIZE_FORMAT
             " bytes, which does not hold a %dx%d %s frame (%" G_GSIZE_FORMAT " bytes).",
             gst_buffer_get_size(inbuf), GST_VIDEO_INFO_WIDTH(&filter->in_info),
             GST_VIDEO_INFO_HEIGHT(&filter->in_info), GST_VIDEO_INFO_NAME(&filter->in_info),
             GST_VIDEO_INFO_SIZE(&filter->in_info)),
            (nullptr));
        return GST_FLOW_ERROR;
    }
    if (!gst_video_frame_map(&out, &filter->out_info, outbuf, GST_MAP_WRITE)) {
        gst_video_frame_unmap(&in);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, (nullptr),
                          ("output buffer of %" G_GSIZE_FORMAT " bytes cannot be mapped",
                           gst_buffer_get_size(outbuf)));
        return GST_FLOW_ERROR;
    }
    const GstFlowReturn ret = renderFrame(self, &in, &out);
    gst_video_frame_unmap(&out);
    gst_video_frame_unmap(&in);
    return ret;
}

// ---- navigation ----

gboolean steerFromNavigation(GstFisheyeDewarp* self, GstEvent* event) {
    int button = 0;
    double x = 0, y = 0, dx = 0, dy = 0;
    self->m_lock.lock();
    const TPropValues prior = capture(self);
    bool used = false;
    uint32_t mask = 0;
    switch (gst_navigation_event_get_type(event)) {
        case GST_NAVIGATION_EVENT_MOUSE_BUTTON_PRESS:
            if (gst_navigation_event_parse_mouse_button_event(event, &button, &x, &y))
                used = steerPress(&self->m_Steer, button, int(x), int(y));
            break;
        case GST_NAVIGATION_EVENT_MOUSE_BUTTON_RELEASE:
            if (gst_navigation_event_parse_mouse_button_event(event, &button, &x, &y))
                used = steerRelease(&self->m_Steer, button);
            break;
        case GST_NAVIGATION_EVENT_MOUSE_MOVE:
            if (gst_navigation_event_parse_mouse_move_event(event, &x, &y))
                mask = steerMove(&self->m_Steer, &self->m_Options, int(x), int(y),
                                 self->m_iOutHeight / 2);
            break;
        case GST_NAVIGATION_EVENT_MOUSE_SCROLL:
            if (gst_navigation_event_parse_mouse_scroll_event(event, &x, &y, &dx, &dy))
                mask =
                    steerWheel(&self->m_Options, x, y, dy, self->m_iOutWidth, self->m_iOutHeight);
            break;
        default:
            break;
    }
    guint32 bits = 0;
    if (mask) {
        // capture() after the edit is the request; the engine may still correct it.
        bits = differing(prior, capture(self)) | applyAndCompare(self, mask, prior);
        used = true;
    }
    self->m_lock.unlock();
    notifyProps(self, bits);
    return used;
}

gboolean gst_fisheye_dewarp_src_event(GstBaseTransform* trans, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_NAVIGATION &&
        steerFromNavigation(GST_FISHEYE_DEWARP(trans), event)) {
        gst_event_unref(event);
        return TRUE;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_fisheye_dewarp_parent_class)->src_event(trans, event);
}

// ---- life ----

gboolean gst_fisheye_dewarp_start(GstBaseTransform* trans) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(trans);
    if (!self->m_hFisheye) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
                          ("The fisheye engine could not be started (out of memory?)."), (nullptr));
        return FALSE;
    }
    return TRUE;
}

gboolean gst_fisheye_dewarp_stop(GstBaseTransform* trans) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(trans);
    self->m_lock.lock();
    self->m_bConfigured = FALSE;
    self->m_bDetectPending = FALSE;
    ++self->m_uStateGen;
    self->m_iOutWidth = self->m_iOutHeight = 0;
    self->m_Steer = TSteerState{};
    self->m_lock.unlock();
    return TRUE;
}

void gst_fisheye_dewarp_finalize(GObject* object) {
    GstFisheyeDewarp* self = GST_FISHEYE_DEWARP(object);
    if (self->m_hFisheye) Fisheye_Release(&self->m_hFisheye);
    self->m_Copier.~TFrameCopier();
    self->m_batchClosed.~condition_variable();
    self->m_lock.~mutex();
    self->m_frameLock.~mutex();
    G_OBJECT_CLASS(gst_fisheye_dewarp_parent_class)->finalize(object);
}

GParamFlags viewFlags() {
    return GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY |
                       GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING);
}

GParamFlags plainFlags() {
    return GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY |
                       GST_PARAM_MUTABLE_PLAYING);
}

}  // namespace

static void gst_fisheye_dewarp_class_init(GstFisheyeDewarpClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter = GST_VIDEO_FILTER_CLASS(klass);

    gobject->set_property = gst_fisheye_dewarp_set_property;
    gobject->get_property = gst_fisheye_dewarp_get_property;
    gobject->finalize = gst_fisheye_dewarp_finalize;
    gobject->dispatch_properties_changed = gst_fisheye_dewarp_dispatch_properties_changed;

    s_props[PROP_TILT] = g_param_spec_int(
        "tilt", "Tilt",
        "Tilt of the view in degrees (-89 ... 89; other values are refused and the previous "
        "tilt kept)",
        -180, 180, 0, viewFlags());
    s_props[PROP_PAN] = g_param_spec_int(
        "pan", "Pan",
        "Pan of the view in degrees (-89 ... 89; other values are refused and the previous pan "
        "kept)",
        -180, 180, 0, viewFlags());
    s_props[PROP_ROTATE] =
        g_param_spec_int("rotate", "Rotate", "Rotation about the fisheye's axis in degrees",
                         G_MININT, G_MAXINT, 0, viewFlags());
    s_props[PROP_ZOOM] = g_param_spec_uint(
        "zoom", "Zoom", "Zoom in percent; 100 gives a 90-degree vertical field of view", 1, 800,
        100, viewFlags());
    s_props[PROP_INTERPOLATION] = g_param_spec_enum(
        "interpolation", "Interpolation", "How output pixels are sampled from the fisheye picture",
        GST_TYPE_FISHEYE_DEWARP_INTERPOLATION, fimBilinear, plainFlags());
    s_props[PROP_UPSIDE_DOWN] = g_param_spec_boolean(
        "upside-down", "Upside down",
        "Turn the view by 180 degrees (a camera hanging from the ceiling)", FALSE, viewFlags());
    s_props[PROP_LIMIT_VIEW] = g_param_spec_boolean(
        "limit-view", "Limit view",
        "Keep the view inside the fisheye circle: a request that would show space outside it "
        "is walked back (and the properties show what was kept)",
        TRUE, plainFlags());
    s_props[PROP_CENTER_X] = g_param_spec_int(
        "center-x", "Centre x",
        "Centre of the fisheye circle in input pixels (-1: the middle of the frame); found "
        "automatically while radius is 0",
        -1, G_MAXINT, -1, plainFlags());
    s_props[PROP_CENTER_Y] = g_param_spec_int(
        "center-y", "Centre y",
        "Centre of the fisheye circle in input pixels (-1: the middle of the frame); found "
        "automatically while radius is 0",
        -1, G_MAXINT, -1, plainFlags());
    s_props[PROP_RADIUS] = g_param_spec_uint(
        "radius", "Radius",
        "Radius of the 90-degree fisheye circle in input pixels; 0 finds the circle (and the "
        "centre) on the first frame and after every caps change, and then shows what was found",
        0, G_MAXINT, 0, plainFlags());
    s_props[PROP_THRESHOLD] = g_param_spec_uint(
        "auto-calibrate-threshold", "Auto-calibrate threshold",
        "Brightness (0 ... 255) above which a pixel counts as inside the circle when it is "
        "found automatically; 0 uses the frame's mean brightness",
        0, 255, 0, plainFlags());
    s_props[PROP_OFFSET_X] =
        g_param_spec_int("offset-x", "Offset x", "Horizontal shift of the view in output pixels",
                         G_MININT, G_MAXINT, 0, viewFlags());
    s_props[PROP_OFFSET_Y] =
        g_param_spec_int("offset-y", "Offset y", "Vertical shift of the view in output pixels",
                         G_MININT, G_MAXINT, 0, viewFlags());
    s_props[PROP_ACCELERATION] = g_param_spec_boolean(
        "acceleration", "Acceleration",
        "Render on the GPU; where that is not available the element warns and stays in "
        "software (the property then reads false)",
        FALSE, plainFlags());
    g_object_class_install_properties(gobject, PROP_N, s_props);

    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE(FISHEYEDEWARP_FORMATS));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    gst_element_class_set_static_metadata(
        element, "Fisheye dewarp", "Filter/Effect/Video",
        "A steerable perspective view (tilt, pan, rotate, zoom) out of a fisheye camera's "
        "picture",
        "Fisheye camera system");

    trans->transform_caps = gst_fisheye_dewarp_transform_caps;
    trans->fixate_caps = gst_fisheye_dewarp_fixate_caps;
    trans->before_transform = gst_fisheye_dewarp_before_transform;
    trans->transform = gst_fisheye_dewarp_transform;
    trans->src_event = gst_fisheye_dewarp_src_event;
    trans->start = gst_fisheye_dewarp_start;
    trans->stop = gst_fisheye_dewarp_stop;
    trans->passthrough_on_same_caps = FALSE;
    filter->set_info = gst_fisheye_dewarp_set_info;
    trans->set_caps = gst_fisheye_dewarp_set_caps;  // after GstVideoFilter's, which it calls
    filter->transform_frame = gst_fisheye_dewarp_transform_frame;  // also: never in place

    gst_type_mark_as_plugin_api(GST_TYPE_FISHEYE_DEWARP_INTERPOLATION, GstPluginAPIFlags(0));
}

static void gst_fisheye_dewarp_init(GstFisheyeDewarp* self) {
    new (&self->m_lock) std::mutex;
    new (&self->m_frameLock) std::mutex;
    new (&self->m_batchClosed) std::condition_variable;
    new (&self->m_Copier) TFrameCopier;
    self->m_Steer = TSteerState{};
    self->m_bLimitView = TRUE;
    self->m_bAutoCircle = TRUE;
    self->m_bCentreFromFrame = TRUE;
    TFisheyeOptions& o = self->m_Options;
    std::memset(&o, 0, sizeof o);
    o.iCenterX = o.iCenterY = -1;
    o.dwZoom = 100;
    o.dwInterpolation = fimBilinear;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    if (Fisheye_Initial(&self->m_hFisheye, &init) != 0) {
        self->m_hFisheye = nullptr;  // start() reports it
        return;
    }
    // The element's defaults differ from a new handle's in the interpolation only.
    applyLocked(self, fofInterpolation);
    gst_pad_add_probe(GST_BASE_TRANSFORM_SINK_PAD(self), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      refuseCapsClearly, self, nullptr);
}

gboolean gst_fisheye_dewarp_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(fisheyedewarp_debug, "fisheyedewarp", 0, "fisheye dewarp element");
    return gst_element_register(plugin, "fisheyedewarp", GST_RANK_NONE, GST_TYPE_FISHEYE_DEWARP);
}
