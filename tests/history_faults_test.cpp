// The history plug-in when its world goes wrong: no directory for the file, a
// directory in its place, writes that fail or are cut short, a file changed
// by someone else while a write fails, a fatal signal in the middle of a long
// write, a folder swapped between the opens of the history and its sidecar,
// and memory that runs out at each allocation in turn. Nothing may
// crash or print a word about it; the history stays whole in memory, the file
// holds no torn line and loses no one else's bytes, and the next line tries
// the file again.
#include "plugin_harness.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <deque>

// The sanitizer owns malloc, read, write and writev; elsewhere the test
// program's own definitions see every call that history.so makes.
#if defined(__SANITIZE_ADDRESS__)
#define ALLOCATOR_IS_OURS 0
#define WRITES_ARE_OURS 0
#define READS_ARE_OURS 0
#else
#define ALLOCATOR_IS_OURS 1
#define WRITES_ARE_OURS 1
#define READS_ARE_OURS 1
#endif

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator must fail as malloc does for the plug-in to see
// the shortage, instead of ending the process.
extern "C" __attribute__ ((visibility ("default"))) const char *
__asan_default_options ()
{
  return "allocator_may_return_null=1";
}
#endif

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::plugin;
using harness::read_file;
using harness::record;
using harness::run_in_child;
using harness::scenario;
using harness::write_file;

