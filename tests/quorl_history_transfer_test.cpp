// History moved and merged by quorl-history: each shell's export read by
// that shell itself, and what each shell writes with its own writer read by
// the import, on the project's fixtures and on generated histories of every
// byte value; odd files read by the shell and by the import alike; the
// exports of plain and JSON read back byte for byte; merges of copies that
// diverged, as a table, over random histories, and as git's merge driver in
// a real repository with two clones.
#include "timed_history.h"
#include "tool_harness.h"

#include <poll.h>
#include <pty.h>

#include <chrono>
#include <csignal>
#include <random>
#include <regex>
#include <set>

using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;
using namespace std::string_literals;

namespace
{

using entries = std::vector<std::string>;

// The lines of BYTES, a history or an import's result, the last one even
// without its newline.
entries
lines_of (const std::string &bytes)
{
  entries lines;
  size_t from = 0;
  for (size_t newline; (newline = bytes.find ('\n', from)) != bytes.npos;
       from = newline + 1)
    lines.push_back (bytes.substr (from, newline - from));
  if (from < bytes.size ())
    lines.push_back (bytes.substr (from));
  return lines;
}

// Commands of several lines as the import gives them: a line an entry.
entries
split (const entries &commands)
{
  entries lines;
  for (const std::string &command : commands)
    {
      entries parts = lines_of (command + "\n");
      lines.insert (lines.end (), parts.begin (), parts.end ());
    }
  return lines;
}

std::string
joined (const entries &lines)
{
  std::string bytes;
  for (const std::string &line : lines)
    bytes += line + "\n";
  return bytes;
}

// One entry of every byte but the newline, forty to a line, an empty
// entry, the lines that a shell's reader could take for something else,
// and a long line.
entries
generated_entries ()
{
  entries generated = { "ls -l",
                        "",
                        ":q",
                        ":w",
                        ": 1700000000:0;looks extended",
                        "\\:starts with an escaped colon",
                        "ends in a backslash\\",
                        "a backslash, then spaces\\  ",
                        "two backslashes\\\\",
                        "a\\nb",
                        "#12 looks like a time stamp",
                        "- cmd: looks like fish",
                        "   when: 3",
                        "a carriage return\r",
                        "a NUL\0in the middle"s,
                        "\x83\xa3 zsh's escape" };
  for (int start = 0; start < 256; start += 7)
    {
      std::string every;
      for (int k = 0; k < 40; k++)
        if (char c = (char) ((start + k) % 256); c != '\n')
          every += c;
      generated.push_back (every);
    }
  std::string long_line;
  std::mt19937 random (20);
  while (long_line.size () < (100 << 10))
    if (char c = (char) (random () % 256); c != '\n')
      long_line += c;
  generated.push_back (long_line);
  return generated;
}

// The environment of a shell run for a scenario: everything it reads and
// writes is in the scenario's folder, and no setting of the caller's
// changes how it reads history.
void
shell_environment (const scenario &s)
{
  for (const char *name : { "HISTFILE", "HISTSIZE", "HISTFILESIZE",
                            "HISTTIMEFORMAT", "HISTCONTROL", "fish_history" })
    unsetenv (name);
  for (const char *name : { "HOME", "ZDOTDIR" })
    setenv (name, s.root.c_str (), 1);
  setenv ("XDG_DATA_HOME", (s.root + "/data").c_str (), 1);
  setenv ("XDG_CONFIG_HOME", (s.root + "/config").c_str (), 1);
  setenv ("LC_ALL", "C.UTF-8", 1);
  setenv ("TERM", "dumb", 1);
}

const char *const zsh_program = "/usr/bin/zsh";
const char *const bash_program = "/bin/bash";
const char *const fish_program = "/usr/bin/fish";

harness::quorl_result
run_shell (const scenario &s, const std::string &program,
           const std::vector<std::string> &args)
{
  return harness::run_quorl (
      s, "", args, [&s] () { shell_environment (s); }, program);
}

// TEXT quoted as $'...' for bash and zsh, every byte as \xHH.
std::string
quoted (const std::string &text)
{
  std::string out = "$'";
  for (unsigned char c : text)
    {
      char hex[8];
      std::snprintf (hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  return out + "'";
}

// A shell that reads histories: where it is, what it lists for the history
// file at PATH, and what it would list if it held exactly ENTRIES, oldest
// first. STAMPED is a bash that has HISTTIMEFORMAT set, a zsh that has
// EXTENDED_HISTORY.
struct shell
{
  const char *name;
  std::string program;
  std::function<std::string (const scenario &, const std::string &path,
                             bool stamped)>
      lists;
  std::function<std::string (const entries &, bool stamped)> listing;
};

// zsh's entries by length and bytes, so that nothing in them can be
// mistaken for the end of one.
std::string
zsh_lists (const scenario &s, const std::string &path, bool)
{
  return run_shell (
             s, zsh_program,
             { "-f", "-i", "-c",
               "HISTSIZE=1000000; fc -R " + path
                   + "; setopt no_multibyte; for i in {1..$HISTCMD}; do "
                     "[[ -n ${history[$i]+x} ]] && print -rn -- "
                     "\"${#${history[$i]}}:${history[$i]}\"; done" })
      .out;
}

std::string
zsh_listing (const entries &held, bool)
{
  std::string bytes;
  for (const std::string &entry : held)
    bytes += std::to_string (entry.size ()) + ":" + entry;
  return bytes;
}

// bash's own listing, as a person sees it.
std::string
bash_lists (const scenario &s, const std::string &path, bool stamped)
{
  return run_shell (s, bash_program,
                    { "--norc", "--noprofile", "-c",
                      std::string (stamped ? "HISTTIMEFORMAT='|'; " : "")
                          + "HISTSIZE=1000000; HISTFILE=" + path
                          + "; set -o history; history -c; history -r; "
                            "unset HISTFILE; history" })
      .out;
}

std::string
bash_listing (const entries &held, bool stamped)
{
  std::string bytes;
  for (size_t i = 0; i < held.size (); i++)
    {
      char number[32];
      std::snprintf (number, sizeof number, "%5zu  ", i + 1);
      bytes += number + std::string (stamped ? "|" : "") + held[i] + "\n";
    }
  return bytes;
}

// fish lists the newest of each command first, each once.
std::string
fish_lists (const scenario &s, const std::string &path, bool)
{
  std::filesystem::create_directories (s.root + "/data/fish");
  std::filesystem::copy_file (
      path, s.root + "/data/fish/fish_history",
      std::filesystem::copy_options::overwrite_existing);
  return run_shell (s, fish_program, { "-c", "history --null" }).out;
}

std::string
fish_listing (const entries &held, bool)
{
  std::set<std::string> seen;
  std::string bytes;
  for (auto entry = held.rbegin (); entry != held.rend (); entry++)
    if (seen.insert (*entry).second)
      bytes += *entry + std::string (1, '\0');
  return bytes;
}

const shell shells[] = {
  { "zsh", zsh_program, zsh_lists, zsh_listing },
  { "bash", bash_program, bash_lists, bash_listing },
  { "fish", fish_program, fish_lists, fish_listing },
};

bool
installed (const shell &sh)
{
  return access (sh.program.c_str (), X_OK) == 0;
}

// What SHELL holds of a history's LINES, and what the export says it left
// out: bash and fish hold no NUL and no empty entry, fish no entry that it
// skips.
entries
held_by (const std::string &shell, const entries &lines, std::string &said)
{
  if (shell == "zsh")
    return lines;
  size_t nuls = 0, empty = 0, skipped = 0;
  entries held;
  for (std::string line : lines)
    {
      nuls += (size_t) std::erase (line, '\0');
      if (line.empty ())
        empty++;
      else if (shell == "fish" && line.starts_with ("   when:"))
        skipped++;
      else
        held.push_back (line);
    }
  const std::string lead = "quorl-history: plugins/.history: ";
  if (nuls > 0)
    said += lead + std::to_string (nuls)
            + (nuls == 1 ? " NUL byte" : " NUL bytes") + " left out, which "
            + shell + " cannot hold\n";
  if (empty > 0)
    said += lead + std::to_string (empty)
            + (empty == 1 ? " empty entry" : " empty entries") + " left out"
            + (shell == "bash"
                   ? ", since bash skips empty lines\n"
                   : ", since fish lists none of the commands before one\n");
  if (skipped > 0)
    said += lead + std::to_string (skipped)
            + (skipped == 1 ? " entry" : " entries")
            + " left out that start with three spaces and \"when:\", which "
              "fish skips\n";
  return held;
}

std::vector<std::pair<std::string, std::string>>
histories ()
{
  std::vector<std::pair<std::string, std::string>> all
      = { { "generated", joined (generated_entries ()) },
          { "generated, a time stamp first",
            joined ({ "#1700000000", "ls", "#1700000001" }) } };
  for (const auto &fixture :
       std::filesystem::directory_iterator (HISTORY_FIXTURES))
    all.emplace_back (fixture.path ().filename (),
                      read_file (fixture.path ()));
  return all;
}

// Each history exported for each shell: the shell, reading the file, lists
// exactly the entries (fish: the newest of each), and the export says what
// the shell cannot hold; the import of the export gives the same entries.
TEST (QuorlHistoryFormats, EachShellListsItsExportAsTheEntries)
{
  for (const shell &sh : shells)
    for (const auto &[name, bytes] : histories ())
      {
        SCOPED_TRACE (std::string (sh.name) + ", " + name);
        scenario s;
        plant_history (s.work (), bytes);
        // Written, as a clock ahead of this one would have it, a day from
        // now: fish lists no command stamped after it started.
        timespec later[2]
            = { { time (nullptr) + 86400, 0 }, { time (nullptr) + 86400, 0 } };
        utimensat (AT_FDCWD, s.history_path ().c_str (), later, 0);
        harness::quorl_result exported
            = run_tool (s, { "export", "--format", sh.name });
        std::string said;
        entries held = held_by (sh.name, lines_of (bytes), said);
        ASSERT_EQ (exported.status, 0);
        EXPECT_EQ (exported.err, said);
        std::string file = s.root + "/exported";
        write_file (file, exported.out);
        if (installed (sh))
          {
            EXPECT_TRUE (sh.lists (s, file, false) == sh.listing (held, false))
                << sh.name << " lists another history";
          }
        plant_history (s.work (), "");
        harness::quorl_result imported
            = run_tool (s, { "import", sh.name, file });
        EXPECT_EQ (imported.status, 0);
        EXPECT_TRUE (read_file (s.history_path ()) == joined (held));
      }
  for (const shell &sh : shells)
    if (!installed (sh))
      GTEST_SKIP () << sh.name << " is not installed: only the imports of "
                    << "its exports were checked";
}

// What ENTRIES a shell's own writer wrote to PATH, for the import to read.
struct written
{
  const char *what;
  const char *shell;
  bool stamped;
  entries typed;
  std::function<void (const scenario &, const entries &, const std::string &)>
      write;
};

void
zsh_writes (const scenario &s, const entries &typed, const std::string &path,
            bool extended)
{
  std::string script = "HISTSIZE=1000000; SAVEHIST=1000000\n";
  if (extended)
    script += "setopt extended_history\n";
  for (const std::string &entry : typed)
    script += "print -rs -- " + quoted (entry) + "\n";
  write_file (s.root + "/write.zsh", script + "fc -W " + path + "\n");
  run_shell (s, zsh_program,
             { "-f", "-i", "-c", "source " + s.root + "/write.zsh" });
}

void
bash_writes (const scenario &s, const entries &typed, const std::string &path,
             bool stamped)
{
  std::string script = "HISTSIZE=1000000\n";
  if (stamped)
    script += "HISTTIMEFORMAT='%s '\n";
  for (const std::string &entry : typed)
    script += "history -s -- " + quoted (entry) + "\n";
  write_file (s.root + "/write.bash", script + "history -w " + path + "\n");
  run_shell (s, bash_program,
             { "--norc", "--noprofile", s.root + "/write.bash" });
}

// fish keeps what a person types at its prompt: an interactive fish at a
// pseudo-terminal is typed each entry and a last "exit", all at once, and
// ends; its file is then moved to PATH. A carriage return inside an open
// quote, or after a last backslash, goes on with the command's next line.
void
fish_writes (const scenario &s, const entries &typed, const std::string &path)
{
  std::string keys;
  for (const std::string &entry : typed)
    {
      std::string line = entry;
      std::replace (line.begin (), line.end (), '\n', '\r');
      keys += line + "\r";
    }
  winsize size{ 24, 200, 0, 0 };
  int master;
  std::fflush (stdout);
  pid_t child = forkpty (&master, nullptr, nullptr, &size);
  if (child == 0)
    {
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      shell_environment (s);
      execl (fish_program, "fish", "-i", (char *) nullptr);
      _exit (121);
    }
  ASSERT_GT (child, 0);
  for (size_t done = 0; done < keys.size ();)
    {
      ssize_t n = write (master, keys.data () + done, keys.size () - done);
      if (n <= 0)
        break;
      done += (size_t) n;
      // fish's echo must be taken, or it stops writing and reading.
      char chunk[4096];
      pollfd p{ master, POLLIN, 0 };
      while (poll (&p, 1, 0) > 0 && read (master, chunk, sizeof chunk) > 0)
        ;
    }
  auto deadline
      = std::chrono::steady_clock::now () + std::chrono::seconds (60);
  int status = 0;
  while (waitpid (child, &status, WNOHANG) == 0)
    {
      char chunk[4096];
      pollfd p{ master, POLLIN, 0 };
      if (poll (&p, 1, 50) > 0 && read (master, chunk, sizeof chunk) < 0)
        poll (nullptr, 0, 10);
      if (std::chrono::steady_clock::now () > deadline)
        {
          kill (child, SIGKILL);
          waitpid (child, &status, 0);
          ADD_FAILURE () << "fish did not end";
        }
    }
  close (master);
  std::filesystem::rename (s.root + "/data/fish/fish_history", path);
}

// The generated entries that SHELL's own writer and reader keep: bash
// neither NUL, nor an empty entry, nor a last carriage return, nor, with
// time stamps, a line that looks like one; zsh no leading backslash and
// colon, which it writes as they are and reads as an escaped colon.
entries
kept_by_writer (const std::string &shell, bool stamped)
{
  entries kept;
  for (std::string entry : generated_entries ())
    {
      if (shell == "zsh" && entry.starts_with ("\\:"))
        continue;
      if (shell == "bash")
        {
          std::erase (entry, '\0');
          if (entry.empty () || entry.ends_with ('\r')
              || (stamped && entry.size () > 1 && entry[0] == '#'
                  && std::isdigit ((unsigned char) entry[1])))
            continue;
        }
      kept.push_back (entry);
    }
  kept.push_back (std::string ("two\nlines, a command of several"));
  return kept;
}

// A fish history with every time a day earlier.
std::string
a_day_older (const std::string &bytes)
{
  std::string older;
  for (const std::string &line : lines_of (bytes))
    older += (line.starts_with ("  when: ")
                  ? "  when: "
                        + std::to_string (std::stoll (line.substr (8)) - 86400)
                  : line)
             + "\n";
  return older;
}

// Each shell writes entries with its own writer; the shell lists them back
// as typed, and the import gives them a line an entry.
TEST (QuorlHistoryFormats, EachImportGivesWhatTheShellWrote)
{
  using namespace std::placeholders;
  const std::vector<written> cases = {
    { "zsh", "zsh", false, kept_by_writer ("zsh", false),
      std::bind (zsh_writes, _1, _2, _3, false) },
    { "zsh with EXTENDED_HISTORY", "zsh", true, kept_by_writer ("zsh", true),
      std::bind (zsh_writes, _1, _2, _3, true) },
    { "bash", "bash", false, kept_by_writer ("bash", false),
      std::bind (bash_writes, _1, _2, _3, false) },
    { "bash with HISTTIMEFORMAT", "bash", true, kept_by_writer ("bash", true),
      std::bind (bash_writes, _1, _2, _3, true) },
    { "fish at its prompt",
      "fish",
      false,
      { "true ls -l", "true :q", "true 'a backslash\\\\'", "true a\\\\b\\nc",
        "true 'two\nlines'", "true ends in a backslash\\\nand goes on",
        "true '- cmd: looks like fish'", "true caf\xc3\xa9 \xe6\x97\xa5",
        "true " + std::string (3000, 'x'), "exit" },
      fish_writes },
  };
  std::set<std::string> missing;
  for (const written &c : cases)
    {
      SCOPED_TRACE (c.what);
      const shell &sh = *std::find_if (
          std::begin (shells), std::end (shells), [&c] (const shell &known) {
            return known.name == std::string (c.shell);
          });
      if (!installed (sh))
        {
          missing.insert (c.shell);
          continue;
        }
      scenario s;
      std::string file = s.root + "/written";
      c.write (s, c.typed, file);
      ASSERT_TRUE (harness::exists (file)) << c.shell << " wrote nothing";
      // bash without time stamps reads a command of several lines as a
      // command a line.
      bool by_line = c.shell == std::string ("bash") && !c.stamped;
      // fish lists no command stamped in the second it started or later,
      // as those it has just written are: it reads a copy a day older.
      std::string listed = file;
      if (c.shell == std::string ("fish"))
        write_file (listed = s.root + "/a day older",
                    a_day_older (read_file (file)));
      EXPECT_TRUE (
          sh.lists (s, listed, c.stamped)
          == sh.listing (by_line ? split (c.typed) : c.typed, c.stamped))
          << c.shell << " lists another history than was typed";
      plant_history (s.work (), "");
      harness::quorl_result imported
          = run_tool (s, { "import", c.shell, file });
      EXPECT_EQ (imported.status, 0) << imported.err;
      EXPECT_TRUE (read_file (s.history_path ()) == joined (split (c.typed)));
    }
  if (!missing.empty ())
    GTEST_SKIP () << *missing.begin () << " is not installed";
}

// A file no shell wrote, and what the shell lists of it, oldest first.
struct odd_file
{
  const char *what;
  const char *shell;
  bool stamped;
  std::string bytes;
  entries listed;
};

// Files of the shapes that each shell's reader treats in its own way: the
// shell lists them as the table says, and the import gives the same, a
// line an entry.
TEST (QuorlHistoryFormats, EachImportReadsOddFilesAsTheShellDoes)
{
  const std::vector<odd_file> cases = {
    { "zsh: headers, escapes, lines that go on, a last one lost",
      "zsh",
      false,
      ":q\n\\:w\n: 1700000000:0;extended\n: 1700000000:0\n:a:b;c\nend\\ \n"
      "spaces\\   \ngoes\\\non\n\\\\:two backslashes\nnul \x83  and "
      "\x83\xa3\ntrailing meta \x83\ncrlf\r\na last line going on\\\n",
      { "", ":w", "extended", "", "c", "end\\", "spaces\\  ", "goes\non",
        "\\\\:two backslashes", "nul \0 and \x83"s, "trailing meta \x83",
        "crlf\r" } },
    { "zsh: a last backslash without a newline",
      "zsh",
      false,
      "ls\nno newline\\",
      { "ls", "no newline\\" } },
    { "bash: no time stamp first, so none at all",
      "bash",
      false,
      "ls\n\n#123\n  \ncrlf\r\ncr cr\r\r\n#1 x\na\0after a NUL\nno newline"s,
      { "ls", "#123", "  ", "crlf", "cr cr\r", "#1 x", "a" } },
    { "bash: a time stamp first, read with HISTTIMEFORMAT",
      "bash",
      true,
      "#1700000000\nls\n#12abc\nmulti\nline\n\n#\n#1 2\nb\n#99\n#98\nc\n#7\n",
      { "ls", "multi\nline\n#", "b", "c" } },
    { "fish: escapes, members, the shapes it skips",
      "fish",
      false,
      "- cmd: a\\\\b \\\\n \\n \\t end\\\n  when: 1700000000\n  paths:\n"
      "    - /tmp\n- cmd:no space\n- cmd:   spaces kept  \nls\n%YAML\n---\n"
      "...\n- cmd: - cmd: - cmd: doubled\n- cmd:    when: 5\n  junk\n"
      "- cmd: crlf\r\n- cmd: x: y\n- cmd: no newline",
      { "a\\b \\n \n \\t end\\", "no space", "  spaces kept  ", "doubled",
        "crlf\r", "x: y" } },
  };
  std::set<std::string> missing;
  for (const odd_file &c : cases)
    {
      SCOPED_TRACE (c.what);
      const shell &sh = *std::find_if (
          std::begin (shells), std::end (shells), [&c] (const shell &known) {
            return known.name == std::string (c.shell);
          });
      scenario s;
      std::string file = s.root + "/odd";
      write_file (file, c.bytes);
      if (installed (sh))
        {
          EXPECT_TRUE (sh.lists (s, file, c.stamped)
                       == sh.listing (c.listed, c.stamped))
              << c.shell << " lists otherwise";
        }
      else
        missing.insert (c.shell);
      plant_history (s.work (), "");
      harness::quorl_result imported
          = run_tool (s, { "import", c.shell, file });
      EXPECT_EQ (imported.status, 0) << imported.err;
      EXPECT_TRUE (read_file (s.history_path ()) == joined (split (c.listed)));
    }
  if (!missing.empty ())
    GTEST_SKIP () << *missing.begin ()
                  << " is not installed: only the imports were checked";
}

// Exported as plain or JSON and imported again into an empty history, a
// history comes back byte for byte, NUL bytes and all, with its last
// newline when it lacked one, as every change writes lines.
TEST (QuorlHistoryFormats, PlainAndJsonImportBackToTheSameBytes)
{
  for (const char *format : { "plain", "json" })
    for (const auto &[name, bytes] : histories ())
      {
        SCOPED_TRACE (std::string (format) + ", " + name);
        scenario from, to;
        plant_history (from.work (), bytes);
        harness::quorl_result exported
            = run_tool (from, { "export", "--format", format });
        ASSERT_EQ (exported.status, 0);
        ASSERT_EQ (exported.err, "");
        plant_history (to.work (), "");
        harness::quorl_result imported
            = run_tool (to, { "import", format }, {}, exported.out);
        EXPECT_EQ (imported.status, 0);
        EXPECT_EQ (imported.err, "");
        std::string expected
            = bytes.empty () || bytes.back () == '\n' ? bytes : bytes + "\n";
        EXPECT_TRUE (read_file (to.history_path ()) == expected);
      }
}

// Each shell's listing of the history file at PATH with each entry's time
// in seconds since 1970, as a person asks for it: bash with HISTTIMEFORMAT,
// zsh with fc -l -D -t (and how long each ran), fish with --show-time,
// newest first.
std::string
timed_listing (const scenario &s, const std::string &shell,
               const std::string &path)
{
  if (shell == "bash")
    return run_shell (s, bash_program,
                      { "--norc", "--noprofile", "-c",
                        "HISTTIMEFORMAT='%s '; HISTSIZE=1000; HISTFILE=" + path
                            + "; set -o history; history -c; history -r; "
                              "unset HISTFILE; history" })
        .out;
  if (shell == "zsh")
    return run_shell (
               s, zsh_program,
               { "-f", "-i", "-c",
                 "HISTSIZE=1000; fc -R " + path + "; fc -l -D -t '%s' 1" })
        .out;
  std::filesystem::create_directories (s.root + "/data/fish");
  std::filesystem::copy_file (
      path, s.root + "/data/fish/fish_history",
      std::filesystem::copy_options::overwrite_existing);
  return run_shell (s, fish_program, { "-c", "history --show-time='%s '" })
      .out;
}

// A history whose sidecar gives its entries times to the millisecond, an
// origin, a duration, and one entry none, exported for each shell and as
// json: each shell lists every entry with its time (zsh gives the one
// without a time the moment it read it), and the export imported into a
// new history and exported again gives the same file, times and all.
TEST (QuorlHistoryFormats, TimesGoThroughEachFormatAndBack)
{
  const history_origin laptop = { 0xaaULL, "laptop", 6, "/home/me", 8 };
  const std::vector<harness::timed_entry> entries
      = { { "ls -l", 1700000000123, 0 },
          { "no time" },
          { "make", 1700000060500, HISTORY_NO_ORIGIN, 5000 },
          { "#12 looks like a stamp", 1700000070000, 0 } };
  const std::string lead = "quorl-history: plugins/.history: ";
  struct timed_case
  {
    const char *format;
    std::string exported, err, listed; // LISTED, a regular expression
  };
  const std::vector<timed_case> cases = {
    { "bash", "#1700000000\nls -l\n#1700000000\nno time\n#1700000060\nmake\n",
      lead
          + "1 entry left out that start with # and a digit, which bash "
            "reads as a time stamp in a file that has them\n",
      "    1  1700000000 ls -l\n    2  1700000000 no time\n"
      "    3  1700000060 make\n" },
    { "zsh",
      ": 1700000000:0;ls -l\nno time\n: 1700000060:5;make\n"
      ": 1700000070:0;#12 looks like a stamp\n",
      "",
      "    1  1700000000  0:00  ls -l\n    2  [0-9]{10}  0:00  no time\n"
      "    3  1700000060  0:05  make\n"
      "    4  1700000070  0:00  #12 looks like a stamp\n" },
    { "fish",
      "- cmd: ls -l\n  when: 1700000000\n- cmd: no time\n  when: "
      "1700000000\n- cmd: make\n  when: 1700000060\n- cmd: #12 looks like a "
      "stamp\n  when: 1700000070\n",
      "",
      "1700000070 #12 looks like a stamp\n1700000060 make\n1700000000 no "
      "time\n1700000000 ls -l\n" },
    { "json",
      "{\"command\":\"ls -l\",\"time\":1700000000.123,\"host\":\"laptop\","
      "\"folder\":\"/home/me\",\"session\":\"00000000000000aa\"}\n"
      "{\"command\":\"no time\"}\n"
      "{\"command\":\"make\",\"time\":1700000060.5,\"duration\":5}\n"
      "{\"command\":\"#12 looks like a stamp\",\"time\":1700000070,"
      "\"host\":\"laptop\",\"folder\":\"/home/me\",\"session\":"
      "\"00000000000000aa\"}\n",
      "", "" },
  };
  std::set<std::string> missing;
  for (const timed_case &c : cases)
    {
      SCOPED_TRACE (c.format);
      scenario s;
      harness::plant_timed (s.work (), entries, { laptop });
      harness::quorl_result exported
          = run_tool (s, { "export", "--format", c.format });
      EXPECT_EQ (exported.out, c.exported);
      EXPECT_EQ (exported.err, c.err);
      std::string file = s.root + "/exported";
      write_file (file, exported.out);
      const shell *sh = nullptr;
      for (const shell &known : shells)
        if (known.name == std::string (c.format))
          sh = &known;
      if (sh != nullptr && installed (*sh))
        {
          std::string listed = timed_listing (s, c.format, file);
          EXPECT_TRUE (std::regex_match (listed, std::regex (c.listed)))
              << c.format << " lists\n"
              << listed;
        }
      else if (sh != nullptr)
        missing.insert (c.format);
      scenario again;
      harness::quorl_result imported
          = run_tool (again, { "import", c.format, file });
      EXPECT_EQ (imported.status, 0) << imported.err;
      EXPECT_EQ (run_tool (again, { "export", "--format", c.format }).out,
                 exported.out);
    }
  if (!missing.empty ())
    GTEST_SKIP () << *missing.begin ()
                  << " is not installed: only the exports were checked";
}

// What bash (HISTTIMEFORMAT set) and zsh (EXTENDED_HISTORY) write with
// their own writers, imported and exported again, is the same file; fish's
// own file and the export of its import list the same times in fish.
TEST (QuorlHistoryFormats, EachShellsOwnTimesComeBackFromAnImport)
{
  const entries typed = { "true ls -l", "true make", "true git push", "exit" };
  std::set<std::string> missing;
  for (const shell &sh : shells)
    {
      SCOPED_TRACE (sh.name);
      if (!installed (sh))
        {
          missing.insert (sh.name);
          continue;
        }
      scenario s;
      std::string file = s.root + "/written";
      if (sh.name == std::string ("bash"))
        bash_writes (s, typed, file, true);
      else if (sh.name == std::string ("zsh"))
        zsh_writes (s, typed, file, true);
      else
        fish_writes (s, typed, file);
      ASSERT_TRUE (harness::exists (file)) << sh.name << " wrote nothing";
      harness::plant_history (s.work (), "");
      EXPECT_EQ (run_tool (s, { "import", sh.name, file }).status, 0);
      std::string exported
          = run_tool (s, { "export", "--format", sh.name }).out;
      if (sh.name != std::string ("fish"))
        {
          EXPECT_EQ (exported, read_file (file));
          continue;
        }
      // fish keeps its folders in paths: lines, which the export has no
      // place for, and lists no command stamped in the second it started
      // or later, as those it has just written are: both are read a day
      // older.
      std::string ours = s.root + "/ours", its = s.root + "/its";
      write_file (ours, a_day_older (exported));
      write_file (its, a_day_older (read_file (file)));
      std::string listed = timed_listing (s, "fish", its);
      EXPECT_EQ (timed_listing (s, "fish", ours), listed);
      EXPECT_EQ (std::count (listed.begin (), listed.end (), '\n'), 4)
          << listed;
    }
  if (!missing.empty ())
    GTEST_SKIP () << *missing.begin () << " is not installed";
}

// Three files, the sides and the base, in the working folder.
struct merge_case
{
  const char *what;
  std::string ours, theirs, base;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

void
plant_sides (const scenario &s, const merge_case &c)
{
  for (const auto &[name, bytes] : { std::pair{ "ours", c.ours },
                                     { "theirs", c.theirs },
                                     { "base", c.base } })
    {
      write_file (s.work () + "/" + name, bytes);
      chmod ((s.work () + "/" + name).c_str (), 0600);
    }
}

TEST (QuorlHistoryMerge, TheCommonPartThenOursThenTheirs)
{
  const std::string base = "ls\nmake\n";
  const std::string no_base
      = "quorl-history: merge: without --base, lines that one side took out "
        "may come back from the other\n";
  const std::string conflict
      = "quorl-history: merge: both sides changed entry 2 of the base, "
        "differently; nothing written (--union keeps both sides' lines)\n";
  const std::string secret = "ls\nmysql -psecret\nmake\n";
  const std::vector<merge_case> cases = {
    { "both sides appended",
      base + "a\n",
      base + "b\nc\n",
      base,
      { "merge", "ours", "theirs" },
      base + "a\nb\nc\n",
      no_base,
      0 },
    { "both sides appended, over the base",
      base + "a\n",
      base + "b\nc\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "a\nb\nc\n",
      "",
      0 },
    { "theirs extends ours",
      base,
      base + "b\n",
      base,
      { "merge", "ours", "theirs" },
      base + "b\n",
      no_base,
      0 },
    { "ours extends theirs",
      base + "a\n",
      base,
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "a\n",
      "",
      0 },
    { "identical sides",
      base,
      base,
      "",
      { "merge", "ours", "theirs" },
      base,
      no_base,
      0 },
    { "nothing in common",
      "a\n",
      "b\n",
      "",
      { "merge", "ours", "theirs" },
      "a\nb\n",
      no_base,
      0 },
    { "the same line on both sides, over the base",
      base + "x\nz\n",
      base + "y\nx\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "x\nz\ny\nx\n",
      "",
      0 },
    { "ours' lines end with theirs' already",
      base + "x\ny\n",
      base + "y\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "x\ny\n",
      "",
      0 },
    { "ours merged theirs before, then both appended",
      "ls\nmine\nmake\nmine 2\n",
      "ls\nmake\ntheirs 2\n",
      "ls\nmake\n",
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmine\nmake\nmine 2\ntheirs 2\n",
      "",
      0 },
    { "a last line without its newline",
      base + "a",
      base + "b",
      base,
      { "merge", "ours", "theirs" },
      base + "a\nb\n",
      no_base,
      0 },
    { "ours deleted a line and appended one: what it took out stays out",
      "ls\na\n",
      base + "b\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\na\nb\n",
      "",
      0 },
    { "both deleted the same line, theirs deduplicated too",
      "ls\nls\nmake\nx\n",
      "ls\nmake\n",
      "ls\nls\nsecret\nmake\n",
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmake\nx\n",
      "",
      0 },
    { "redacted on one side, deleted on the other",
      "ls\nmysql -p***\nmake\n",
      "ls\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmake\n",
      "",
      0 },
    { "redacted alike on both sides",
      "ls\nmysql -p***\nmake\na\n",
      "ls\nmysql -p***\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmake\na\n",
      "",
      0 },
    { "redacted differently on the two sides",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "",
      conflict,
      1 },
    { "redacted differently, written to a file",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--base", "base", "-o", "out", "ours", "theirs" },
      "",
      conflict,
      1 },
    { "redacted differently, and merged all the same",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--union", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmysql -pXXX\nmake\n",
      "",
      0 },
    { "what a side took out stays out, with --union too",
      "ls\nmake\na\n",
      "ls\nb\n",
      "ls\nsecret\nmake\n",
      { "merge", "--union", "--base", "base", "ours", "theirs" },
      "ls\na\nb\n",
      "",
      0 },
    { "into a history, with a dry run first",
      base + "a\n",
      base + "b\n",
      base,
      { "merge", "--dry-run", "-o", "ours", "ours", "theirs" },
      "+4]\tb\nours: would merge 4 entries: 2 in common, 1 from ours, 1 from "
      "theirs\n",
      no_base,
      0 },
    { "into a history",
      base + "a\n",
      base + "b\n",
      base,
      { "merge", "-o", "ours", "ours", "theirs" },
      "ours: merged 4 entries: 2 in common, 1 from ours, 1 from theirs\n",
      no_base,
      0 },
    { "--union without a base",
      base,
      base,
      base,
      { "merge", "--union", "ours", "theirs" },
      "",
      "quorl-history: merge: --union goes with --base: without a base every "
      "side extends the lines in common (see quorl-history merge --help)\n",
      2 },
  };
  for (const merge_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_sides (s, c);
      harness::quorl_result r = run_tool (s, c.args);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
      bool into_ours = c.args[c.args.size () - 3] == "ours";
      bool dry = std::find (c.args.begin (), c.args.end (), "--dry-run")
                 != c.args.end ();
      EXPECT_EQ (read_file (s.work () + "/ours"),
                 into_ours && !dry ? base + "a\nb\n" : c.ours);
      EXPECT_FALSE (harness::exists (s.work () + "/out"));
    }
}

// Random histories that diverged from a random base: the merge is the
// base, then ours' lines, then theirs', and merging the result again with
// either side, in either place, gives the result back.
TEST (QuorlHistoryMerge, IsTheSameMergedAgainWithEitherSide)
{
  std::mt19937 random (7);
  auto lines = [&random] (size_t most) {
    std::string bytes;
    for (size_t n = random () % (most + 1); n > 0; n--)
      bytes += "cmd " + std::to_string (random () % 4) + "\n";
    return bytes;
  };
  for (int round = 0; round < 30; round++)
    {
      std::string base = lines (5), ours = base + lines (4),
                  theirs = base + lines (4);
      SCOPED_TRACE (ours + "|" + theirs + "|" + base);
      scenario s;
      plant_sides (s, { "", ours, theirs, base, {}, "", "", 0 });
      std::string merged
          = run_tool (s, { "merge", "--base", "base", "ours", "theirs" }).out;
      std::string ours_added = ours.substr (base.size ()),
                  theirs_added = theirs.substr (base.size ());
      std::string expected
          = ours.starts_with (theirs) || ours_added.ends_with (theirs_added)
                ? ours
            : theirs.starts_with (ours) || theirs_added.ends_with (ours_added)
                ? theirs
                : ours + theirs_added;
      EXPECT_EQ (merged, expected);
      write_file (s.work () + "/merged", merged);
      chmod ((s.work () + "/merged").c_str (), 0600);
      for (const std::vector<std::string> &args :
           std::vector<std::vector<std::string>>{
               { "merge", "merged", "ours" },
               { "merge", "merged", "theirs" },
               { "merge", "ours", "merged" },
               { "merge", "theirs", "merged" },
               { "merge", "--base", "ours", "merged", "ours" },
               { "merge", "--base", "theirs", "merged", "theirs" } })
        EXPECT_EQ (run_tool (s, args).out, merged) << args[1] << args[2];
    }
}

// A side that only took lines out, and one that only appended: the merge
// over the base is the first side's lines, then what the other appended,
// whichever copies of a repeated line were the ones taken out.
TEST (QuorlHistoryMerge, WhatOneSideTookOutStaysOut)
{
  std::mt19937 random (11);
  for (int round = 0; round < 30; round++)
    {
      std::string base, kept, added;
      for (size_t n = random () % 12; n > 0; n--)
        {
          std::string line = "cmd " + std::to_string (random () % 4) + "\n";
          base += line;
          if (random () % 3 != 0)
            kept += line;
        }
      for (size_t n = random () % 4; n > 0; n--)
        added += "new " + std::to_string (random () % 3) + "\n";
      SCOPED_TRACE (base + "|" + kept + "|" + added);
      scenario s;
      plant_sides (s, { "", kept, base + added, base, {}, "", "", 0 });
      EXPECT_EQ (
          run_tool (s, { "merge", "--base", "base", "ours", "theirs" }).out,
          kept + added);
      EXPECT_EQ (
          run_tool (s, { "merge", "--base", "base", "theirs", "ours" }).out,
          kept + added);
    }
}

// Runs git with ARGS in FOLDER, alone: no configuration but the test's.
int
git (const scenario &s, const std::string &folder,
     const std::vector<std::string> &args, std::string *out = nullptr)
{
  std::vector<std::string> all = { "-C", folder };
  all.insert (all.end (), args.begin (), args.end ());
  harness::quorl_result r = harness::run_quorl (
      s, "", all,
      [&s] () {
        setenv ("HOME", s.root.c_str (), 1);
        setenv ("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv ("GIT_AUTHOR_NAME", "t", 1);
        setenv ("GIT_AUTHOR_EMAIL", "t@example.org", 1);
        setenv ("GIT_COMMITTER_NAME", "t", 1);
        setenv ("GIT_COMMITTER_EMAIL", "t@example.org", 1);
      },
      "/usr/bin/git");
  if (out != nullptr)
    *out = r.out + r.err;
  return r.status;
}

void
append (const std::string &path, const std::string &bytes)
{
  write_file (path, read_file (path) + bytes);
}

// A history kept in git on two machines, each appending and pulling the
// other's: merges without a conflict every time, and the two end alike,
// also when one deleted lines that the other kept; only an entry that both
// changed, each in its own way, is a conflict, which git reports, and
// which the driver says in one line with the commands that merge it all
// the same: run as the line gives them, they do.
TEST (QuorlHistoryMerge, AsGitsMergeDriverInARepositoryWithTwoClones)
{
  ASSERT_TRUE (harness::exists ("/usr/bin/git")) << "git is needed";
  scenario s;
  std::string hub = s.work () + "/hub.git", one = s.work () + "/one",
              two = s.work () + "/two";
  ASSERT_EQ (git (s, s.work (), { "init", "-q", "--bare", "-b", "main", hub }),
             0);
  ASSERT_EQ (git (s, s.work (), { "clone", "-q", hub, one }), 0);
  plant_history (one, "ls\nmake\n");
  write_file (one + "/.gitattributes",
              "plugins/.history merge=quorl-history\n");
  ASSERT_EQ (git (s, one, { "add", "-A" }), 0);
  ASSERT_EQ (git (s, one, { "commit", "-qm", "base" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  ASSERT_EQ (git (s, s.work (), { "clone", "-q", hub, two }), 0);
  for (const std::string &clone : { one, two })
    ASSERT_EQ (
        git (s, clone,
             { "config", "merge.quorl-history.driver",
               std::string (QUORL_HISTORY) + " merge-driver %O %A %B %P" }),
        0);
  // Each round, each clone appends, commits, pulls the other's and pushes:
  // from the second round on, a side holds the base's lines in another
  // order than the base, since the clones merged each other's lines after
  // their own.
  std::string history_one = one + "/plugins/.history",
              history_two = two + "/plugins/.history";
  std::string said;
  for (int round = 1; round <= 3; round++)
    for (const auto &[clone, name] :
         { std::pair{ one, "one" }, std::pair{ two, "two" } })
      {
        std::string line = name + std::string (" ") + std::to_string (round);
        SCOPED_TRACE (line);
        append (clone + "/plugins/.history", line + "\n");
        ASSERT_EQ (git (s, clone, { "commit", "-qam", line }), 0);
        ASSERT_EQ (git (s, clone,
                        { "pull", "-q", "--no-rebase", "origin", "main" },
                        &said),
                   0)
            << said;
        ASSERT_EQ (git (s, clone, { "push", "-q", "origin", "HEAD:main" }), 0);
      }
  ASSERT_EQ (git (s, one, { "pull", "-q", "--no-rebase", "origin", "main" }),
             0);
  EXPECT_EQ (read_file (history_two),
             "ls\nmake\ntwo 1\none 1\ntwo 2\none 2\ntwo 3\none 3\n");
  EXPECT_EQ (read_file (history_one), read_file (history_two));

  // What one clone took out stays out when the other appended meanwhile.
  write_file (history_one, "ls\n");
  ASSERT_EQ (git (s, one, { "commit", "-qam", "deleted" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  append (history_two, "two 4\n");
  ASSERT_EQ (git (s, two, { "commit", "-qam", "two 4" }), 0);
  ASSERT_EQ (
      git (s, two, { "pull", "-q", "--no-rebase", "origin", "main" }, &said),
      0)
      << said;
  EXPECT_EQ (read_file (history_two), "ls\ntwo 4\n");
  ASSERT_EQ (git (s, two, { "push", "-q", "origin", "HEAD:main" }), 0);
  ASSERT_EQ (git (s, one, { "pull", "-q", "--no-rebase", "origin", "main" }),
             0);
  EXPECT_EQ (read_file (history_one), "ls\ntwo 4\n");

  // Both redact one entry, each in its own way: a conflict, which git
  // reports.
  write_file (history_one, "ls\ntwo ***\n");
  ASSERT_EQ (git (s, one, { "commit", "-qam", "redacted" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  write_file (history_two, "ls\n*** 4\n");
  ASSERT_EQ (git (s, two, { "commit", "-qam", "redacted too" }), 0);
  EXPECT_NE (
      git (s, two, { "pull", "-q", "--no-rebase", "origin", "main" }, &said),
      0);
  EXPECT_NE (said.find ("CONFLICT"), std::string::npos) << said;
  const std::string resolution
      = "git show :1:plugins/.history >plugins/.history.base && git show "
        ":3:plugins/.history >plugins/.history.theirs && quorl-history merge "
        "--union --base plugins/.history.base -o plugins/.history "
        "plugins/.history plugins/.history.theirs";
  EXPECT_NE (said.find ("quorl-history: plugins/.history: not merged: both "
                        "sides changed entry 2 of the base, each in its own "
                        "way; to merge it all the same, keeping both sides' "
                        "lines: "
                        + resolution + "\n"),
             std::string::npos)
      << said;
  std::string bin = std::filesystem::path (QUORL_HISTORY).parent_path ();
  harness::quorl_result resolved = harness::run_quorl (
      s, "", { "-c", "cd two && " + resolution },
      [&bin] () {
        setenv ("PATH", (bin + ":" + std::getenv ("PATH")).c_str (), 1);
      },
      "/bin/sh");
  EXPECT_EQ (resolved.err, "");
  EXPECT_EQ (resolved.out, "plugins/.history: merged 3 entries: 1 in common, "
                           "1 from ours, 1 from theirs\n");
  EXPECT_EQ (read_file (history_two), "ls\n*** 4\ntwo ***\n");
  EXPECT_EQ (git (s, two, { "add", "plugins/.history" }), 0);
  EXPECT_EQ (git (s, two, { "commit", "-qm", "merged" }), 0);
}

// The path git gives the driver is the repository's to choose: the command
// the driver suggests quotes every word of it for a shell, even into a
// pipe, so that pasted it runs as the words say and nothing that the path
// spells.
TEST (QuorlHistoryMerge, TheDriversCommandQuotesThePathItWasGiven)
{
  scenario s;
  plant_sides (
      s, { "", "ls\nmine\n", "ls\ntheirs\n", "ls\nmake\n", {}, "", "", 0 });
  const std::string path = "odd $(touch ran)'s.history";
  harness::quorl_result r
      = run_tool (s, { "merge-driver", "base", "ours", "theirs", path });
  const std::string quoted = "'odd $(touch ran)'\\''s.history";
  const std::string command
      = "git show ':1:odd $(touch ran)'\\''s.history' >" + quoted
        + ".base' && git show ':3:odd $(touch ran)'\\''s.history' >" + quoted
        + ".theirs' && quorl-history merge --union --base " + quoted
        + ".base' -o " + quoted + "' " + quoted + "' " + quoted + ".theirs'";
  EXPECT_EQ (r.err, "quorl-history: " + path
                        + ": not merged: both sides changed entry 2 of the "
                          "base, each in its own way; to merge it all the "
                          "same, keeping both sides' lines: "
                        + command + "\n");
  EXPECT_EQ (r.status, 1);
  size_t printed = r.err.find ("lines: ") + 7;
  ASSERT_LT (printed, r.err.size ());
  harness::quorl_result pasted = harness::run_quorl (
      s, "",
      { "-c", "git () { printf '[%s]' \"$@\"; }; quorl-history () { printf "
              "'[%s]' \"$@\"; }; "
                  + r.err.substr (printed, r.err.size () - printed - 1) },
      {}, "/bin/bash");
  EXPECT_EQ (pasted.out, "[merge][--union][--base][" + path + ".base][-o]["
                             + path + "][" + path + "][" + path + ".theirs]");
  EXPECT_EQ (read_file (s.work () + "/" + path + ".base"),
             "[show][:1:" + path + "]");
  EXPECT_EQ (read_file (s.work () + "/" + path + ".theirs"),
             "[show][:3:" + path + "]");
  EXPECT_FALSE (harness::exists (s.work () + "/ran"));
}

} // namespace
