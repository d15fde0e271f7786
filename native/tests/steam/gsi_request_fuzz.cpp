// libFuzzer target: the receiver's whole connection handling (over a socket pair, end of stream
// after the input), plus the text parsers next to it. Invariant: the answer is empty or the 57 bytes.
#include "platform/vdf/vdf.h"
#include "spotify_auth/spotify_auth.h"
#include "steam/gsi.h"
#include "steam/text.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace qox::steam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte selects the target and the rest is its input, so an empty input has nothing
    // to select with.
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            // Static, so the state carries over between inputs and payloads are also stored on top
            // of earlier ones.
            static GsiState state;
            static const std::string token = "0123456789abcdef0123456789abcdef";
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
            // The whole input is sent before the receiver starts, on this same thread. A full send
            // buffer would block with nobody reading, so it is enlarged first.
            int big = 1 << 20;
            ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            std::string_view rest = in;
            while (!rest.empty()) {
                ssize_t n = ::send(sv[1], rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(sv[1], SHUT_WR);
            GsiReceiverOptions opt;
            opt.read_timeout = std::chrono::milliseconds(50);
            // Fd takes over sv[0], while sv[1] is closed by hand below. The call returns only when
            // the connection is done, so the answer can be collected without waiting.
            serve_gsi_connection(Fd(sv[0]), token, state, opt);
            std::string answer;
            char buf[256];
            ssize_t n;
            while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, static_cast<std::size_t>(n));
            ::close(sv[1]);
            if (!answer.empty() && answer != kGsiAnswer) std::abort();
            break;
        }
        case 1: {
            auto v = parse_content_length(in);
            (void)v;
            (void)library_paths_from_text(in);
            break;
        }
        case 2: {
            auto root = qox::platform::vdf::parse(in);
            if (root) (void)qox::platform::vdf::find_path(*root, {"Registry", "HKCU", "Software"});
            break;
        }
        case 3: {
            std::string s = utf8_lossy(in);
            // A second pass must change nothing: if the first left an invalid sequence, the second
            // would replace it and the strings would differ.
            if (utf8_lossy(s) != s) std::abort();  // the output is valid UTF-8
            if (auto line = qox::spotify_auth::request_line_of(in)) (void)qox::spotify_auth::callback_query(*line);
            break;
        }
    }
    return 0;
}
