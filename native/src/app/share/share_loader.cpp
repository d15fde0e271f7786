/*
 * Writes the embedded module bytes into an anonymous in-memory file, opens it with the dynamic
 * loader through its /proc path and asks its entry function for the table of calls. The first
 * share_api() call does this once and keeps the result in g_api, which the other functions only
 * read, so they never cause a load.
 */
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/share/share_api.h"

// The module's bytes, embedded by share_blob.cpp.
extern "C" const unsigned char qox_share_blob[];
extern "C" const unsigned char qox_share_blob_end[];

namespace qox::app {
namespace {

std::atomic<const ShareApi*> g_api{nullptr};

// From memory: no file to find, trust or keep in step with the executable.
const ShareApi* load(std::string& error) {
  const int fd = ::memfd_create("qox-share", MFD_CLOEXEC);
  if (fd < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  const unsigned char* p = qox_share_blob;
  while (p < qox_share_blob_end) {
    const ssize_t n = ::write(fd, p, std::size_t(qox_share_blob_end - p));
    // An interrupted write stored nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    // A write may take only part of the range; the next round continues after it.
    p += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a share.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the file
  if (!handle) {
    const char* e = ::dlerror();
    error = std::string("dlopen: ") + (e ? e : "unknown error");
    return nullptr;
  }
  using Entry = const ShareApi* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "qox_share_api"));
  const ShareApi* api = entry ? entry() : nullptr;
  if (!api || api->version != ShareApi::kVersion) {
    error = "the screen share module does not match this build";
    return nullptr;
  }
  return api;
}

}  // namespace

const ShareApi* share_api(std::string* error) {
  static std::once_flag once;
  static std::string load_error;
  // A load that returned null is not repeated: later calls report the saved error.
  std::call_once(once, [] { g_api.store(load(load_error)); });
  const ShareApi* api = g_api.load();
  if (!api && error) *error = load_error;
  return api;
}

bool is_share_loaded() { return g_api.load() != nullptr; }

void share_stop_on_exit() {
  if (const ShareApi* api = g_api.load()) api->stop_on_exit();
}

}  // namespace qox::app
