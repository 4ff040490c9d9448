// Rewrites of a history while it is in use: sixteen quorl shells append to
// it while quorl-history rewrites it a hundred times, and every typed line
// must be there once, whole, with every rewrite's effect and its record in
// the sidecar; and a rewrite killed at any point leaves the old file or the
// new one, whole, and nothing beside it that the next run leaves there.
#include "context.h"
#include "sidecar_harness.h"
#include "tool_harness.h"

#include <csignal>
#include <map>
#include <random>
#include <set>

using harness::names_in;
using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

constexpr int shells = 16;
constexpr int lines_per_shell = 2000;
constexpr int rewrites = 100;
constexpr int secrets = rewrites / 2;

// A comment, which quorl records and does not run, that says who typed it
// and how long it is; now and then some KiB long.
std::string
typed_line (int shell, int seq)
{
  size_t length = seq % 500 == 250 ? (16u << 10) : 30 + (seq * 7 + shell) % 90;
  std::string line = "# P" + std::to_string (shell) + " S"
                     + std::to_string (seq) + " L" + std::to_string (length)
                     + " ";
  while (line.size () < length)
    line += (char) ('a' + (shell * 5 + seq + line.size ()) % 26);
  return line;
}

// What the shells must not touch and the rewrites do: a secret for each
// redact to take, each making one more "seed ***" for a dedupe to take.
std::string
seeded ()
{
  std::string bytes = "seed ***\n";
  for (int k = 0; k < secrets; k++)
    bytes += "seed password-" + std::to_string (k) + ";\n";
  return bytes;
}

struct shell
{
  pid_t pid;
  int input;
};

shell
start_shell (const scenario &s)
{
  // The shells started later must not hold this one's input open.
  int in[2];
  EXPECT_EQ (pipe2 (in, O_CLOEXEC), 0);
  std::fflush (stdout);
  pid_t pid = fork ();
  if (pid == 0)
    {
      close (in[1]);
      dup2 (in[0], STDIN_FILENO);
      int quiet = open ("/dev/null", O_WRONLY);
      dup2 (quiet, STDOUT_FILENO);
      if (chdir (s.work ().c_str ()) != 0)
        _exit (126);
      execl (QUORL, QUORL, static_cast<char *> (nullptr));
      _exit (126);
    }
  close (in[0]);
  return { pid, in[1] };
}

void
write_all (int fd, const std::string &bytes)
{
  for (size_t done = 0; done < bytes.size ();)
    {
      ssize_t n = write (fd, bytes.data () + done, bytes.size () - done);
      ASSERT_GT (n, 0);
      done += (size_t) n;
    }
}

// Every line the shells typed is in BYTES once, whole, in each shell's
// order, and beside them only what the rewrites left of the seeds.
void
expect_typed_lines_and_rewrites (const std::string &bytes)
{
  std::vector<int> next (shells, 0);
  size_t seeds = 0;
  for (const std::string &line : harness::split_lines (bytes))
    {
      int shell = -1, seq = -1;
      if (std::sscanf (line.c_str (), "# P%d S%d", &shell, &seq) != 2)
        {
          EXPECT_EQ (line, "seed ***") << "a secret or a torn line is left";
          seeds++;
          continue;
        }
      ASSERT_TRUE (shell >= 0 && shell < shells) << line.substr (0, 40);
      ASSERT_EQ (seq, next[shell]) << "shell " << shell << " lost a line";
      ASSERT_TRUE (line == typed_line (shell, seq))
          << "torn: " << line.substr (0, 40);
      next[shell]++;
    }
  EXPECT_EQ (seeds, 1u) << "a dedupe's effect is missing";
  for (int shell = 0; shell < shells; shell++)
    EXPECT_EQ (next[shell], lines_per_shell) << "shell " << shell;
}

// Every line the shells typed has one record in S's sidecar, trusted, of
// its shell's session and typed in the working folder, through all the
// rewrites; the seeds, planted without a sidecar, have none.
void
expect_each_typed_line_its_record (const scenario &s)
{
  std::string bytes = read_file (s.history_path ());
  std::vector<std::string> lines = harness::split_lines (bytes);
  harness::sidecar_read read = harness::contexts_of (
      bytes, read_file (s.history_path () + HISTORY_CONTEXT_SUFFIX));
  EXPECT_EQ (read.misaligned, 0u);
  ASSERT_EQ (read.of.size (), lines.size ());
  std::map<int, uint64_t> session_of;
  for (size_t i = 0; i < lines.size (); i++)
    {
      int shell = -1;
      bool typed = std::sscanf (lines[i].c_str (), "# P%d", &shell) == 1;
      const harness::entry_context &e = read.of[i];
      ASSERT_EQ (e.typed, typed) << lines[i].substr (0, 40);
      if (!typed)
        continue;
      EXPECT_EQ (e.folder, s.work ());
      auto [known, fresh] = session_of.emplace (shell, e.session);
      ASSERT_EQ (known->second, e.session)
          << "shell " << shell << " has entries of two sessions";
    }
  std::set<uint64_t> sessions;
  for (const auto &[shell, session] : session_of)
    sessions.insert (session);
  EXPECT_EQ (sessions.size (), (size_t) shells);
}

