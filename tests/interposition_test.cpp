// A shell that has list functions of its own, under the same names, must not
// capture the plug-in's calls: the plug-in's list is its own.
#include "plugin_harness.h"

#include <cstdlib>

namespace
{
bool shell_list_called = false;
}

// Exported from this program, as a shell with its own list would export it.
extern "C" __attribute__ ((visibility ("default"))) void
list_push_back (list *, list_elem *)
{
  shell_list_called = true;
}
extern "C" __attribute__ ((visibility ("default"))) void
list_init (list *)
{
  shell_list_called = true;
}

TEST (Interposition, PluginKeepsItsOwnListWhenTheShellHasOne)
{
  harness::scenario s;
  harness::write_file (s.history_path (), "loaded\n");
  auto r = harness::run_in_child (s, [] (harness::plugin &p) {
    p.init ();
    p.raw ("typed\n");
    p.check (p.builtin ({ "history" }), "history handled");
    p.check (!shell_list_called, "the shell's list functions were not called");
  });
  EXPECT_EQ (r.out, harness::banner + harness::loaded (1)
                        + harness::listing ({ "loaded", "typed" }));
}