namespace
{

TEST (HistoryFaults, NoPluginsDirectoryKeepsHistoryInMemoryOnly)
{
  scenario s (false);
  std::string out = run_in_child (s, [] (plugin &p) {
                      p.check (p.init (), "init returns true");
                      p.check (!p.raw ("ls\n"), "raw hook returns false");
                      p.check (!p.raw ("pwd\n"), "raw hook returns false");
                      p.builtin ({ "history" });
                    }).out;
  EXPECT_EQ (out, banner + listing ({ "ls", "pwd" }));
  EXPECT_FALSE (harness::exists (s.plugins_dir ()));
}

// A directory is not a history file: nothing is loaded or counted, and
// appends cannot open it.
TEST (HistoryFaults, DirectoryInPlaceOfTheFile)
{
  scenario s;
  mkdir (s.history_path ().c_str (), 0700);
  std::string out
      = run_in_child (s, [&] (plugin &p) {
          p.check (p.init (), "init returns true");
          p.raw ("ls\n");
          p.check (rmdir (s.history_path ().c_str ()) == 0, "fault removed");
          p.raw ("pwd\n");
          p.builtin ({ "history" });
        }).out;
  EXPECT_EQ (out, banner + listing ({ "ls", "pwd" }));
  EXPECT_EQ (read_file (s.history_path ()), "pwd\n");
}

// Runs BODY with the file size limit at BYTES, as `ulimit -f` sets it, and
// SIGXFSZ at its default action, which kills a process that writes past the
// limit unless the write is guarded.
void
with_size_limit (plugin &p, rlim_t bytes, const std::function<void ()> &body)
{
  rlimit saved;
  getrlimit (RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = bytes;
  p.check (setrlimit (RLIMIT_FSIZE, &tight) == 0, "lower the limit");
  body ();
  p.check (setrlimit (RLIMIT_FSIZE, &saved) == 0, "restore the limit");
}

TEST (HistoryFaults, FailingWritesLoseNoLineInMemoryAndRetry)
{
  scenario s;
  std::string out = run_in_child (s, [&] (plugin &p) {
                      p.init ();
                      with_size_limit (p, 0, [&] {
                        p.check (!p.raw ("make\n"), "raw hook returns false");
                        p.check (!p.raw (std::string (100000, 'm').c_str ()),
                                 "raw hook returns false");
                      });
                      p.raw ("make test\n");
                      p.builtin ({ "history" });
                    }).out;
  EXPECT_EQ (
      out,
      banner + listing ({ "make", std::string (100000, 'm'), "make test" }));
  EXPECT_EQ (read_file (s.history_path ()), "make test\n");
}

// A write cut short by the file size limit must not leave the front of a
// line behind: loaded later, it would be a command that was never typed.
TEST (HistoryFaults, WriteCutShortLeavesNoTornLine)
{
  scenario s;
  write_file (s.history_path (), "first\n");
  std::string out
      = run_in_child (s, [&] (plugin &p) {
          p.init ();
          with_size_limit (p, 16, [&] { p.raw ("0123456789abcdef\n"); });
          p.raw ("next\n");
          p.builtin ({ "history" });
        }).out;
  EXPECT_EQ (out, banner + loaded (1)
                      + listing ({ "first", "0123456789abcdef", "next" }));
  EXPECT_EQ (read_file (s.history_path ()), "first\nnext\n");
}

// The file size limit may let a line into the history and keep its record
// out of a sidecar that is longer: the shell lives on, the record cut short
// is taken back whole, and the next line's record goes in.
TEST (HistoryFaults, SizeLimitThatKeepsOnlyTheRecordOut)
{
  scenario s;
  const std::string sidecar_path = s.history_path () + ".meta";
  const std::string sidecar
      = "quorl-history-meta 1\n# " + std::string (200, '#') + "\n";
  write_file (sidecar_path, sidecar);
  chmod (sidecar_path.c_str (), 0600);
  run_in_child (s, [&] (plugin &p) {
    p.init ();
    with_size_limit (p, 100, [&] { p.raw ("ls\n"); });
    p.check (read_file (sidecar_path) == sidecar, "the record is taken back");
    p.raw ("pwd\n");
  });
  EXPECT_EQ (read_file (s.history_path ()), "ls\npwd\n");
  std::vector<std::string> lines
      = harness::split_lines (read_file (sidecar_path));
  ASSERT_EQ (lines.size (), 4u);
  EXPECT_EQ (lines[2].compare (0, 2, "C "), 0) << lines[2];
  EXPECT_EQ (lines[3].compare (0, 6, "E 3 3 "), 0) << lines[3];
}

// The guard against SIGXFSZ leaves the caller's signals exactly as they
// were: a caller that blocks SIGXFSZ must not find one pending afterwards,
// which would kill it the moment it unblocks, and one that it had pending
// before is still its own.
TEST (HistoryFaults, SizeLimitLeavesTheCallersSignalsAsTheyWere)
{
  struct signals_case
  {
    const char *what;
    bool block, raise_first;
  };
  for (const signals_case &c :
       { signals_case{ "unblocked", false, false },
         signals_case{ "blocked", true, false },
         signals_case{ "blocked, one pending", true, true } })
    {
      SCOPED_TRACE (c.what);
      scenario s;
      write_file (s.history_path (), "first\n");
      run_in_child (s, [&] (plugin &p) {
        p.init ();
        sigset_t xfsz, before, after, pending;
        sigemptyset (&xfsz);
        sigaddset (&xfsz, SIGXFSZ);
        sigprocmask (c.block ? SIG_BLOCK : SIG_UNBLOCK, &xfsz, nullptr);
        if (c.raise_first)
          raise (SIGXFSZ);
        sigprocmask (SIG_BLOCK, nullptr, &before);
        with_size_limit (p, 16, [&] {
          p.raw ("0123456789abcdef\n");
          p.raw (std::string (100000, 'm').c_str ());
        });
        sigprocmask (SIG_BLOCK, nullptr, &after);
        sigpending (&pending);
        struct sigaction action;
        sigaction (SIGXFSZ, nullptr, &action);
        p.check (sigismember (&after, SIGXFSZ)
                     == sigismember (&before, SIGXFSZ),
                 "the mask is as it was");
        p.check (sigismember (&pending, SIGXFSZ) == c.raise_first,
                 "pending only when the caller's own was");
        p.check (action.sa_handler == SIG_DFL, "the action is the default");
        if (c.raise_first)
          {
            signal (SIGXFSZ, SIG_IGN);
            sigprocmask (SIG_UNBLOCK, &xfsz, nullptr);
          }
      });
      EXPECT_EQ (read_file (s.history_path ()), "first\n");
    }
}

#if WRITES_ARE_OURS
// Stand-ins for the plug-in's next writes, each taking one write or writev
// call in turn; once they are used up, writes are real again.
std::deque<std::function<ssize_t (int, const iovec *, int)>> write_faults;

ssize_t
next_write (int fd, const iovec *parts, int count)
{
  if (write_faults.empty ())
    return syscall (SYS_writev, fd, parts, count);
  auto fault = std::move (write_faults.front ());
  write_faults.pop_front ();
  return fault (fd, parts, count);
}
#endif

// A failed append is taken back only when it wrote some bytes and the file
// still ends where they end: never someone else's bytes, and never a
// truncate that would refill a file emptied meanwhile with zeros.
TEST (HistoryFaults, FailedAppendTakesBackOnlyItsOwnBytes)
{
#if WRITES_ARE_OURS
  struct take_back_case
  {
    const char *what;
    std::function<void (const scenario &)> arm;
    std::string file_after;
  };
  auto fail = [] (int, const iovec *, int) -> ssize_t {
    errno = EFBIG;
    return -1;
  };
  // Writes the first two bytes of the line for real, as a short write.
  auto write_two = [] (int fd, const iovec *parts, int) -> ssize_t {
    return syscall (SYS_write, fd, parts[0].iov_base, 2);
  };
  std::vector<take_back_case> cases = {
    { "nothing written, file emptied meanwhile",
      [&] (const scenario &s) {
        write_faults.push_back ([&s] (int, const iovec *, int) -> ssize_t {
          if (truncate (s.history_path ().c_str (), 0) != 0)
            return 0;
          errno = ENOSPC;
          return -1;
        });
      },
      "" },
    { "part written, then another writer appended",
      [&] (const scenario &s) {
        write_faults.push_back ([&s, write_two] (int fd, const iovec *parts,
                                                 int count) {
          ssize_t written = write_two (fd, parts, count);
          int other = open (s.history_path ().c_str (), O_WRONLY | O_APPEND);
          if (syscall (SYS_write, other, "other\n", 6) != 6)
            written = 0;
          close (other);
          return written;
        });
        write_faults.push_back (fail);
      },
      "first\nmaother\n" },
    { "part written, the end still this append's",
      [&] (const scenario &) {
        write_faults.push_back (write_two);
        write_faults.push_back (fail);
      },
      "first\n" },
  };
  for (const take_back_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      write_file (s.history_path (), "first\n");
      std::string out
          = run_in_child (s, [&] (plugin &p) {
              p.init ();
              c.arm (s);
              p.raw ("make\n");
              p.check (write_faults.empty (), "every planted fault was met");
              write_faults.clear ();
              p.builtin ({ "history" });
            }).out;
      EXPECT_EQ (out, banner + loaded (1) + listing ({ "first", "make" }));
      EXPECT_EQ (read_file (s.history_path ()), c.file_after);
    }
#else
  GTEST_SKIP () << "the sanitizer owns write and writev";
#endif
}

// A fatal signal cuts a long write short between pages. Arriving while a
// line of many pages is written, it ends the shell only once the line is
// whole in the file.
TEST (HistoryFaults, FatalSignalMidWriteLeavesTheLineWhole)
{
  scenario s;
  write_file (s.history_path (), "first\n");
  const std::string line (64 << 20, 'x');
  std::fflush (stdout);
  pid_t shell = fork ();
  if (shell == 0)
    {
      plugin_descriptor *module = harness::load_in_child (s);
      if (!module->init_hook (nullptr))
        _exit (4);
      char *text = const_cast<char *> (line.c_str ());
      module->raw_cmdline_hook (&text);
      sleep (10); // the signal, held until now, ends the shell here
      _exit (5);
    }
  pid_t watcher = fork ();
  if (watcher == 0)
    {
      struct stat st;
      while (stat (s.history_path ().c_str (), &st) == 0 && st.st_size == 6)
        continue;
      kill (shell, SIGINT);
      _exit (0);
    }
  int status = 0;
  waitpid (shell, &status, 0);
  waitpid (watcher, nullptr, 0);
  EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGINT)
      << "wait status " << status;
  std::string bytes = read_file (s.history_path ());
  EXPECT_EQ (bytes.size (), 6 + line.size () + 1);
  EXPECT_TRUE (bytes == "first\n" + line + "\n") << "the line was torn";
}

// Signals held for a long write are given back as the caller had them: one it
// blocked itself stays blocked, the others are free again.
TEST (HistoryFaults, LongWriteRestoresTheCallersSignalMask)
{
  scenario s;
  run_in_child (s, [&] (plugin &p) {
    p.init ();
    sigset_t before, after;
    sigemptyset (&before);
    sigaddset (&before, SIGINT);
    sigaddset (&before, SIGUSR1);
    sigprocmask (SIG_SETMASK, &before, nullptr);
    p.raw (std::string (3 * 4096, 'y').c_str ());
    sigprocmask (SIG_SETMASK, nullptr, &after);
    for (int signo : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGUSR1 })
      p.check (sigismember (&after, signo) == sigismember (&before, signo),
               std::string ("mask of ") + strsignal (signo));
  });
  EXPECT_EQ (read_file (s.history_path ()),
             std::string (3 * 4096, 'y') + "\n");
}