// The shells get their lines in as many pieces as there are rewrites, one
// piece before each, so that every rewrite runs while they append.
TEST (QuorlHistoryRewrite, SixteenShellsAppendWhileAHundredRewritesRun)
{
  scenario s;
  plant_history (s.work (), seeded ());
  std::vector<shell> running;
  for (int i = 0; i < shells; i++)
    running.push_back (start_shell (s));
  const int piece = lines_per_shell / rewrites;
  for (int i = 0; i < rewrites; i++)
    {
      for (int sh = 0; sh < shells; sh++)
        {
          std::string lines;
          for (int seq = i * piece; seq < (i + 1) * piece; seq++)
            lines += typed_line (sh, seq) + "\n";
          write_all (running[sh].input, lines);
        }
      bool redact = i % 2 == 0;
      harness::quorl_result r
          = redact ? run_tool (
                s, { "redact", "password-" + std::to_string (i / 2) + ";" })
                   : run_tool (s, { "dedupe" });
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_EQ (r.out.find (redact
                                 ? "plugins/.history: redacted 1 of "
                                 : "plugins/.history: deleted 1 repeat of "),
                 0u)
          << r.out;
    }
  for (const shell &sh : running)
    {
      close (sh.input);
      int status;
      waitpid (sh.pid, &status, 0);
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }
  expect_typed_lines_and_rewrites (read_file (s.history_path ()));
  expect_each_typed_line_its_record (s);
  EXPECT_EQ (names_in (s.plugins_dir ()),
             (std::vector<std::string>{ ".history", ".history.meta" }));
}

// Starts quorl-history with ARGS in S's working folder, its output thrown
// away.
pid_t
start_tool (const scenario &s, const std::vector<std::string> &args)
{
  std::fflush (stdout);
  pid_t pid = fork ();
  if (pid == 0)
    {
      int quiet = open ("/dev/null", O_WRONLY);
      dup2 (quiet, STDOUT_FILENO);
      dup2 (quiet, STDERR_FILENO);
      if (chdir (s.work ().c_str ()) != 0)
        _exit (126);
      std::vector<char *> argv{ const_cast<char *> (QUORL_HISTORY) };
      for (const std::string &a : args)
        argv.push_back (const_cast<char *> (a.c_str ()));
      argv.push_back (nullptr);
      execv (QUORL_HISTORY, argv.data ());
      _exit (126);
    }
  return pid;
}

long
microseconds_since (const timespec &start)
{
  timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000L
         + (now.tv_nsec - start.tv_nsec) / 1000L;
}

// The sidecar that gives each of the ENTRIES entries of HISTORY its number,
// from 1, as the time it was typed.
std::string
numbered_sidecar (const std::string &history, size_t entries)
{
  const history_origin origin = { 0xaaULL, "host", 4, "/f", 2 };
  std::vector<history_context> contexts;
  for (size_t i = 0; i < entries; i++)
    contexts.push_back ({ (int64_t) i + 1, 0 });
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_TRUE (write_history_context (history.data (), history.size (),
                                      contexts.data (), contexts.size (),
                                      &origin, 1, &bytes, &length));
  std::string sidecar (bytes != nullptr ? bytes : "", length);
  free (bytes);
  return sidecar;
}

// How many entries of HISTORY have context in SIDECAR, each of which must be
// its own: its number, from 1, as numbered_sidecar gave it.
size_t
entries_with_their_own_context (const std::string &history,
                                const std::string &sidecar)
{
  history_contexts c;
  EXPECT_TRUE (align_history_context (sidecar.data (), sidecar.size (),
                                      history.data (), history.size (), &c));
  size_t with = 0;
  for (size_t i = 0; i < c.entries; i++)
    if (c.of[i].time_ms != HISTORY_NO_TIME)
      {
        EXPECT_EQ (c.of[i].time_ms, (int64_t) i + 1) << "entry " << i + 1;
        with++;
      }
  free_history_contexts (&c);
  return with;
}

