/*
 * Decides where each download of a profile goes and follows it to its end. A request passes
 * through the folder check, the name clean-up and the search for a free name before it is
 * accepted; failures go to stderr and on_failed, finished files to on_saved. A set shared by the
 * handlers holds the paths of running downloads, since their files may not be on disk yet.
 */
#include "frame/downloads.h"

#include <cstdio>
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QSet>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

namespace qox::frame {

QString download_folder() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // A download location equal to the home folder counts as unset, so files do not land among the
  // user's own folders there.
  if (dir.isEmpty() || dir == QDir::homePath()) dir = QDir::homePath() + "/Downloads";
  return dir;
}

bool is_in_download_folder(const QString& path) {
  const QFileInfo f(path);
  if (!f.isAbsolute() || !f.isFile() || f.isSymLink()) return false;
  // Both sides are resolved through symlinks, so a linked download folder still matches. The
  // comparison is for equality: a file in a subfolder is refused.
  return f.canonicalPath() == QFileInfo(download_folder()).canonicalFilePath();
}

QString safe_file_name(const QString& suggested) {
  QString name = suggested;
  const qsizetype cut = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  if (cut >= 0) name = name.mid(cut + 1);
  QString clean;
  clean.reserve(name.size());
  for (const QChar c : name) {
    // Format characters are invisible, and some reverse the text direction, which could make a
    // name display with a different extension than it has.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format) continue;
    clean.append(c);
  }
  clean = clean.trimmed();
  // no hidden files, and never "." or ".."
  while (clean.startsWith('.')) clean.remove(0, 1);
  clean = clean.trimmed();
  // keep within the 255 bytes a file name may take, the extension kept
  while (clean.toUtf8().size() > 200) {
    // The size is counted in UTF-8 bytes: 120 Cyrillic letters plus ".pdf" make 244, so 22 letters
    // before the dot go and 200 bytes remain. That leaves room for a suffix such as " (12)". An
    // ending longer than 16 characters, dot included, is not kept as an extension.
    const qsizetype dot = clean.lastIndexOf('.');
    if (dot > 1 && clean.size() - dot <= 16)
      clean.remove(dot - 1, 1);
    else
      clean.chop(1);
  }
  return clean.isEmpty() ? QStringLiteral("download") : clean;
}

QString unused_file_name(const QString& name, const std::function<bool(const QString&)>& taken) {
  if (!taken(name)) return name;
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (1).gz".
  const qsizetype dot = name.lastIndexOf('.');
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString ext = dot > 0 ? name.mid(dot) : QString();
  for (int n = 1; n < 10000; ++n) {
    const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(ext);
    if (!taken(candidate)) return candidate;
  }
  return {};
}

void install_downloads(QWebEngineProfile* profile, QObject* owner, DownloadFailed on_failed, DownloadSaved on_saved) {
  // Names handed out to downloads still running: two saves of one name never share a file.
  auto reserved = std::make_shared<QSet<QString>>();
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, owner, [reserved, on_failed, on_saved](QWebEngineDownloadRequest* d) {
    if (d->isSavePageDownload()) {
      d->cancel();
      return;
    }
    const QString suggested = d->suggestedFileName();
    const auto refuse = [&](const QString& reason) {
      std::fprintf(stderr, "[downloads] не сохранено: %s: %s\n", qPrintable(suggested), qPrintable(reason));
      d->cancel();
      if (on_failed) on_failed(suggested, reason);
    };
    const QString folder = download_folder();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable()) {
      refuse(QStringLiteral("папка загрузок недоступна для записи"));
      return;
    }
    const QDir dir(folder);
    const QString name = unused_file_name(safe_file_name(suggested), [&](const QString& n) {
      const QString path = dir.filePath(n);
      // exists() follows links and is false for a dangling one, so links are tested separately;
      // otherwise the download could be written through the link.
      return reserved->contains(path) || QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    });
    if (name.isEmpty()) {
      refuse(QStringLiteral("нет свободного имени файла"));
      return;
    }
    const QString path = dir.filePath(name);
    reserved->insert(path);
    QObject::connect(d, &QWebEngineDownloadRequest::isFinishedChanged, d, [d, reserved, path, suggested, on_failed, on_saved] {
      if (!d->isFinished()) return;
      // The reservation ends with the download, whatever its result; a completed file now keeps
      // the name taken by being on disk.
      reserved->remove(path);
      if (d->state() == QWebEngineDownloadRequest::DownloadCompleted) {
        if (on_saved) on_saved(path);
        return;
      }
      // A cancelled download ends silently; only an interrupted one is reported.
      if (d->state() != QWebEngineDownloadRequest::DownloadInterrupted) return;
      // e.g. the disk is full
      const QString reason = d->interruptReasonString();
      std::fprintf(stderr, "[downloads] не сохранено: %s: %s\n", qPrintable(path), qPrintable(reason));
      if (on_failed) on_failed(suggested, reason);
    });
    // The folder and name have to be set before accept(), after which they can no longer be
    // changed.
    d->setDownloadDirectory(folder);
    d->setDownloadFileName(name);
    d->accept();
  });
}

}  // namespace qox::frame
