#pragma once
// Room client: joins a LiveKit room as a publisher and sends native video and audio.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qox::room {

// LiveKit disconnect reasons, in protocol order.
enum class DisconnectReason : int {
  UnknownReason = 0, ClientInitiated, DuplicateIdentity, ServerShutdown, ParticipantRemoved, RoomDeleted,
  StateMismatch, JoinFailure, Migration, SignalClose, RoomClosed, UserUnavailable, UserRejected,
  SipTrunkFailure, ConnectionTimeout, MediaFailure, AgentError,
};
// Protocol name of a reason ("ParticipantRemoved"); out-of-range values give "UnknownReason".
std::string_view reasonName(DisconnectReason r);
DisconnectReason reasonFromProtocol(int value);

// A value or an error text (texts never contain the access token).
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
  static Result fail(std::string e) { return Result{std::nullopt, std::move(e)}; }
};
struct Unit {};

enum class VideoCodec { VP8, VP9, H264, AV1 };
enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };
enum class DegradationPreference { MaintainResolution, MaintainFramerate, Balanced };

struct VideoEncoding {
  uint64_t maxBitrate = 3'000'000;  // bit/s
  double maxFramerate = 30;
};
struct AudioEncoding {
  uint64_t maxBitrate = 64'000;  // bit/s
};

struct TrackPublishOptions {
  VideoCodec videoCodec = VideoCodec::VP8;
  std::optional<VideoEncoding> videoEncoding;
  std::optional<AudioEncoding> audioEncoding;
  bool simulcast = false;  // VP8 and H.264: a lower layer of half the size beside the full one
  bool dtx = true;
  bool red = true;  // RED is not produced; the server is told it is off
  TrackSource source = TrackSource::Unknown;
  DegradationPreference degradation = DegradationPreference::MaintainResolution;
};

