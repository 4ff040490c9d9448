// One listing of plugins/.history under DIR, timed inside a fresh process
// after the entries are in memory (for the plug-in, after a first listing,
// untimed, has made them); the nanoseconds go to descriptor 3.
//
//   listing_child ours DIR HISTORY_SO   the plug-in's history builtin
//   listing_child stdio DIR             printf of the same format, 1 MiB buffer
//
// Standard output is the parent's choice (the bench gives /dev/null). The
// final flush is timed too, since the plug-in leaves its tail in stdout.
#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

int
list_ours (const char *so)
{
  plugin_descriptor *module = bench::start_plugin (so);
  if (module == nullptr)
    return 1;
  std::fflush (stdout);
  char name[] = "history";
  char *argv[] = { name, nullptr };
  plugin_command cmd{ argv };
  if (!module->builtin_hook (&cmd))
    return 1;
  std::fflush (stdout);
  long long start = bench::now_ns ();
  bool handled = module->builtin_hook (&cmd);
  std::fflush (stdout);
  bench::report (bench::now_ns () - start);
  return handled ? 0 : 1;
}

int
list_stdio ()
{
  static char buffer[1 << 20];
  std::setvbuf (stdout, buffer, _IOFBF, sizeof buffer);
  FILE *file = std::fopen ("plugins/.history", "r");
  if (file == nullptr)
    return 1;
  std::vector<char *> texts;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline (&line, &capacity, file)) > 0)
    {
      if (line[length - 1] == '\n')
        line[length - 1] = '\0';
      texts.push_back (strdup (line));
    }
  std::fclose (file);
  long long start = bench::now_ns ();
  int number = 1;
  for (const char *text : texts)
    std::printf ("%d]\t%s \n", number++, text);
  std::fflush (stdout);
  bench::report (bench::now_ns () - start);
  return 0;
}

} // namespace

int
main (int argc, char **argv)
{
  return bench::run_child (argc, argv, list_ours, { { "stdio", list_stdio } });
}
