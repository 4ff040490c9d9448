// The stand-in shell with the real history.so under hostile conditions: lines
// of 10 MiB, binary bytes, an unmatched quote, input that ends inside a line,
// and a session killed with SIGKILL. Whatever the shell has run, the history
// file holds, each line whole and on its own line, and a fresh start loads.
#include "plugin_harness.h"

#include <csignal>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::quorl_result;
using harness::read_file;
using harness::run_quorl;
using harness::scenario;
using harness::split_lines;
using harness::write_file;

namespace
{

struct bad_input_case
{
  const char *name;
  std::string input;
  std::string out; // after the banner
  std::string err;
  std::string file; // the history file afterwards
  int status;
};

// Bytes 1 to 255 without the newline and the single quote: one word inside
// single quotes, where every other byte stands for itself.
std::string
binary_word ()
{
  std::string word;
  for (int c = 1; c < 256; c++)
    if (c != '\n' && c != '\'')
      word += static_cast<char> (c);
  return word;
}

// echo with a ${...} nested DEPTH deep.
std::string
nested_echo (int depth)
{
  std::string line = "echo ";
  for (int i = 0; i < depth; i++)
    line += "${UNSET_HERE:-";
  return line + "x" + std::string (depth, '}') + "\n";
}

TEST (QuorlBadInput, RunsWhatItCanAndRecordsEveryLine)
{
  const std::string huge = "true " + std::string (10 << 20, 'a');
  const std::string deep = nested_echo (1000000);
  const bad_input_case cases[] = {
    { "10 MiB line: too long to run, still recorded whole",
      huge + "\necho after\n", "after\n",
      "quorl: true: Argument list too long\n", huge + "\necho after\n", 0 },
    { "binary bytes pass through", "echo '" + binary_word () + "'\n",
      binary_word () + "\n", "", "echo '" + binary_word () + "'\n", 0 },
    { "a NUL byte ends the line the hooks see",
      std::string ("echo a\0b c\n", 11), "a\n", "", "echo a\n", 0 },
    { "unmatched quote: one-line error, still recorded",
      "echo 'oops\necho next\n", "next\n", "quorl: unmatched quote\n",
      "echo 'oops\necho next\n", 0 },
    { "unmatched quote last: its status", "echo \"oops\n", "",
      "quorl: unmatched quote\n", "echo \"oops\n", 2 },
    { "input ends inside a line", "echo first\necho last", "first\nlast\n", "",
      "echo first\necho last\n", 0 },
    { "${...} nested 100 deep expands", nested_echo (100), "x\n", "",
      nested_echo (100), 0 },
    { "${...} nested a million deep: one-line error, still recorded", deep, "",
      "quorl: '${': expansions nested more than 100 deep are not supported\n",
      deep, 2 },
  };
  for (const bad_input_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      quorl_result r = run_quorl (s, c.input);
      EXPECT_EQ (r.status, c.status);
      EXPECT_TRUE (r.out == banner + c.out) << r.out.substr (0, 200);
      EXPECT_EQ (r.err, c.err);
      EXPECT_TRUE (read_file (s.history_path ()) == c.file)
          << "history file differs";
      EXPECT_EQ (run_quorl (s, "").out,
                 banner + loaded (split_lines (c.file).size ()));
    }
}

// Reads from FD until NEEDLE has appeared; false if the stream ends first.
bool
read_until (int fd, const std::string &needle, std::string &seen)
{
  char chunk[4096];
  while (seen.find (needle) == std::string::npos)
    {
      ssize_t got = read (fd, chunk, sizeof chunk);
      if (got <= 0)
        return false;
      seen.append (chunk, static_cast<size_t> (got));
    }
  return true;
}

std::string
marker_command (int i)
{
  return "echo marker-" + std::to_string (i);
}

// The commands are all queued at once, so the kill lands wherever the shell
// happens to be after the Kth has printed: more may have run, none may be
// missing or torn.
void
kill_after (int k)
{
  scenario s;
  int in[2], out[2];
  ASSERT_EQ (pipe (in), 0);
  ASSERT_EQ (pipe (out), 0);
  std::fflush (stdout);
  pid_t pid = fork ();
  if (pid == 0)
    {
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      dup2 (in[0], STDIN_FILENO);
      dup2 (out[1], STDOUT_FILENO);
      close (in[1]);
      close (out[0]);
      execl (QUORL, QUORL, static_cast<char *> (nullptr));
      _exit (121);
    }
  close (in[0]);
  close (out[1]);
  std::string commands;
  for (int i = 1; i <= k + 50; i++)
    commands += marker_command (i) + "\n";
  ASSERT_EQ (write (in[1], commands.data (), commands.size ()),
             static_cast<ssize_t> (commands.size ()));
  std::string seen;
  bool reached
      = read_until (out[0], "marker-" + std::to_string (k) + "\n", seen);
  kill (pid, SIGKILL);
  int status = 0;
  waitpid (pid, &status, 0);
  close (in[1]);
  close (out[0]);
  ASSERT_TRUE (reached) << "the shell ended before marker-" << k;
  EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL);

  std::string bytes = read_file (s.history_path ());
  ASSERT_FALSE (bytes.empty ());
  EXPECT_EQ (bytes.back (), '\n');
  std::vector<std::string> lines = split_lines (bytes);
  ASSERT_GE (lines.size (), static_cast<size_t> (k));
  for (size_t i = 0; i < lines.size (); i++)
    ASSERT_EQ (lines[i], marker_command (static_cast<int> (i) + 1))
        << "line " << i + 1;
  std::vector<std::string> listed = lines;
  listed.push_back ("history");
  EXPECT_EQ (run_quorl (s, "history\n").out,
             banner + loaded (lines.size ()) + listing (listed));
}

TEST (QuorlKilled, EveryCommandThatRanIsInTheFile)
{
  for (int k : { 1, 2, 10, 100, 300 })
    {
      SCOPED_TRACE ("killed after marker-" + std::to_string (k));
      kill_after (k);
    }
}

} // namespace
