// The first history after a start-up, as a user meets it: the real plug-in
// at HISTORY_SO loading plugins/.history under DIR, then its history builtin
// at once, the listing on the parent's standard output.
//
//   first_history_child ours DIR HISTORY_SO
#include "child.h"

#include <cstdio>

namespace
{

int
list_at_once (const char *so)
{
  plugin_descriptor *module = bench::start_plugin (so);
  if (module == nullptr)
    return 1;
  char name[] = "history";
  char *argv[] = { name, nullptr };
  plugin_command cmd{ argv };
  bool handled = module->builtin_hook (&cmd);
  return handled && std::fflush (stdout) == 0 ? 0 : 1;
}

} // namespace

int
main (int argc, char **argv)
{
  return bench::run_child (argc, argv, list_at_once, {});
}
