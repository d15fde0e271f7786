#pragma once

namespace qox::app {

// Builds the desktop application and runs its event loop; ends the process with the exit code.
[[noreturn]] void run(int argc, char** argv);

}  // namespace qox::app
