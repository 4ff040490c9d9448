// The plain reader of the history format, which the tools and the shell use:
// a table of file bytes and the entries they must give, the plug-in's own
// reading of the same bytes beside it, a whole read through the rules, and
// the read of a file's newest entries from its end.
#include "entries.h"
#include "plugin_harness.h"
#include "rules_harness.h"

#include <sys/file.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

std::vector<std::string>
entries_of (const std::string &bytes)
{
  std::vector<std::string> entries;
  const char *cursor = bytes.data (), *end = bytes.data () + bytes.size ();
  history_line line;
  while (next_history_line (&cursor, end, &line))
    entries.emplace_back (line.text, history_entry_length (&line));
  return entries;
}

TEST (HistoryEntries, AgreeWithWhatThePluginLoads)
{
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
    { "", {} },
    { "\n", { "" } },
    { "ls\npwd\n", { "ls", "pwd" } },
    { "ls\npwd", { "ls", "pwd" } },
    { "a\n\nb\n", { "a", "", "b" } },
    { std::string ("ab\0cd\nef\n", 9), { "ab", "ef" } },
    { "dos\r\n", { "dos\r" } },
    { std::string (5000, 'x') + "\n", { std::string (5000, 'x') } },
  };
  for (const auto &[bytes, expected] : cases)
    {
      SCOPED_TRACE (harness::listing (expected));
      EXPECT_EQ (entries_of (bytes), expected);
      harness::scenario s;
      harness::write_file (s.history_path (), bytes);
      std::string out = harness::run_in_child (s, [] (harness::plugin &p) {
                          p.init ();
                          p.builtin ({ "history" });
                        }).out;
      EXPECT_EQ (out, harness::banner + harness::loaded (expected.size ())
                          + harness::listing (expected));
    }
}

// The counts of newlines and entries against the plain reader, on every
// stretch of buffers that cross the counter's runs of 240 and its words of
// 8: all newlines (a run's count must fit its byte), none, and bytes that
// differ from a newline only in the bit a word's carry could spill into.
TEST (HistoryEntries, CountsAgreeWithTheReader)
{
  std::vector<std::string> buffers
      = { std::string (600, '\n'), std::string (600, 'x') };
  const char near[] = { '\n', '\n' ^ '\x80', '\n' ^ 1, '\n' - 1, '\0', 'a' };
  std::string mixed;
  for (unsigned i = 0; mixed.size () < 600; i = i * 1103515245 + 12345)
    mixed += near[(i >> 16) % sizeof near];
  buffers.push_back (mixed);
  for (const std::string &bytes : buffers)
    for (size_t from : { 0, 1, 7, 9, 250 })
      for (size_t to = from; to <= bytes.size (); to++)
        {
          std::string part = bytes.substr (from, to - from);
          size_t newlines
              = (size_t) std::count (part.begin (), part.end (), '\n');
          ASSERT_EQ (count_newlines (bytes.data () + from, bytes.data () + to),
                     newlines)
              << from << " to " << to;
          ASSERT_EQ (count_entries (part.data (), part.size ()),
                     entries_of (part).size ())
              << from << " to " << to;
        }
}

TEST (HistoryEntries, ReadsAWholeFileThroughTheRules)
{
  harness::scenario s;
  int at = open (s.work ().c_str (), O_PATH | O_DIRECTORY);
  const history_place where = harness::history_at (at);
  ASSERT_GE (at, 0);
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ (read_history_file (&where, &bytes, &length), HISTORY_NO_FILE);
  std::string big (1 << 20, 'y');
  harness::write_file (s.history_path (), "make\n" + big);
  ASSERT_EQ (read_history_file (&where, &bytes, &length), HISTORY_OPENED);
  EXPECT_EQ (std::string (bytes, length), "make\n" + big);
  EXPECT_EQ (bytes[length], '\0');
  free (bytes);
  chmod (s.history_path ().c_str (), 0666);
  EXPECT_EQ (read_history_file (&where, &bytes, &length), HISTORY_FILE_SHARED);
  close (at);
}

struct tail_case
{
  const char *name;
  std::string bytes;
  size_t max_entries;
  std::vector<std::string> expected;
};

// The newest entries of BYTES as the tail reader gives them from a file.
std::vector<std::string>
tail_of (const std::string &bytes, size_t max_entries)
{
  harness::scenario s;
  harness::write_file (s.history_path (), bytes);
  int at = open (s.work ().c_str (), O_PATH | O_DIRECTORY);
  const history_place where = harness::history_at (at);
  char *block = nullptr;
  size_t length = 0;
  enum history_verdict verdict
      = read_history_tail (&where, max_entries, &block, &length);
  close (at);
  EXPECT_EQ (verdict, HISTORY_OPENED);
  if (verdict != HISTORY_OPENED)
    return {};
  EXPECT_EQ (block[length], '\0');
  std::vector<std::string> entries = entries_of (std::string (block, length));
  free (block);
  return entries;
}

