// The plain reader of the history format, which the tools and the shell use:
// a table of file bytes and the entries they must give, the plug-in's own
// reading of the same bytes beside it, and a whole read through the rules.
#include "entries.h"
#include "plugin_harness.h"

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

TEST (HistoryEntries, ReadsAWholeFileThroughTheRules)
{
  harness::scenario s;
  int at = open (s.work ().c_str (), O_PATH | O_DIRECTORY);
  ASSERT_GE (at, 0);
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ (read_history_file (at, &bytes, &length), HISTORY_NO_FILE);
  std::string big (1 << 20, 'y');
  harness::write_file (s.history_path (), "make\n" + big);
  ASSERT_EQ (read_history_file (at, &bytes, &length), HISTORY_OPENED);
  EXPECT_EQ (std::string (bytes, length), "make\n" + big);
  EXPECT_EQ (bytes[length], '\0');
  free (bytes);
  chmod (s.history_path ().c_str (), 0666);
  EXPECT_EQ (read_history_file (at, &bytes, &length), HISTORY_FILE_SHARED);
  close (at);
}

} // namespace
