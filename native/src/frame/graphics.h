#pragma once
#include <filesystem>

namespace qox::frame {

// Whether the machine has a GPU device node (a DRM card or render node, or NVIDIA's own nodes) under dev.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

// Without a GPU, OpenGL is a software rasteriser and Qt Quick's window composition through it costs
// the main thread ~30 ms a frame (a fresh texture per page frame), which also holds back every qox://
// request the engine routes through that thread; Qt's raster backend draws the same frames for a
// fraction of that. A QT_QUICK_BACKEND or QSG_RHI_BACKEND the caller set wins. Before any window exists.
void choose_scene_graph_backend();

}  // namespace qox::frame