#if ALLOCATOR_IS_OURS
// Memory runs out from the armed allocation on: each call counts down, and
// every allocation from the one that reaches zero fails.
long allocations_left = -1;
bool allocation_failed = false;

bool
out_of_memory ()
{
  if (allocations_left < 0)
    return false;
  if (allocations_left == 0)
    return allocation_failed = true;
  --allocations_left;
  return false;
}

void
run_out_after (long allocations)
{
  allocation_failed = false;
  allocations_left = allocations;
}

void
memory_back ()
{
  allocations_left = -1;
}
#endif

} // namespace

#if ALLOCATOR_IS_OURS
extern "C" {
void *__libc_malloc (size_t);
void *__libc_calloc (size_t, size_t);
void *__libc_realloc (void *, size_t);

// history.so finds the program's allocator first, so these see its calls.
void *
malloc (size_t size)
{
  return out_of_memory () ? nullptr : __libc_malloc (size);
}
void *
calloc (size_t count, size_t size)
{
  return out_of_memory () ? nullptr : __libc_calloc (count, size);
}
void *
realloc (void *block, size_t size)
{
  return out_of_memory () ? nullptr : __libc_realloc (block, size);
}
// The loader takes its large blocks from mmap: exported (see CMakeLists.txt),
// this one sees the plug-in's calls and counts them as allocations too.
__attribute__ ((visibility ("default"))) void *
mmap (void *address, size_t length, int protection, int flags, int fd,
      off_t offset)
{
  if (out_of_memory ())
    {
      errno = ENOMEM;
      return MAP_FAILED;
    }
  return reinterpret_cast<void *> (
      syscall (SYS_mmap, address, length, protection, flags, fd, offset));
}
}

