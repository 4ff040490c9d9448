// The history plug-in as a shell meets it: the real history.so, loaded afresh
// in a child process whose working directory is new for every scenario,
// checked on the exact bytes it prints and the exact bytes of its file.
#include "plugin_harness.h"

#include <map>
#include <optional>

using namespace std::string_literals;
using harness::banner;
using harness::listing;
using harness::loaded;
using harness::plugin;
using harness::read_file;
using harness::record;
using harness::run_in_child;
using harness::scenario;
using harness::split_lines;
using harness::write_file;

namespace
{

// Starts the plug-in and lists the history: what a user sees at start-up.
std::string
start_and_list (const scenario &s)
{
  return run_in_child (s,
                       [] (plugin &p) {
                         p.check (p.init (), "init returns true");
                         p.check (p.builtin ({ "history" }),
                                  "history returns true");
                       })
      .out;
}

struct start_case
{
  const char *name;
  std::optional<std::string> file; // none: no history file
  std::string out;                 // after the banner
};

TEST (HistoryStart, PrintsCountAndLoadsEveryLine)
{
  const std::string a2047 (2047, 'a');
  const std::string b5000 (5000, 'b');
  const start_case cases[] = {
    { "no file: banner only, empty listing", std::nullopt, "" },
    { "three lines", "ls -l\ncd /\npwd\n"s,
      loaded (3) + listing ({ "ls -l", "cd /", "pwd" }) },
    { "empty file", ""s, loaded (0) },
    { "one entry, same plural words", "ls\n"s,
      loaded (1) + listing ({ "ls" }) },
    { "empty lines are entries", "\n\n"s, loaded (2) + listing ({ "", "" }) },
    { "NUL ends an entry", "ab\0cd\nef\n"s,
      loaded (2) + listing ({ "ab", "ef" }) },
    { "carriage return kept", "ls\r\n"s, loaded (1) + listing ({ "ls\r" }) },
    { "percent and backslash as they are", "echo 100% \\n %s %n\n"s,
      loaded (1) + listing ({ "echo 100% \\n %s %n" }) },
    { "last line without newline counted", "a\nlast"s,
      loaded (2) + listing ({ "a", "last" }) },
    { "2047-char line is one entry", a2047 + "\n",
      loaded (1) + listing ({ a2047 }) },
    { "2047-char last line without newline", "x\n" + a2047,
      loaded (2) + listing ({ "x", a2047 }) },
    { "5000-char line is one entry", b5000 + "\nz\n",
      loaded (2) + listing ({ b5000, "z" }) },
    { "more lines than the first block of records holds",
      std::string (1 << 20, '\n'),
      loaded (1 << 20) + listing (std::vector<std::string> (1 << 20)) },
  };
  for (const start_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      if (c.file)
        write_file (s.history_path (), *c.file);
      EXPECT_EQ (start_and_list (s), banner + c.out);
    }
}

TEST (HistoryStart, ListingLargerThanAnyBufferIsExact)
{
  std::vector<std::string> texts;
  std::string file;
  for (int i = 0; i < 3000; i++)
    {
      texts.push_back (i == 1500 ? std::string (100000, 'L')
                                 : std::string (i % 83, 'a' + i % 26));
      file += texts.back () + "\n";
    }
  scenario s;
  write_file (s.history_path (), file);
  EXPECT_EQ (start_and_list (s), banner + loaded (3000) + listing (texts));
}

struct record_case
{
  const char *name;
  std::vector<std::string> lines;
  std::string file;       // the history file after recording
  std::string listed;     // the listing in the same run
  std::string next_start; // what the next run prints at start and lists
};

TEST (HistoryRecord, FileBytesListingAndNextStart)
{
  const record_case cases[] = {
    { "one trailing newline dropped",
      { "ls\n", "ls" },
      "ls\nls\n",
      listing ({ "ls", "ls" }),
      loaded (2) + listing ({ "ls", "ls" }) },
    { "two trailing newlines keep one",
      { "a\n\n" },
      "a\n\n",
      listing ({ "a\n" }),
      loaded (2) + listing ({ "a", "" }) },
    { "empty text is an empty line",
      { "" },
      "\n",
      listing ({ "" }),
      loaded (1) + listing ({ "" }) },
    { "percent and backslash unchanged",
      { "printf '%s %n\\n' 100%\n" },
      "printf '%s %n\\n' 100%\n",
      listing ({ "printf '%s %n\\n' 100%" }),
      loaded (1) + listing ({ "printf '%s %n\\n' 100%" }) },
    { "carriage return kept",
      { "ls\r\n" },
      "ls\r\n",
      listing ({ "ls\r" }),
      loaded (1) + listing ({ "ls\r" }) },
    { "embedded newline reads back as two",
      { "echo a\necho b\n" },
      "echo a\necho b\n",
      listing ({ "echo a\necho b" }),
      loaded (2) + listing ({ "echo a", "echo b" }) },
    { "the line history itself",
      { "history\n" },
      "history\n",
      listing ({ "history" }),
      loaded (1) + listing ({ "history" }) },
  };
  for (const record_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      std::string out = run_in_child (s, [&] (plugin &p) {
                          p.init ();
                          record (p, c.lines);
                          p.builtin ({ "history" });
                        }).out;
      EXPECT_EQ (out, banner + c.listed);
      EXPECT_EQ (read_file (s.history_path ()), c.file);
      EXPECT_EQ (start_and_list (s), banner + c.next_start);
    }
}

// What the programs that a line runs are told: the shell's process, and the
// entry the line was written as, by its folder and file, its offset and
// length and the XXH32 hash of its bytes (as xxh32sum gives them), wherever
// other writers left the file's end; and nothing, before any line and after
// a line that went to no file, so that no program takes an older entry for
// its own.
TEST (HistoryRecord, TellsTheProgramsALineRunsWhichEntryItIs)
{
  scenario s;
  write_file (s.history_path (), "old");
  chmod (s.history_path ().c_str (), 0600);
  mkdir ((s.work () + "/elsewhere").c_str (), 0700);
  run_in_child (s, [&] (plugin &p) {
    auto told = [] {
      const char *value = getenv ("QUORL_HISTORY_ENTRY");
      return value != nullptr ? std::string (value) : "(unset)";
    };
    auto mark = [] (int offset, int length, const char *hash) {
      struct stat folder, file;
      if (stat ("plugins", &folder) != 0
          || stat ("plugins/.history", &file) != 0)
        return std::string ("(no history)");
      return std::to_string (getpid ()) + ":" + std::to_string (folder.st_dev)
             + ":" + std::to_string (folder.st_ino) + ":"
             + std::to_string (file.st_dev) + ":"
             + std::to_string (file.st_ino) + ":" + std::to_string (offset)
             + ":" + std::to_string (length) + ":" + hash;
    };
    p.init ();
    p.check (told () == "", "before any line: " + told ());
    record (p, { "ls" });
    p.check (told () == mark (4, 2, "4e9ca534"), "after old: " + told ());
    record (p, { "make -j\n" });
    p.check (told () == mark (7, 7, "ad3e32a9"), "then: " + told ());
    std::ofstream ("plugins/.history", std::ios::app) << "other\n";
    setenv ("QUORL_HISTORY_ENTRY", "set by someone else", 1);
    record (p, { "ls" });
    p.check (told () == mark (21, 2, "4e9ca534"),
             "after another's line: " + told ());
    p.check (chdir ("elsewhere") == 0, "cd elsewhere");
    record (p, { "ls" });
    p.check (told () == "", "with no history: " + told ());
    p.check (chdir ("..") == 0, "cd back");
    record (p, { "" });
    p.check (told () == mark (24, 0, "02cc5d05"), "empty: " + told ());
  });
  EXPECT_EQ (read_file (s.history_path ()), "old\nls\nmake -j\nother\nls\n\n");
}

TEST (HistoryRecord, SecondRunContinuesFromTheFirst)
{
  scenario s;
  std::string first = run_in_child (s, [] (plugin &p) {
                        p.init ();
                        record (p, { "ls -l\n", "history\n" });
                        p.builtin ({ "history" });
                      }).out;
  EXPECT_EQ (first, banner + listing ({ "ls -l", "history" }));
  std::string second = run_in_child (s, [] (plugin &p) {
                         p.init ();
                         record (p, { "pwd\n", "history\n" });
                         p.builtin ({ "history" });
                       }).out;
  EXPECT_EQ (second, banner + loaded (2)
                         + listing ({ "ls -l", "history", "pwd", "history" }));
  EXPECT_EQ (read_file (s.history_path ()), "ls -l\nhistory\npwd\nhistory\n");
}

// The loaded entries are made from the bytes read at start-up, however late
// the history is first asked for: nothing done to the file after that
// changes them, and they come before the lines this run recorded first.
TEST (HistoryStart, WhatWasLoadedStaysWhateverTheFileBecomes)
{
  struct change_case
  {
    const char *name;
    std::function<void (const std::string &path)> change;
  };
  const change_case cases[] = {
    { "another shell appends",
      [] (const std::string &path) {
        std::ofstream (path, std::ios::app) << "other\n";
      } },
    { "truncated",
      [] (const std::string &path) {
        EXPECT_EQ (truncate (path.c_str (), 0), 0);
      } },
    { "overwritten in place",
      [] (const std::string &path) {
        std::fstream (path, std::ios::in | std::ios::out) << "XXXXXXXXX";
      } },
    { "a new file renamed over it",
      [] (const std::string &path) {
        write_file (path + ".new", "new\n");
        EXPECT_EQ (rename ((path + ".new").c_str (), path.c_str ()), 0);
      } },
    { "removed",
      [] (const std::string &path) {
        EXPECT_EQ (unlink (path.c_str ()), 0);
      } },
  };
  const std::string listed
      = listing ({ "one", "two", "three", "four", "history" });
  for (const change_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      write_file (s.history_path (), "one\ntwo\nthree");
      std::string out = run_in_child (s, [&] (plugin &p) {
                          p.init ();
                          c.change (s.history_path ());
                          record (p, { "four\n", "history\n" });
                          p.builtin ({ "history" });
                          p.builtin ({ "history" });
                        }).out;
      EXPECT_EQ (out, banner + loaded (3) + listed + listed);
    }
}

struct builtin_case
{
  std::vector<std::string> words;
  bool handled;
};

TEST (HistoryBuiltin, OnlyTheExactWordHistoryIsHandled)
{
  const builtin_case cases[] = {
    { { "history" }, true },
    { { "history", "foo" }, true },
    { { "history", "-c", "x" }, true },
    { { "History" }, false },
    { { "historyx" }, false },
    { { "histor" }, false },
    { { "ls" }, false },
    { { "" }, false },
    { { "ls", "history" }, false },
  };
  for (const builtin_case &c : cases)
    {
      SCOPED_TRACE (c.words[0] + " (" + std::to_string (c.words.size ())
                    + " words)");
      scenario s;
      write_file (s.history_path (), "ls\n");
      std::string out
          = run_in_child (s, [&] (plugin &p) {
              p.init ();
              p.check (p.builtin (c.words) == c.handled, "builtin result");
            }).out;
      EXPECT_EQ (out,
                 banner + loaded (1) + (c.handled ? listing ({ "ls" }) : ""));
    }
}

TEST (HistoryBuiltin, NullArgumentsAreNotHandledAndRecordNothing)
{
  scenario s;
  std::string out
      = run_in_child (s, [] (plugin &p) {
          p.init ();
          char *null_line = nullptr;
          p.check (!p.module->raw_cmdline_hook (nullptr),
                   "null pointer to line");
          p.check (!p.module->raw_cmdline_hook (&null_line), "null line");
          p.check (!p.module->builtin_hook (nullptr), "null record");
          plugin_command no_argv{ nullptr };
          p.check (!p.module->builtin_hook (&no_argv), "null argv");
          char *empty_argv[] = { nullptr };
          plugin_command no_name{ empty_argv };
          p.check (!p.module->builtin_hook (&no_name), "null argv[0]");
          p.check (p.builtin ({ "history" }), "history still handled");
        }).out;
  EXPECT_EQ (out, banner);
  EXPECT_FALSE (harness::exists (s.history_path ()));
}

mode_t
file_mode (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST (HistoryFile, CreatedOwnerOnlyAndExistingModeKept)
{
  scenario created;
  run_in_child (created, [] (plugin &p) {
    umask (0); // so that the mode seen is the one the plug-in asked for
    p.init ();
    record (p, { "export TOKEN=secret\n" });
  });
  EXPECT_EQ (file_mode (created.history_path ()), 0600u);

  scenario existing;
  write_file (existing.history_path (), "ls\n");
  chmod (existing.history_path ().c_str (), 0644);
  run_in_child (existing, [] (plugin &p) {
    umask (0);
    p.init ();
    record (p, { "pwd\n" });
  });
  EXPECT_EQ (file_mode (existing.history_path ()), 0644u);
  EXPECT_EQ (read_file (existing.history_path ()), "ls\npwd\n");
}

struct append_case
{
  const char *name;
  std::optional<std::string> before;
  std::string after;
};

TEST (HistoryFile, EntryAlwaysStartsItsOwnLine)
{
  const append_case cases[] = {
    { "no file", std::nullopt, "new\n" },
    { "empty file", ""s, "new\n" },
    { "file ends in newline: no empty line", "old\n"s, "old\nnew\n" },
    { "file lacks its last newline", "old"s, "old\nnew\n" },
    { "file ends in an empty line", "old\n\n"s, "old\n\nnew\n" },
  };
  for (const append_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      if (c.before)
        write_file (s.history_path (), *c.before);
      run_in_child (s, [] (plugin &p) {
        p.init ();
        record (p, { "new\n" });
      });
      EXPECT_EQ (read_file (s.history_path ()), c.after);
    }
}

TEST (HistoryFile, AppendsAfterWhatAnotherWriterAdded)
{
  scenario s;
  std::string path = s.history_path ();
  run_in_child (s, [&] (plugin &p) {
    p.init ();
    record (p, { "a\n" });
    write_file (path, read_file (path) + "from another shell\npartial");
    record (p, { "b\n" });
  });
  EXPECT_EQ (read_file (path), "a\nfrom another shell\npartial\nb\n");
}

// The plug-in remembers where its last line ended; the file may have been
// changed under it since, to any size and any last byte.
TEST (HistoryFile, EntryStartsItsOwnLineAfterTheFileChangedUnderIt)
{
  const append_case cases[] = {
    { "same size, last newline gone", "xy"s, "xy\nb\n" },
    { "emptied", ""s, "b\n" },
    { "shorter, without its last newline", "x"s, "x\nb\n" },
    { "longer, ending in a newline", "a\nc\n"s, "a\nc\nb\n" },
  };
  for (const append_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      std::string path = s.history_path ();
      run_in_child (s, [&] (plugin &p) {
        p.init ();
        record (p, { "a\n" });
        write_file (path, *c.before);
        record (p, { "b\n" });
      });
      EXPECT_EQ (read_file (path), c.after);
    }
}

// Every line below is a multiple of 16 bytes with its newline, so that the
// short writes of the writer without a lock never cross a page: a write that
// does can be seen half done by the plug-in's look at the last byte, which no
// lock taken by the plug-in alone can prevent.
std::string
sized (const std::string &head, size_t bytes, char fill)
{
  return head + std::string (bytes - 1 - head.size (), fill);
}

// The lines of a shell with the plug-in: short ones and long ones that take
// many pages to write, so that the other writers meet them mid-write.
std::vector<std::string>
plugin_writer_lines (char tag)
{
  std::vector<std::string> lines;
  for (int i = 0; i < 24; i++)
    {
      std::string head = std::string (1, tag) + std::to_string (i) + ":";
      lines.push_back (i % 3 == 0 ? sized (head, 16, '.')
                                  : sized (head, (1 << 19) + 16 * i, tag));
    }
  return lines;
}

// Line I of a writer that only appends, one write a line, and takes no lock.
std::string
plain_writer_line (int i)
{
  char text[16];
  std::snprintf (text, sizeof text, "C%08d:plain", i);
  return text;
}

// Runs WRITE in a new process that exits when it is done; its checks still
// reach the parent through the plug-in's failure file.
pid_t
spawn (const std::function<void ()> &write)
{
  pid_t pid = fork ();
  if (pid == 0)
    {
      write ();
      _exit (0);
    }
  return pid;
}

void
wait_well (plugin &p, pid_t pid)
{
  int status = 0;
  waitpid (pid, &status, 0);
  p.check (WIFEXITED (status) && WEXITSTATUS (status) == 0,
           "writer ended well");
}

// Two shells with the plug-in write long lines while a third writer appends
// short ones all the time: no line may be split, merged, lost or doubled.
TEST (HistoryFile, SharedFileNeverMixesLines)
{
  scenario s;
  std::string path = s.history_path ();
  write_file (path, "");
  run_in_child (s, [&] (plugin &p) {
    p.init ();
    std::fflush (stdout);
    int ready[2], stop[2];
    p.check (pipe (ready) == 0 && pipe (stop) == 0, "pipes");
    // The writers start together once every one of them has let go of READY.
    auto start = [&] {
      close (ready[1]);
      char byte;
      p.check (read (ready[0], &byte, 1) == 0, "writers ready");
    };
    auto record_all = [&] (char tag) {
      start ();
      for (const std::string &l : plugin_writer_lines (tag))
        record (p, { l + "\n" });
    };
    pid_t shell_b = spawn ([&] { record_all ('B'); });
    pid_t plain = spawn ([&] {
      close (stop[1]);
      fcntl (stop[0], F_SETFL, O_NONBLOCK);
      start ();
      int fd = open (path.c_str (), O_WRONLY | O_APPEND);
      char byte;
      // Bounded, so that a plug-in that hangs cannot make it fill the disk.
      for (int i = 0; i < (1 << 20) && read (stop[0], &byte, 1) < 0; i++)
        {
          std::string l = plain_writer_line (i) + "\n";
          p.check (write (fd, l.data (), l.size ()) == ssize_t (l.size ()),
                   "plain write");
        }
    });
    record_all ('A');
    wait_well (p, shell_b);
    close (stop[1]);
    wait_well (p, plain);
  });
  std::string bytes = read_file (path);
  ASSERT_FALSE (bytes.empty ());
  EXPECT_EQ (bytes.back (), '\n');
  std::map<char, std::vector<std::string>> by_writer;
  for (std::string &l : split_lines (bytes))
    by_writer[l.empty () ? '\0' : l[0]].push_back (l);
  EXPECT_EQ (by_writer.size (), 3u) << "empty or foreign lines";
  EXPECT_TRUE (by_writer['A'] == plugin_writer_lines ('A'))
      << "lines of A lost, mixed or reordered";
  EXPECT_TRUE (by_writer['B'] == plugin_writer_lines ('B'))
      << "lines of B lost, mixed or reordered";
  const std::vector<std::string> &plain = by_writer['C'];
  for (size_t i = 0; i < plain.size (); i++)
    ASSERT_EQ (plain[i], plain_writer_line (static_cast<int> (i)))
        << "plain lines mixed or lost";
}

struct folder_file
{
  std::string folder;              // beside work/, or work itself
  std::optional<std::string> file; // its history file; none: no plugins/ there
};

struct cd_case
{
  const char *name;
  std::vector<std::string>
      lines; // typed from work/; "cd DIR" then moves there
  std::vector<folder_file> folders; // what each folder holds afterwards
};

// The file is the one under the working directory of the moment; a folder
// without plugins/ gets nothing, not even the folder, and the entries made
// there are still listed.
TEST (HistoryFile, FollowsTheWorkingDirectory)
{
  const cd_case cases[] = {
    { "into a folder with plugins/, then one without",
      { "cd ../other", "cd ../bare", "history" },
      { { "work", "cd ../other\n" },
        { "other", "cd ../bare\n" },
        { "bare", std::nullopt } } },
    { "into a folder without plugins/ and back",
      { "cd ../away", "touch nothing", "cd ../work", "history" },
      { { "work", "cd ../away\nhistory\n" }, { "away", std::nullopt } } },
  };
  for (const cd_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      for (const folder_file &f : c.folders)
        {
          if (f.folder == "work")
            continue;
          mkdir ((s.root + "/" + f.folder).c_str (), 0700);
          if (f.file)
            mkdir ((s.root + "/" + f.folder + "/plugins").c_str (), 0700);
        }
      std::string out
          = run_in_child (s, [&] (plugin &p) {
              p.init ();
              for (const std::string &l : c.lines)
                {
                  record (p, { l + "\n" });
                  if (l.rfind ("cd ", 0) == 0)
                    p.check (chdir (l.c_str () + 3) == 0, "chdir for: " + l);
                }
              p.builtin ({ "history" });
            }).out;
      EXPECT_EQ (out, banner + listing (c.lines));
      for (const folder_file &f : c.folders)
        {
          SCOPED_TRACE (f.folder);
          std::string folder = s.root + "/" + f.folder;
          if (f.file)
            {
              EXPECT_EQ (read_file (folder + "/plugins/.history"), *f.file);
            }
          else
            {
              EXPECT_FALSE (harness::exists (folder + "/plugins"));
              EXPECT_TRUE (std::filesystem::is_empty (folder));
            }
        }
    }
}

} // namespace