// Its first read takes the file's last 64 KiB: lines that end or start at
// that edge, or cross it, and a line longer than the block.
TEST (HistoryEntries, TheTailIsTheNewestEntriesOfTheWholeRead)
{
  const std::string y (65535, 'y'), z (65534, 'z'), x (200000, 'x');
  const tail_case cases[] = {
    { "empty", "", 3, {} },
    { "none asked for", "ls\npwd\n", 0, {} },
    { "the last", "ls\npwd\n", 1, { "pwd" } },
    { "exactly all", "ls\npwd\n", 2, { "ls", "pwd" } },
    { "fewer than asked", "ls\npwd\n", 5, { "ls", "pwd" } },
    { "no last newline", "ls\npwd", 1, { "pwd" } },
    { "no last newline, all", "ls\npwd", 2, { "ls", "pwd" } },
    { "an empty last entry", "\n\n", 1, { "" } },
    { "empty entries", "a\n\nb\n", 2, { "", "b" } },
    { "a NUL ends the text",
      std::string ("ab\0cd\nef\n", 9),
      2,
      { "ab", "ef" } },
    { "a newline just before the first block", "old\n" + y + "\n", 1, { y } },
    { "a newline first in the first block", "old\n" + z + "\n", 1, { z } },
    { "all, past the first block", "old\n" + y + "\n", 2, { "old", y } },
    { "a line longer than the block",
      "first\n" + x + "\nlast\n",
      2,
      { x, "last" } },
    { "the block grown to the start",
      "first\n" + x + "\nlast",
      3,
      { "first", x, "last" } },
  };
  for (const tail_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::vector<std::string> all = entries_of (c.bytes);
      size_t from = all.size () - std::min (all.size (), c.max_entries);
      std::vector<std::string> newest (all.begin () + (long) from, all.end ());
      EXPECT_EQ (newest, c.expected);
      EXPECT_EQ (tail_of (c.bytes, c.max_entries), c.expected);
    }
}

// Many lines, read back in part: the count asked for and no more.
TEST (HistoryEntries, TheTailOfAMillionLinesHoldsTheCountAskedFor)
{
  std::string bytes;
  for (int i = 0; i < 1000000; i++)
    bytes += "echo " + std::to_string (i) + "\n";
  std::vector<std::string> tail = tail_of (bytes, 10000);
  ASSERT_EQ (tail.size (), 10000u);
  EXPECT_EQ (tail.front (), "echo 990000");
  EXPECT_EQ (tail.back (), "echo 999999");
}

// The same rules as every reader's, and the same lock: a file another
// account may write is refused, and a line another shell is writing under
// its lock is waited for and read whole.
TEST (HistoryEntries, TheTailIsReadThroughTheRulesUnderTheLock)
{
  harness::scenario s;
  int at = open (s.work ().c_str (), O_PATH | O_DIRECTORY);
  const history_place where = harness::history_at (at);
  ASSERT_GE (at, 0);
  char *block = nullptr;
  size_t length = 0;
  EXPECT_EQ (read_history_tail (&where, 10, &block, &length), HISTORY_NO_FILE);
  harness::write_file (s.history_path (), "ls\nma");
  int writer = open (s.history_path ().c_str (), O_WRONLY | O_APPEND);
  ASSERT_EQ (flock (writer, LOCK_EX), 0);
  std::fflush (stdout);
  pid_t reader = fork ();
  if (reader == 0)
    {
      // The lock belongs to the writer's open file, which the fork shares.
      close (writer);
      bool whole
          = read_history_tail (&where, 10, &block, &length) == HISTORY_OPENED
            && std::string (block, length) == "ls\nmake\n";
      _exit (whole ? 0 : 1);
    }
  usleep (300 * 1000);
  EXPECT_EQ (write (writer, "ke\n", 3), 3);
  close (writer);
  int status = -1;
  waitpid (reader, &status, 0);
  EXPECT_EQ (status, 0) << "the reader did not wait for the whole line";
  chmod (s.history_path ().c_str (), 0666);
  EXPECT_EQ (read_history_tail (&where, 10, &block, &length),
             HISTORY_FILE_SHARED);
  close (at);
}

} // namespace
