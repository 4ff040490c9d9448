// The stand-in shell as a person at a terminal meets it: the built quorl on
// a fresh pseudo-terminal, fed keys and watched until the text that should
// follow them appears. Nothing here sleeps for a fixed time: every wait
// polls until its text shows up or a generous deadline passes, so that the
// tests hold when the machine is slow or busy.
#include "plugin_harness.h"

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

using harness::banner;
using harness::read_file;
using harness::scenario;

namespace
{

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::seconds patience{ 60 };

struct terminal
{
  pid_t pid = -1;
  int master = -1;
  std::string seen; // every byte the terminal showed
  size_t mark = 0;  // where the next expected text is looked for
};

// quorl with ARGS in S's working directory with a new terminal as its
// standard input, output and error, or with standard output going to
// STDOUT_FILE instead. IN_CHILD, when given, runs just before the exec.
terminal
start (const scenario &s, const std::vector<std::string> &args = {},
       const std::function<void ()> &in_child = {},
       const std::string &stdout_file = "")
{
  terminal t;
  winsize size{ 24, 120, 0, 0 };
  std::fflush (stdout);
  t.pid = forkpty (&t.master, nullptr, nullptr, &size);
  if (t.pid == 0)
    {
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      if (!stdout_file.empty ())
        {
          int out = open (stdout_file.c_str (), O_WRONLY | O_CREAT | O_TRUNC,
                          0600);
          dup2 (out, STDOUT_FILENO);
          close (out);
        }
      setenv ("TERM", "xterm", 1);
      if (in_child)
        in_child ();
      std::vector<char *> argv{ const_cast<char *> (QUORL) };
      for (const std::string &a : args)
        argv.push_back (const_cast<char *> (a.c_str ()));
      argv.push_back (nullptr);
      execv (QUORL, argv.data ());
      _exit (121);
    }
  fcntl (t.master, F_SETFL, fcntl (t.master, F_GETFL) | O_NONBLOCK);
  return t;
}

// Takes what the terminal shows, waiting at most until DEADLINE; false once
// it shows nothing more (the shell has gone).
bool
take_output (terminal &t, clock_type::time_point deadline, short also = 0)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (
      deadline - clock_type::now ());
  pollfd p{ t.master, static_cast<short> (POLLIN | also), 0 };
  if (left.count () <= 0
      || poll (&p, 1, static_cast<int> (left.count ())) <= 0)
    return true;
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
    return true;
  char chunk[4096];
  ssize_t got = read (t.master, chunk, sizeof chunk);
  if (got > 0)
    t.seen.append (chunk, static_cast<size_t> (got));
  return got > 0 || (got < 0 && errno == EAGAIN);
}

// Types KEYS, taking the shell's output meanwhile so that its echo never
// fills the terminal and blocks it.
void
type (terminal &t, const std::string &keys)
{
  auto deadline = clock_type::now () + patience;
  for (size_t done = 0; done < keys.size () && clock_type::now () < deadline;)
    {
      ssize_t n = write (t.master, keys.data () + done, keys.size () - done);
      if (n > 0)
        done += static_cast<size_t> (n);
      else if (!take_output (t, deadline, POLLOUT))
        break;
    }
}

// Waits until TEXT has appeared after the last text waited for.
testing::AssertionResult
expect (terminal &t, const std::string &text)
{
  auto deadline = clock_type::now () + patience;
  size_t at;
  while ((at = t.seen.find (text, t.mark)) == std::string::npos
         && clock_type::now () < deadline)
    if (!take_output (t, deadline))
      break;
  if (at == std::string::npos)
    return testing::AssertionFailure ()
           << "never showed \"" << text << "\"; after the last match: \""
           << t.seen.substr (t.mark) << "\"";
  t.mark = at + text.size ();
  return testing::AssertionSuccess ();
}

