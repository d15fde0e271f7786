#pragma once
// Saving the web view's downloads (a file card's "download" link) into the user's download folder.
#include <functional>

#include <QString>

class QObject;
class QWebEngineProfile;

namespace qox::frame {

// The XDG download folder, else ~/Downloads.
QString download_folder();

// A plain file name from the name the page suggested: the last path element only, without control
// characters or leading dots; "download" when nothing is left.
QString safe_file_name(const QString& suggested);

// `name` when it is free, else "stem (1).ext", "stem (2).ext", ...; `taken` says whether a name is used.
// Empty when no free name is found.
QString unused_file_name(const QString& name, const std::function<bool(const QString&)>& taken);

// Whether path is a file the downloads saved: an existing file right in download_folder().
bool is_in_download_folder(const QString& path);

// Told when a download could not be saved: the name the page suggested and why, for the page.
using DownloadFailed = std::function<void(const QString& suggested, const QString& reason)>;

// Told when a download is complete on disk: the path it was saved under.
using DownloadSaved = std::function<void(const QString& path)>;

// Accepts the profile's download requests into download_folder() under an unused safe name.
void install_downloads(QWebEngineProfile* profile, QObject* owner, DownloadFailed on_failed,
                       DownloadSaved on_saved = nullptr);

}  // namespace qox::frame
