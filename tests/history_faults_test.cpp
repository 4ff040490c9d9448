// The history plug-in when its world goes wrong: no directory for the file, a
// directory in its place, writes that fail or are cut short, a file changed
// by someone else while a write fails, a fatal signal in the middle of a long
// write, and memory that runs out at each allocation in turn. Nothing may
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

using harness::banner;
using harness::listing;
using harness::plugin;
using harness::read_file;
using harness::run_in_child;
using harness::scenario;
using harness::write_file;

namespace {

bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(HistoryFaults, NoPluginsDirectoryKeepsHistoryInMemoryOnly) {
  scenario s(false);
  std::string out = run_in_child(s, [](plugin &p) {
                      p.check(p.init(), "init returns true");
                      p.check(!p.raw("ls\n"), "raw hook returns false");
                      p.check(!p.raw("pwd\n"), "raw hook returns false");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + listing({"ls", "pwd"}));
  EXPECT_FALSE(harness::exists(s.plugins_dir()));
}

// A directory is not a history file: nothing is loaded or counted, and
// appends cannot open it.
TEST(HistoryFaults, DirectoryInPlaceOfTheFile) {
  scenario s;
  mkdir(s.history_path().c_str(), 0700);
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.check(p.init(), "init returns true");
                      p.raw("ls\n");
                      p.check(rmdir(s.history_path().c_str()) == 0, "fault removed");
                      p.raw("pwd\n");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + listing({"ls", "pwd"}));
  EXPECT_EQ(read_file(s.history_path()), "pwd\n");
}

// Runs BODY with the file size limit at BYTES and SIGXFSZ ignored, so that
// a write beyond the limit fails with EFBIG, as on a full disk.
void with_size_limit(plugin &p, rlim_t bytes, const std::function<void()> &body) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = bytes;
  p.check(setrlimit(RLIMIT_FSIZE, &tight) == 0, "lower the limit");
  body();
  p.check(setrlimit(RLIMIT_FSIZE, &saved) == 0, "restore the limit");
}

TEST(HistoryFaults, FailingWritesLoseNoLineInMemoryAndRetry) {
  scenario s;
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.init();
                      with_size_limit(p, 0, [&] {
                        p.check(!p.raw("make\n"), "raw hook returns false");
                        p.check(!p.raw(std::string(100000, 'm').c_str()), "raw hook returns false");
                      });
                      p.raw("make test\n");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + listing({"make", std::string(100000, 'm'), "make test"}));
  EXPECT_EQ(read_file(s.history_path()), "make test\n");
}

// A write cut short by the file size limit must not leave the front of a
// line behind: loaded later, it would be a command that was never typed.
TEST(HistoryFaults, WriteCutShortLeavesNoTornLine) {
  scenario s;
  write_file(s.history_path(), "first\n");
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.init();
                      with_size_limit(p, 16, [&] { p.raw("0123456789abcdef\n"); });
                      p.raw("next\n");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + "Loaded 1 history entries\n" +
                     listing({"first", "0123456789abcdef", "next"}));
  EXPECT_EQ(read_file(s.history_path()), "first\nnext\n");
}

#if WRITES_ARE_OURS
// Stand-ins for the plug-in's next writes, each taking one write or writev
// call in turn; once they are used up, writes are real again.
std::deque<std::function<ssize_t(int, const iovec *, int)>> write_faults;

ssize_t next_write(int fd, const iovec *parts, int count) {
  if (write_faults.empty()) return syscall(SYS_writev, fd, parts, count);
  auto fault = std::move(write_faults.front());
  write_faults.pop_front();
  return fault(fd, parts, count);
}
#endif

// A failed append is taken back only when it wrote some bytes and the file
// still ends where they end: never someone else's bytes, and never a
// truncate that would refill a file emptied meanwhile with zeros.
TEST(HistoryFaults, FailedAppendTakesBackOnlyItsOwnBytes) {
#if WRITES_ARE_OURS
  struct take_back_case {
    const char *what;
    std::function<void(const scenario &)> arm;
    std::string file_after;
  };
  auto fail = [](int, const iovec *, int) -> ssize_t {
    errno = EFBIG;
    return -1;
  };
  // Writes the first two bytes of the line for real, as a short write.
  auto write_two = [](int fd, const iovec *parts, int) -> ssize_t {
    return syscall(SYS_write, fd, parts[0].iov_base, 2);
  };
  std::vector<take_back_case> cases = {
      {"nothing written, file emptied meanwhile",
       [&](const scenario &s) {
         write_faults.push_back([&s](int, const iovec *, int) -> ssize_t {
           if (truncate(s.history_path().c_str(), 0) != 0) return 0;
           errno = ENOSPC;
           return -1;
         });
       },
       ""},
      {"part written, then another writer appended",
       [&](const scenario &s) {
         write_faults.push_back([&s, write_two](int fd, const iovec *parts, int count) {
           ssize_t written = write_two(fd, parts, count);
           int other = open(s.history_path().c_str(), O_WRONLY | O_APPEND);
           if (syscall(SYS_write, other, "other\n", 6) != 6) written = 0;
           close(other);
           return written;
         });
         write_faults.push_back(fail);
       },
       "first\nmaother\n"},
      {"part written, the end still this append's",
       [&](const scenario &) {
         write_faults.push_back(write_two);
         write_faults.push_back(fail);
       },
       "first\n"},
  };
  for (const take_back_case &c : cases) {
    SCOPED_TRACE(c.what);
    scenario s;
    write_file(s.history_path(), "first\n");
    std::string out = run_in_child(s, [&](plugin &p) {
                        p.init();
                        c.arm(s);
                        p.raw("make\n");
                        p.check(write_faults.empty(), "every planted fault was met");
                        write_faults.clear();
                        p.builtin({"history"});
                      }).out;
    EXPECT_EQ(out, banner + harness::loaded(1) + listing({"first", "make"}));
    EXPECT_EQ(read_file(s.history_path()), c.file_after);
  }
#else
  GTEST_SKIP() << "the sanitizer owns write and writev";
#endif
}

