// quorl-history where other accounts and the system's limits reach it:
// names that others chose, quoted at a terminal as ls quotes them and raw
// into a pipe; rewrites past the file size limit and walks past the
// descriptor limit; what check says of a history the plug-in reads but
// cannot write, or that anyone may read; the mode a rewrite keeps; and
// merge sides in a sticky folder such as /tmp.
#include "tool_harness.h"

#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <termios.h>

#include <optional>

using harness::copy_of_tool;
using harness::names_in;
using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

constexpr uid_t other_id = 4242;
constexpr gid_t shared_group = 4343;

// In the child, before the tool starts: become another account.
void
become_other ()
{
  if (setgroups (0, nullptr) != 0 || setgid (other_id) != 0
      || setuid (other_id) != 0)
    _exit (125);
}

struct terminal_result
{
  int status;
  std::string seen; // standard output and standard error, as written
};

// PROGRAM with ARGS in S's working folder, its standard output and error a
// pseudo-terminal that passes bytes as they are written, in a UTF-8 locale.
terminal_result
at_terminal (const scenario &s, const std::vector<std::string> &args,
             const std::string &program = QUORL_HISTORY)
{
  int master;
  std::fflush (stdout);
  pid_t child = forkpty (&master, nullptr, nullptr, nullptr);
  if (child == 0)
    {
      termios raw;
      tcgetattr (STDOUT_FILENO, &raw);
      raw.c_oflag &= ~(tcflag_t) OPOST;
      tcsetattr (STDOUT_FILENO, TCSANOW, &raw);
      setenv ("LC_ALL", "C.UTF-8", 1);
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      std::vector<char *> argv{ const_cast<char *> (program.c_str ()) };
      for (const std::string &a : args)
        argv.push_back (const_cast<char *> (a.c_str ()));
      argv.push_back (nullptr);
      execv (program.c_str (), argv.data ());
      _exit (121);
    }
  std::string seen;
  char chunk[4096];
  for (ssize_t got; (got = read (master, chunk, sizeof chunk)) > 0;)
    seen.append (chunk, static_cast<size_t> (got));
  close (master);
  int status;
  waitpid (child, &status, 0);
  return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, seen };
}

void
set_written (const std::string &path, time_t when)
{
  timespec times[2] = { { when, 0 }, { when, 0 } };
  utimensat (AT_FDCWD, path.c_str (), times, 0);
}

// Folders that others named, each with a history of one entry, written at
// its own time, and one whose history the plug-in refuses.
const std::string evil = "evil\033]0;owned\a", two_lines = "two\nlines";
const std::vector<std::tuple<std::string, std::string, time_t>> named = {
  { evil, "echo evil", 5000 },
  { two_lines, "echo two", 4000 },
  { "it's", "echo it", 3000 },
  { "plain", "echo \033[1mbold", 2000 },
};

void
plant_named (const scenario &s)
{
  for (const auto &[name, entry, when] : named)
    {
      std::string home = s.work () + "/home/" + name;
      plant_history (home, entry + "\n");
      set_written (home + "/plugins/.history", when);
    }
  plant_history (s.work () + "/home/refused\r", "echo refused\n");
  chmod ((s.work () + "/home/refused\r/plugins/.history").c_str (), 0666);
}

