#pragma once
#include <QWebEngineUrlSchemeHandler>

#include "config/asset_table.h"

namespace qox::frame {

inline constexpr const char* kScheme = "qox";
inline constexpr const char* kLocalOrigin = "qox://localhost";

// Must run before the QApplication exists.
void register_asset_scheme();

// Answers every request for qox://localhost/ from the embedded asset table.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const config::AssetTable& table, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), table_(table) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const config::AssetTable& table_;
};

}  // namespace qox::frame