// The shell's exit status once it has ended, or -1 if it did not end in time
// (and was killed) or ended by a signal.
int
finish (terminal &t)
{
  auto deadline = clock_type::now () + patience;
  int status = 0;
  pid_t got;
  while ((got = waitpid (t.pid, &status, WNOHANG)) == 0
         && clock_type::now () < deadline)
    if (!take_output (t, clock_type::now () + std::chrono::milliseconds (50)))
      poll (nullptr, 0, 10);
  if (got == 0)
    {
      kill (t.pid, SIGKILL);
      waitpid (t.pid, &status, 0);
    }
  close (t.master);
  return got != 0 && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

const std::string prompt = "quorl> ";
const std::string ctrl_c = "\x03", ctrl_d = "\x04", ctrl_z = "\x1a",
                  ctrl_backslash = "\x1c", up = "\x1b[A";

TEST (QuorlTerminal,
      CtrlCAtThePromptDiscardsTheLineAndCtrlDEndsWithTheLastStatus)
{
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "echo never" + ctrl_c);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-130"));
  // Each line waits for its prompt: keys typed while a command runs meet the
  // terminal in its plain mode, where Ctrl-D would be no key at all.
  ASSERT_TRUE (expect (t, prompt));
  type (t, "false\r");
  ASSERT_TRUE (expect (t, prompt));
  type (t, ctrl_d);
  EXPECT_EQ (finish (t), 1);
  EXPECT_EQ (read_file (s.history_path ()), "echo status-$?\nfalse\n");
}

TEST (QuorlTerminal, CtrlCEndsTheProgramAndNotTheShell)
{
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  // The quotes keep the word apart in the echo of what was typed, so that
  // "ready" appears only once sleep is the terminal's.
  type (t, "sh -c 'echo re\"\"ady; exec sleep 60'\r");
  ASSERT_TRUE (expect (t, "ready"));
  type (t, ctrl_c);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-130"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "exit\r");
  EXPECT_EQ (finish (t), 0);
}

TEST (QuorlTerminal, CtrlZStopsTheProgramAndFgResumesItInTheForeground)
{
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "sh -c 'echo re\"\"ady; read line; echo got-$line'\r");
  ASSERT_TRUE (expect (t, "ready"));
  type (t, ctrl_z);
  ASSERT_TRUE (expect (t, "quorl: stopped: sh -c 'echo re\"\"ady; read line; "
                          "echo got-$line' (fg resumes it)"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-148"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "fg\r");
  // fg names the program before it gives it the terminal; what is typed from
  // then on is the program's.
  ASSERT_TRUE (expect (t, "fg"));
  ASSERT_TRUE (expect (t, "read line"));
  type (t, "hello\r");
  EXPECT_TRUE (expect (t, "got-hello"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "fg\r");
  EXPECT_TRUE (expect (t, "quorl: fg: no current job"));
  type (t, "exit\r");
  EXPECT_EQ (finish (t), 1);
}

// Whether process PID has ended (a zombie nobody reaps has ended too).
bool
ended (pid_t pid)
{
  std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
  size_t paren = stat.rfind (')');
  return stat.empty ()
         || (paren != std::string::npos
             && stat.compare (paren, 3, ") Z") == 0);
}

TEST (QuorlTerminal, ExitLeavesNoStoppedProgramBehind)
{
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "sh -c 'echo p\"\"id-$$-; exec sleep 60'\r");
  ASSERT_TRUE (expect (t, "pid-"));
  size_t start = t.mark;
  ASSERT_TRUE (expect (t, "-"));
  pid_t sleeper = std::stoi (t.seen.substr (start, t.mark - 1 - start));
  type (t, ctrl_z);
  ASSERT_TRUE (expect (t, "quorl: stopped: "));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "exit\r");
  ASSERT_TRUE (expect (t, "There are stopped jobs.\r\n" + prompt));
  type (t, "exit\r");
  EXPECT_EQ (finish (t), 1) << "the status of the exit that warned";
  auto deadline = clock_type::now () + patience;
  while (!ended (sleeper) && clock_type::now () < deadline)
    poll (nullptr, 0, 10);
  EXPECT_TRUE (ended (sleeper)) << "sleep " << sleeper << " is still there";
  if (!ended (sleeper))
    kill (sleeper, SIGKILL);
}

struct edit_case
{
  const char *name;
  std::string keys; // Enter follows
  std::string line; // what the shell then takes
};