// Killed at a random moment of its run, within as long as a whole run
// takes, a rewrite leaves the old history or the new one, and its backup,
// when it made one, whole, with a sidecar whose trusted records are the
// entries' own: the old one beside either, or the new one beside the new
// history, never the old records beside the new history; what it left
// beside them the next run removes.
TEST (QuorlHistoryRewrite, KilledAtAnyPointLeavesTheOldOrTheNewFileWhole)
{
  const size_t entries = 200000;
  std::string old_bytes, new_bytes;
  for (size_t i = 0; i < entries; i++)
    {
      std::string number = std::to_string (i);
      old_bytes += "line " + number + (i % 10 == 0 ? " secret\n" : " plain\n");
      new_bytes += "line " + number + (i % 10 == 0 ? " ***\n" : " plain\n");
    }
  const std::string old_sidecar = numbered_sidecar (old_bytes, entries);
  const std::string new_sidecar = numbered_sidecar (new_bytes, entries);
  scenario s;
  plant_history (s.work (), old_bytes);
  write_file (s.history_path () + HISTORY_CONTEXT_SUFFIX, old_sidecar);
  timespec start;
  clock_gettime (CLOCK_MONOTONIC, &start);
  ASSERT_EQ (run_tool (s, { "redact", "secret" }).status, 0);
  long whole_run = microseconds_since (start);
  ASSERT_EQ (read_file (s.history_path ()), new_bytes);
  ASSERT_EQ (read_file (s.history_path () + HISTORY_CONTEXT_SUFFIX),
             new_sidecar);

  // A kill between the two renames leaves the old history beside the new
  // sidecar, whose records then point at other bytes, and are not trusted.
  EXPECT_LT (entries_with_their_own_context (old_bytes, new_sidecar), 10u);

  std::mt19937 random (11);
  int olds = 0, news = 0, strays = 0, between = 0;
  for (int round = 0; round < 30; round++)
    {
      SCOPED_TRACE (round);
      std::filesystem::remove_all (s.plugins_dir ());
      plant_history (s.work (), old_bytes);
      write_file (s.history_path () + HISTORY_CONTEXT_SUFFIX, old_sidecar);
      bool backup = round % 2 == 1;
      std::vector<std::string> args = { "redact", "secret" };
      if (backup)
        args.push_back ("--backup");
      pid_t tool = start_tool (s, args);
      // Every third kill falls as soon as the new file is there, so that
      // some surely fall while it is written, however fast the build runs;
      // the others at a random point of a whole run.
      if (round % 3 == 2)
        while (names_in (s.plugins_dir ()).back ().find (".rewrite-")
                   == std::string::npos
               && waitpid (tool, nullptr, WNOHANG) == 0)
          usleep (100);
      else
        usleep ((useconds_t) (random () % (unsigned long) (whole_run + 1)));
      kill (tool, SIGKILL);
      waitpid (tool, nullptr, 0);
      std::string left = read_file (s.history_path ());
      ASSERT_TRUE (left == old_bytes || left == new_bytes)
          << "neither whole: " << left.size () << " bytes";
      (left == old_bytes ? olds : news)++;
      std::string sidecar_left
          = read_file (s.history_path () + HISTORY_CONTEXT_SUFFIX);
      ASSERT_TRUE (sidecar_left == old_sidecar || sidecar_left == new_sidecar)
          << "the sidecar is neither whole";
      ASSERT_FALSE (left == new_bytes && sidecar_left == old_sidecar)
          << "the new history beside the old records";
      size_t with = entries_with_their_own_context (left, sidecar_left);
      bool paired = (left == old_bytes) == (sidecar_left == old_sidecar);
      EXPECT_TRUE (!paired || with == entries);
      between += !paired;
      std::string backup_path = s.history_path () + ".bak";
      if (harness::exists (backup_path))
        {
          ASSERT_TRUE (read_file (backup_path) == old_bytes);
        }
      if (harness::exists (backup_path + HISTORY_CONTEXT_SUFFIX))
        {
          ASSERT_TRUE (read_file (backup_path + HISTORY_CONTEXT_SUFFIX)
                       == old_sidecar);
        }
      strays += names_in (s.plugins_dir ()).back ().find (".rewrite-")
                != std::string::npos;
      ASSERT_EQ (run_tool (s, { "redact", "secret" }).status,
                 left == old_bytes ? 0 : 1);
      ASSERT_EQ (read_file (s.history_path ()), new_bytes);
      std::string sidecar_after
          = read_file (s.history_path () + HISTORY_CONTEXT_SUFFIX);
      if (paired)
        EXPECT_TRUE (sidecar_after == new_sidecar);
      else
        entries_with_their_own_context (new_bytes, sidecar_after);
      for (const std::string &name : names_in (s.plugins_dir ()))
        EXPECT_TRUE (name == ".history" || name == ".history.bak"
                     || name == ".history.meta" || name == ".history.bak.meta")
            << name;
    }
  std::printf ("killed 30 rewrites: %d left the old file, %d the new one, %d "
               "a temporary file, %d the old file beside the new sidecar\n",
               olds, news, strays, between);
  EXPECT_GT (strays, 0) << "no kill fell while the new file was written";
}

} // namespace
