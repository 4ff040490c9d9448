// A home folder on a network file system, shared by two machines: one
// folder mounted twice with sshfs over the loopback interface, each mount a
// client of its own, with shells of the real quorl and history.so on both
// appending at once. The file on the server must hold every line exactly
// once, whole, in its shell's order, with no entry that was never typed; a
// lock file left by a shell killed mid-line costs one wait, not one a line.
// Skipped, with the reason, where FUSE or sshd cannot be had.
#include "plugin_harness.h"
#include "rules.h"
#include "rules_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using harness::read_file;
using harness::write_file;

constexpr int mounts = 2;
constexpr int shells_per_mount = 4;
constexpr int shells = mounts * shells_per_mount;

bool
exists (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0;
}

double
seconds_since (std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double> (std::chrono::steady_clock::now ()
                                        - start)
      .count ();
}

// The two mounts of one server folder, for one test.
class HistoryNetwork : public testing::Test
{
protected:
  std::string root;

  void SetUp () override
  {
    char pattern[] = "/tmp/history-network-XXXXXX";
    root = mkdtemp (pattern);
    std::string script = SSHFS_MOUNTS;
    std::string command = script + " start " + root + " "
                          + std::to_string (getpid ()) + " > " + root
                          + "/start.out 2>&1";
    int status = std::system (command.c_str ());
    std::string said = read_file (root + "/start.out");
    if (WIFEXITED (status) && WEXITSTATUS (status) == 77)
      GTEST_SKIP () << said;
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << said;
  }

  void TearDown () override
  {
    std::string command
        = std::string (SSHFS_MOUNTS) + " stop " + root + " >/dev/null 2>&1";
    EXPECT_EQ (std::system (command.c_str ()), 0);
    std::filesystem::remove_all (root);
  }

  std::string server () const { return root + "/server/plugins"; }
  std::string history () const { return server () + "/" HISTORY_NAME; }
  std::string lock () const { return server () + "/" HISTORY_LOCK_NAME; }
  std::string mount (int m) const { return root + (m == 0 ? "/one" : "/two"); }

  // Starts quorl in mount M, reading INPUT_PATH.
  pid_t start_quorl (int m, const std::string &input_path) const
  {
    std::fflush (stdout);
    pid_t pid = fork ();
    if (pid == 0)
      {
        int in = open (input_path.c_str (), O_RDONLY);
        int quiet = open ("/dev/null", O_WRONLY);
        if (in < 0 || quiet < 0 || chdir (mount (m).c_str ()) != 0)
          _exit (126);
        dup2 (in, STDIN_FILENO);
        dup2 (quiet, STDOUT_FILENO);
        dup2 (quiet, STDERR_FILENO);
        execl (QUORL, QUORL, (char *) nullptr);
        _exit (126);
      }
    return pid;
  }

  // Runs one quorl per input, shell S in mount S / shells_per_mount, all
  // at once, and waits for all of them.
  void run_shells (const std::vector<std::string> &inputs) const
  {
    std::vector<pid_t> pids;
    for (size_t s = 0; s < inputs.size (); s++)
      {
        std::string path = root + "/input" + std::to_string (s);
        write_file (path, inputs[s]);
        pids.push_back (start_quorl ((int) s / shells_per_mount, path));
      }
    for (pid_t pid : pids)
      {
        int status = 0;
        waitpid (pid, &status, 0);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0)
            << "quorl wait status " << status;
      }
  }
};

// A comment to quorl, so that it runs nothing; it says who wrote it and how
// long it is, then a filler that differs by shell, line and position, so
// that a torn, spliced or shifted line cannot pass.
std::string
make_line (int shell, int seq, size_t length)
{
  char header[48];
  int n = std::snprintf (header, sizeof header, "# S%d N%04d L%07zu ", shell,
                         seq, length);
  std::string line (header, (size_t) n);
  for (size_t i = line.size (); i < length; i++)
    line += (char) ('a' + (shell * 7 + seq * 3 + i) % 26);
  return line;
}

// 100 B, 10 KB and 200 KB lines in a mix, and one of 1 MiB in each shell.
size_t
mixed_length (int shell, int seq)
{
  if (seq == 30 + shell)
    return 1 << 20;
  if (seq % 13 == 5)
    return 200000;
  if (seq % 3 == 1)
    return 10000;
  return 100;
}

