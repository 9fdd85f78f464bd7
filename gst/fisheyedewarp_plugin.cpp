/*
 * fisheyedewarp_plugin.cpp - the GStreamer plugin that carries the fisheyedewarp element.
 */
#include <gst/gst.h>

#include "fisheyedewarp.h"

#ifndef FISHEYEDEWARP_VERSION
#define FISHEYEDEWARP_VERSION "1.0.0"
#endif
// GST_PLUGIN_DEFINE names the package through this macro.
#define PACKAGE "fisheye-system"

static gboolean plugin_init(GstPlugin* plugin) { return gst_fisheye_dewarp_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, fisheyedewarp,
                  "Dewarps fisheye video into a steerable perspective view", plugin_init,
                  FISHEYEDEWARP_VERSION, "Proprietary", PACKAGE, "fisheye camera system")