// Each line is recorded as the shell took it, with no byte of the keys that
// edited it; Up recalls the line before, which is then recorded twice.
TEST (QuorlTerminal, EditingKeysAndRecallGiveTheLineAsShown)
{
  const edit_case cases[] = {
    { "plain", "true up", "true up" },
    { "Up recalls the line before", up, "true up" },
    { "a line to recall", "true mid", "true mid" },
    { "Up twice, then Down", up + up + "\x1b[B", "true mid" },
    { "Left, then insert", "true ac\x1b[Db", "true abc" },
    { "Ctrl-A, Ctrl-E", "rue x\x01t\x05 y", "true x y" },
    { "Home, End", "ue x\x1b[Htr\x1b[F y", "true x y" },
    { "Ctrl-W drops the word before", "true one two\x17three",
      "true one three" },
    { "Ctrl-U at the end drops the line", "junk words\x15true u", "true u" },
    { "Ctrl-U keeps the text right of the cursor",
      "junk true v\x01\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x15", "true v" },
    { "Ctrl-K drops the rest", "true k junk\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x0b",
      "true k" },
    { "Ctrl-R finds an earlier line",
      "\x12"
      "ab",
      "true abc" },
  };
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  std::string file;
  for (const edit_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Each line waits for the prompt after the one before.
      for (size_t start = 0, end; start <= c.keys.size (); start = end + 1)
        {
          end = std::min (c.keys.find ('\r', start), c.keys.size ());
          type (t, c.keys.substr (start, end - start) + "\r");
          ASSERT_TRUE (expect (t, prompt));
        }
      file += c.line + "\n";
    }
  type (t, ctrl_d);
  EXPECT_EQ (finish (t), 0);
  std::string recorded = read_file (s.history_path ());
  EXPECT_EQ (recorded, file);
  EXPECT_EQ (recorded.find ('\x1b'), std::string::npos);
}

// Bytes typed in any locale, UTF-8 or not, reach the command and the
// history as they were typed, and so does the line that Up recalls and the
// one that the Ctrl-R picker runs. With no
// locale set, or C or POSIX, every byte past ASCII starts no character; in
// a UTF-8 locale only those that are not UTF-8 do.
TEST (QuorlTerminal, BytesTypedReachTheCommandAndTheHistoryInAnyLocale)
{
  const char *const locales[] = { nullptr, "C", "POSIX", "C.UTF-8" };
  const std::string words[] = {
    "caf\xc3\xa9 \xe2\x82\xac",
    // Bytes of no character, a character cut short, a lead byte last.
    "\xff\xfe \xe2\x82 \xc3",
  };
  for (const char *locale : locales)
    for (const std::string &word : words)
      {
        SCOPED_TRACE (std::string (locale != nullptr ? locale : "no locale")
                      + ", " + word);
        scenario s;
        terminal t = start (s, {}, [locale] {
          for (const char *name : { "LANG", "LC_ALL", "LC_CTYPE" })
            unsetenv (name);
          if (locale != nullptr)
            setenv ("LC_ALL", locale, 1);
        });
        const std::string line
            = "sh -c 'printf %s \"$1\" >> typed' sh '" + word + "'";
        ASSERT_TRUE (expect (t, prompt));
        type (t, line + "\r");
        ASSERT_TRUE (expect (t, prompt));
        type (t, up + "\r");
        ASSERT_TRUE (expect (t, prompt));
        type (t, "\x12typed\r");
        ASSERT_TRUE (expect (t, prompt));
        type (t, ctrl_d);
        EXPECT_EQ (finish (t), 0);
        EXPECT_EQ (read_file (s.work () + "/typed"), word + word + word);
        EXPECT_EQ (read_file (s.history_path ()),
                   line + "\n" + line + "\n" + line + "\n");
      }
}

