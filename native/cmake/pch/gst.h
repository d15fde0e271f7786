// Precompiled for the room client and the share session (and their tests): GStreamer, webrtcbin,
// libsoup and glib.
#pragma once
#include "std.h"

#include <gst/gst.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>
