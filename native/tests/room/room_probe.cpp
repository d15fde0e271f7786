// Joins a room and publishes a moving pattern (1280x720, or --size WxH) as "screen" and a 1 kHz tone as "screen-audio".
// The picture's bottom sixth is four solid blocks, red, green, blue and white from the left, for viewers
// to check the decoded picture against; a bright box sweeps across the rest.
// The server address and the token come from QOX_ROOM_URL and QOX_ROOM_TOKEN (never the command line).
// Prints one line per step and "disconnected <Reason>" when the room ends; exit 0 after a disconnect.
// --fps N sets the frame rate (15); --timecode paints the capture time (ms of the wall clock, 32 bits)
// as a row of black and white blocks at the top left, for a viewer to read back.
// --audio-source microphone publishes the tone as a microphone (the server counts only those as speaking).
// --frames-after-publish holds the picture back until the video publication is confirmed: the
// publication must not wait for the encoder's first frame.
// --simulcast publishes with simulcast (VP8, H.264: a lower layer of half the size beside the full one).
// --stats prints "sent <track> <monotonic ms> <packets sent> <frames encoded>" for each track twice a second.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "room/room.h"

using namespace qox::room;
using namespace std::chrono;

int main(int argc, char** argv) {
  std::string codec = "vp8";
  int seconds = 30, width = 1280, height = 720, fps = 15;
  bool timecode = false, framesAfterPublish = false, micSource = false, simulcast = false, stats = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--timecode") timecode = true;
    if (std::string(argv[i]) == "--frames-after-publish") framesAfterPublish = true;
    if (std::string(argv[i]) == "--simulcast") simulcast = true;
    if (std::string(argv[i]) == "--stats") stats = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--timecode" || a == "--frames-after-publish" || a == "--simulcast" || a == "--stats") { i--; continue; }
    if (a == "--fps") fps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--codec") codec = argv[i + 1];
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--audio-source") micSource = std::string(argv[i + 1]) == "microphone";
    else if (a == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);  // e.g. 1366x768, 1365x767
  }
  const char* url = std::getenv("QOX_ROOM_URL");
  const char* token = std::getenv("QOX_ROOM_TOKEN");
  if (!url || !token) {
    std::fprintf(stderr, "QOX_ROOM_URL and QOX_ROOM_TOKEN are required\n");
    return 2;
  }
  auto conn = connect(url, token);
  if (!conn.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error.c_str());
    return 1;
  }
  auto room = conn.value->room;
  std::printf("connected as %s\n", room->localParticipant().identity().c_str());
  std::fflush(stdout);

  auto video = std::make_shared<NativeVideoSource>(width, height, true);
  auto audio = std::make_shared<NativeAudioSource>(AudioSourceOptions{}, 48000, 2, 0);
  std::atomic<bool> stop{false}, published{false};
  // Y, U, V of red, green, blue and white (BT.601, limited range); the strip starts on an even row.
  static constexpr uint8_t kBlocks[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
  const int stripTop = (height - height / 6) & ~1;
  std::thread vt([&] {
    while (framesAfterPublish && !published && !stop) std::this_thread::sleep_for(10ms);
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> base(size_t(width) * height), y(base.size()), u(size_t(cw) * ch), v(u.size());
    // The gradient and the strip, painted once; per frame only the box and the time code (painted per
    // pixel, the picture was a quarter of this process's CPU, which the share bench counts as the share's).
    for (int r = 0; r < height; r++)
      for (int c = 0; c < width; c++)
        base[size_t(r) * width + c] = r >= stripTop ? kBlocks[std::min(3, c * 4 / width)][0] : uint8_t(16 + ((c + r) >> 3) % 200);
    for (int r = 0; r < ch; r++)
      for (int c = 0; c < cw; c++) {
        const bool strip = r * 2 >= stripTop;
        const auto* b = kBlocks[std::min(3, c * 2 * 4 / width)];
        u[size_t(r) * cw + c] = strip ? b[1] : uint8_t(128 + ((c >> 4) & 31));
        v[size_t(r) * cw + c] = strip ? b[2] : uint8_t(128 - ((r >> 4) & 31));
      }
    auto next = steady_clock::now();
    for (int n = 0; !stop; n++) {
      // A bright box sweeping across the gradient: screen-like content that moves.
      const int bx = (n * 16) % std::max(1, width - 160), by = (n * 9) % std::max(1, stripTop - 160);
      std::memcpy(y.data(), base.data(), y.size());
      for (int r = by; r < std::min(by + 160, stripTop); r++) std::memset(&y[size_t(r) * width + size_t(bx)], 235, size_t(std::min(160, width - bx)));
      if (timecode && width >= 32 * 24 && height >= 48) {
        const auto ms = uint32_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        for (int bit = 0; bit < 32; bit++) {
          const uint8_t on = (ms >> (31 - bit)) & 1 ? 235 : 16;
          for (int r = 0; r < 48; r++) std::memset(&y[size_t(r) * width + size_t(bit) * 24], on, 24);
        }
      }
      video->captureFrame({width, height, y.data(), u.data(), v.data(), width, cw, cw});
      next += microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });
  std::thread at([&] {
    std::vector<int16_t> buf(480 * 2);
    uint64_t k = 0;
    auto next = steady_clock::now();
    while (!stop) {
      for (int i = 0; i < 480; i++, k++) {
        auto s = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(k) / 48000.0));
        buf[size_t(i) * 2] = buf[size_t(i) * 2 + 1] = s;
      }
      audio->captureFrame(buf.data(), 48000, 2, 480);
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  auto finish = [&](int code) {
    stop = true;
    vt.join();
    at.join();
    room->close();
    return code;
  };

  TrackPublishOptions vo;
  vo.videoCodec = codec == "vp9" ? VideoCodec::VP9 : codec == "h264" ? VideoCodec::H264 : codec == "av1" ? VideoCodec::AV1 : VideoCodec::VP8;
  vo.videoEncoding = VideoEncoding{2'500'000, double(fps)};
  vo.source = TrackSource::ScreenShare;
  vo.simulcast = simulcast;
  auto vp = room->localParticipant().publishTrack(LocalVideoTrack::create("screen", video), vo);
  if (!vp.ok()) {
    std::fprintf(stderr, "publish failed: %s\n", vp.error.c_str());
    return finish(1);
  }
  published = true;
  std::printf("published screen %s %s\n", vp.value->sid.c_str(), vp.value->mimeType.c_str());
  TrackPublishOptions ao;
  ao.audioEncoding = AudioEncoding{128'000};
  ao.dtx = false;
  ao.red = false;
  ao.source = micSource ? TrackSource::Microphone : TrackSource::ScreenShareAudio;
  auto ap = room->localParticipant().publishTrack(LocalAudioTrack::create("screen-audio", audio), ao);
  if (!ap.ok()) {
    std::fprintf(stderr, "publish failed: %s\n", ap.error.c_str());
    return finish(1);
  }
  std::printf("published screen-audio %s\n", ap.value->sid.c_str());
  std::fflush(stdout);

  auto end = steady_clock::now() + seconds * 1s;
  auto nextStats = steady_clock::now();
  while (steady_clock::now() < end) {
    if (stats && steady_clock::now() >= nextStats) {
      // one line per track: "sent <name> <monotonic ms> <packets> <frames>"
      const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
      for (auto& t : room->localParticipant().sendStats())
        std::printf("sent %s %lld %llu %llu\n", t.name.c_str(), static_cast<long long>(ms), static_cast<unsigned long long>(t.packetsSent),
                    static_cast<unsigned long long>(t.framesEncoded));
      std::fflush(stdout);
      nextStats += 500ms;
    }
    auto e = conn.value->events->next(200ms);
    if (e && e->kind == RoomEvent::Kind::Disconnected) {
      std::printf("disconnected %s\n", std::string(reasonName(e->reason)).c_str());
      std::fflush(stdout);
      return finish(0);
    }
  }
  std::printf("time is up\n");
  return finish(3);
}