TEST (QuorlHistoryAccess, NamesOthersChoseAreQuotedAtATerminalOnly)
{
  const std::string q_evil = "'home/evil'$'\\033'']0;owned'$'\\a'",
                    q_two = "'home/two'$'\\n''lines'", q_it = "\"home/it's\"",
                    q_refused = "'home/refused'$'\\r'";
  const std::string hit = "\t1]\t\033[1;31mecho\033[m ";
  const std::string refused
      = "\trefused: anyone may write .history (mode 0666)\n";
  struct
  {
    std::vector<std::string> args;
    std::string at_terminal, in_pipe;
    int status;
  } cases[] = {
    { { "find", "home" },
      "1\t" + q_evil + "\n1\t" + q_it + "\n1\thome/plain\n1\t" + q_two + "\n",
      "1\thome/" + evil + "\n1\thome/it's\n1\thome/plain\n1\thome/" + two_lines
          + "\n",
      0 },
    { { "find", "--all", "home" },
      "1\t" + q_evil + "\n1\t" + q_it + "\n1\thome/plain\n-\t" + q_refused
          + refused + "1\t" + q_two + "\n",
      "1\thome/" + evil + "\n1\thome/it's\n1\thome/plain\n-\thome/refused\r"
          + refused + "1\thome/" + two_lines + "\n",
      0 },
    // The entries are the user's own, and stay as they are.
    { { "search", "--all", "--root", "home", "echo" },
      q_evil + hit + "evil\n" + q_two + hit + "two\n" + q_it + hit + "it\n"
          + "home/plain" + hit + "\033[1mbold\n",
      "home/" + evil + "\t1]\techo evil\nhome/" + two_lines
          + "\t1]\techo two\nhome/it's\t1]\techo it\nhome/plain\t1]\techo "
            "\033[1mbold\n",
      0 },
    { { "search", "--all", "-0", "--root", "home", "evil" },
      "home/" + evil + "\t1]\techo \033[1;31mevil\033[m"
          + std::string (1, '\0'),
      "",
      0 },
    { { "check", "home/" + evil },
      q_evil + "'/plugins/.history': used by the plug-in, 1 entry\n",
      "home/" + evil + "/plugins/.history: used by the plug-in, 1 entry\n",
      0 },
    { { "check", "no\033such" },
      "quorl-history: 'no'$'\\033''such': No such file or directory\n",
      "quorl-history: no\033such: No such file or directory\n",
      1 },
  };
  scenario s (false);
  plant_named (s);
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.args[0] + " " + c.args[1]);
      terminal_result t = at_terminal (s, c.args);
      EXPECT_EQ (t.seen, c.at_terminal);
      EXPECT_EQ (t.status, c.status);
      if (c.in_pipe.empty ())
        continue;
      harness::quorl_result r = run_tool (s, c.args);
      EXPECT_EQ (r.out + r.err, c.in_pipe);
      EXPECT_EQ (r.status, c.status);
    }
  // Quoted as ls quotes the same names at a terminal.
  std::string found = at_terminal (s, { "find", "--all", "home" }).seen;
  std::vector<std::string> names = { "plain", "refused\r" };
  for (const auto &[name, entry, when] : named)
    names.push_back (name);
  for (const std::string &name : names)
    {
      std::string ls
          = at_terminal (s, { "-d", "home/" + name }, "/bin/ls").seen;
      ASSERT_TRUE (ls.ends_with ("\n"));
      ls.pop_back ();
      EXPECT_TRUE (found.find ("\t" + ls + "\t") != std::string::npos
                   || found.find ("\t" + ls + "\n") != std::string::npos)
          << ls << " is not in:\n"
          << found;
    }
}

// A file size limit of 4 KiB in the child, as ulimit -f 4 sets it.
void
limit_file_size ()
{
  rlimit limit = { 4096, 4096 };
  if (setrlimit (RLIMIT_FSIZE, &limit) != 0)
    _exit (124);
}

TEST (QuorlHistoryAccess, ARewritePastTheFileSizeLimitChangesNothing)
{
  std::string lines;
  for (int i = 0; i < 300; i++)
    lines += "echo " + std::to_string (1000 + i) + " secret\n";
  const std::string twice = lines + "echo 1000 secret\n";
  auto failed = [] (const std::string &what, size_t needed) {
    return "quorl-history: plugins/.history: " + what
           + ": File too large: it needs " + std::to_string (needed)
           + " bytes, and the file size limit (ulimit -f) is 4096 bytes; "
             "nothing changed\n";
  };
  const std::string cannot_write = "cannot write the new history";
  struct
  {
    std::vector<std::string> args;
    std::string before, input, err;
  } cases[] = {
    { { "dedupe" }, twice, "", failed (cannot_write, lines.size ()) },
    { { "redact", "secret", "--with", "redacted" },
      lines,
      "",
      failed (cannot_write, lines.size () + 300 * 2) },
    { { "delete", "1" },
      lines,
      "",
      failed (cannot_write, lines.size () - 17) },
    { { "import", "plain" },
      lines,
      "more\n",
      failed (cannot_write, lines.size () + 5) },
    { { "repair" },
      lines + std::string ("a\0b\n", 4),
      "",
      failed (cannot_write, lines.size () + 3) },
    { { "merge", "--base", "plugins/.history", "-o", "plugins/.history",
        "plugins/.history", "theirs" },
      lines,
      "",
      failed (cannot_write, lines.size () + 6) },
    { { "delete", "--backup", "1" },
      lines,
      "",
      failed ("cannot keep the old history", lines.size ()) },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.args[0]);
      scenario s;
      write_file (s.history_path (), c.before);
      chmod (s.history_path ().c_str (), 0600);
      write_file (s.work () + "/theirs", lines + "extra\n");
      chmod ((s.work () + "/theirs").c_str (), 0600);
      harness::quorl_result r = run_tool (s, c.args, limit_file_size, c.input);
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, 1);
      EXPECT_TRUE (read_file (s.history_path ()) == c.before);
      EXPECT_EQ (names_in (s.plugins_dir ()),
                 std::vector<std::string>{ ".history" });
    }
}

