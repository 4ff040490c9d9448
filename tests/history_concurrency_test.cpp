// Sixteen shells, each with its own fresh load of the real history.so, append
// to one history file at once, with lines from empty up to 1 MiB. Every line
// must arrive whole, once, in its shell's order, and never interleaved with
// another, with exactly one record of it in the sidecar, of its shell's
// session; a file that started without its last newline keeps that line
// whole too, and gains no stray empty line. A lock that another process
// keeps, or a wait cut short by a signal, neither hangs the shell nor lets
// it write into another shell's line.
#include "plugin_harness.h"
#include "sidecar_harness.h"

#include <sys/file.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <functional>

#include <cstdio>
#include <map>
#include <set>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::read_file;
using harness::scenario;
using harness::write_file;

namespace
{

constexpr int shells = 16;
constexpr int lines_per_shell = 2000;

// Mostly short lines, a few of tens or hundreds of KiB and one of exactly
// 1 MiB per shell: about 40 MB in all, so the test takes seconds.
size_t
line_length (int shell, int seq)
{
  if (seq % 97 == 0)
    return 0;
  if (seq == 1000)
    return 1 << 20;
  if (seq % 200 == 100)
    return (32u << 10) * static_cast<size_t> (1 + (seq + shell) % 7);
  return 24 + static_cast<size_t> ((seq * 131 + shell * 17) % 276);
}

// Says who wrote it and how long it is, then a filler that differs by shell,
// line and position, so that a torn, merged or shifted line cannot pass.
std::string
make_line (int shell, int seq)
{
  size_t length = line_length (shell, seq);
  if (length == 0)
    return "";
  char header[32];
  int n = std::snprintf (header, sizeof header, "P%02d S%04d L%07zu ", shell,
                         seq, length);
  std::string line (header, static_cast<size_t> (n));
  for (size_t i = line.size (); i < length; i++)
    line += static_cast<char> ('a' + (shell * 7 + seq * 3 + i) % 26);
  return line;
}

int
empty_lines_per_shell ()
{
  int count = 0;
  for (int seq = 0; seq < lines_per_shell; seq++)
    count += line_length (0, seq) == 0;
  return count;
}

// A shell: load the plug-in, wait until every shell is ready, then record.
[[noreturn]] void
run_shell (const scenario &s, int shell, int start_gate)
{
  int quiet = open ("/dev/null", O_WRONLY);
  dup2 (quiet, STDOUT_FILENO);
  plugin_descriptor *module = harness::load_in_child (s);
  if (!module->init_hook (nullptr))
    _exit (5);
  char byte;
  if (read (start_gate, &byte, 1) != 0)
    _exit (6);
  for (int seq = 0; seq < lines_per_shell; seq++)
    {
      std::string line = make_line (shell, seq) + "\n";
      char *text = line.data ();
      if (module->raw_cmdline_hook (&text))
        _exit (7);
    }
  _exit (0);
}

void
run_shells (const scenario &s)
{
  int gate[2];
  ASSERT_EQ (pipe (gate), 0);
  std::fflush (stdout);
  std::vector<pid_t> children;
  for (int shell = 0; shell < shells; shell++)
    {
      pid_t pid = fork ();
      if (pid == 0)
        {
          close (gate[1]);
          run_shell (s, shell, gate[0]);
        }
      children.push_back (pid);
    }
  close (gate[0]);
  close (gate[1]);
  for (pid_t pid : children)
    {
      int status = 0;
      waitpid (pid, &status, 0);
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0)
          << "shell wait status " << status;
    }
}

// Checks every line of BYTES after the first SKIP ones against what the
// shells wrote.
void
expect_every_line_whole (const std::string &bytes, size_t skip)
{
  ASSERT_FALSE (bytes.empty ());
  ASSERT_EQ (bytes.back (), '\n');
  std::map<int, int> next_seq; // per shell, the next non-empty line due
  auto advance = [] (int shell, int seq) {
    do
      seq++;
    while (seq < lines_per_shell && line_length (shell, seq) == 0);
    return seq;
  };
  for (int shell = 0; shell < shells; shell++)
    next_seq[shell] = advance (shell, -1);

  int empty = 0;
  size_t start = 0;
  for (size_t index = 0; start < bytes.size (); index++)
    {
      size_t end = bytes.find ('\n', start);
      std::string line = bytes.substr (start, end - start);
      start = end + 1;
      if (index < skip)
        continue;
      if (line.empty ())
        {
          empty++;
          continue;
        }
      int shell = -1, seq = -1;
      ASSERT_EQ (std::sscanf (line.c_str (), "P%d S%d", &shell, &seq), 2)
          << "foreign line " << index << ": " << line.substr (0, 40);
      ASSERT_TRUE (shell >= 0 && shell < shells && seq >= 0
                   && seq < lines_per_shell)
          << "line " << index << ": " << line.substr (0, 40);
      ASSERT_EQ (seq, next_seq[shell])
          << "shell " << shell << " lost or reordered a line";
      ASSERT_TRUE (line == make_line (shell, seq))
          << "line " << index << " of shell " << shell << " torn or mixed, "
          << line.size () << " bytes: " << line.substr (0, 40);
      next_seq[shell] = advance (shell, seq);
    }
  for (int shell = 0; shell < shells; shell++)
    EXPECT_EQ (next_seq[shell], lines_per_shell)
        << "shell " << shell << " lost its last lines";
  EXPECT_EQ (empty, shells * empty_lines_per_shell ())
      << "empty lines lost or added";
}

