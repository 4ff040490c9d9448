// The history plug-in when its world goes wrong: no directory for the file, a
// directory in its place, a full disk, a file size limit that cuts a write
// short, and memory that runs out at each allocation in turn. Nothing may
// crash or print a word about it; the history stays whole in memory, the file
// holds no torn line, and the next line tries the file again.
#include "plugin_harness.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ALLOCATOR_IS_OURS 0
#else
#define ALLOCATOR_IS_OURS 1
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

// A directory opens for reading but reads fail: that is an empty load, as for
// any read that fails at once. Appends cannot open it at all.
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
  EXPECT_EQ(out, banner + "Loaded 0 history entries\n" + listing({"ls", "pwd"}));
  EXPECT_EQ(read_file(s.history_path()), "pwd\n");
}

// /dev/full fails every write with ENOSPC. The link is made after start-up:
// read, /dev/full never ends.
TEST(HistoryFaults, FullDiskLosesNoLineInMemoryAndRetries) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  ASSERT_EQ(write(full, "x", 1), -1);
  ASSERT_EQ(errno, ENOSPC);
  close(full);

  scenario s;
  std::string out = run_in_child(s, [&](plugin &p) {
                      p.init();
                      p.check(symlink("/dev/full", s.history_path().c_str()) == 0, "link");
                      p.check(!p.raw("make\n"), "raw hook returns false");
                      p.check(!p.raw(std::string(100000, 'm').c_str()), "raw hook returns false");
                      p.check(unlink(s.history_path().c_str()) == 0, "fault removed");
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
                      signal(SIGXFSZ, SIG_IGN);
                      rlimit saved;
                      getrlimit(RLIMIT_FSIZE, &saved);
                      rlimit tight = saved;
                      tight.rlim_cur = 16;
                      p.check(setrlimit(RLIMIT_FSIZE, &tight) == 0, "lower the limit");
                      p.raw("0123456789abcdef\n");
                      p.check(setrlimit(RLIMIT_FSIZE, &saved) == 0, "restore the limit");
                      p.raw("next\n");
                      p.builtin({"history"});
                    }).out;
  EXPECT_EQ(out, banner + "Loaded 1 history entries\n" +
                     listing({"first", "0123456789abcdef", "next"}));
  EXPECT_EQ(read_file(s.history_path()), "first\nnext\n");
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
    if (out < 0 || write(out, growth.data(), growth.size()) != static_cast<ssize_t>(growth.size()))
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
