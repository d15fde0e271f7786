#pragma once
// The update client: checks the update server's manifest, downloads the package, checks its
// minisign signature against the key of the build and swaps it in for the running executable.
// The page reaches it as the commands of the "updater" plugin (check, download_and_install) and
// "resources" (close, releasing a found update).
#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/application_config.h"
#include "updater/manifest.h"

class QNetworkAccessManager;

namespace qox::updater {

struct Options {
    std::string endpoint;         // HTTPS URL of the manifest
    std::string pubkey;           // base64 of the minisign public-key file
    config::SemVer current;       // the running version
    std::string executable;       // the file to replace; empty: the running executable
    std::uint64_t max_package_bytes = 1ull << 30;
    std::chrono::milliseconds stall_timeout{30'000};  // a transfer that stays silent this long fails
};

// Options from the application manifest's "updater" plugin settings.
Options options_from(const config::Context& ctx);

class Updater : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(bool ok, nlohmann::json value)>;
    using ChannelSend = std::function<void(int channel, const nlohmann::json& message)>;
    // Called on the main thread once the new executable is in place; the program should end and
    // start it again.
    using OnInstalled = std::function<void(const std::string& executable)>;

    Updater(Options options, ChannelSend send, OnInstalled on_installed, QObject* parent = nullptr);
    ~Updater() override;

    // Takes the call (and answers it later, exactly once) or returns false when it is not one of ours.
    bool handle(const std::string& plugin, const std::string& command, const nlohmann::json& args, Reply reply);

    bool installing() const { return installing_; }

private:
    void check(Reply reply);
    void download_and_install(int rid, int channel, Reply reply);

    Options opt_;
    ChannelSend send_;
    OnInstalled on_installed_;
    QNetworkAccessManager* net_ = nullptr;
    std::map<int, Manifest> updates_;  // found updates by resource id
    int next_rid_ = 1;
    bool installing_ = false;
};

}  // namespace qox::updater
