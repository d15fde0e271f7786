/*
 * Passes a package chunk by chunk to a file descriptor, a running hash and a progress callback,
 * keeping one byte count for all three. The order is start, any number of writes, then finish; a
 * write or finish without a start begins a download of unknown length. An error text means the
 * caller has to stop.
 */
#include "updater/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qox::updater {

DownloadSink::DownloadSink(int fd, std::uint64_t max_bytes, OnEvent on_event)
    : fd_(fd), max_(max_bytes), on_event_(std::move(on_event)) {}

std::optional<std::string> DownloadSink::start(std::optional<std::uint64_t> content_length) {
    if (started_) return std::nullopt;
    started_ = true;
    if (content_length && *content_length > max_)
        return "download: the package is larger than " + std::to_string(max_) + " bytes";
    announced_ = content_length;
    nlohmann::json data = nlohmann::json::object();
    if (content_length) data["contentLength"] = *content_length;
    on_event_({{"event", "Started"}, {"data", data}});
    return std::nullopt;
}

std::optional<std::string> DownloadSink::write(const char* data, std::size_t size) {
    if (!started_) start(std::nullopt);
    if (size == 0) return std::nullopt;
    // Both limits are tested before anything is written. With a ceiling of 100 and 90 bytes
    // received, a chunk of 20 is refused whole.
    if (received_ + size > max_) return "download: the package is larger than " + std::to_string(max_) + " bytes";
    if (announced_ && received_ + size > *announced_) return std::string("download: more bytes than announced");
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("download: ") + std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    // Hashed and counted only once the whole chunk is in the file, so hash, count and file agree.
    prehash_.update(data, size);
    received_ += size;
    on_event_({{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
    return std::nullopt;
}

std::optional<std::string> DownloadSink::finish() {
    if (finished_) return std::nullopt;
    if (!started_) start(std::nullopt);
    finished_ = true;
    // A short file ends here, before the hash is finalised: 600 of 1000 announced bytes is an
    // error, and hash() stays zeroed.
    if (announced_ && received_ != *announced_)
        return "download: the connection ended after " + std::to_string(received_) + " of " +
               std::to_string(*announced_) + " bytes";
    if (received_ == 0) return std::string("download: the package is empty");
    hash_ = prehash_.finish();
    on_event_({{"event", "Finished"}});
    return std::nullopt;
}

}  // namespace qox::updater
