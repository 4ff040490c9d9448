// What the timed child programs share: the real plug-in, loaded and started
// as the shell starts it, a clock, and the way a figure goes to the parent.
#pragma once

#include "plugin_descriptor.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

// The started plug-in at SO, or null with the reason on stderr.
inline plugin_descriptor *start_plugin(const char *so) {
  void *handle = dlopen(so, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return nullptr;
  }
  auto *module = static_cast<plugin_descriptor *>(dlsym(handle, PLUGIN_DESCRIPTOR_SYMBOL));
  return module != nullptr && module->init_hook(nullptr) ? module : nullptr;
}

inline long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The parent reads each timed figure from descriptor 3.
inline void report(long long ns) { dprintf(3, "%lld\n", ns); }

}  // namespace bench
