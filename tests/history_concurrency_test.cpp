// Sixteen shells, each with its own fresh load of the real history.so, append
// to one history file at once, with lines from empty up to 1 MiB. Every line
// must arrive whole, once, in its shell's order, and never interleaved with
// another; a file that started without its last newline keeps that line
// whole too, and gains no stray empty line.
#include "plugin_harness.h"

#include <sys/file.h>

#include <cstdio>
#include <map>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::read_file;
using harness::scenario;
using harness::write_file;

namespace {

constexpr int shells = 16;
constexpr int lines_per_shell = 2000;

// Mostly short lines, a few of tens or hundreds of KiB and one of exactly
// 1 MiB per shell: about 40 MB in all, so the test takes seconds.
size_t line_length(int shell, int seq) {
  if (seq % 97 == 0) return 0;
  if (seq == 1000) return 1 << 20;
  if (seq % 200 == 100) return (32u << 10) * static_cast<size_t>(1 + (seq + shell) % 7);
  return 24 + static_cast<size_t>((seq * 131 + shell * 17) % 276);
}

// Says who wrote it and how long it is, then a filler that differs by shell,
// line and position, so that a torn, merged or shifted line cannot pass.
std::string make_line(int shell, int seq) {
  size_t length = line_length(shell, seq);
  if (length == 0) return "";
  char header[32];
  int n = std::snprintf(header, sizeof header, "P%02d S%04d L%07zu ", shell, seq, length);
  std::string line(header, static_cast<size_t>(n));
  for (size_t i = line.size(); i < length; i++)
    line += static_cast<char>('a' + (shell * 7 + seq * 3 + i) % 26);
  return line;
}

int empty_lines_per_shell() {
  int count = 0;
  for (int seq = 0; seq < lines_per_shell; seq++) count += line_length(0, seq) == 0;
  return count;
}

// A shell: load the plug-in, wait until every shell is ready, then record.
[[noreturn]] void run_shell(const scenario &s, int shell, int start_gate) {
  int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDOUT_FILENO);
  if (chdir(s.work().c_str()) != 0) _exit(3);
  void *handle = dlopen(HISTORY_SO, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) _exit(4);
  auto *module = static_cast<plugin_descriptor *>(dlsym(handle, "quorl_module"));
  if (module == nullptr || !module->init_hook(nullptr)) _exit(5);
  char byte;
  if (read(start_gate, &byte, 1) != 0) _exit(6);
  for (int seq = 0; seq < lines_per_shell; seq++) {
    std::string line = make_line(shell, seq) + "\n";
    char *text = line.data();
    if (module->raw_cmdline_hook(&text)) _exit(7);
  }
  _exit(0);
}

void run_shells(const scenario &s) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::fflush(stdout);
  std::vector<pid_t> children;
  for (int shell = 0; shell < shells; shell++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      run_shell(s, shell, gate[0]);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "shell wait status " << status;
  }
}

// Checks every line of BYTES after the first SKIP ones against what the
// shells wrote.
void expect_every_line_whole(const std::string &bytes, size_t skip) {
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes.back(), '\n');
  std::map<int, int> next_seq;  // per shell, the next non-empty line due
  auto advance = [](int shell, int seq) {
    do seq++;
    while (seq < lines_per_shell && line_length(shell, seq) == 0);
    return seq;
  };
  for (int shell = 0; shell < shells; shell++) next_seq[shell] = advance(shell, -1);

  int empty = 0;
  size_t start = 0;
  for (size_t index = 0; start < bytes.size(); index++) {
    size_t end = bytes.find('\n', start);
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    if (index < skip) continue;
    if (line.empty()) {
      empty++;
      continue;
    }
    int shell = -1, seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "P%d S%d", &shell, &seq), 2)
        << "foreign line " << index << ": " << line.substr(0, 40);
    ASSERT_TRUE(shell >= 0 && shell < shells && seq >= 0 && seq < lines_per_shell)
        << "line " << index << ": " << line.substr(0, 40);
    ASSERT_EQ(seq, next_seq[shell]) << "shell " << shell << " lost or reordered a line";
    ASSERT_TRUE(line == make_line(shell, seq))
        << "line " << index << " of shell " << shell << " torn or mixed, " << line.size()
        << " bytes: " << line.substr(0, 40);
    next_seq[shell] = advance(shell, seq);
  }
  for (int shell = 0; shell < shells; shell++)
    EXPECT_EQ(next_seq[shell], lines_per_shell) << "shell " << shell << " lost its last lines";
  EXPECT_EQ(empty, shells * empty_lines_per_shell()) << "empty lines lost or added";
}

TEST(HistoryLoad, SixteenShellsIntoOneFile) {
  scenario s;
  run_shells(s);
  expect_every_line_whole(read_file(s.history_path()), 0);
}

TEST(HistoryLoad, SixteenShellsOntoAFileLackingItsLastNewline) {
  scenario s;
  write_file(s.history_path(), "ls\nmake install");
  run_shells(s);
  std::string bytes = read_file(s.history_path());
  ASSERT_EQ(bytes.compare(0, 16, "ls\nmake install\n"), 0) << "the unfinished line was not kept whole";
  expect_every_line_whole(bytes, 2);
}

// A shell starting while another is halfway through appending a line must
// load that line whole, not the front of it as a command never typed. The
// writer holds its lock across the two halves, as a shell's long write does.
TEST(HistoryLoad, StartDuringAnotherShellsWriteLoadsItsLineWhole) {
  scenario s;
  write_file(s.history_path(), "ls\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(stdout);
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(s.history_path().c_str(), O_WRONLY | O_APPEND);
    flock(fd, LOCK_EX);
    if (write(fd, "make ", 5) != 5 || write(ready[1], "x", 1) != 1) _exit(1);
    usleep(300 * 1000);
    if (write(fd, "install\n", 8) != 8) _exit(1);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  auto r = harness::run_in_child(s, [](harness::plugin &p) {
    p.init();
    p.builtin({"history"});
  });
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r.out, banner + loaded(2) + listing({"ls", "make install"}));
}

}  // namespace