TEST (QuorlTerminal, ALongTypedLineArrivesWhole)
{
  const std::string start_of_line = "sh -c 'echo length-${#1}' sh ";
  const std::string word (5000 - start_of_line.size (), 'y');
  const std::string line = start_of_line + word;
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  type (t, line + "\r");
  EXPECT_TRUE (expect (t, "length-" + std::to_string (word.size ())));
  ASSERT_TRUE (expect (t, prompt));
  type (t, ctrl_d);
  EXPECT_EQ (finish (t), 0);
  EXPECT_TRUE (read_file (s.history_path ()) == line + "\n")
      << "the history file differs";
}

TEST (QuorlTerminal, PromptGoesToTheTerminalAndNotToARedirectedStandardOutput)
{
  scenario s;
  const std::string out = s.root + "/out";
  terminal t = start (s, {}, {}, out);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "echo to-the-file\r");
  ASSERT_TRUE (expect (t, prompt));
  type (t, "history\r");
  ASSERT_TRUE (expect (t, prompt));
  type (t, ctrl_d);
  EXPECT_EQ (finish (t), 0);
  EXPECT_EQ (read_file (out),
             banner + "to-the-file\n"
                 + harness::listing ({ "echo to-the-file", "history" }));
  EXPECT_EQ (t.seen.find ("Plugin"), std::string::npos)
      << "the banner is standard output's";
}

// A program's end as a person reads it: the signal's description on a line
// of its own, as bash prints it, and the prompt on a fresh line after it,
// even when the terminal echoed the key that sent the signal.
TEST (QuorlTerminal, AProgramEndedByASignalIsDescribedAndThePromptStartsALine)
{
  scenario s;
  terminal t = start (s, {}, [] {
    rlimit no_core{ 0, 0 };
    setrlimit (RLIMIT_CORE, &no_core);
  });
  ASSERT_TRUE (expect (t, prompt));
  type (t, "sh -c 'kill -TERM $$'\r");
  EXPECT_TRUE (expect (t, "\r\nTerminated\r\n" + prompt));
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-143"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "sh -c 'echo re\"\"ady; exec sleep 60'\r");
  ASSERT_TRUE (expect (t, "ready"));
  type (t, ctrl_backslash);
  EXPECT_TRUE (expect (t, "Quit\r\n" + prompt));
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-131"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "exit\r");
  EXPECT_EQ (finish (t), 0);
}

