// Records every line of LINES, one at a time, into plugins/.history under DIR
// (which the parent empties first), timed inside a fresh process; the
// nanoseconds go to descriptor 3.
//
//   record_child ours DIR LINES HISTORY_SO   the plug-in's raw-line hook
//   record_child bare_calls DIR LINES        the plug-in's system calls alone,
//                                            its records' among them
//   record_child open_write_close DIR LINES  open, one write, close per line
//   record_child kept_open DIR LINES         one open, one write per line
//   record_child call DIR LINES NAME         one system call of recording,
//                                            alone, once per line
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{

constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// As the plug-in opens the file.
constexpr int plugin_flags
    = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

int
record_ours (const std::vector<std::string> &lines, const char *so)
{
  plugin_descriptor *module = bench::start_plugin (so);
  if (module == nullptr)
    return 1;
  long long start = bench::now_ns ();
  for (const std::string &line : lines)
    {
      char *text = const_cast<char *> (line.c_str ());
      module->raw_cmdline_hook (&text);
    }
  bench::report (bench::now_ns () - start);
  return 0;
}

// The texts with their newlines, so that each costs exactly one write.
std::vector<std::string>
terminated (const std::vector<std::string> &lines)
{
  std::vector<std::string> out;
  for (const std::string &line : lines)
    out.push_back (line + "\n");
  return out;
}

int
record_open_write_close (const std::vector<std::string> &lines)
{
  std::vector<std::string> texts = terminated (lines);
  long long start = bench::now_ns ();
  for (const std::string &text : texts)
    {
      int fd = open ("plugins/.history", append_flags, 0600);
      if (fd < 0 || write (fd, text.data (), text.size ()) < 0)
        return 1;
      close (fd);
    }
  bench::report (bench::now_ns () - start);
  return 0;
}

// The record of a line of LENGTH bytes at OFFSET, as the plug-in writes one
// to its sidecar kept open: the getcwd that finds the folder, the statx that
// finds the sidecar still named and where it ends, and the write, with the
// fatal signals held when it crosses a page; the size limit is the one the
// line's own write asked for. False when a call failed.
bool
record_bare (int sidecar, off_t &end, long page, off_t offset, size_t length)
{
  char folder[PATH_MAX];
  struct statx st;
  if (getcwd (folder, sizeof folder) == nullptr
      || statx (sidecar, "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE, &st)
             != 0)
    return false;
  char record[96];
  int size = std::snprintf (record, sizeof record,
                            "E %lld %zu 5d3e9a01 1735689600123 21\n",
                            static_cast<long long> (offset), length);
  bool crosses = end / page != (end + size - 1) / page;
  sigset_t fatal, saved;
  sigemptyset (&fatal);
  for (int signal_number : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP })
    sigaddset (&fatal, signal_number);
  if (crosses)
    sigprocmask (SIG_BLOCK, &fatal, &saved);
  bool written = write (sidecar, record, static_cast<size_t> (size)) == size;
  if (crosses)
    sigprocmask (SIG_SETMASK, &saved, nullptr);
  end += size;
  return written;
}

// The recording floor: per line, the system calls that the plug-in's rules
// make it issue, in its order and with its arguments, and nothing else. The
// end is remembered as the plug-in remembers it, a long line goes out as its
// text and newline gathered, and a write that crosses a page has the fatal
// signals held around it, as the plug-in holds them; then the line's record
// goes to the sidecar, which stays open.
int
record_bare_calls (const std::vector<std::string> &lines)
{
  std::vector<std::string> texts = terminated (lines);
  const long page = sysconf (_SC_PAGESIZE);
  sigset_t fatal, saved;
  sigemptyset (&fatal);
  for (int signal_number : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP })
    sigaddset (&fatal, signal_number);
  off_t end = -1, sidecar_end = 0;
  int sidecar = open ("plugins/.history.meta", plugin_flags | O_NOATIME, 0600);
  if (sidecar < 0)
    return 1;
  long long start = bench::now_ns ();
  for (const std::string &text : texts)
    {
      if (geteuid () == static_cast<uid_t> (-1))
        return 1;
      int folder
          = openat (AT_FDCWD, "plugins", O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat folder_st;
      if (folder < 0 || fstat (folder, &folder_st) != 0)
        return 1;
      int fd = openat (folder, ".history", plugin_flags | O_NOCTTY | O_NOATIME,
                       0600);
      struct statx st;
      if (fd < 0 || flock (fd, LOCK_EX | LOCK_NB) != 0
          || statx (fd, "", AT_EMPTY_PATH,
                    STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID
                        | STATX_GID | STATX_INO,
                    &st)
                 != 0)
        return 1;
      close (folder);
      char probe[2];
      if (end <= 0 || pread (fd, probe, 2, end - 1) != 1)
        end = lseek (fd, 0, SEEK_END);
      struct rlimit limit;
      if (getrlimit (RLIMIT_FSIZE, &limit) != 0)
        return 1;
      off_t size = static_cast<off_t> (text.size ());
      bool crosses = end / page != (end + size - 1) / page;
      if (crosses)
        sigprocmask (SIG_BLOCK, &fatal, &saved);
      iovec parts[]
          = { { const_cast<char *> (text.data ()), text.size () - 1 },
              { const_cast<char *> ("\n"), 1 } };
      ssize_t n = text.size () <= 256 ? write (fd, text.data (), text.size ())
                                      : writev (fd, parts, 2);
      if (crosses)
        sigprocmask (SIG_SETMASK, &saved, nullptr);
      if (n != size)
        return 1;
      end += size;
      if (!record_bare (sidecar, sidecar_end, page, end - size,
                        text.size () - 1))
        return 1;
      close (fd);
    }
  bench::report (bench::now_ns () - start);
  close (sidecar);
  return 0;
}

int
record_kept_open (const std::vector<std::string> &lines)
{
  std::vector<std::string> texts = terminated (lines);
  long long start = bench::now_ns ();
  int fd = open ("plugins/.history", append_flags, 0600);
  if (fd < 0)
    return 1;
  for (const std::string &text : texts)
    if (write (fd, text.data (), text.size ()) < 0)
      return 1;
  close (fd);
  bench::report (bench::now_ns () - start);
  return 0;
}

// What one call of NAME costs with everything else kept out of the loop: the
// pieces recording is made of, on the history file of DIR. Each runs once per
// line, so that the parent divides the total as for the other modes.
int
record_call (const std::vector<std::string> &lines, const std::string &name)
{
  std::vector<std::string> texts = terminated (lines);
  int fd = open ("plugins/.history", plugin_flags, 0600);
  if (fd < 0 || write (fd, "x\n", 2) != 2)
    return 1;
  off_t end = 2;
  struct statx st;
  char probe[2];
  sigset_t fatal, saved;
  sigemptyset (&fatal);
  sigaddset (&fatal, SIGINT);
  bool ok = true;
  long long start = bench::now_ns ();
  for (const std::string &text : texts)
    {
      if (name == "open+close")
        {
          int other = open ("plugins/.history", plugin_flags, 0600);
          ok &= other >= 0 && close (other) == 0;
        }
      else if (name == "write")
        {
          ssize_t n = write (fd, text.data (), text.size ());
          ok &= n > 0;
          end += n;
        }
      else if (name == "writev of 3")
        {
          iovec parts[]
              = { { const_cast<char *> ("\n"), 1 },
                  { const_cast<char *> (text.data ()), text.size () - 1 },
                  { const_cast<char *> ("\n"), 1 } };
          ssize_t n = writev (fd, parts + 1, 2);
          ok &= n > 0;
          end += n;
        }
      else if (name == "statx without times")
        {
          ok &= statx (fd, "", AT_EMPTY_PATH,
                       STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID, &st)
                == 0;
        }
      else if (name == "open folder+fstat+close")
        {
          // The folder is checked on a descriptor of its own on every line.
          struct stat folder;
          int other = open ("plugins", O_PATH | O_NOFOLLOW | O_CLOEXEC);
          ok &= other >= 0 && fstat (other, &folder) == 0
                && close (other) == 0;
        }
      else if (name == "getcwd")
        {
          char folder[PATH_MAX];
          ok &= getcwd (folder, sizeof folder) != nullptr;
        }
      else if (name == "getrlimit")
        {
          struct rlimit limit;
          ok &= getrlimit (RLIMIT_FSIZE, &limit) == 0;
        }
      else if (name == "geteuid")
        {
          ok &= geteuid () != static_cast<uid_t> (-1);
        }
      else if (name == "open+flock+close")
        {
          // A lock is taken on each fresh descriptor, and the close releases it.
          int other = open ("plugins/.history", plugin_flags, 0600);
          ok &= other >= 0 && flock (other, LOCK_EX | LOCK_NB) == 0
                && close (other) == 0;
        }
      else if (name == "pread of 2")
        {
          ok &= pread (fd, probe, 2, end - 1) == 1;
        }
      else if (name == "lseek")
        {
          ok &= lseek (fd, 0, SEEK_END) == end;
        }
      else if (name == "sigprocmask pair")
        {
          ok &= sigprocmask (SIG_BLOCK, &fatal, &saved) == 0
                && sigprocmask (SIG_SETMASK, &saved, nullptr) == 0;
        }
      else
        {
          return 2;
        }
    }
  bench::report (bench::now_ns () - start);
  close (fd);
  return ok ? 0 : 1;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 4)
    return 2;
  std::vector<std::string> lines;
  std::ifstream in (argv[3], std::ios::binary);
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  if (chdir (argv[2]) != 0)
    return 2;
  std::string mode = argv[1];
  if (mode == "ours" && argc == 5)
    return record_ours (lines, argv[4]);
  if (mode == "bare_calls")
    return record_bare_calls (lines);
  if (mode == "open_write_close")
    return record_open_write_close (lines);
  if (mode == "kept_open")
    return record_kept_open (lines);
  if (mode == "call" && argc == 5)
    return record_call (lines, argv[4]);
  return 2;
}