namespace
{

// One walk over every allocation point in turn, with its set-up: STEP runs
// with memory running out, the parts around it with memory to spare.
struct allocation_walk
{
  const char *what;      // for the messages
  std::string file = ""; // the history file before, if any
  std::function<void (plugin &)> before = [] (plugin &) {};
  std::function<bool (plugin &)> step; // true when it answered as it must
  const char *step_answer;             // what that answer is
  std::function<void (plugin &)> after = [] (plugin &) {};
  std::string file_after;
  std::string out_with_memory, out_without; // stdout, ending with the listing
  const char *fewest; // why it takes two allocations at least
};

struct walk_step
{
  std::string out;
  std::string file;
  bool ran_out;
};

walk_step
run_with_allocations (const allocation_walk &w, long allowed)
{
  scenario s;
  std::string ran_out_path = s.root + "/ran-out";
  if (!w.file.empty ())
    write_file (s.history_path (), w.file);
  std::string out = run_in_child (s, [&] (plugin &p) {
                      w.before (p);
                      run_out_after (allowed);
                      bool answered = w.step (p);
                      memory_back ();
                      p.check (answered, w.step_answer);
                      if (allocation_failed)
                        write_file (ran_out_path, "");
                      w.after (p);
                      p.builtin ({ "history" });
                    }).out;
  return { out, read_file (s.history_path ()),
           harness::exists (ran_out_path) };
}

// Raises the number of allocations allowed one at a time until the step
// needs no more; every run before that must fail the clean way.
void
walk_allocations (const allocation_walk &w)
{
  long allowed = 0;
  for (;; allowed++)
    {
      SCOPED_TRACE ("allocations allowed: " + std::to_string (allowed));
      walk_step step = run_with_allocations (w, allowed);
      EXPECT_EQ (step.file, w.file_after);
      if (!step.ran_out)
        {
          EXPECT_EQ (step.out, w.out_with_memory);
          break;
        }
      EXPECT_EQ (step.out, w.out_without);
      ASSERT_LT (allowed, 16)
          << w.what << " should not need so many allocations";
    }
  EXPECT_GE (allowed, 2) << w.fewest;
}

} // namespace
#endif