// As in bash: the first exit or Ctrl-D with a program stopped warns and
// stays, and the next one ends the shell, unless a command came between.
TEST (QuorlTerminal, StoppedProgramsAreWarnedOfOnceBeforeTheShellEnds)
{
  scenario s;
  terminal t = start (s);
  ASSERT_TRUE (expect (t, prompt));
  type (t, "sh -c 'echo re\"\"ady; exec sleep 60'\r");
  ASSERT_TRUE (expect (t, "ready"));
  type (t, ctrl_z);
  ASSERT_TRUE (expect (t, "quorl: stopped: "));
  ASSERT_TRUE (expect (t, prompt));
  type (t, ctrl_d);
  EXPECT_TRUE (expect (t, "There are stopped jobs.\r\n" + prompt));
  // Ctrl-D leaves the status as it was; this command makes the next exit
  // warn again.
  type (t, "echo status-$?\r");
  EXPECT_TRUE (expect (t, "status-148"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "exit\r");
  EXPECT_TRUE (expect (t, "There are stopped jobs.\r\n" + prompt));
  type (t, "\r"); // an empty line is no command
  ASSERT_TRUE (expect (t, prompt));
  type (t, "exit 5\r");
  EXPECT_EQ (finish (t), 5);
}

// A line typed in one session is the first that Up recalls in the next.
TEST (QuorlTerminal, UpInANewSessionRecallsThePreviousSessionsLastLine)
{
  scenario s;
  const std::string line = "echo earlier-$((40+2))";
  terminal first = start (s);
  ASSERT_TRUE (expect (first, prompt));
  type (first, line + "\r");
  ASSERT_TRUE (expect (first, "earlier-42"));
  ASSERT_TRUE (expect (first, prompt));
  type (first, ctrl_d);
  ASSERT_EQ (finish (first), 0);
  terminal next = start (s);
  ASSERT_TRUE (expect (next, prompt));
  type (next, up + "\r");
  EXPECT_TRUE (expect (next, "earlier-42"));
  ASSERT_TRUE (expect (next, prompt));
  type (next, ctrl_d);
  EXPECT_EQ (finish (next), 0);
  EXPECT_EQ (read_file (s.history_path ()), line + "\n" + line + "\n");
}

TEST (QuorlTerminal, CtrlRFindsALineOfAnEarlierSession)
{
  scenario s;
  std::string file = "echo needle-$((6*7))\n";
  for (int i = 0; i < 5000; i++)
    file += "true filler-" + std::to_string (i) + "\n";
  harness::write_file (s.history_path (), file);
  terminal t = start (s);
  ASSERT_TRUE (expect (t, "Loaded 5001 history entries"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "\x12needle\r");
  EXPECT_TRUE (expect (t, "needle-42"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, ctrl_d);
  EXPECT_EQ (finish (t), 0);
  EXPECT_EQ (read_file (s.history_path ()), file + "echo needle-$((6*7))\n");
}

struct recall_case
{
  const char *name;
  std::vector<std::string> args;
  std::string keys; // Enter follows
  std::string line; // what the shell then takes
};

// The history's newest entries are recalled, as many as --recall says; an
// entry of blanks counts among them but is not recalled, as a typed one is
// not.
TEST (QuorlTerminal, RecallHoldsTheNewestEntriesAskedFor)
{
  const std::string file
      = "echo a-$((0+1))\n  \necho b-$((0+2))\necho c-$((0+3))\n";
  const recall_case cases[] = {
    { "the newest first", {}, up, "echo c-$((0+3))" },
    { "back to the oldest", {}, up + up + up + up, "echo a-$((0+1))" },
    { "--recall 2: the newest two",
      { "--recall", "2" },
      up + up + up,
      "echo b-$((0+2))" },
    { "--recall 3: the blank one not",
      { "--recall", "3" },
      up + up + up,
      "echo b-$((0+2))" },
    { "--recall 0: none", { "--recall", "0" }, up + "true none", "true none" },
  };
  for (const recall_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      harness::write_file (s.history_path (), file);
      terminal t = start (s, c.args);
      ASSERT_TRUE (expect (t, prompt));
      type (t, c.keys + "\r");
      ASSERT_TRUE (expect (t, prompt));
      type (t, ctrl_d);
      EXPECT_EQ (finish (t), 0);
      EXPECT_EQ (read_file (s.history_path ()), file + c.line + "\n");
    }
}

// The first word completes among the builtins, the plug-in's history among
// them, and the programs on PATH that may run; a later word, a file name.
TEST (QuorlTerminal, TabCompletesCommandNamesAndThenFileNames)
{
  scenario s;
  const std::string bin = s.root + "/bin";
  mkdir (bin.c_str (), 0700);
  harness::write_file (bin + "/quorl-probe",
                       "#!/bin/sh\necho \"probed $*\"\n");
  harness::write_file (bin + "/quorl-other", "#!/bin/sh\n");
  harness::write_file (bin + "/quorl-plain", "not a program\n");
  chmod ((bin + "/quorl-probe").c_str (), 0700);
  chmod ((bin + "/quorl-other").c_str (), 0700);
  harness::write_file (s.work () + "/notes.txt", "");
  terminal t = start (s, {}, [&bin] { setenv ("PATH", bin.c_str (), 1); });
  ASSERT_TRUE (expect (t, prompt));
  type (t, "quorl-p\tnot\t\r");
  EXPECT_TRUE (expect (t, "probed notes.txt"));
  ASSERT_TRUE (expect (t, prompt));
  // Nothing to add: the first Tab beeps, the second lists.
  type (t, "quorl-\t\t");
  EXPECT_TRUE (expect (t, "\r\nquorl-other  quorl-probe\r\n"));
  type (t, "\x15hist\t\r");
  EXPECT_TRUE (expect (t, "2]\thistory  \r\n"));
  ASSERT_TRUE (expect (t, prompt));
  type (t, "ex\t\r");
  EXPECT_EQ (finish (t), 0);
  EXPECT_EQ (read_file (s.history_path ()),
             "quorl-probe notes.txt \nhistory \nexit \n");
}

} // namespace