// A fatal signal cuts a long write short between pages. Arriving while a
// line of many pages is written, it ends the shell only once the line is
// whole in the file.
TEST(HistoryFaults, FatalSignalMidWriteLeavesTheLineWhole) {
  scenario s;
  write_file(s.history_path(), "first\n");
  const std::string line(64 << 20, 'x');
  std::fflush(stdout);
  pid_t shell = fork();
  if (shell == 0) {
    if (chdir(s.work().c_str()) != 0) _exit(3);
    void *handle = dlopen(HISTORY_SO, RTLD_NOW | RTLD_LOCAL);
    auto *module = handle ? static_cast<plugin_descriptor *>(dlsym(handle, PLUGIN_DESCRIPTOR_SYMBOL)) : nullptr;
    if (module == nullptr || !module->init_hook(nullptr)) _exit(4);
    char *text = const_cast<char *>(line.c_str());
    module->raw_cmdline_hook(&text);
    sleep(10);  // the signal, held until now, ends the shell here
    _exit(5);
  }
  pid_t watcher = fork();
  if (watcher == 0) {
    struct stat st;
    while (stat(s.history_path().c_str(), &st) == 0 && st.st_size == 6) continue;
    kill(shell, SIGINT);
    _exit(0);
  }
  int status = 0;
  waitpid(shell, &status, 0);
  waitpid(watcher, nullptr, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  std::string bytes = read_file(s.history_path());
  EXPECT_EQ(bytes.size(), 6 + line.size() + 1);
  EXPECT_TRUE(bytes == "first\n" + line + "\n") << "the line was torn";
}

// Signals held for a long write are given back as the caller had them: one it
// blocked itself stays blocked, the others are free again.
TEST(HistoryFaults, LongWriteRestoresTheCallersSignalMask) {
  scenario s;
  run_in_child(s, [&](plugin &p) {
    p.init();
    sigset_t before, after;
    sigemptyset(&before);
    sigaddset(&before, SIGINT);
    sigaddset(&before, SIGUSR1);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    p.raw(std::string(3 * 4096, 'y').c_str());
    sigprocmask(SIG_SETMASK, nullptr, &after);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGUSR1})
      p.check(sigismember(&after, signo) == sigismember(&before, signo),
              std::string("mask of ") + strsignal(signo));
  });
  EXPECT_EQ(read_file(s.history_path()), std::string(3 * 4096, 'y') + "\n");
}

TEST(HistoryFaults, DirectoryWithoutPluginsAndBack) {
  scenario s;
  std::string away = s.root + "/away";
  mkdir(away.c_str(), 0700);
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.init();
                      p.raw("cd ../away\n");
                      p.check(chdir(away.c_str()) == 0, "chdir away");
                      p.raw("touch nothing\n");
                      p.raw("cd ../work\n");
                      p.check(chdir(s.work().c_str()) == 0, "chdir back");
                      p.raw("history\n");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + listing({"cd ../away", "touch nothing", "cd ../work", "history"}));
  EXPECT_EQ(read_file(s.history_path()), "cd ../away\nhistory\n");
  EXPECT_FALSE(harness::exists(away + "/plugins"));
}

#if ALLOCATOR_IS_OURS
// Memory runs out from the armed allocation on: each call counts down, and
// every allocation from the one that reaches zero fails.
long allocations_left = -1;
bool allocation_failed = false;

bool out_of_memory() {
  if (allocations_left < 0) return false;
  if (allocations_left == 0) return allocation_failed = true;
  --allocations_left;
  return false;
}

void run_out_after(long allocations) {
  allocation_failed = false;
  allocations_left = allocations;
}

void memory_back() { allocations_left = -1; }
#endif

}  // namespace

#if ALLOCATOR_IS_OURS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

