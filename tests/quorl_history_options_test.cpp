// quorl-history's tables of commands and options held against what a user
// reads and types: the manual page names each command's options exactly as
// its table does, and the completion offers, at each place of a command
// line, what the table says goes there, bash listing the files and folders.
#include "tool_harness.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

using harness::exists;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

using names = std::set<std::string>;

// The lines of TEXT.
std::vector<std::string>
lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in (text);
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  return lines;
}

// What the completion answers after WORDS, line by line.
std::vector<std::string>
completed (const scenario &s, std::vector<std::string> words)
{
  words.insert (words.begin (), "--complete");
  harness::quorl_result r = run_tool (s, words);
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.err, "");
  return lines_of (r.out);
}

// The options that the completion offers after WORDS and a dash: every name
// in the table.
names
table_options (const scenario &s, std::vector<std::string> words)
{
  words.push_back ("-");
  std::vector<std::string> answer = completed (s, words);
  EXPECT_FALSE (answer.empty ());
  if (answer.empty ())
    return {};
  EXPECT_EQ (answer[0], "words");
  return { answer.begin () + 1, answer.end () };
}

// A line of the manual page as words, with \- read as a dash and quotes and
// commas as spaces; its macro first.
std::vector<std::string>
words_of (std::string line)
{
  for (size_t at; (at = line.find ("\\-")) != std::string::npos;)
    line.replace (at, 2, "-");
  for (char &c : line)
    if (c == '"' || c == ',')
      c = ' ';
  std::vector<std::string> words;
  std::istringstream in (line);
  for (std::string word; in >> word;)
    words.push_back (word);
  return words;
}

names
options_in (const std::string &line)
{
  names found;
  for (const std::string &word : words_of (line))
    if (word.size () > 1 && word[0] == '-')
      found.insert (word);
  return found;
}

// What the manual page gives each command: the options of the list under
// its entry, and the options every change takes when its synopsis names
// them; and the program's own, under OPTIONS.
struct manual
{
  std::map<std::string, names> commands;
  names program;
};

manual
read_manual (const std::string &page, const names &commands)
{
  manual m;
  std::vector<std::string> lines = lines_of (page);
  std::string section, entry, synopsis;
  names change_options, changing;
  int depth = 0;
  for (size_t i = 0; i < lines.size (); i++)
    {
      const std::string &line = lines[i];
      std::vector<std::string> words = words_of (line);
      if (line.starts_with (".SH "))
        {
          section = line.substr (4);
          std::erase (section, '"');
          entry.clear ();
          depth = 0;
        }
      else if (section == "SYNOPSIS" && words.size () > 2 && words[0] == ".B"
               && words[1] == "quorl-history")
        synopsis = words[2];
      else if (section == "SYNOPSIS" && line == ".br")
        synopsis.clear ();
      else if (section == "SYNOPSIS" && !synopsis.empty ()
               && line.find ("CHANGE-OPTION") != std::string::npos)
        changing.insert (synopsis);
      else if (line == ".RS")
        depth++;
      else if (line == ".RE")
        depth--;
      else if (line == ".TP" && i + 1 < lines.size ())
        {
          std::vector<std::string> tag = words_of (lines[i + 1]);
          names found = options_in (lines[i + 1]);
          bool of_commands
              = section == "COMMANDS" || section == "CHANGING A HISTORY";
          if (of_commands && depth == 0 && tag.size () > 1
              && commands.count (tag[1]) > 0)
            m.commands[entry = tag[1]];
          else if (section == "OPTIONS")
            m.program.merge (found);
          else if (of_commands && depth > 0 && !entry.empty ())
            m.commands[entry].merge (found);
          else if (section == "CHANGING A HISTORY" && entry.empty ())
            change_options.merge (found);
        }
    }
  for (const std::string &command : changing)
    m.commands[command].insert (change_options.begin (),
                                change_options.end ());
  return m;
}

} // namespace

// Each command's options, as the manual page lists them under the command
// (with -h and --help, which its OPTIONS give every command), are the ones
// in the command's table, and the program's own are those under OPTIONS.
TEST (QuorlHistoryOptions, ManualPageNamesTheOptionsOfEachTable)
{
  scenario s;
  std::vector<std::string> listed = completed (s, { "" });
  ASSERT_FALSE (listed.empty ());
  EXPECT_EQ (listed[0], "words");
  names commands (listed.begin () + 1, listed.end ());
  EXPECT_TRUE (commands.contains ("list")
               && commands.contains ("merge-driver"));

  std::string page = read_file (MANUAL_PAGE);
  manual m = read_manual (page, commands);
  EXPECT_EQ (m.program, table_options (s, {}));
  names documented;
  for (const auto &[command, options] : m.commands)
    documented.insert (command);
  EXPECT_EQ (documented, commands);
  for (const std::string &command : commands)
    {
      names options = m.commands[command];
      options.insert ({ "-h", "--help" });
      EXPECT_EQ (options, table_options (s, { command })) << command;
    }

  // The reading sees an entry change: an option named otherwise there is
  // one the table lacks.
  std::string renamed = page;
  size_t unique = renamed.find (".B \\-\\-unique\n");
  ASSERT_NE (unique, std::string::npos);
  renamed.insert (unique + 13, "d");
  names search = read_manual (renamed, commands).commands["search"];
  EXPECT_EQ (search.count ("--unique"), 0u);
  EXPECT_EQ (search.count ("--uniqued"), 1u);
}