namespace
{

// Every allocation point in turn, until recording needs no more: the line
// always reaches the file; only its entry in memory may be missing.
TEST (HistoryFaults, OutOfMemoryAtEachAllocationWhileRecording)
{
#if ALLOCATOR_IS_OURS
  walk_allocations (
      { .what = "recording one line",
        .before = [] (plugin &p) { p.init (); },
        .step = [] (plugin &p) { return !p.raw ("echo kept\n"); },
        .step_answer = "raw hook returns false",
        .file_after = "echo kept\n",
        .out_with_memory = banner + listing ({ "echo kept" }),
        .out_without = banner,
        .fewest = "the record and its text are two allocations" });
#else
  GTEST_SKIP () << "the sanitizer owns the allocator";
#endif
}

// Loading without memory loads nothing, says so, and leaves the file alone.
TEST (HistoryFaults, OutOfMemoryAtEachAllocationWhileLoading)
{
#if ALLOCATOR_IS_OURS
  walk_allocations (
      { .what = "loading",
        .file = "one\ntwo\nthree",
        .step = [] (plugin &p) { return p.init (); },
        .step_answer = "init returns true",
        .after = [] (plugin &p) { p.raw ("four\n"); },
        .file_after = "one\ntwo\nthree\nfour\n",
        .out_with_memory
        = banner + loaded (3) + listing ({ "one", "two", "three", "four" }),
        .out_without = banner + loaded (0) + listing ({ "four" }),
        .fewest = "the text and the records are two allocations" });
#else
  GTEST_SKIP () << "the sanitizer owns the allocator";
#endif
}

// Memory that runs out after start-up takes nothing from what start-up
// counted: the first listing still lists every loaded entry.
TEST (HistoryFaults, FirstListingWithoutMemoryListsWhatWasLoaded)
{
#if ALLOCATOR_IS_OURS
  scenario s;
  write_file (s.history_path (), "one\ntwo\nthree");
  std::string out = run_in_child (s, [&] (plugin &p) {
                      p.init ();
                      p.raw ("four\n");
                      char name[] = "history";
                      char *argv[] = { name, nullptr };
                      plugin_command cmd{ argv };
                      run_out_after (0);
                      bool handled = p.module->builtin_hook (&cmd);
                      memory_back ();
                      p.check (handled, "history returns true");
                    }).out;
  EXPECT_EQ (out, banner + loaded (3)
                      + listing ({ "one", "two", "three", "four" }));
#else
  GTEST_SKIP () << "the sanitizer owns the allocator";
#endif
}

// Bytes of address space the process holds now.
rlim_t
address_space_in_use ()
{
  std::ifstream statm ("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t> (sysconf (_SC_PAGESIZE));
}

TEST (HistoryMemory, LineWithoutMemoryStillReachesTheFile)
{
  const std::string huge = std::string (64 << 20, 'h');
  scenario s;
  std::string out
      = run_in_child (s, [&] (plugin &p) {
          p.init ();
          record (p, { "before\n" });
          std::string line = huge + "\n";
          rlimit saved;
          getrlimit (RLIMIT_AS, &saved);
          rlimit tight = saved;
          tight.rlim_cur = address_space_in_use () + (16 << 20);
          p.check (setrlimit (RLIMIT_AS, &tight) == 0, "lower the limit");
          char *text = line.data ();
          bool consumed = p.module->raw_cmdline_hook (&text);
          p.check (setrlimit (RLIMIT_AS, &saved) == 0, "restore the limit");
          p.check (!consumed, "raw hook returns false");
          record (p, { "after\n" });
          p.builtin ({ "history" });
        }).out;
  EXPECT_EQ (out, banner + listing ({ "before", "after" }));
  EXPECT_TRUE (read_file (s.history_path ())
               == "before\n" + huge + "\nafter\n")
      << "the history file lacks the line or holds more";
}

} // namespace

#if WRITES_ARE_OURS
// Marked for export, or the compiler leaves them hidden from history.so.
extern "C" {
__attribute__ ((visibility ("default"))) ssize_t
writev (int fd, const iovec *parts, int count)
{
  return next_write (fd, parts, count);
}
__attribute__ ((visibility ("default"))) ssize_t
write (int fd, const void *data, size_t size)
{
  iovec part{ const_cast<void *> (data), size };
  return next_write (fd, &part, 1);
}
}
#endif

#if READS_ARE_OURS
// A file that grows while it is read: the first read the plug-in makes
// appends GROWTH to the history first, far beyond what its size promised.
namespace
{
std::string growth_path;
std::string growth;
} // namespace

extern "C" __attribute__ ((visibility ("default"))) ssize_t
read (int fd, void *buffer, size_t size)
{
  if (!growth_path.empty ())
    {
      std::string path = growth_path;
      growth_path.clear ();
      int out = open (path.c_str (), O_WRONLY | O_APPEND);
      if (out < 0
          || syscall (SYS_write, out, growth.data (), growth.size ())
                 != static_cast<long> (growth.size ()))
        std::abort ();
      close (out);
    }
  return syscall (SYS_read, fd, buffer, size);
}

namespace
{

// Several times the first block, with a line split across each block edge.
TEST (HistoryFaults, FileThatGrowsWhileReadLoadsWhole)
{
  std::vector<std::string> texts = { "one", "two", "three" };
  growth = "ee\n";
  for (int i = 0; growth.size () < (6u << 20); i++)
    {
      texts.push_back (std::string (static_cast<size_t> (i % 97),
                                    static_cast<char> ('a' + i % 26)));
      growth += texts.back () + "\n";
    }
  growth += "last";
  texts.push_back ("last");
  scenario s;
  write_file (s.history_path (), "one\ntwo\nthr");
  std::string out
      = run_in_child (s, [&] (plugin &p) {
          growth_path = s.history_path ();
          p.init ();
          p.check (growth_path.empty (), "the file grew during the load");
          p.builtin ({ "history" });
        }).out;
  EXPECT_EQ (out, banner + harness::loaded (texts.size ()) + listing (texts));
}

} // namespace
#endif

// The plugins folder swapped for another between the open of the history
// and the open of its sidecar: at the SWAP_AT'th open of "plugins" from the
// working folder, counted down to 0, it is moved to "first" and "second"
// put in its place.
namespace
{
int swap_at = 0;
} // namespace

extern "C" __attribute__ ((visibility ("default"))) int
openat (int at, const char *path, int flags, ...)
{
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    {
      va_list args;
      va_start (args, flags);
      mode = va_arg (args, int);
      va_end (args);
    }
  if (swap_at > 0 && at == AT_FDCWD && std::strcmp (path, "plugins") == 0
      && --swap_at == 0
      && (rename ("plugins", "first") != 0
          || rename ("second", "plugins") != 0))
    std::abort ();
  return static_cast<int> (syscall (SYS_openat, at, path, flags, mode));
}

namespace
{

// The offset and length of each record in SIDECAR, as "OFFSET LENGTH".
std::vector<std::string>
records_in (const std::string &sidecar)
{
  std::vector<std::string> records;
  for (const std::string &line : harness::split_lines (sidecar))
    if (line.compare (0, 2, "E ") == 0)
      {
        size_t second_space = line.find (' ', line.find (' ', 2) + 1);
        records.push_back (line.substr (2, second_space - 2));
      }
  return records;
}

// The sidecar found after the swap is beside another history, whose bytes
// at the line's offset are not the line: it gets no record of it. The next
// line, which goes to the history now there, gets its record beside it.
TEST (HistoryFaults, FolderSwappedBeforeTheSidecarGetsNoRecordOfTheLine)
{
  scenario s;
  std::string second = s.work () + "/second";
  ASSERT_EQ (mkdir (second.c_str (), 0700), 0);
  write_file (second + "/.history", "x\ny\n");
  ASSERT_EQ (chmod ((second + "/.history").c_str (), 0600), 0);
  run_in_child (s, [] (plugin &p) {
    p.init ();
    // The history's folder is the line's first open of it, the sidecar's
    // the second.
    swap_at = 2;
    record (p, { "ls" });
    p.check (swap_at == 0, "the folders were swapped");
    record (p, { "pwd" });
  });
  EXPECT_EQ (read_file (s.work () + "/first/.history"), "ls\n");
  EXPECT_EQ (read_file (s.work () + "/first/.history.meta"), "");
  EXPECT_EQ (read_file (s.history_path ()), "x\ny\npwd\n");
  EXPECT_EQ (records_in (read_file (s.history_path () + ".meta")),
             std::vector<std::string>{ "4 3" });
}

} // namespace