// In the child: at most MOST descriptors, as ulimit -n sets it.
std::function<void ()>
limit_descriptors (rlim_t most)
{
  return [most] () {
    rlimit limit = { most, most };
    if (setrlimit (RLIMIT_NOFILE, &limit) != 0)
      _exit (124);
  };
}

// A chain of folders 200 deep under home, with a history at three depths
// and in folders beside the chain at four more, made before and after the
// chain's next folder so that the walk leaves the chain both first and
// last: each return to a folder high up needs its descriptor back.
std::string
plant_deep (const scenario &s)
{
  std::string path = s.work () + "/home", found;
  std::filesystem::create_directories (path);
  for (int depth = 0; depth < 200; depth++)
    {
      std::string side = path + "/side" + std::to_string (depth);
      bool beside = depth == 30 || depth == 60 || depth == 120 || depth == 170;
      if (beside && depth % 60 == 0)
        plant_history (side, "echo side\n");
      path += "/d" + std::to_string (depth);
      std::filesystem::create_directory (path);
      if (beside && depth % 60 != 0)
        plant_history (side, "echo side\n");
      if (depth == 5 || depth == 100 || depth == 199)
        plant_history (path, "echo deep\n");
    }
  return path;
}

TEST (QuorlHistoryAccess, AWalkDeeperThanItsDescriptorsWalksItWhole)
{
  scenario s (false);
  plant_deep (s);
  harness::quorl_result all = run_tool (s, { "find", "home" });
  ASSERT_EQ (all.status, 0);
  ASSERT_EQ (std::count (all.out.begin (), all.out.end (), '\n'), 7);
  for (rlim_t most : { 40, 24 })
    {
      SCOPED_TRACE (most);
      harness::quorl_result r
          = run_tool (s, { "find", "home" }, limit_descriptors (most));
      EXPECT_EQ (r.out, all.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
      r = run_tool (s, { "search", "--all", "--root", "home", "echo" },
                    limit_descriptors (most));
      EXPECT_EQ (std::count (r.out.begin (), r.out.end (), '\n'), 7);
      EXPECT_EQ (r.status, 0);
      r = run_tool (s, { "stats", "--all", "--root", "home" },
                    limit_descriptors (most));
      EXPECT_EQ (r.out.find ("histories: 7\nentries: 7\n"), 0u) << r.out;
      EXPECT_EQ (r.status, 0);
    }
}

// What the walk cannot enter it names, and it says so in its status; the
// rest it walks.
TEST (QuorlHistoryAccess, AWalkNamesTheFolderItCannotEnter)
{
  scenario s (false);
  std::string home = s.work () + "/home";
  plant_history (home + "/a", "echo a\n");
  plant_history (home + "/locked/inner", "echo hidden\n");
  plant_history (home + "/z", "echo z\n");
  bool root = geteuid () == 0;
  std::function<void ()> as;
  std::string program = QUORL_HISTORY;
  if (root)
    {
      // Another account, in a tree of its own, meets a folder of root's.
      ASSERT_EQ (chmod (s.root.c_str (), 0755), 0);
      ASSERT_EQ (chmod (s.work ().c_str (), 0755), 0);
      for (const auto &entry :
           std::filesystem::recursive_directory_iterator (home))
        ASSERT_EQ (lchown (entry.path ().c_str (), other_id, other_id), 0);
      ASSERT_EQ (lchown (home.c_str (), other_id, other_id), 0);
      ASSERT_EQ (lchown ((home + "/locked").c_str (), 0, 0), 0);
      ASSERT_EQ (chmod ((home + "/locked").c_str (), 0700), 0);
      as = become_other;
      program = copy_of_tool (s);
    }
  else
    ASSERT_EQ (chmod ((home + "/locked").c_str (), 0), 0);
  harness::quorl_result r = run_tool (s, { "find", "home" }, as, "", program);
  chmod ((home + "/locked").c_str (), 0700);
  EXPECT_EQ (r.out, "1\thome/a\n1\thome/z\n");
  EXPECT_EQ (r.err,
             "quorl-history: home/locked: not entered: Permission denied\n");
  EXPECT_EQ (r.status, 1);
}

enum needs
{
  ANYONE,
  ROOT,
  NOT_ROOT
};

bool
runs_here (needs need)
{
  bool root = geteuid () == 0;
  if ((need == ROOT && !root) || (need == NOT_ROOT && root))
    {
      std::printf ("[ SKIPPED  ] %s\n",
                   need == ROOT ? "another account's objects need root"
                                : "root may write any file");
      return false;
    }
  return true;
}

// What check says of a history is what the plug-in does with it: a file the
// user may not write is read and never written to.
TEST (QuorlHistoryAccess, CheckSaysWhatThePluginDoesWithAReadOnlyHistory)
{
  const std::string unwritten
      = "plugins/.history: read by the plug-in but never written, 1 entry: "
        "you may not write .history (mode 0400), so what you type is kept in "
        "memory only: chmod u+w plugins/.history\n";
  const std::string used = "plugins/.history: used by the plug-in, 1 entry\n";
  struct
  {
    needs need;
    mode_t mode;
    std::string check;
    int status;
    bool appended;
  } cases[] = {
    { NOT_ROOT, 0400, unwritten, 1, false },
    { ROOT, 0400, used, 0, true },
    { ANYONE, 0600, used, 0, true },
  };
  for (const auto &c : cases)
    {
      if (!runs_here (c.need))
        continue;
      SCOPED_TRACE (c.mode);
      scenario s;
      write_file (s.history_path (), "ls\n");
      ASSERT_EQ (chmod (s.history_path ().c_str (), c.mode), 0);
      harness::quorl_result r = run_tool (s, { "check" });
      EXPECT_EQ (r.out, c.check);
      EXPECT_EQ (r.status, c.status);
      harness::quorl_result shell = harness::run_quorl (s, "echo typed\n");
      EXPECT_NE (shell.out.find ("Loaded 1 history entries\n"),
                 std::string::npos);
      EXPECT_EQ (read_file (s.history_path ()),
                 c.appended ? "ls\necho typed\n" : "ls\n");
    }
}

// Runs git with ARGS in FOLDER, with no configuration but the test's.
int
git (const scenario &s, const std::string &folder,
     const std::vector<std::string> &args)
{
  std::vector<std::string> all = { "-C", folder };
  all.insert (all.end (), args.begin (), args.end ());
  return harness::run_quorl (
             s, "", all,
             [&s] () {
               umask (022);
               setenv ("HOME", s.root.c_str (), 1);
               setenv ("GIT_CONFIG_NOSYSTEM", "1", 1);
               setenv ("GIT_AUTHOR_NAME", "t", 1);
               setenv ("GIT_AUTHOR_EMAIL", "t@example.org", 1);
               setenv ("GIT_COMMITTER_NAME", "t", 1);
               setenv ("GIT_COMMITTER_EMAIL", "t@example.org", 1);
             },
             "/usr/bin/git")
      .status;
}

// A clone from git leaves the history readable by anyone, which the plug-in
// still uses: check says so, and how to make it the user's alone.
TEST (QuorlHistoryAccess, CheckSaysWhenAnyoneMayReadTheHistory)
{
  ASSERT_TRUE (harness::exists ("/usr/bin/git")) << "git is needed";
  scenario s;
  std::string made = s.work () + "/made", clone = s.work () + "/clone";
  ASSERT_EQ (git (s, s.work (), { "init", "-q", made }), 0);
  plant_history (made, "ls\nmake\n");
  ASSERT_EQ (git (s, made, { "add", "-A" }), 0);
  ASSERT_EQ (git (s, made, { "commit", "-qm", "history" }), 0);
  ASSERT_EQ (git (s, s.work (), { "clone", "-q", made, clone }), 0);
  harness::quorl_result r = run_tool (s, { "check", "clone" });
  EXPECT_EQ (r.out, "clone/plugins/.history: used by the plug-in, 2 entries\n"
                    "clone/plugins/.history: readable by other accounts: "
                    "anyone may read .history (mode 0644): chmod 600 "
                    "clone/plugins/.history keeps it yours alone\n");
  EXPECT_EQ (r.status, 1);
  ASSERT_EQ (chmod ((clone + "/plugins/.history").c_str (), 0600), 0);
  r = run_tool (s, { "check", "clone" });
  EXPECT_EQ (r.out,
             "clone/plugins/.history: used by the plug-in, 2 entries\n");
  EXPECT_EQ (r.status, 0);
}

struct stat
stat_of (const std::string &path)
{
  struct stat st = {};
  EXPECT_EQ (stat (path.c_str (), &st), 0) << path;
  return st;
}

// The ACL of PATH as the kernel keeps it, "" when it has none beyond its
// mode.
std::string
acl_of (const std::string &path)
{
  char bytes[1024];
  ssize_t length = getxattr (path.c_str (), "system.posix_acl_access", bytes,
                             sizeof bytes);
  return length > 0 ? std::string (bytes, (size_t) length) : "";
}

// Every change keeps the history's mode and its ACL: with an ACL, the
// mode's group bits are its mask, which without the ACL's entries would be
// the owning group's permissions. Its backup is the user's alone, whatever
// the history's mode: it keeps what a redaction took out.
TEST (QuorlHistoryAccess, RewritesKeepTheHistorysModeAndACL)
{
  const std::vector<std::pair<std::vector<std::string>, std::string>> changes
      = {
          { { "dedupe", "--backup" }, "" },
          { { "redact", "--backup", "b" }, "" },
          { { "redact", "b" }, "" },
          { { "delete", "1" }, "" },
          { { "import", "plain" }, "c\n" },
          { { "repair" }, "" },
          { { "merge", "--base", "plugins/.history", "-o", "plugins/.history",
              "plugins/.history", "theirs" },
            "" },
        };
  const std::vector<std::pair<mode_t, std::string>> permissions = {
    { 0600, "" }, { 0640, "" }, { 0604, "" },
    { 0644, "" }, { 0400, "" }, { 0600, "u:4242:r--,g::---" },
  };
  for (const auto &[mode, acl] : permissions)
    for (const auto &[args, input] : changes)
      {
        SCOPED_TRACE (std::to_string (mode) + " " + acl + " " + args[0]);
        scenario s;
        write_file (s.history_path (), "a\nb\na");
        ASSERT_EQ (chmod (s.history_path ().c_str (), mode), 0);
        if (!acl.empty ()
            && harness::run_quorl (s, "", { "-m", acl, s.history_path () }, {},
                                   "/usr/bin/setfacl")
                       .status
                   != 0)
          {
            std::printf ("[ SKIPPED  ] setfacl does not work here\n");
            continue;
          }
        mode_t before = stat_of (s.history_path ()).st_mode & 07777;
        std::string entries = acl_of (s.history_path ());
        EXPECT_EQ (entries.empty (), acl.empty ());
        write_file (s.work () + "/theirs", "a\nb\na\nt\n");
        ASSERT_EQ (chmod ((s.work () + "/theirs").c_str (), 0600), 0);
        harness::quorl_result r = run_tool (s, args, {}, input);
        EXPECT_EQ (r.err, "");
        EXPECT_EQ (r.status, 0);
        EXPECT_NE (read_file (s.history_path ()), "a\nb\na");
        EXPECT_EQ (stat_of (s.history_path ()).st_mode & 07777, before);
        EXPECT_TRUE (acl_of (s.history_path ()) == entries);
        if (args.size () > 1 && args[1] == "--backup")
          {
            std::string backup = s.history_path () + ".bak";
            EXPECT_EQ (read_file (backup), "a\nb\na");
            EXPECT_EQ (stat_of (backup).st_mode & 07777, 0600u);
            EXPECT_EQ (acl_of (backup), "");
          }
      }
}

// The history's group is kept too, where the user may give it; where not,
// the new history is the user's group's with none of the old group's
// permissions, and the change says so.
TEST (QuorlHistoryAccess, RewritesKeepTheGroupOrSayTheyCouldNot)
{
  if (!runs_here (ROOT))
    return;
  struct
  {
    bool as_other;
    std::string out;
    gid_t gid;
    mode_t mode;
  } cases[] = {
    { false, "plugins/.history: deleted 1 of 2 entries\n", shared_group,
      0640 },
    { true,
      "plugins/.history: deleted 1 of 2 entries\nplugins/.history: the "
      "group gid 4343 could not be kept (Operation not permitted): the new "
      "history's group is gid 4242, its mode 0600, not 0640\n",
      other_id, 0600 },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.as_other);
      scenario s;
      write_file (s.history_path (), "a\nb\n");
      ASSERT_EQ (chmod (s.history_path ().c_str (), 0640), 0);
      uid_t owner = c.as_other ? other_id : 0;
      ASSERT_EQ (lchown (s.history_path ().c_str (), owner, shared_group), 0);
      std::function<void ()> as;
      std::string program = QUORL_HISTORY;
      if (c.as_other)
        {
          ASSERT_EQ (chmod (s.root.c_str (), 0755), 0);
          ASSERT_EQ (lchown (s.work ().c_str (), other_id, other_id), 0);
          ASSERT_EQ (lchown (s.plugins_dir ().c_str (), other_id, other_id),
                     0);
          as = become_other;
          program = copy_of_tool (s);
        }
      harness::quorl_result r
          = run_tool (s, { "delete", "1" }, as, "", program);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
      struct stat st = stat_of (s.history_path ());
      EXPECT_EQ (st.st_gid, c.gid);
      EXPECT_EQ (st.st_mode & 07777, c.mode);
    }
}