std::vector<std::string>
inputs_of (int lines, const std::function<size_t (int, int)> &length)
{
  std::vector<std::string> inputs (shells);
  for (int s = 0; s < shells; s++)
    for (int seq = 0; seq < lines; seq++)
      inputs[s] += make_line (s, seq, length (s, seq)) + "\n";
  return inputs;
}

// BYTES holds, after a first line that starts with FIRST when FIRST is not
// empty, exactly the lines of INPUTS, each whole, once, in its shell's
// order, and nothing else.
void
expect_every_line_whole (const std::string &bytes,
                         const std::vector<std::string> &inputs,
                         const std::string &first = "")
{
  ASSERT_FALSE (bytes.empty ());
  ASSERT_EQ (bytes.back (), '\n');
  std::vector<size_t> at (inputs.size (), 0); // next line due, per shell
  size_t start = 0, lines = 0, empty = 0, foreign = 0;
  if (!first.empty () && bytes.compare (0, first.size (), first) == 0)
    start = bytes.find ('\n') + 1;
  while (start < bytes.size ())
    {
      size_t end = bytes.find ('\n', start);
      std::string line = bytes.substr (start, end - start + 1);
      start = end + 1;
      lines++;
      int shell = -1;
      if (line == "\n")
        empty++;
      else if (std::sscanf (line.c_str (), "# S%d ", &shell) != 1 || shell < 0
               || shell >= (int) inputs.size ()
               || inputs[shell].compare (at[shell], line.size (), line) != 0)
        foreign++;
      else
        at[shell] += line.size ();
    }
  EXPECT_EQ (empty, 0u) << "entries never typed";
  EXPECT_EQ (foreign, 0u) << "lines torn, spliced or out of order, of "
                          << lines;
  for (size_t s = 0; s < inputs.size (); s++)
    EXPECT_EQ (at[s], inputs[s].size ()) << "shell " << s << " lost lines";
}

// The history as two clients see it: a network file system with the lock
// across them, where the link count and the owner's number are the
// server's to tell; the server's own folder is local, where all three hold.
// Through sshfs a second name made on the server does not show at all.
TEST_F (HistoryNetwork, TheRulesKnowWhatHoldsOnEachSide)
{
  write_file (history (), "ls\n");
  chmod (history ().c_str (), 0600);
  int client = open (mount (0).c_str (), O_PATH | O_DIRECTORY);
  int local = open ((root + "/server").c_str (), O_PATH | O_DIRECTORY);
  const history_place client_history = harness::history_at (client);
  const history_place local_history = harness::history_at (local);
  history_reach reach;
  ASSERT_EQ (history_reach_of (&client_history, &reach), HISTORY_OPENED);
  EXPECT_TRUE (reach.network);
  EXPECT_STREQ (reach.kind, "FUSE");
  EXPECT_FALSE (reach.elsewhere);
  EXPECT_TRUE (reach.locked_across);
  EXPECT_FALSE (reach.links_counted);
  EXPECT_FALSE (reach.owner_numbered);
  EXPECT_FALSE (exists (lock ())) << "the lock file was left behind";
  ASSERT_EQ (history_reach_of (&local_history, &reach), HISTORY_OPENED);
  EXPECT_FALSE (reach.network);
  EXPECT_STREQ (reach.kind, "local");
  EXPECT_TRUE (reach.locked_across && reach.links_counted
               && reach.owner_numbered);

  // What quorl-history check says of the client's history, in words.
  harness::scenario words;
  std::string shown = mount (0) + "/plugins/.history: ";
  harness::quorl_result r = harness::run_quorl (
      words, "", { "check", mount (0) }, {}, QUORL_HISTORY);
  EXPECT_EQ (r.out,
             shown + "used by the plug-in, 1 entry\n" + shown
                 + "plugins is on a network file system (FUSE): the lock file "
                   "plugins/.history.lock keeps apart the lines of shells on "
                   "every machine\n"
                 + shown
                 + "the link count comes from the server: a hard link made on "
                   "another machine may not show, so the one-name rule cannot "
                   "see it\n"
                 + shown
                 + "the owner's number is the one the server stores: if it "
                   "stores another number for you, the plug-in keeps your "
                   "history in memory only\n");
  EXPECT_EQ (r.status, 0);

  // A lock file that cannot be had, and a link from a local folder to the
  // history on the mount, whose lock file in the local folder would keep
  // out this machine's shells alone.
  ASSERT_EQ (mkdir (lock ().c_str (), 0700), 0);
  ASSERT_EQ (history_reach_of (&client_history, &reach), HISTORY_OPENED);
  EXPECT_TRUE (reach.network);
  EXPECT_FALSE (reach.locked_across);
  ASSERT_EQ (rmdir (lock ().c_str ()), 0);
  std::string linked = root + "/linked/plugins";
  std::filesystem::create_directories (linked);
  ASSERT_EQ (symlink ((mount (1) + "/plugins/" HISTORY_NAME).c_str (),
                      (linked + "/" HISTORY_NAME).c_str ()),
             0);
  int linking = open ((root + "/linked").c_str (), O_PATH | O_DIRECTORY);
  const history_place linking_history = harness::history_at (linking);
  ASSERT_EQ (history_reach_of (&linking_history, &reach), HISTORY_OPENED);
  EXPECT_TRUE (reach.network && reach.elsewhere);
  EXPECT_STREQ (reach.kind, "FUSE");
  EXPECT_FALSE (reach.locked_across);
  close (linking);

  ASSERT_EQ (link (history ().c_str (), (root + "/second").c_str ()), 0);
  int fd = -1;
  EXPECT_EQ (harness::open_history (local_history, O_RDONLY, &fd),
             HISTORY_MANY_NAMES);
  EXPECT_EQ (harness::open_history (client_history, O_RDONLY, &fd),
             HISTORY_OPENED);
  close (fd);
  close (client);
  close (local);
}

