// quorl-history run as a user runs it, for the tests of its commands: the
// built program in a child, in a scenario's working folder, with a history
// planted as the plug-in would keep it.
#ifndef TESTS_TOOL_HARNESS_H
#define TESTS_TOOL_HARNESS_H

#include "plugin_harness.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace harness
{

// quorl-history (or PROGRAM) with ARGS in S's working folder, INPUT on its
// standard input; IN_CHILD runs just before the exec.
inline quorl_result
run_tool (const scenario &s, const std::vector<std::string> &args,
          const std::function<void ()> &in_child = {},
          const std::string &input = "",
          const std::string &program = QUORL_HISTORY)
{
  return run_quorl (s, input, args, in_child, program);
}

// A copy of the tool that any account may run: the build tree may lie in a
// folder that only its owner can enter, such as /root.
inline std::string
copy_of_tool (const scenario &s)
{
  std::string bin = s.root + "/bin";
  mkdir (bin.c_str (), 0755);
  std::filesystem::copy_file (QUORL_HISTORY, bin + "/quorl-history");
  return bin + "/quorl-history";
}

// A history of BYTES under the folder HOME, both the user's alone.
inline void
plant_history (const std::string &home, const std::string &bytes)
{
  std::filesystem::create_directories (home + "/plugins");
  chmod ((home + "/plugins").c_str (), 0700);
  write_file (home + "/plugins/.history", bytes);
  chmod ((home + "/plugins/.history").c_str (), 0600);
}

// LIBS preloaded into the tool run from the child this is called in. A tool
// built with AddressSanitizer wants its runtime first among the libraries
// loaded; the faults go first, so it is told to let them.
inline void
preload_into_tool (const std::string &libs)
{
  setenv ("LD_PRELOAD", libs.c_str (), 1);
#ifdef __SANITIZE_ADDRESS__
  const char *options = getenv ("ASAN_OPTIONS");
  std::string before = options ? std::string (options) + ":" : "";
  setenv ("ASAN_OPTIONS", (before + "verify_asan_link_order=0").c_str (), 1);
#endif
}

// The names in FOLDER, sorted.
inline std::vector<std::string>
names_in (const std::string &folder)
{
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator (folder))
    names.push_back (entry.path ().filename ());
  std::sort (names.begin (), names.end ());
  return names;
}

} // namespace harness

#endif
