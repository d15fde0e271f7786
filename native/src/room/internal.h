#pragma once
// Pieces of the room client that tests reach directly.
#include <cstdint>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "room/room.h"

namespace qox::room {
// Replaces every occurrence of `secret` in `text` (error texts must never carry the token).
std::string scrubSecret(std::string text, const std::string& secret);
// The signalling URL for a server address ("ws[s]://" or "http[s]://"), with the token as query.
Result<std::string> signalUrl(const std::string& url, const std::string& token);
bool isLoopbackUrl(const std::string& url);
// The encoder branch of a video track: "appsrc name=src ! … ! capsfilter" (RTP out).
std::string videoBranch(VideoCodec codec, const VideoEncoding& encoding);
// Codecs whose encoder refuses odd picture sizes (x264 with 4:2:0).
bool needsEvenSize(VideoCodec codec);
// The loss-based step of congestion control (as in GCC): above 10 % loss the rate falls by half the
// loss, below 2 % it grows by 5 %, in between it holds; kept between kMinVideoBitrate and `max`.
inline constexpr uint64_t kMinVideoBitrate = 150'000;
uint64_t lossBasedBitrate(uint64_t current, uint64_t max, double fractionLost);
// The loss a receiver reported for the stream with this SSRC, from webrtcbin's statistics of one sink
// pad (they carry the reports of the other streams of the session too); without an SSRC, the worst.
std::optional<double> reportedLoss(const GstStructure* stats, std::optional<uint32_t> ssrc);
// The SSRC the pad's stream is sent with (its RTP caps), once caps are set.
std::optional<uint32_t> padSsrc(GstPad* pad);
}  // namespace qox::room