// At each place of a command line, the completion offers what the tables
// say goes there: a pattern, a text or a number is not guessed.
TEST (QuorlHistoryOptions, CompletionOffersWhatGoesAtEachPlace)
{
  struct example
  {
    std::vector<std::string> words;
    std::string answer;
  };
  const example examples[] = {
    { { "me" }, "words\nmerge\nmerge-driver\n" },
    { { "--" }, "words\n--help\n--version\n" },
    { { "frob", "" }, "" },
    { { "list", "" }, "files\n" },
    { { "list", "-" }, "words\n-n\n-t\n--time\n--time-format\n-h\n--help\n" },
    { { "list", "--time-format", "" }, "" },
    { { "list", "-n", "" }, "" },
    { { "list", "-n", "3", "" }, "files\n" },
    { { "list", "plugins", "" }, "" },
    { { "search", "" }, "" },
    { { "search", "-i", "git", "" }, "files\n" },
    { { "search", "--u" }, "words\n--unique\n--until\n" },
    { { "search", "--since", "" }, "" },
    { { "search", "--all", "--root", "" }, "folders\n" },
    { { "search", "--", "--u" }, "" },
    { { "search", "--", "-x", "" }, "files\n" },
    { { "find", "" }, "folders\n" },
    { { "stats", "--all", "--root", "" }, "folders\n" },
    { { "delete", "" }, "" },
    { { "delete", "--match", "" }, "" },
    { { "delete", "--match", "--regex", "" }, "" },
    { { "redact", "-i", "" }, "" },
    { { "search", "--text", "-0", "" }, "" },
    { { "redact", "--with", "" }, "" },
    { { "redact", "--d" }, "words\n--dry-run\n" },
    { { "dedupe", "--keep", "" }, "words\nfirst\nlast\n" },
    { { "dedupe", "--file", "" }, "files\n" },
    { { "import", "" }, "words\nplain\nbash\nzsh\nfish\njson\n" },
    { { "import", "--file", "h", "z" }, "words\nzsh\n" },
    { { "import", "zsh", "" }, "files\n" },
    { { "import", "zsh", "a", "b", "" }, "files\n" },
    { { "export", "--format", "j" }, "words\njson\n" },
    { { "export", "" }, "" },
    { { "merge", "-o", "" }, "files\n" },
    { { "merge", "--base", "b", "ours", "" }, "files\n" },
    { { "merge-driver", "b", "o", "t", "" }, "files\n" },
    { { "merge-driver", "b", "o", "t", "p", "" }, "" },
    { { "sync", "" }, "folders\n" },
    { { "sync", "--file", "" }, "files\n" },
  };
  scenario s;
  for (const example &e : examples)
    {
      std::vector<std::string> words = e.words;
      words.insert (words.begin (), "--complete");
      harness::quorl_result r = run_tool (s, words);
      std::string shown;
      for (const std::string &word : e.words)
        shown += "[" + word + "]";
      EXPECT_EQ (r.out, e.answer) << shown;
      EXPECT_EQ (r.status, 0) << shown;
    }
}

// bash lists the files and folders where the program says they go, and runs
// the quorl-history that PATH finds, not one in the working folder.
TEST (QuorlHistoryOptions, BashCompletesThroughTheProgramOnPath)
{
  scenario s (false);
  write_file (s.work () + "/notes.txt", "");
  mkdir ((s.work () + "/proj").c_str (), 0700);
  std::string planted = s.work () + "/quorl-history";
  write_file (planted, "#!/bin/sh\ntouch ran\necho words\necho planted\n");
  chmod (planted.c_str (), 0700);
  std::string tool = QUORL_HISTORY;
  std::string path = tool.substr (0, tool.rfind ('/')) + ":/usr/bin:/bin";
  const char *script = R"(source "$1"
    for words in "./quorl-history sea" "quorl-history list no" \
        "quorl-history search no" "quorl-history find pr" \
        "quorl-history import zsh no"; do
      read -ra COMP_WORDS <<<"$words"
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _quorl_history
      echo "${COMPREPLY[*]}"
    done)";
  harness::quorl_result r = run_tool (
      s, { "-c", script, "-", COMPLETION },
      [&] { setenv ("PATH", path.c_str (), 1); }, "", "/bin/bash");
  EXPECT_EQ (r.out, "search\nnotes.txt\n\nproj\nnotes.txt\n");
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.status, 0);
  EXPECT_FALSE (exists (s.work () + "/ran"));
}