// Every entry of S's history after the first SKIP ones has exactly one
// record beside it, trusted, and each shell's entries a session of their
// own; the first SKIP have none.
void
expect_one_record_an_entry (const scenario &s, size_t skip)
{
  std::string bytes = read_file (s.history_path ());
  harness::sidecar_read read
      = harness::contexts_of (bytes, read_file (s.history_path () + ".meta"));
  EXPECT_EQ (read.misaligned, 0u);
  ASSERT_EQ (read.of.size (), skip + shells * lines_per_shell);
  EXPECT_EQ (read.records, shells * lines_per_shell);
  std::map<int, uint64_t> session_of;
  std::set<uint64_t> sessions;
  size_t start = 0;
  for (size_t index = 0; index < read.of.size (); index++)
    {
      size_t end = bytes.find ('\n', start);
      int shell = -1;
      std::sscanf (
          bytes.substr (start, std::min<size_t> (end - start, 8)).c_str (),
          "P%d ", &shell);
      start = end + 1;
      const harness::entry_context &e = read.of[index];
      ASSERT_EQ (e.typed, index >= skip) << "entry " << index + 1;
      if (!e.typed || shell < 0)
        continue;
      sessions.insert (e.session);
      auto [known, fresh] = session_of.emplace (shell, e.session);
      ASSERT_EQ (known->second, e.session)
          << "shell " << shell << " has entries of two sessions";
    }
  EXPECT_EQ (sessions.size (), (size_t) shells);
}

TEST (HistoryLoad, SixteenShellsIntoOneFile)
{
  scenario s;
  run_shells (s);
  expect_every_line_whole (read_file (s.history_path ()), 0);
  expect_one_record_an_entry (s, 0);
}

TEST (HistoryLoad, SixteenShellsOntoAFileLackingItsLastNewline)
{
  scenario s;
  write_file (s.history_path (), "ls\nmake install");
  run_shells (s);
  std::string bytes = read_file (s.history_path ());
  ASSERT_EQ (bytes.compare (0, 16, "ls\nmake install\n"), 0)
      << "the unfinished line was not kept whole";
  expect_every_line_whole (bytes, 2);
  expect_one_record_an_entry (s, 2);
}

// A shell starting while another is halfway through appending a line must
// load that line whole, not the front of it as a command never typed. The
// writer holds its lock across the two halves, as a shell's long write does.
TEST (HistoryLoad, StartDuringAnotherShellsWriteLoadsItsLineWhole)
{
  scenario s;
  write_file (s.history_path (), "ls\n");
  int ready[2];
  ASSERT_EQ (pipe (ready), 0);
  std::fflush (stdout);
  pid_t writer = fork ();
  if (writer == 0)
    {
      int fd = open (s.history_path ().c_str (), O_WRONLY | O_APPEND);
      flock (fd, LOCK_EX);
      if (write (fd, "make ", 5) != 5 || write (ready[1], "x", 1) != 1)
        _exit (1);
      usleep (300 * 1000);
      if (write (fd, "install\n", 8) != 8)
        _exit (1);
      _exit (0);
    }
  char byte;
  ASSERT_EQ (read (ready[0], &byte, 1), 1);
  auto r = harness::run_in_child (s, [] (harness::plugin &p) {
    p.init ();
    p.builtin ({ "history" });
  });
  int status = 0;
  waitpid (writer, &status, 0);
  EXPECT_EQ (status, 0);
  EXPECT_EQ (r.out, banner + loaded (2) + listing ({ "ls", "make install" }));
}

