#pragma once
// Where a downloaded package goes while it arrives: written to a file, hashed for the signature
// check, counted against the announced size and a ceiling, reported as progress events
// {"event": "Started", "data": {"contentLength": n}}, {"event": "Progress", "data": {"chunkLength": n}},
// {"event": "Finished"}.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updater/minisign.h"

namespace qox::updater {

class DownloadSink {
public:
    using OnEvent = std::function<void(const nlohmann::json&)>;
    // fd stays owned by the caller.
    DownloadSink(int fd, std::uint64_t max_bytes, OnEvent on_event);

    // Each returns an error text when the download must stop.
    std::optional<std::string> start(std::optional<std::uint64_t> content_length);
    std::optional<std::string> write(const char* data, std::size_t size);
    std::optional<std::string> finish();

    std::uint64_t received() const { return received_; }
    // BLAKE2b-512 of everything written; valid after finish().
    const std::array<std::uint8_t, 64>& hash() const { return hash_; }

private:
    int fd_;
    std::uint64_t max_;
    OnEvent on_event_;
    std::optional<std::uint64_t> announced_;
    std::uint64_t received_ = 0;
    bool started_ = false, finished_ = false;
    Prehash prehash_;
    std::array<std::uint8_t, 64> hash_{};
};

}  // namespace qox::updater
