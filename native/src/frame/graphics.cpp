/*
 * Looks for GPU device nodes and switches Qt Quick to its software renderer when there are none or
 * when LIBGL_ALWAYS_SOFTWARE is a non-zero number.
 */
#include "frame/graphics.h"

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>
#include <system_error>

namespace qox::frame {

bool has_gpu_device(const std::filesystem::path& dev) {
  std::error_code ec;
  // A missing "dri" folder sets ec and gives an empty range, so the search goes on to the NVIDIA
  // nodes.
  for (const auto& e : std::filesystem::directory_iterator(dev / "dri", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return true;
  }
  return std::filesystem::exists(dev / "nvidiactl", ec) || std::filesystem::exists(dev / "nvidia0", ec);
}

void choose_scene_graph_backend() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  const bool software_gl = qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0 || !has_gpu_device();
  if (software_gl) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace qox::frame
