/*
 * Connects the stored grants to a live web page. A worker's request is queued by post_to_webview
 * onto this object's thread, where grant_in_webview checks it against the page's current URL and
 * records it. Later microphone requests from the page are answered from that record, so a grant
 * takes effect at the next request. Workers may read only window_alive_, under mu_.
 */
#include "mic_permission/qt_grant.h"

#include <QCoreApplication>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

namespace qox::mic_permission {

std::filesystem::path record_path(const QWebEngineProfile& profile) {
    return std::filesystem::path(profile.persistentStoragePath().toStdString()) / "mic-permission.json";
}

std::string origin_of(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QUrl bare = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    return canonical_origin(bare.toString(QUrl::FullyEncoded).toStdString()).value_or(std::string());
}

QtMicGrant::QtMicGrant(std::filesystem::path record_file, QObject* parent)
    : QObject(parent), record_(std::move(record_file)) {}

void QtMicGrant::attach(QWidget* window, QWebEnginePage* page) {
    window_ = window;
    page_ = page;
    {
        std::lock_guard lock(mu_);
        window_alive_ = window != nullptr;
    }
    if (window) {
        // The direct connection clears the flag during the window's destruction and not at a later
        // turn of the event loop, so workers stop seeing a window that is gone.
        connect(window, &QObject::destroyed, this, [this] {
            std::lock_guard lock(mu_);
            window_alive_ = false;
        }, Qt::DirectConnection);
    }
    if (page) {
        connect(page, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, QWebEnginePage::Feature f) { on_feature_request(origin, f); });
    }
}

bool QtMicGrant::has_main_window() {
    std::lock_guard lock(mu_);
    return window_alive_;
}

std::optional<std::string> QtMicGrant::post_to_webview(std::function<void()> job) {
    if (!QCoreApplication::instance() || QCoreApplication::closingDown()) return std::string("the event loop is not running");
    // Runs on this object's (the main) thread; dropped unrun if the object or the loop goes first.
    if (!QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection))
        return std::string("the job could not be queued");
    return std::nullopt;
}

std::optional<std::string> QtMicGrant::grant_in_webview(const std::string& origin) {
    if (!window_ || !page_) return std::string("CoreWebView2: the main window has no web view");
    // Only the page's own origin: the page names it, but nothing else it names may get the microphone.
    const std::string own = origin_of(page_->url());
    // A plain comparison, so origin must already be canonical, as allow_mic_permission passes it.
    if (own.empty() || own != origin)
        return "SetPermissionState: " + origin + " is not the origin of the page (" +
               (own.empty() ? std::string("none") : own) + ")";
    if (auto err = record_.grant(origin)) return "SetPermissionState: " + *err;
    return std::nullopt;
}

void QtMicGrant::on_feature_request(const QUrl& security_origin, int feature) {
    if (feature != QWebEnginePage::MediaAudioCapture || !page_) return;
    // A URL without an origin gives an empty string, which contains answers with false, so the
    // request is denied. Requests for other features have already returned above without an
    // answer.
    const bool granted = record_.contains(origin_of(security_origin));
    page_->setFeaturePermission(security_origin, QWebEnginePage::MediaAudioCapture,
                                granted ? QWebEnginePage::PermissionGrantedByUser
                                        : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace qox::mic_permission