// history.so finds the program's allocator first, so these see its calls.
void *malloc(size_t size) { return out_of_memory() ? nullptr : __libc_malloc(size); }
void *calloc(size_t count, size_t size) {
  return out_of_memory() ? nullptr : __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
  return out_of_memory() ? nullptr : __libc_realloc(block, size);
}
// The loader takes its large blocks from mmap: exported (see CMakeLists.txt),
// this one sees the plug-in's calls and counts them as allocations too.
__attribute__((visibility("default"))) void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (out_of_memory()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
}

namespace {

// The result of recording one line when memory runs out after ALLOWED
// allocations, and whether it did run out.
struct walk_step {
  std::string out;
  std::string file;
  bool ran_out;
};

walk_step record_with_allocations(long allowed) {
  scenario s;
  std::string ran_out_path = s.root + "/ran-out";
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.init();
                      run_out_after(allowed);
                      bool consumed = p.raw("echo kept\n");
                      memory_back();
                      p.check(!consumed, "raw hook returns false");
                      if (allocation_failed) write_file(ran_out_path, "");
                      p.builtin({"history"});
                    }).out;
  return {out, read_file(s.history_path()), harness::exists(ran_out_path)};
}

walk_step load_with_allocations(long allowed) {
  scenario s;
  std::string ran_out_path = s.root + "/ran-out";
  write_file(s.history_path(), "one\ntwo\nthree");
  std::string out = run_in_child(s, [&](plugin &p) {
                      run_out_after(allowed);
                      bool ready = p.init();
                      memory_back();
                      p.check(ready, "init returns true");
                      if (allocation_failed) write_file(ran_out_path, "");
                      p.raw("four\n");
                      p.builtin({"history"});
                    }).out;
  return {out, read_file(s.history_path()), harness::exists(ran_out_path)};
}

}  // namespace
#endif

namespace {

// Every allocation point in turn, until recording needs no more: the line
// always reaches the file; only its entry in memory may be missing.
TEST(HistoryFaults, OutOfMemoryAtEachAllocationWhileRecording) {
#if ALLOCATOR_IS_OURS
  long allowed = 0;
  for (;; allowed++) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    walk_step step = record_with_allocations(allowed);
    EXPECT_EQ(step.file, "echo kept\n");
    if (!step.ran_out) {
      EXPECT_EQ(step.out, banner + listing({"echo kept"}));
      break;
    }
    EXPECT_EQ(step.out, banner);
    ASSERT_LT(allowed, 16) << "recording one line should not need so many allocations";
  }
  EXPECT_GE(allowed, 2) << "the record and its text are two allocations";
#else
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
}

// Loading without memory loads nothing, says so, and leaves the file alone.
TEST(HistoryFaults, OutOfMemoryAtEachAllocationWhileLoading) {
#if ALLOCATOR_IS_OURS
  long allowed = 0;
  for (;; allowed++) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    walk_step step = load_with_allocations(allowed);
    EXPECT_EQ(step.file, "one\ntwo\nthree\nfour\n");
    if (!step.ran_out) {
      EXPECT_EQ(step.out, banner + "Loaded 3 history entries\n" +
                              listing({"one", "two", "three", "four"}));
      break;
    }
    EXPECT_EQ(step.out, banner + "Loaded 0 history entries\n" + listing({"four"}));
    ASSERT_LT(allowed, 16) << "loading should not need so many allocations";
  }
  EXPECT_GE(allowed, 2) << "the text and the records are two allocations";
#else
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
}

}  // namespace

#if WRITES_ARE_OURS
// Marked for export, or the compiler leaves them hidden from history.so.
extern "C" {
__attribute__((visibility("default"))) ssize_t writev(int fd, const iovec *parts, int count) { return next_write(fd, parts, count); }
__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
  iovec part{const_cast<void *>(data), size};
  return next_write(fd, &part, 1);
}
}
#endif

#if READS_ARE_OURS
// A file that grows while it is read: the first read the plug-in makes
// appends GROWTH to the history first, far beyond what its size promised.
namespace {
std::string growth_path;
std::string growth;
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t size) {
  if (!growth_path.empty()) {
    std::string path = growth_path;
    growth_path.clear();
    int out = open(path.c_str(), O_WRONLY | O_APPEND);
    if (out < 0 || syscall(SYS_write, out, growth.data(), growth.size()) !=
                       static_cast<long>(growth.size()))
      std::abort();
    close(out);
  }
  return syscall(SYS_read, fd, buffer, size);
}

namespace {

// Several times the first block, with a line split across each block edge.
TEST(HistoryFaults, FileThatGrowsWhileReadLoadsWhole) {
  std::vector<std::string> texts = {"one", "two", "three"};
  growth = "ee\n";
  for (int i = 0; growth.size() < (6u << 20); i++) {
    texts.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
    growth += texts.back() + "\n";
  }
  growth += "last";
  texts.push_back("last");
  scenario s;
  write_file(s.history_path(), "one\ntwo\nthr");
  std::string out = run_in_child(s, [&](plugin &p) {
                      growth_path = s.history_path();
                      p.init();
                      p.check(growth_path.empty(), "the file grew during the load");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + harness::loaded(texts.size()) + listing(texts));
}

}  // namespace
#endif
