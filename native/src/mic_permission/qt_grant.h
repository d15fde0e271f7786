#pragma once
// The desktop frame's side of the microphone grant: the record of granted origins in the profile's
// data folder, and the page's microphone requests answered from it (granted origins get the
// microphone without a prompt, any other origin is refused).
#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <mutex>

#include "mic_permission/granted_origins.h"
#include "mic_permission/mic_permission.h"

class QUrl;
class QWidget;
class QWebEnginePage;
class QWebEngineProfile;

namespace qox::mic_permission {

// The record file of a profile: beside the rest of its persistent data.
std::filesystem::path record_path(const QWebEngineProfile& profile);

// The origin of a URL in canonical form ("qox://localhost"); empty for a URL without one.
std::string origin_of(const QUrl& url);

class QtMicGrant : public QObject, public WebViewHost {
    Q_OBJECT
public:
    // Create on the main thread; reads the record at once.
    explicit QtMicGrant(std::filesystem::path record_file, QObject* parent = nullptr);

    // The window labelled "main" and its page: from now on the page's microphone requests are answered.
    void attach(QWidget* window, QWebEnginePage* page);

    bool has_main_window() override;
    std::optional<std::string> post_to_webview(std::function<void()> job) override;
    std::optional<std::string> grant_in_webview(const std::string& origin) override;

    GrantedOrigins& record() { return record_; }

private:
    void on_feature_request(const QUrl& security_origin, int feature);

    std::mutex mu_;
    bool window_alive_ = false;  // read from workers; the pointers below only on the main thread
    QPointer<QWidget> window_;
    QPointer<QWebEnginePage> page_;
    GrantedOrigins record_;
};

}  // namespace qox::mic_permission
