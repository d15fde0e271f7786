#pragma once
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QWebEngineUrlSchemeHandler>
#include <thread>

#include "config/asset_table.h"

namespace qox::frame {

inline constexpr const char* kScheme = "qox";
inline constexpr const char* kLocalOrigin = "qox://localhost";

// Must run before the QApplication exists.
void register_asset_scheme();

// Answers every request for qox://localhost/ from the embedded asset table. Requests arrive on the
// UI thread, so each file is decompressed once and then served from memory without a copy; the
// start page and the files it names are decompressed on a thread of their own while the engine
// starts, before the page asks for them.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const config::AssetTable& table, QObject* parent = nullptr);
  ~AssetSchemeHandler() override;
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  struct Served {
    QByteArray content_type;
    QByteArray body;
  };
  // The answer for a request path, as requestStarted serves it; nothing when no file answers.
  std::optional<Served> lookup(const QByteArray& request_path);
  // Decompresses the start page and the /assets/ files it names into the cache, off the UI thread.
  void warm_up();

 private:
  const config::AssetTable& table_;
  QMutex mutex_;
  QHash<QByteArray, Served> cache_;  // by request path
  std::thread warm_;
  bool document_asked_ = false;  // for the start-up trace
};

// The "/assets/..." paths a start page names in src= and href= attributes, in order.
std::vector<std::string> start_page_assets(std::string_view html);

}  // namespace qox::frame