struct ConnectOptions {
  std::chrono::milliseconds connectTimeout{10'000};  // WebSocket upgrade + join response
  std::chrono::milliseconds publishTimeout{10'000};  // track_published + answer + ICE/DTLS
  // After the signalling is lost, the wait before each attempt to join again (livekit-client's
  // default policy); once they are used up, or a minute has passed, the room ends.
  std::vector<std::chrono::milliseconds> reconnectDelays{
      std::chrono::milliseconds(0),    std::chrono::milliseconds(300),  std::chrono::milliseconds(1200),
      std::chrono::milliseconds(2700), std::chrono::milliseconds(4800), std::chrono::milliseconds(7000),
      std::chrono::milliseconds(7000), std::chrono::milliseconds(7000), std::chrono::milliseconds(7000),
      std::chrono::milliseconds(7000)};
};

// One I420 picture; planes are read during captureFrame only.
struct I420Frame {
  int width = 0, height = 0;
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0, strideU = 0, strideV = 0;
};

class VideoSourceImpl;
// Frames pushed before the track is published are dropped. Thread-safe.
class NativeVideoSource {
 public:
  NativeVideoSource(int width, int height, bool screencast);
  ~NativeVideoSource();
  void captureFrame(const I420Frame& frame);
  // Changes the frame rate cap of a published track at once (0: no cap).
  void setMaxFramerate(double fps);
  double maxFramerate() const;
  int width() const;
  int height() const;
  bool screencast() const;
  std::shared_ptr<VideoSourceImpl> impl() const { return impl_; }

 private:
  std::shared_ptr<VideoSourceImpl> impl_;
};

struct AudioSourceOptions {
  bool echoCancellation = false;  // processing is not done here; the flags are kept for the caller
  bool noiseSuppression = false;
  bool autoGainControl = false;
};

class AudioSourceImpl;
// Interleaved signed 16-bit samples at the source's rate and channel count. Thread-safe.
class NativeAudioSource {
 public:
  NativeAudioSource(AudioSourceOptions options, int sampleRate, int channels, int queueMs);
  ~NativeAudioSource();
  // samplesPerChannel frames of `channels` interleaved samples; false when the format does not match.
  bool captureFrame(const int16_t* data, int sampleRate, int channels, size_t samplesPerChannel);
  int sampleRate() const;
  int channels() const;
  std::shared_ptr<AudioSourceImpl> impl() const { return impl_; }

 private:
  std::shared_ptr<AudioSourceImpl> impl_;
};

struct LocalVideoTrack {
  std::string name;
  std::shared_ptr<NativeVideoSource> source;
  static LocalVideoTrack create(std::string name, std::shared_ptr<NativeVideoSource> s) { return {std::move(name), std::move(s)}; }
};
struct LocalAudioTrack {
  std::string name;
  std::shared_ptr<NativeAudioSource> source;
  static LocalAudioTrack create(std::string name, std::shared_ptr<NativeAudioSource> s) { return {std::move(name), std::move(s)}; }
};
using LocalTrack = std::variant<LocalVideoTrack, LocalAudioTrack>;

struct TrackPublication {
  std::string sid;   // server's track sid
  std::string name;
  std::string mimeType;  // "video/VP8", "audio/opus"
};

struct RoomEvent {
  enum class Kind { ParticipantConnected, ParticipantDisconnected, TrackPublished, Disconnected };
  Kind kind;
  std::string identity;  // participant events
  DisconnectReason reason = DisconnectReason::UnknownReason;  // Disconnected
};

// The room's events; Disconnected is always the last one, then next() answers nullopt.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Waits up to `timeout`; nullopt on timeout or once the stream has ended (see ended()).
  virtual std::optional<RoomEvent> next(std::chrono::milliseconds timeout) = 0;
  virtual bool ended() const = 0;
};

// What one published track sends, as measured over the last second or so.
struct TrackSendStats {
  std::string name;     // the track's name ("screen", "screen-audio")
  bool video = false;
  std::string encoder;  // GStreamer factory of the encoder ("vp8enc", "opusenc")
  int width = 0, height = 0;  // the picture the encoder is given (video)
  int channels = 0;           // audio
  uint64_t framesEncoded = 0, bytesSent = 0, packetsSent = 0;
  std::optional<double> fps;           // frames out of the encoder per second
  std::optional<double> bitrateKbps;   // RTP bytes handed to the connection
  uint64_t targetBps = 0;              // what the encoder is set to now
  std::optional<int64_t> packetsLost;  // as the receiver reports
  std::optional<double> rttMs;
  std::optional<uint64_t> nack, pli;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  // One entry per published track; empty before the first publication.
  virtual std::vector<TrackSendStats> sendStats() const { return {}; }
  virtual std::string identity() const = 0;
  virtual std::string sid() const = 0;
  // Blocks until the server acknowledged the track and media flows, at most publishTimeout.
  virtual Result<TrackPublication> publishTrack(const LocalTrack& track, const TrackPublishOptions& options) = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  virtual LocalParticipant& localParticipant() = 0;
  virtual std::string name() const = 0;
  // Leaves the room (Disconnected with ClientInitiated unless the room had already ended). Idempotent.
  virtual void close() = 0;
};

struct Connection {
  std::shared_ptr<RoomClient> room;
  std::shared_ptr<EventStream> events;
};

// Connects over LiveKit signalling (url "ws://host:port" or "wss://…"), waits for the join response.
Result<Connection> connect(const std::string& url, const std::string& token, const ConnectOptions& options = {});

// Which video codecs this machine can encode and payload (VP8, VP9, H264; AV1 only with an AV1 payloader).
bool codecAvailable(VideoCodec codec);
// The GStreamer elements a codec needs that this machine lacks (empty: it can be sent).
std::vector<std::string> missingElements(VideoCodec codec);
std::string_view codecName(VideoCodec codec);  // "vp8", "vp9", "h264", "av1"

}  // namespace qox::room
