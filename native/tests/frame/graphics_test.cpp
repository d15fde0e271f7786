// Which machines count as having a GPU: the device nodes a GL driver opens, under a stand-in /dev.
#include "frame/graphics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(Graphics, GpuDeviceNodes) {
  struct Case {
    std::vector<std::string> nodes;  // files made under the stand-in /dev ("dri/" ones make the folder)
    bool gpu;
  } cases[] = {
      {{}, false},
      {{"dri/"}, false},
      {{"dri/by-path/pci-0000:00:02.0-card"}, false},
      {{"dri/card0"}, true},
      {{"dri/renderD128"}, true},
      {{"nvidiactl"}, true},
      {{"nvidia0"}, true},
      {{"fb0", "null", "tty0"}, false},
  };
  for (const auto& c : cases) {
    const fs::path dev = fs::temp_directory_path() / ("qox-graphics-test-" + std::to_string(::getpid()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    std::string what;
    for (const auto& n : c.nodes) {
      what += n + " ";
      const fs::path p = dev / n;
      if (n.ends_with('/')) {
        fs::create_directories(p);
        continue;
      }
      fs::create_directories(p.parent_path());
      std::ofstream(p).put('\0');
    }
    EXPECT_EQ(qox::frame::has_gpu_device(dev), c.gpu) << "nodes: " << what;
    fs::remove_all(dev);
  }
}
