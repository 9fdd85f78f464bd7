/*
 * fisheyedewarp.h - the fisheyedewarp element: a steerable perspective view out of a
 * fisheye video stream, rendered by the fisheye engine (libfisheye).
 *
 * A GstVideoFilter. Each element owns one engine handle for its whole life. Properties
 * edit the engine's live options at once (the engine renders every frame from a
 * consistent snapshot of them), so they can change at any time, also from a
 * GstController, and whatever the engine refuses or corrects comes back into the property
 * with a notify. Navigation events from the video window steer the view as the viewer's
 * mouse does.
 */
#ifndef VCA_GST_FISHEYEDEWARP_H
#define VCA_GST_FISHEYEDEWARP_H

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

#define GST_TYPE_FISHEYE_DEWARP (gst_fisheye_dewarp_get_type())
G_DECLARE_FINAL_TYPE(GstFisheyeDewarp, gst_fisheye_dewarp, GST, FISHEYE_DEWARP, GstVideoFilter)

#define GST_TYPE_FISHEYE_DEWARP_INTERPOLATION (gst_fisheye_dewarp_interpolation_get_type())
GType gst_fisheye_dewarp_interpolation_get_type(void);

gboolean gst_fisheye_dewarp_register(GstPlugin* plugin);

G_END_DECLS

#endif /* VCA_GST_FISHEYEDEWARP_H */