// Merge sides named in a folder that others may add names to: a sticky one
// such as /tmp keeps the user's own files from them, one without the
// sticky bit does not, and another account's file is refused anywhere.
TEST (QuorlHistoryAccess, MergeSidesInAStickyFolder)
{
  const std::string merged = "a\nb\nc\n";
  const std::string no_base
      = "quorl-history: merge: without --base, lines that one side took out "
        "may come back from the other\n";
  struct
  {
    const char *what;
    needs need;
    mode_t folder_mode;
    uid_t folder_owner, sides_owner, theirs_owner;
    bool as_other;
    std::string out, err;
    int status;
  } cases[] = {
    { "the user's files in the user's sticky folder", ANYONE, 01777,
      geteuid (), geteuid (), geteuid (), false, merged, no_base, 0 },
    { "the user's files in a folder without the sticky bit", ANYONE, 0777,
      geteuid (), geteuid (), geteuid (), false, "",
      "quorl-history: shared/ours: refused: anyone may add or remove names "
      "in shared (mode 0777), and with no sticky bit rename or remove "
      "yours\n",
      1 },
    { "the user's files in root's sticky folder, as /tmp", ROOT, 01777, 0,
      other_id, other_id, true, merged, no_base, 0 },
    { "root's file in root's sticky folder", ROOT, 01777, 0, other_id, 0, true,
      "",
      "quorl-history: shared/theirs: refused: theirs belongs to root (uid "
      "0), not to you\n",
      1 },
    { "root's files in another account's sticky folder", ROOT, 01777, other_id,
      0, 0, false, "",
      "quorl-history: shared/ours: refused: shared belongs to uid 4242, not "
      "to you or root\n",
      1 },
  };
  for (const auto &c : cases)
    {
      if (!runs_here (c.need))
        continue;
      SCOPED_TRACE (c.what);
      scenario s (false);
      std::string folder = s.work () + "/shared";
      ASSERT_EQ (mkdir (folder.c_str (), 0700), 0);
      write_file (folder + "/ours", "a\nb\n");
      write_file (folder + "/theirs", "a\nc\n");
      for (const auto &[name, owner] : { std::pair{ "ours", c.sides_owner },
                                         { "theirs", c.theirs_owner } })
        {
          // Readable by all, so that another account's file is refused by
          // the rules, not by its mode.
          std::string path = folder + "/" + name;
          ASSERT_EQ (chmod (path.c_str (), 0644), 0);
          ASSERT_EQ (lchown (path.c_str (), owner, owner), 0);
        }
      ASSERT_EQ (lchown (folder.c_str (), c.folder_owner, c.folder_owner), 0);
      ASSERT_EQ (chmod (folder.c_str (), c.folder_mode), 0);
      std::function<void ()> as;
      std::string program = QUORL_HISTORY;
      if (c.as_other)
        {
          ASSERT_EQ (chmod (s.root.c_str (), 0755), 0);
          ASSERT_EQ (chmod (s.work ().c_str (), 0755), 0);
          as = become_other;
          program = copy_of_tool (s);
        }
      harness::quorl_result r = run_tool (
          s, { "merge", "shared/ours", "shared/theirs" }, as, "", program);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
    }
}

} // namespace
