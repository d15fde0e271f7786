#pragma once
// Swapping the running executable for a verified package: the package is written next to the
// executable (same file system, so the final rename is atomic), and the process re-executes
// itself from the new file once the program has shut down.
#include <optional>
#include <string>

namespace qox::updater {

// The running executable's path (symlinks resolved); nullopt with a reason in *error.
std::optional<std::string> current_executable(std::string* error);

struct Staged {
    std::string path;
    int fd = -1;  // open for writing, owned by the caller until install/discard
};

// A fresh private file beside target ("<dir>/.qox-update-XXXXXX", mode 0600, not executable);
// staged files an earlier run left there are removed first.
std::optional<Staged> stage_beside(const std::string& target, std::string* error);

// Makes the staged file the target: flushed, given the target's mode, renamed over it. Closes fd.
std::optional<std::string> install_staged(Staged& staged, const std::string& target);

// Closes and removes a staged file that will not be installed.
void discard_staged(Staged& staged);

// Replaces the process with the program at path, same arguments; returns only on failure.
std::string restart_into(const std::string& path, char** argv);

}  // namespace qox::updater