TEST_F (HistoryNetwork, EightShellsOnTwoClientsKeepEveryLineWhole)
{
  std::vector<std::string> inputs = inputs_of (40, mixed_length);
  run_shells (inputs);
  expect_every_line_whole (read_file (history ()), inputs);
  EXPECT_FALSE (exists (lock ())) << "the lock file was left behind";
}

// The first shell's line holds the lock file when it is killed, midway
// through 64 MiB: the lock stays, and so does the front of the line. The
// shells after it wait once, at their start, until one of them breaks the
// lock; their lines then start after that front, on lines of their own.
TEST_F (HistoryNetwork, ALockLeftByAKilledShellCostsOneWait)
{
  const std::string killed = "# killed ";
  write_file (root + "/huge", killed + std::string (64 << 20, 'k') + "\n");
  pid_t writer = start_quorl (0, root + "/huge");
  auto start = std::chrono::steady_clock::now ();
  struct stat st;
  while (!(exists (lock ()) && stat (history ().c_str (), &st) == 0
           && st.st_size > 0)
         && seconds_since (start) < 20)
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  kill (writer, SIGKILL);
  waitpid (writer, nullptr, 0);
  ASSERT_TRUE (exists (lock ())) << "the writer never held the lock";

  std::vector<std::string> inputs
      = inputs_of (20, [] (int, int) { return (size_t) 100; });
  start = std::chrono::steady_clock::now ();
  run_shells (inputs);
  double took = seconds_since (start);
  EXPECT_LT (took, 8.0) << "the lock was waited for more than once";
  expect_every_line_whole (read_file (history ()), inputs, killed);
  EXPECT_FALSE (exists (lock ())) << "the lock file was left behind";
  EXPECT_FALSE (exists (server () + "/" HISTORY_BREAK_NAME));
}

// Something that no shell made, in the lock file's place on the server: the
// shells neither wait for it nor write through it, and it stays as it was.
TEST_F (HistoryNetwork, APlantedLockIsNeitherWaitedForNorFollowed)
{
  write_file (root + "/server/victim", "secret\n");
  ASSERT_EQ (symlink ("../victim", lock ().c_str ()), 0);
  std::vector<std::string> inputs
      = inputs_of (20, [] (int, int) { return (size_t) 100; });
  inputs.resize (1);
  auto start = std::chrono::steady_clock::now ();
  run_shells (inputs);
  EXPECT_LT (seconds_since (start), 2.0) << "the shell waited for it";
  expect_every_line_whole (read_file (history ()), inputs);
  EXPECT_EQ (read_file (root + "/server/victim"), "secret\n");
  EXPECT_EQ (std::filesystem::read_symlink (lock ()), "../victim");
}

} // namespace
