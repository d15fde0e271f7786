#pragma once
// allow_mic_permission: grants the page's origin the microphone in the main window's web view. The
// command runs on a worker; the grant itself is a job on the main thread, which owns the web view.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qox::mic_permission {

inline constexpr const char* kNoMainWindow = "нет главного окна";
inline constexpr const char* kNoAnswer = "WebView2 не ответил за 10 с";

// What the command needs of the desktop frame. Implemented over Qt in qt_grant.h, by fakes in tests.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    // Whether the window labelled "main" exists. Any thread.
    virtual bool has_main_window() = 0;
    // Hands the job to the main thread. Returns the frame's error text when it cannot take it. A job
    // that was taken may still be dropped without running (the event loop ended).
    virtual std::optional<std::string> post_to_webview(std::function<void()> job) = 0;
    // The grant itself; only ever called inside a posted job, on the main thread.
    virtual std::optional<std::string> grant_in_webview(const std::string& origin) = 0;
};

// Why an origin argument is refused (the page must send scheme, host and port only).
inline std::string not_an_origin_text(const std::string& origin) {
    return "not an origin (scheme, host and port, no path): \"" + origin + "\"";
}

// nullopt on success, else the error text the page receives. Blocks the calling worker for at
// most `wait`; an answer that comes later is dropped.
std::optional<std::string> allow_mic_permission(WebViewHost& host, const std::string& origin,
                                                std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qox::mic_permission
