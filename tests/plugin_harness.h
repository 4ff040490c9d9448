// Runs history.so scenarios the way a shell would meet the plug-in: the
// plug-in's state is static, so every scenario gets a fresh child process, a
// fresh temporary working directory and a fresh dlopen of the real object.
#ifndef TESTS_PLUGIN_HARNESS_H
#define TESTS_PLUGIN_HARNESS_H

#include "plugin_descriptor.h"
#include "plugin_output.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace harness
{

inline std::string
read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf ();
  return bytes.str ();
}

inline void
write_file (const std::string &path, const std::string &bytes)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool
exists (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0;
}

// A temporary directory holding the scenario's working directory, work/,
// and the files in which the child leaves its stdout and its failures. It is
// removed with everything in it when the scenario ends.
struct scenario
{
  std::string root;

  explicit scenario (bool with_plugins_dir = true)
  {
    char pattern[] = "/tmp/history-test-XXXXXX";
    root = mkdtemp (pattern);
    mkdir (work ().c_str (), 0700);
    if (with_plugins_dir)
      mkdir (plugins_dir ().c_str (), 0700);
  }
  scenario (const scenario &) = delete;
  scenario &operator= (const scenario &) = delete;
  ~scenario () { std::filesystem::remove_all (root); }

  std::string work () const { return root + "/work"; }
  std::string plugins_dir () const { return work () + "/plugins"; }
  std::string history_path () const { return plugins_dir () + "/.history"; }
};

// The loaded plug-in as the child sees it. check() records a failure for the
// parent to report, since an assertion in the child would go unseen.
struct plugin
{
  plugin_descriptor *module;
  std::string failures_path;

  bool init () { return module->init_hook (nullptr); }
  bool raw (const char *line)
  {
    char *text = const_cast<char *> (line);
    return module->raw_cmdline_hook (&text);
  }
  bool builtin (std::vector<std::string> words)
  {
    std::vector<char *> argv;
    for (std::string &w : words)
      argv.push_back (w.data ());
    argv.push_back (nullptr);
    plugin_command cmd{ argv.data () };
    return module->builtin_hook (&cmd);
  }
  void check (bool ok, const std::string &what)
  {
    if (ok)
      return;
    std::ofstream (failures_path, std::ios::app) << what << "\n";
  }
};

// Records LINES through the raw-line hook, checking for each that the hook
// returns false and leaves the shell's pointer and text alone.
inline void
record (plugin &p, const std::vector<std::string> &lines)
{
  for (const std::string &l : lines)
    {
      std::string copy = l;
      char *text = copy.data ();
      p.check (!p.module->raw_cmdline_hook (&text),
               "raw hook returns false for: " + l);
      p.check (text == copy.data () && copy == l,
               "raw hook left the line alone: " + l);
    }
}

// In a child process: enters S's working directory and loads the real
// history.so afresh. A child that cannot exits with 3 (no directory), 4 (no
// plug-in) or 5 (no descriptor), which its parent reports.
inline plugin_descriptor *
load_in_child (const scenario &s)
{
  if (chdir (s.work ().c_str ()) != 0)
    _exit (3);
  void *handle = dlopen (HISTORY_SO, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    _exit (4);
  auto *module = static_cast<plugin_descriptor *> (
      dlsym (handle, PLUGIN_DESCRIPTOR_SYMBOL));
  if (module == nullptr)
    _exit (5);
  return module;
}

struct child_result
{
  int status;      // as waitpid gives it
  std::string out; // every byte the child wrote to stdout
};

// Runs BODY in a child whose working directory is s.work(), with stdout
// captured and history.so freshly loaded. The child's check() failures and an
// abnormal end are reported as failures of the calling test.
inline child_result
run_in_child (const scenario &s, const std::function<void (plugin &)> &body)
{
  std::string out_path = s.root + "/stdout";
  std::string failures_path = s.root + "/failures";
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      int out = open (out_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2 (out, STDOUT_FILENO);
      close (out);
      plugin p{ load_in_child (s), failures_path };
      body (p);
      std::fflush (stdout);
      _exit (0);
    }
  int status = 0;
  waitpid (child, &status, 0);
  std::string failures = read_file (failures_path);
  EXPECT_EQ (failures, "") << "in the child";
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0)
      << "child wait status " << status;
  return { status, read_file (out_path) };
}

struct quorl_result
{
  int status; // exit status, or -1 when quorl did not exit normally
  std::string out, err;
};

// Runs the built quorl (or PROGRAM) with ARGS in S's working directory,
// feeding it INPUT through a pipe. IN_CHILD, when given, runs just before
// the exec, to set the environment, signals or user the shell starts with.
inline quorl_result
run_quorl (const scenario &s, const std::string &input,
           const std::vector<std::string> &args = {},
           const std::function<void ()> &in_child = {},
           const std::string &program = QUORL)
{
  std::string out_path = s.root + "/stdout", err_path = s.root + "/stderr";
  int in[2];
  EXPECT_EQ (pipe (in), 0);
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      close (in[1]);
      dup2 (in[0], STDIN_FILENO);
      int out = open (out_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open (err_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2 (out, STDOUT_FILENO);
      dup2 (err, STDERR_FILENO);
      if (chdir (s.work ().c_str ()) != 0)
        _exit (126);
      if (in_child)
        in_child ();
      std::vector<char *> argv{ const_cast<char *> (program.c_str ()) };
      for (const std::string &a : args)
        argv.push_back (const_cast<char *> (a.c_str ()));
      argv.push_back (nullptr);
      execv (program.c_str (), argv.data ());
      _exit (126);
    }
  close (in[0]);
  // A quorl that ends before reading its input, as on a bad plug-in, leaves
  // nobody to read the pipe: the write then fails instead of ending the test.
  struct sigaction ignore = {}, before;
  ignore.sa_handler = SIG_IGN;
  sigaction (SIGPIPE, &ignore, &before);
  for (size_t done = 0; done < input.size ();)
    {
      ssize_t n = write (in[1], input.data () + done, input.size () - done);
      if (n <= 0)
        break;
      done += static_cast<size_t> (n);
    }
  sigaction (SIGPIPE, &before, nullptr);
  close (in[1]);
  int status = 0;
  waitpid (child, &status, 0);
  return { WIFEXITED (status) ? WEXITSTATUS (status) : -1,
           read_file (out_path), read_file (err_path) };
}

} // namespace harness

#endif
