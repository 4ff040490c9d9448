// What the timed child programs share: the real plug-in, loaded and started
// as the shell starts it, a clock, and the way a figure goes to the parent.
#ifndef BENCH_CHILD_H
#define BENCH_CHILD_H

#include "plugin_descriptor.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace bench
{

// The started plug-in at SO, or null with the reason on stderr.
inline plugin_descriptor *
start_plugin (const char *so)
{
  void *handle = dlopen (so, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    {
      std::fprintf (stderr, "%s\n", dlerror ());
      return nullptr;
    }
  auto *module = static_cast<plugin_descriptor *> (
      dlsym (handle, PLUGIN_DESCRIPTOR_SYMBOL));
  return module != nullptr && module->init_hook (nullptr) ? module : nullptr;
}

inline long long
now_ns ()
{
  timespec t;
  clock_gettime (CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The parent reads each timed figure from descriptor 3.
inline void
report (long long ns)
{
  dprintf (3, "%lld\n", ns);
}

using reference = std::pair<const char *, int (*) ()>;

// The command line every child takes: "ours DIR HISTORY_SO" runs OURS with
// the plug-in's path, "NAME DIR" the reference of that name, both inside DIR.
// Anything else is a usage error, 2.
inline int
run_child (int argc, char **argv, int (*ours) (const char *so),
           std::initializer_list<reference> references)
{
  if (argc < 3 || chdir (argv[2]) != 0)
    return 2;
  if (std::strcmp (argv[1], "ours") == 0)
    return argc == 4 ? ours (argv[3]) : 2;
  for (const reference &r : references)
    if (std::strcmp (argv[1], r.first) == 0)
      return r.second ();
  return 2;
}

} // namespace bench

#endif
