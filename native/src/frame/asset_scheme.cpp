/*
 * Serves the embedded web client to the engine under its own URL scheme. requestStarted asks
 * lookup for each path, and lookup answers from a cache or decompresses the file through
 * config::serve. warm_up fills the same cache from a second thread, so the mutex guards each
 * access to it.
 */
#include "frame/asset_scheme.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "frame/start_trace.h"

namespace qox::frame {

void register_asset_scheme() {
  // Host syntax gives these URLs a host part, which requestStarted checks.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure scheme gives the page a secure context (getUserMedia, AudioWorklet, crypto.subtle).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::vector<std::string> start_page_assets(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("\"/assets/", pos)) != std::string_view::npos) {
    // The path starts after the opening quote, while the text before that quote must end in the
    // attribute name: src="/assets/a.js" yields /assets/a.js.
    const std::size_t start = pos + 1, end = html.find('"', start);
    if (end == std::string_view::npos) break;
    const std::string_view before = html.substr(0, pos);
    if (before.ends_with("src=") || before.ends_with("href="))
      out.emplace_back(html.substr(start, end - start));
    pos = end;
  }
  return out;
}

AssetSchemeHandler::AssetSchemeHandler(const config::AssetTable& table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table) {}

AssetSchemeHandler::~AssetSchemeHandler() {
  // The thread uses this object's cache and mutex, and destroying a joinable std::thread
  // terminates the program, so destruction waits for the warm-up to finish.
  if (warm_.joinable()) warm_.join();
}

// The lock is released during decompression, so neither thread waits for the other's work. Both
// may decompress the same file; the later insert then stores equal bytes.
std::optional<AssetSchemeHandler::Served> AssetSchemeHandler::lookup(const QByteArray& request_path) {
  {
    QMutexLocker lock(&mutex_);
    auto it = cache_.constFind(request_path);
    if (it != cache_.constEnd()) return *it;
  }
  auto asset = config::serve(table_, std::string_view(request_path.constData(), request_path.size()));
  if (!asset) return std::nullopt;
  Served s{QByteArray::fromStdString(asset->content_type),
           QByteArray(reinterpret_cast<const char*>(asset->body.data()), static_cast<qsizetype>(asset->body.size()))};
  // Only the file's own path (and the root) is kept: other paths fall back to the start page and
  // would let the page grow the cache without bound.
  if (asset->path == std::string_view(request_path.constData(), request_path.size()) || request_path == "/") {
    QMutexLocker lock(&mutex_);
    cache_.insert(request_path, s);
  }
  return s;
}

void AssetSchemeHandler::warm_up() {
  // A thread stays joinable after it has finished, so later calls do nothing.
  if (warm_.joinable()) return;
  warm_ = std::thread([this] {
    auto page = lookup(QByteArrayLiteral("/index.html"));
    if (!page) return;
    for (const auto& path : start_page_assets(std::string_view(page->body.constData(), page->body.size())))
      lookup(QByteArray::fromStdString(path));
    start_mark("assets-warm");
  });
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != "localhost") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The path stays encoded because config::serve decodes it: "%2541" must become "%41", and
  // decoding here as well would turn it into "A".
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  if (start_trace_on() && !document_asked_) {
    document_asked_ = true;
    start_mark("document-asked");
  }
  QElapsedTimer took;
  took.start();
  auto asset = lookup(path);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The buffer shares the cached bytes (copy on write, never written).
  auto* buffer = new QBuffer(job);
  // QBuffer accepts new data only while it is closed, so this comes before open.
  buffer->setData(asset->body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(asset->content_type, buffer);
  if (start_trace_on())
    start_mark("asset " + path.toStdString() + " " + std::to_string(asset->body.size()) + " B " +
               std::to_string(took.nsecsElapsed() / 1000) + " us");
}

}  // namespace qox::frame