// Another process takes the history's lock and writes FIRST under it; it
// writes SECOND after PAUSE_MS, or never when PAUSE_MS is negative, and keeps
// the lock until it ends, running THEN, when given, just before it ends.
// Returns once the lock is taken; -1 when it could not be.
pid_t
hold_lock (const scenario &s, const char *first, const char *second,
           int pause_ms, const std::function<void ()> &then = {})
{
  int ready[2];
  if (pipe (ready) != 0)
    return -1;
  std::fflush (stdout);
  pid_t holder = fork ();
  if (holder == 0)
    {
      int fd = open (s.history_path ().c_str (), O_WRONLY | O_APPEND);
      if (fd < 0 || flock (fd, LOCK_EX) != 0)
        _exit (1);
      if (write (fd, first, strlen (first)) < 0
          || write (ready[1], "x", 1) != 1)
        _exit (1);
      if (pause_ms < 0)
        pause ();
      usleep (static_cast<useconds_t> (pause_ms) * 1000);
      if (write (fd, second, strlen (second)) < 0)
        _exit (1);
      if (then)
        then ();
      _exit (0);
    }
  close (ready[1]);
  char byte;
  bool locked = read (ready[0], &byte, 1) == 1;
  close (ready[0]);
  return locked ? holder : -1;
}

// Anyone who can read the file can take its lock and keep it: start-up and
// each line then wait about two seconds for it, and go on without it.
TEST (HistoryLock, LockKeptByAnotherProcessDelaysButNeverHangs)
{
  scenario s;
  write_file (s.history_path (), "ls\n");
  pid_t holder = hold_lock (s, "", "", -1);
  ASSERT_GT (holder, 0);
  auto seconds = [] (auto start) {
    return std::chrono::duration<double> (std::chrono::steady_clock::now ()
                                          - start)
        .count ();
  };
  auto r = harness::run_in_child (s, [&] (harness::plugin &p) {
    alarm (20); // a wait for ever ends the shell here
    auto start = std::chrono::steady_clock::now ();
    p.init ();
    double load_wait = seconds (start);
    start = std::chrono::steady_clock::now ();
    p.raw ("make\n");
    double append_wait = seconds (start);
    p.check (load_wait > 1.5 && load_wait < 5,
             "start-up waited " + std::to_string (load_wait) + " s");
    p.check (append_wait > 1.5 && append_wait < 5,
             "the line waited " + std::to_string (append_wait) + " s");
    p.builtin ({ "history" });
  });
  kill (holder, SIGKILL);
  waitpid (holder, nullptr, 0);
  EXPECT_EQ (r.out, banner + loaded (1) + listing ({ "ls", "make" }));
  EXPECT_EQ (read_file (s.history_path ()), "ls\nmake\n");
}

void
on_alarm (int)
{
}

// A shell whose signal handler is installed without SA_RESTART interrupts
// the lock wait again and again: the line still waits for the other shell's
// line to be whole instead of landing inside it.
TEST (HistoryLock, InterruptedWaitStillWaitsForTheLock)
{
  scenario s;
  write_file (s.history_path (), "ls\n");
  auto r = harness::run_in_child (s, [&] (harness::plugin &p) {
    p.init ();
    pid_t holder = hold_lock (s, "make ", "install\n", 300);
    p.check (holder > 0, "the other shell took the lock");
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigaction (SIGALRM, &action, nullptr);
    itimerval every_5ms = { { 0, 5000 }, { 0, 5000 } };
    setitimer (ITIMER_REAL, &every_5ms, nullptr);
    p.raw ("pwd\n");
    itimerval off = {};
    setitimer (ITIMER_REAL, &off, nullptr);
    int status = -1;
    waitpid (holder, &status, 0);
    p.check (status == 0, "the other shell wrote its line");
  });
  EXPECT_EQ (r.out, banner + loaded (1));
  EXPECT_EQ (read_file (s.history_path ()), "ls\nmake install\npwd\n");
}

// A rewrite renames a new file over the history while a shell waits for the
// lock on the old one: the shell's line must go to the file that has the
// name, not to the old one that nobody will read again.
TEST (HistoryLock, LineAfterARenameOverGoesToTheNewFile)
{
  scenario s;
  write_file (s.history_path (), "ls\n");
  auto r = harness::run_in_child (s, [&] (harness::plugin &p) {
    p.init ();
    pid_t rewriter = hold_lock (s, "", "", 300, [&] {
      std::string fresh = s.plugins_dir () + "/.fresh";
      write_file (fresh, "rewritten\n");
      chmod (fresh.c_str (), 0600);
      rename (fresh.c_str (), s.history_path ().c_str ());
    });
    p.check (rewriter > 0, "the rewriter took the lock");
    p.raw ("pwd\n");
    waitpid (rewriter, nullptr, 0);
  });
  EXPECT_EQ (r.out, banner + loaded (1));
  EXPECT_EQ (read_file (s.history_path ()), "rewritten\npwd\n");
}

} // namespace
