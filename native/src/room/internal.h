#pragma once
// Pieces of the room client that tests reach directly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "room/room.h"

namespace qox::room {
// Replaces every occurrence of `secret` in `text` (error texts must never carry the token).
std::string scrubSecret(std::string text, const std::string& secret);
// The signalling URL for a server address ("ws[s]://" or "http[s]://"), with the token as query.
Result<std::string> signalUrl(const std::string& url, const std::string& token);
bool isLoopbackUrl(const std::string& url);
// The encoder branch of a video track: "appsrc name=src ! … ! capsfilter" (RTP out). With a lower
// layer's size it sends simulcast: a second encoder ("enc_q", "pay_q") of the pictures scaled to it.
std::string videoBranch(VideoCodec codec, const VideoEncoding& encoding, int lowWidth = 0, int lowHeight = 0);
inline constexpr const char* kLowSuffix = "_q";
// The simulcast layers' stream ids, as LiveKit's clients name them: the lower first.
inline constexpr const char* kRidLow = "q";
inline constexpr const char* kRidFull = "h";
// Codecs whose encoder refuses odd picture sizes (x264 with 4:2:0).
bool needsEvenSize(VideoCodec codec);
// Codecs whose encoder takes the stream's frame rate from the caps (x264: its timing info and rate control).
bool needsRateInCaps(VideoCodec codec);
// The loss-based step of congestion control (as in GCC): above 10 % loss the rate falls by half the
// loss, below 2 % it grows by 5 %, in between it holds; kept between kMinVideoBitrate and `max`.
inline constexpr uint64_t kMinVideoBitrate = 150'000;
uint64_t lossBasedBitrate(uint64_t current, uint64_t max, double fractionLost);
// The loss a receiver reported for the stream with this SSRC, from webrtcbin's statistics of one sink
// pad (they carry the reports of the other streams of the session too); without an SSRC, the worst.
std::optional<double> reportedLoss(const GstStructure* stats, std::optional<uint32_t> ssrc);
// Counts the buffers out of an encoder (a probe on its source pad, which keeps its own reference).
void countFramesOut(GstElement* encoder, std::shared_ptr<std::atomic<uint64_t>> count);
// With nothing out of the encoder yet (`count`, as countFramesOut keeps it), calls `fn` as its first
// frame leaves it (from the streaming thread) and is true; false, and nothing done, once one has.
bool whenFirstFrameOut(GstElement* encoder, const std::atomic<uint64_t>& count, std::function<void()> fn);
// The SSRC the pad's stream is sent with (its RTP caps), once caps are set.
std::optional<uint32_t> padSsrc(GstPad* pad);
// The offer as the server is sent it: the media sections' track ids (msid) become the tracks' cids,
// in section order (an empty cid leaves its section as it is), under the stream id `stream`; H.264's
// format line becomes the one LiveKit offers (constrained baseline 3.1 with level asymmetry allowed).
// A section with simulcast stream ids (`rids`, by section; none: a single stream) announces them.
std::string offerForServer(const std::string& sdp, const std::vector<std::string>& cids, const std::string& stream,
                           const std::vector<std::vector<std::string>>& rids = {});
// Whether a RequestResponse reason fails the request it answers (OK and QUEUED do not).
bool refusesPublication(int reason);
// The RTP header extension ids of our offers: one id per URI across the bundle.
inline constexpr int kExtMid = 1, kExtAudioLevel = 2, kExtTwcc = 3, kExtRid = 4;
inline constexpr const char* kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kUriAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr const char* kUriTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kUriRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
// Keyframe requests are answered at most once per this gap per layer: a storm of viewers' requests
// costs a keyframe each otherwise. One that comes sooner is answered when the gap is over.
inline constexpr int64_t kKeyframeGapUs = 500'000;
// When to answer a keyframe request that arrives at `nowUs`, the last answered at `lastUs` (0: none).
inline int64_t keyframeDueUs(int64_t nowUs, int64_t lastUs) { return lastUs && nowUs - lastUs < kKeyframeGapUs ? lastUs + kKeyframeGapUs : nowUs; }
// A count the RTP session keeps per source, as a total over the track's life: a source the session
// removed (timed out after a freeze) starts again from 0 when it sends again.
struct RunningCount {
  uint64_t base = 0, raw = 0;
  uint64_t take(uint64_t fresh) {
    if (fresh < raw) base += raw;
    raw = fresh;
    return base + fresh;
  }
};
// The fraction of packets lost in webrtcbin's transport-wide statistics (the server's feedback), if any.
std::optional<double> twccLoss(const GstStructure* twccStats);
}  // namespace qox::room
