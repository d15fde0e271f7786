#pragma once
// Registers the update client with the bridge: "plugin:updater|check", "…|download_and_install"
// and "plugin:resources|close" (the handle of a found update).
#include "bridge/bridge.h"
#include "updater/updater.h"

namespace qox::updater {

inline Updater* attach_updater(bridge::Bridge& bridge, Options options, Updater::OnInstalled on_installed) {
    auto* u = new Updater(std::move(options), bridge.channel_sender(), std::move(on_installed), &bridge);
    auto route = [u](const std::string& plugin) {
        return [u, plugin](const std::string& cmd, const app::Json& args, app::Reply done) {
            return u->handle(plugin, cmd, args, [done = std::move(done)](bool ok, app::Json v) {
                done(ok ? app::Outcome::success(std::move(v)) : app::Outcome::failure(std::move(v)));
            });
        };
    };
    bridge.add_plugin("updater", route("updater"));
    bridge.add_plugin("resources", route("resources"));
    return u;
}

}  // namespace qox::updater
