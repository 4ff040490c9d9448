// quorl-history as a user runs it: the built program in a child, in a fresh
// folder per case, with the exact bytes of its output and its exit status.
// The listing is held against the real history.so's builtin on the same
// files; the checks plant what another account would, where the test runs
// as root.
#include "access_harness.h"
#include "tool_harness.h"

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

using harness::copy_of_tool;
using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;
using namespace std::string_literals;

namespace
{

// The expected messages below spell this number out as uid 4242, so a change here has to be made
// in those strings and in the ACL entries too; become_other also takes it as the group id.
constexpr uid_t other_id = 4242;
// A group that the user does not have to itself; it too appears as a literal, gid 4343, in the
// expected messages.
constexpr gid_t shared_group = 4343;

// What the history builtin of the real plug-in lists for S's history,
// without the banner and the count line before it.
std::string
builtin_listing (const scenario &s)
{
  // The builtin runs in a child process and only what it printed comes back, so whatever init sets
  // up stays out of the test process.
  std::string out = harness::run_in_child (s, [] (harness::plugin &p) {
                      p.init ();
                      p.builtin ({ "history" });
                    }).out;
  size_t banner = harness::banner.size ();
  EXPECT_EQ (out.substr (0, banner), harness::banner);
  EXPECT_EQ (out.substr (banner, 7), "Loaded ");
  // Searching from the end of the banner finds the end of the "Loaded " line, and one past it the
  // listing starts. The checks above only record a failure and do not stop; with no newline there,
  // npos + 1 wraps to 0 and the whole output is returned.
  return out.substr (out.find ('\n', banner) + 1);
}

// The last N lines of TEXT.
std::string
last_lines (const std::string &text, size_t n)
{
  // Walks back from the end until it meets newline number N + 1 and keeps what follows it. For
  // "a\nb\nc\n" and N = 2 the newlines at 5 and 3 are passed, the one at 1 stops the walk with
  // start at 2, and "b\nc\n" is left. N = 0 stops at the last newline and gives nothing; a text
  // with fewer lines comes back whole. It counts newlines, so TEXT is taken to end with one.
  size_t start = text.size ();
  for (size_t found = 0; found <= n && start > 0; start--)
    if (text[start - 1] == '\n' && ++found > n)
      break;
  return text.substr (start);
}

// Histories of every kind of byte: lines of random length, some empty, some
// of several thousand bytes, with NUL bytes, carriage returns and bytes that
// are not UTF-8, with and without a last newline.
std::vector<std::string>
generated_histories ()
{
  // A fixed seed, and a generator whose sequence the C++ standard fixes, give the same bytes on
  // each run, so a failure can be repeated.
  std::mt19937 random (19);
  // The NUL is appended as a char of its own because building a string from a plain literal stops
  // at the first NUL. No newline is in the alphabet, so the line count stays what the loop asks
  // for.
  const std::string alphabet
      = std::string ("ls -l make git\t\r\x01\xff\xc3\xa9%\\") + '\0';
  std::vector<std::string> histories;
  for (size_t lines : { 1, 7, 100, 3000 })
    {
      std::string bytes;
      for (size_t l = 0; l < lines; l++)
        {
          // About one line in eight may reach 4999 bytes, the others 29 at most. Either remainder
          // can be 0, which is where empty entries come from.
          size_t length
              = random () % 8 == 0 ? random () % 5000 : random () % 30;
          for (size_t i = 0; i < length; i++)
            bytes += alphabet[random () % alphabet.size ()];
          bytes += '\n';
        }
      histories.push_back (bytes);
      // The same lines once more with an unfinished last one, so four sizes give eight histories.
      histories.push_back (bytes + "last without a newline");
    }
  return histories;
}

TEST (QuorlHistoryList, IsTheBuiltinsListingByteForByte)
{
  std::vector<std::string> histories = generated_histories ();
  // The fixture files go through the same comparison as the generated ones; a file added to that
  // folder is picked up without a change here.
  for (const auto &fixture :
       std::filesystem::directory_iterator (HISTORY_FIXTURES))
    histories.push_back (read_file (fixture.path ()));
  for (const std::string &bytes : histories)
    {
      // Only the first 60 bytes name the failing history, since some run to many thousands of
      // bytes.
      SCOPED_TRACE (bytes.substr (0, 60));
      scenario s;
      plant_history (s.work (), bytes);
      std::string listing = builtin_listing (s);
      // No PATH, the folder that holds plugins and the history file itself must lead to the same
      // listing. The -n expectations are cut from the builtin's full listing, so a line in a short
      // listing has to look just as it does in the whole one.
      const std::vector<std::pair<std::vector<std::string>, std::string>> runs
          = {
              { { "list" }, listing },
              { { "list", s.work () }, listing },
              { { "list", "plugins/.history" }, listing },
              { { "list", "-n", "3" }, last_lines (listing, 3) },
              { { "list", "-n", "0" }, "" },
            };
      for (const auto &[args, expected] : runs)
        {
          harness::quorl_result r = run_tool (s, args);
          EXPECT_EQ (r.out, expected) << args.back ();
          EXPECT_EQ (r.err, "");
          EXPECT_EQ (r.status, 0);
        }
    }
}

// What the test run must have for a case to make sense; run_cases skips a case whose need is not
// met. ANYONE is met in any run, and ROOT_AND_ACLS asks for both conditions.
enum needs
{
  ANYONE,
  ROOT,
  NOT_ROOT,
  ACLS,
  ROOT_AND_ACLS
};

// A folder laid out by PLANT, the tool run with ARGS (as the account that
// AS names, when not null), and what it must print and give.
struct tool_case
{
  // Shown in the skip line and in the trace of a failure, so it is how a case is found in the
  // table.
  const char *what;
  needs need;
  // Returns false when the files could not be laid out; run_cases then fails the test instead of
  // judging the tool on a half-made folder.
  std::function<bool (const scenario &)> plant;
  std::vector<std::string> args;
  // Compared whole, not searched for a part, so an extra line or a missing newline fails the case.
  std::string out, err;
  int status;
  // Runs in the child before the tool starts, so it can change the account or, as the stats cases
  // do with LC_ALL, the environment, without touching the test process. Left empty, nothing is
  // run.
  std::function<void ()> as = {};
};

// Runs the table in order, with a new scenario for each case, so nothing planted for one is seen
// by the next. A case that cannot run here is skipped with a printed line rather than with
// GTEST_SKIP, which would leave the function and mark the whole test skipped. A wrong output or
// status is recorded and the loop goes on, but a failed plant returns at once and leaves the rest
// of the table unrun.
void
run_cases (const std::vector<tool_case> &cases)
{
  bool root = geteuid () == 0;
  // Empty means that ACLs can be used or that no case asks for them; otherwise it holds the reason
  // printed for the cases skipped.
  std::string no_acls;
  if (std::any_of (cases.begin (), cases.end (), [] (const tool_case &c) {
        return c.need == ACLS || c.need == ROOT_AND_ACLS;
      }))
    {
      // Tried once, and only if some case needs ACLs, in a folder made the way the cases' own
      // folders are. The probe folder is gone after this block; only the answer is kept.
      scenario probe;
      no_acls = harness::acls_missing (probe.root);
    }
  for (const tool_case &c : cases)
    {
      bool needs_root = c.need == ROOT || c.need == ROOT_AND_ACLS;
      bool needs_acls = c.need == ACLS || c.need == ROOT_AND_ACLS;
      if ((needs_root && !root) || (c.need == NOT_ROOT && root)
          || (needs_acls && !no_acls.empty ()))
        {
          // Root is looked at first, so a ROOT_AND_ACLS case run without root gives that reason
          // even where ACLs are missing as well. What is left after the two tests is a NOT_ROOT
          // case run as root.
          std::printf ("[ SKIPPED  ] %s: %s\n", c.what,
                       needs_root && !root
                           ? "another account's objects need root"
                       : needs_acls ? no_acls.c_str ()
                                    : "root may write any folder");
          continue;
        }
      SCOPED_TRACE (c.what);
      // Built with false, the scenario has no plugins folder yet: the "no folder" case relies on
      // that, and so does plugins(), whose mkdir fails on a name already there.
      scenario s (false);
      ASSERT_TRUE (c.plant (s)) << "could not plant";
      // Whenever a case has an AS, even one that only sets a variable, the tool run is the copy
      // that copy_of_tool makes for this scenario; otherwise it is the built program itself.
      harness::quorl_result r
          = run_tool (s, c.args, c.as, "",
                      c.as ? copy_of_tool (s) : std::string (QUORL_HISTORY));
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
    }
}

// The working folder's plugins, with MODE.
bool
plugins (const scenario &s, mode_t mode = 0700)
{
  // The umask takes bits away from the mode given to mkdir, so chmod sets the exact one. The cases
  // with 0777 or 0755 need that, as the mode is part of what is judged and printed. Returns false
  // if the folder exists already.
  return mkdir (s.plugins_dir ().c_str (), 0700) == 0
         && chmod (s.plugins_dir ().c_str (), mode) == 0;
}

// Writes the history and then sets its exact mode, whatever the umask. The file lies in the
// plugins folder, so the cases call plugins() first; && keeps that order and stops at the first
// failure.
bool
history (const scenario &s, const std::string &bytes, mode_t mode = 0600)
{
  write_file (s.history_path (), bytes);
  return chmod (s.history_path ().c_str (), mode) == 0;
}

bool
give_away (const std::string &path, uid_t uid, gid_t gid)
{
  // lchown acts on a symbolic link itself where chown would follow it. The cases with another
  // account's link depend on this: the link changes hands and its target stays the user's. Giving
  // a file to another uid takes root.
  return lchown (path.c_str (), uid, gid) == 0;
}

// In the child, before the tool starts: become another account.
void
become_other ()
{
  // The order matters: the groups can be dropped only while the process is still root, so setuid
  // comes last. If a step fails, the child ends with 125, a status no case expects, instead of
  // running the tool as the wrong account.
  if (setgroups (0, nullptr) != 0 || setgid (other_id) != 0
      || setuid (other_id) != 0)
    _exit (125);
}

// The start of the report on a history in ./plugins that is used; the entry count follows it.
const std::string used = "plugins/.history: used by the plug-in, ";

TEST (QuorlHistoryCheck, SaysWhyAHistoryIsOrIsNotUsed)
{
  // Seven lines: 1 "ok", 2 with a NUL, 3 ending in a carriage return, 4 with a lone 0xE9, which
  // UTF-8 does not allow, 5 of 5000 bytes, over the 4096 reported, 6 with a second carriage
  // return, and 7 without a newline. The length 12 is given because the literal holds a NUL and
  // would otherwise end at "a".
  const std::string odd = std::string ("ok\na\0b\ndos\r\n", 12) + "caf\xe9\n"
                          + std::string (5000, 'x') + "\n"
                          + "dos again\r\nlast";
  // The status carries the verdict: 0 for a history that is used with nothing to report, or that
  // can still be made; 1 for a refusal, for a missing folder and also for a used history with
  // findings. A verdict goes to standard output; only the path that does not exist is reported on
  // standard error.
  run_cases ({
      { "no folder",
        ANYONE,
        [] (const scenario &) { return true; },
        { "check" },
        "plugins/.history: no folder plugins\n",
        "",
        1 },
      { "no history yet",
        ANYONE,
        [] (const scenario &s) { return plugins (s); },
        { "check" },
        "plugins/.history: no history yet: the plug-in makes .history at the "
        "first line typed\n",
        "",
        0 },
      { "no history, in a folder the user may not write",
        NOT_ROOT,
        [] (const scenario &s) { return plugins (s, 0500); },
        { "check" },
        "plugins/.history: no history, and the plug-in cannot make .history: "
        "Permission denied\n",
        "",
        1 },
      { "a plain history",
        ANYONE,
        [] (const scenario &s) { return plugins (s) && history (s, "ls\n"); },
        { "check" },
        used + "1 entry\n",
        "",
        0 },
      { "what a user may not expect",
        ANYONE,
        [odd] (const scenario &s) { return plugins (s) && history (s, odd); },
        { "check" },
        used + "7 entries\n"
            + "plugins/.history: a NUL byte, where the entry ends: line 2\n"
              "plugins/.history: a carriage return before the newline, which "
              "the entry keeps: 2 lines, the first line 3\n"
              "plugins/.history: invalid UTF-8: line 4\n"
              "plugins/.history: longer than 4096 bytes: line 5\n"
              "plugins/.history: no newline at the end: line 7\n",
        "",
        1 },
      { "a history file given by its path, under other names",
        ANYONE,
        [] (const scenario &s) {
          // The comma operator lets write_file stand inside the && chain, where the result of
          // chmod is what counts. Mode 0600 keeps the file free of findings, and the report must
          // name the path as it was given, not plugins/.history.
          return mkdir ((s.work () + "/saved").c_str (), 0700) == 0
                 && (write_file (s.work () + "/saved/old", "ls\nls\n"),
                     chmod ((s.work () + "/saved/old").c_str (), 0600) == 0);
        },
        { "check", "saved/old" },
        "saved/old: used by the plug-in, 2 entries\n",
        "",
        0 },
      { "no such path",
        ANYONE,
        [] (const scenario &) { return true; },
        { "check", "nothing" },
        "",
        "quorl-history: nothing: No such file or directory\n",
        1 },
      { "a file where the folder goes",
        ANYONE,
        [] (const scenario &s) {
          write_file (s.plugins_dir (), "");
          return true;
        },
        { "check" },
        "plugins/.history: refused: plugins is not a folder\n",
        "",
        1 },
      { "a folder anyone may write",
        ANYONE,
        [] (const scenario &s) {
          // The file keeps its 0600, so only the folder can be the cause of the refusal; the next
          // case turns this round, with a private folder and an open file.
          return plugins (s, 0777) && history (s, "ls\n");
        },
        { "check" },
        "plugins/.history: refused: anyone may add or remove names in plugins "
        "(mode 0777)\n",
        "",
        1 },
      { "a file anyone may write",
        ANYONE,
        [] (const scenario &s) {
          return plugins (s) && history (s, "ls\n", 0666);
        },
        { "check" },
        "plugins/.history: refused: anyone may write .history (mode 0666)\n",
        "",
        1 },
      { "a FIFO",
        ANYONE,
        [] (const scenario &s) {
          // Nothing ever opens the writing end, so a tool that opened this FIFO for reading in the
          // ordinary blocking way would hang here instead of reporting it.
          return plugins (s) && mkfifo (s.history_path ().c_str (), 0600) == 0;
        },
        { "check" },
        "plugins/.history: refused: .history is a FIFO, not a regular file\n",
        "",
        1 },
      { "a folder in the file's place",
        ANYONE,
        [] (const scenario &s) {
          return plugins (s) && mkdir (s.history_path ().c_str (), 0700) == 0;
        },
        { "check" },
        "plugins/.history: refused: .history is a folder, not a regular "
        "file\n",
        "",
        1 },
      { "the user's link to a device",
        ANYONE,
        [] (const scenario &s) {
          // The link is the user's own, so its owner is no ground for refusal; the message has to
          // tell what the link leads to.
          return plugins (s)
                 && symlink ("/dev/null", s.history_path ().c_str ()) == 0;
        },
        { "check" },
        "plugins/.history: refused: .history is a link to a character "
        "device, not a regular file\n",
        "",
        1 },
      { "the user's link to a link",
        ANYONE,
        [] (const scenario &s) {
          // Builds .history -> hop -> real, with relative targets that resolve inside plugins. The
          // chain does end at the user's own regular file, so it is the second link alone that
          // must bring the refusal.
          return plugins (s) && history (s, "ls\n")
                 && rename (s.history_path ().c_str (),
                            (s.plugins_dir () + "/real").c_str ())
                        == 0
                 && symlink ("real", (s.plugins_dir () + "/hop").c_str ()) == 0
                 && symlink ("hop", s.history_path ().c_str ()) == 0;
        },
        { "check" },
        "plugins/.history: refused: .history is a link to a link, not a "
        "regular file\n",
        "",
        1 },
      { "a second name",
        ANYONE,
        [] (const scenario &s) {
          // The second name lies outside plugins, so it shows only in the file's link count of 2,
          // not in a listing of the folder.
          return plugins (s) && history (s, "ls\n")
                 && link (s.history_path ().c_str (),
                          (s.work () + "/copy").c_str ())
                        == 0;
        },
        { "check" },
        "plugins/.history: refused: .history has 2 names (hard links); the "
        "plug-in uses a file with one only\n",
        "",
        1 },
      { "another account's file",
        ROOT,
        [] (const scenario &s) {
          // The mode is 0600 and the folder is the user's, which leaves the owner of the file as
          // the one thing to refuse. The bytes are written before the file is given away.
          return plugins (s) && history (s, "planted\n")
                 && give_away (s.history_path (), other_id, other_id);
        },
        { "check" },
        "plugins/.history: refused: .history belongs to uid 4242, not to "
        "you\n",
        "",
        1 },
      { "another account's folder",
        ROOT,
        [] (const scenario &s) {
          // The history inside stays the user's and 0755 lets only the owner write, so the refusal
          // can come only from who owns the folder.
          return plugins (s, 0755) && history (s, "mine\n")
                 && give_away (s.plugins_dir (), other_id, other_id);
        },
        { "check" },
        "plugins/.history: refused: plugins belongs to uid 4242, not to you "
        "or root\n",
        "",
        1 },
      { "another account's link to the user's file",
        ROOT,
        [] (const scenario &s) {
          // The target is made by the user and stays so; only the link is given away. A check that
          // looked at the target alone would find nothing wrong with its owner.
          write_file (s.work () + "/mine", "ls\n");
          return plugins (s)
                 && symlink ("../mine", s.history_path ().c_str ()) == 0
                 && give_away (s.history_path (), other_id, other_id);
        },
        { "check" },
        "plugins/.history: refused: .history is a symbolic link that uid "
        "4242 made\n",
        "",
        1 },
      { "another account's link to the user's folder",
        ROOT,
        [] (const scenario &s) {
          // The same with the folder: the link called plugins changes hands while the folder it
          // leads to remains the user's. No history is needed, as the refusal concerns the folder.
          return mkdir ((s.work () + "/mine").c_str (), 0700) == 0
                 && symlink ("mine", s.plugins_dir ().c_str ()) == 0
                 && give_away (s.plugins_dir (), other_id, other_id);
        },
        { "check" },
        "plugins/.history: refused: plugins is a symbolic link that uid 4242 "
        "made\n",
        "",
        1 },
      { "a file its group, which others share, may write",
        ROOT,
        [] (const scenario &s) {
          // The owner is kept and only the group changes, so the write bit for the group in 0660
          // is what is judged.
          return plugins (s) && history (s, "ls\n", 0660)
                 && give_away (s.history_path (), geteuid (), shared_group);
        },
        { "check" },
        "plugins/.history: refused: the group gid 4343, not yours alone, may "
        "write .history (mode 0660)\n",
        "",
        1 },
      { "root's history, checked by another account",
        ROOT,
        [] (const scenario &s) {
          // The scenario's folders are opened to 0755 so that uid 4242 can walk down to the
          // history and read it; otherwise the tool would fail before it came to judge the owner.
          // Here plugins belongs to root too and is accepted, while the file is refused: a folder
          // may be root's, a history must be the caller's own.
          return chmod (s.root.c_str (), 0755) == 0
                 && chmod (s.work ().c_str (), 0755) == 0 && plugins (s, 0755)
                 && history (s, "ls\n", 0644);
        },
        { "check" },
        "plugins/.history: refused: .history belongs to root (uid 0), not to "
        "you\n",
        "",
        1,
        become_other },
  });
}

// An ACL entry that lets another account write is named in the refusal; one
// that lets another account read, like a mode that does, is a finding of a
// history still used. So is the user's own group, which is not the user's
// alone once another account has it as its primary group.
TEST (QuorlHistoryCheck, NamesWhatLetsAnotherAccountIn)
{
  using harness::setfacl;
  // Makes a plant that lays out plugins and a history with MODE and then adds ENTRY to one of the
  // two. setfacl -m recalculates the mask to cover the new entry, so the entry takes effect even
  // on a file made with 0600. ENTRY is kept as a pointer, which is fine for the string literals
  // passed here.
  auto with_acl = [] (const char *entry, bool on_folder, mode_t mode = 0600) {
    return [=] (const scenario &s) {
      return plugins (s) && history (s, "ls\n", mode)
             && setfacl ({ "-m", entry,
                           on_folder ? s.plugins_dir () : s.history_path () });
    };
  };
  // Write access for somebody else, to the folder or to the file, is a refusal. Read access leaves
  // the history in use and adds a line with the chmod that ends it. Both give status 1.
  run_cases ({
      { "a named user who may write the folder",
        ACLS,
        with_acl ("u:4242:rwx", true),
        { "check" },
        "plugins/.history: refused: the ACL entry user:4242:rwx lets uid "
        "4242 add or remove names in plugins\n",
        "",
        1 },
      { "a named group that may write the file",
        ACLS,
        with_acl ("g:4343:rw-", false),
        { "check" },
        "plugins/.history: refused: the ACL entry group:4343:rw- lets the "
        "group gid 4343 write .history\n",
        "",
        1 },
      { "the file's own group, which others share, beside a named user who "
        "may read",
        ROOT_AND_ACLS,
        [with_acl] (const scenario &s) {
          // Once a file has an ACL, the group bits of its mode show the mask and no longer the
          // rights of its own group. The message must therefore quote the entry group::rw- and not
          // the mode 0660. The named user 4245 may only read, so the refusal has to come from the
          // group.
          return with_acl ("u:4245:r--", false, 0660) (s)
                 && give_away (s.history_path (), geteuid (), shared_group);
        },
        { "check" },
        "plugins/.history: refused: the ACL entry group::rw- lets the group "
        "gid 4343 write .history\n",
        "",
        1 },
      { "a named user who may read the file",
        ACLS,
        with_acl ("u:4242:r--", false),
        { "check" },
        used + "1 entry\n"
            + "plugins/.history: readable by other accounts: the ACL entry "
              "user:4242:r-- lets uid 4242 read .history: chmod 600 "
              "plugins/.history keeps it yours alone\n",
        "",
        1 },
      { "a file anyone may read",
        ANYONE,
        [] (const scenario &s) {
          // Compare the 0666 of the table before: without the write bit for others the same file
          // is used, and being readable is only a finding.
          return plugins (s) && history (s, "ls\n", 0644);
        },
        { "check" },
        used + "1 entry\n"
            + "plugins/.history: readable by other accounts: anyone may read "
              ".history (mode 0644): chmod 600 plugins/.history keeps it "
              "yours alone\n",
        "",
        1 },
      { "a file its group, which others share, may read",
        ROOT,
        [] (const scenario &s) {
          return plugins (s) && history (s, "ls\n", 0640)
                 && give_away (s.history_path (), geteuid (), shared_group);
        },
        { "check" },
        used + "1 entry\n"
            + "plugins/.history: readable by other accounts: the group gid "
              "4343, not yours alone, may read .history (mode 0640): chmod "
              "600 plugins/.history keeps it yours alone\n",
        "",
        1 },
  });

  // The rest of this test needs a primary group that is the user's alone to begin with. The table
  // above has run by now, so a skip here does not lose its checks.
  if (!harness::has_private_group ())
    GTEST_SKIP () << "the user has no private group";
  scenario s (false);
  ASSERT_TRUE (plugins (s, 0700) && history (s, "ls\n"));
  // The group is set outright because a new folder can take its group from a parent with the
  // set-group-ID bit instead of from the user.
  ASSERT_EQ (
      chown (s.plugins_dir ().c_str (), geteuid (), harness::primary_group ()),
      0);
  ASSERT_EQ (chmod (s.plugins_dir ().c_str (), 0775), 0);
  // The child cannot hand a variable back to the test, so it leaves the reason for a skip in this
  // file and tells of it by its exit status.
  std::string why_path = s.root + "/why";
  // The hook runs in the child, ahead of the tool, and sets up a second account whose primary
  // group is the user's. When that cannot be done it gets a reason back and leaves with 77, so the
  // tool does not run and its output is not mistaken for a verdict.
  harness::quorl_result r = run_tool (s, { "check" }, [&] {
    std::string why = harness::with_primary_group_member (s.root);
    if (!why.empty ())
      {
        write_file (why_path, why);
        _exit (77);
      }
  });
  if (r.status == 77)
    GTEST_SKIP () << read_file (why_path);
  // This group has a name, and the message is expected to use it, where group 4343 above appears
  // as a bare gid.
  std::string own = getgrgid (harness::primary_group ())->gr_name;
  EXPECT_EQ (r.out, "plugins/.history: refused: the group " + own
                        + ", not yours alone, may add or remove names in "
                          "plugins (mode 0775)\n");
  EXPECT_EQ (r.status, 1);
}

// A history of every kind of line to search: repeats, another case, a NUL
// hiding the rest of its line, a carriage return, bytes that are not UTF-8
// and a line of more than 1 MiB.
const std::string long_text
    = "echo " + std::string (1536 << 10, 'x') + " needle";
// The entry numbers expected below are: 1 ls -l, 2 git status, 3 make, 4 git commit, 5 ls -l, 6
// echo café, 7 cat, 8 GIT log, 9 a with the hidden rest, 10 dos, 11 long_text, 12 git status. A
// line added in the middle shifts the numbers after it. It must stay below long_text, as globals
// in one file are initialized in order. The 13 carries the NUL into the string.
const std::string searched
    = "ls -l\ngit status\nmake\ngit commit -m 'fix'\nls -l\necho caf\xc3\xa9\n"
      "cat \xff\xfe file\nGIT log\n"
      + std::string ("a\0git hidden\n", 13) + "dos\r\n" + long_text
      + "\ngit status\n";

// What a fuzzy finder is given: repeats, an empty entry, a NUL hiding the
// rest of its line, a carriage return and bytes that are not UTF-8.
const std::string finder_fodder
    = "ls\ngit status\necho caf\xc3\xa9 \xff\xfe\n\nls\na\0hidden\ndos\r\n"
      "multi\n"s;

TEST (QuorlHistorySearch, FindsTheMatchingEntriesNewestFirst)
{
  // Makes a plant for a history of these bytes. The lambda copies them, since the argument is
  // often a temporary that is gone when run_cases calls the plant. With finder_fodder there are
  // eight entries; newest first and each text once they are multi, dos with its carriage return,
  // a, ls, the empty one, echo and git status: the older ls, entry 1, is left out.
  auto holding = [] (const std::string &bytes) {
    return [bytes] (const scenario &s) {
      plant_history (s.work (), bytes);
      return true;
    };
  };
  auto with = holding (searched);
  const std::string none = "";
  // Status 0 means a hit, 1 no hit or no history, 2 a wrong command line. "git" hits 12, 4 and 2:
  // entry 8 differs in case, and in entry 9 it comes after the NUL, where the entry has ended.
  // --unique keeps the newest copy, so 2 gives way to 12. In a regular expression a dot does not
  // match a byte that is not UTF-8, so "^cat .. file$" misses entry 7, yet "f.le" still finds it
  // further along the line.
  run_cases ({
      { "fixed",
        ANYONE,
        with,
        { "search", "git" },
        "12]\tgit status\n4]\tgit commit -m 'fix'\n2]\tgit status\n",
        "",
        0 },
      { "fixed, each text once",
        ANYONE,
        with,
        { "search", "--unique", "git" },
        "12]\tgit status\n4]\tgit commit -m 'fix'\n",
        "",
        0 },
      { "fixed, ignoring case",
        ANYONE,
        with,
        { "search", "-i", "git" },
        "12]\tgit status\n8]\tGIT log\n4]\tgit commit -m 'fix'\n2]\tgit "
        "status\n",
        "",
        0 },
      { "ignoring case beyond ASCII",
        ANYONE,
        with,
        { "search", "-i", "CAF\xc3\x89" },
        "6]\techo caf\xc3\xa9\n",
        "",
        0 },
      { "a prefix",
        ANYONE,
        with,
        { "search", "--prefix", "git" },
        "12]\tgit status\n4]\tgit commit -m 'fix'\n2]\tgit status\n",
        "",
        0 },
      { "a prefix that is inside entries only",
        ANYONE,
        with,
        { "search", "--prefix", "status" },
        none,
        "",
        1 },
      { "a regular expression",
        ANYONE,
        with,
        { "search", "--regex", "^git (status|log)$" },
        "12]\tgit status\n2]\tgit status\n",
        "",
        0 },
      { "a regular expression, ignoring case, each text once",
        ANYONE,
        with,
        { "search", "--regex", "-i", "--unique", "^git (status|log)$" },
        "12]\tgit status\n8]\tGIT log\n",
        "",
        0 },
      { "NUL-ended hits",
        ANYONE,
        with,
        { "search", "-0", "ma" },
        std::string ("3]\tmake\0", 8),
        "",
        0 },
      { "texts alone",
        ANYONE,
        with,
        { "search", "--text", "git" },
        "git status\ngit commit -m 'fix'\ngit status\n",
        "",
        0 },
      { "texts alone, NUL-ended, each once, whatever bytes they hold",
        ANYONE,
        holding (finder_fodder),
        { "search", "--text", "-0", "--unique", "" },
        "multi\0dos\r\0a\0ls\0\0echo caf\xc3\xa9 \xff\xfe\0git status\0"s,
        "",
        0 },
      { "UTF-8 by bytes",
        ANYONE,
        with,
        { "search", "caf\xc3\xa9" },
        "6]\techo caf\xc3\xa9\n",
        "",
        0 },
      { "bytes that are not UTF-8, as they are",
        ANYONE,
        with,
        { "search", "\xff" },
        "7]\tcat \xff\xfe file\n",
        "",
        0 },
      { "a regular expression meets bytes that are not UTF-8",
        ANYONE,
        with,
        { "search", "--regex", "^cat .. file$" },
        none,
        "",
        1 },
      { "a line of more than 1 MiB",
        ANYONE,
        with,
        { "search", "needle" },
        "11]\t" + long_text + "\n",
        "",
        0 },
      { "a line of more than 1 MiB, by a regular expression",
        ANYONE,
        with,
        { "search", "--regex", "x+ needle$" },
        "11]\t" + long_text + "\n",
        "",
        0 },
      { "nothing after a NUL byte",
        ANYONE,
        with,
        { "search", "hidden" },
        none,
        "",
        1 },
      { "nothing after a NUL byte, by a regular expression",
        ANYONE,
        with,
        { "search", "--regex", "git h.dden" },
        none,
        "",
        1 },
      { "a regular expression after bytes that are not UTF-8",
        ANYONE,
        with,
        { "search", "--regex", "f.le" },
        "7]\tcat \xff\xfe file\n",
        "",
        0 },
      { "hits in the first line and in a last one without its newline",
        ANYONE,
        holding ("git a\nls\ngit b"),
        { "search", "git" },
        "3]\tgit b\n1]\tgit a\n",
        "",
        0 },
      { "the same by a regular expression, anchored at both ends",
        ANYONE,
        holding ("git a\nls\ngit b"),
        { "search", "--regex", "^git .$" },
        "3]\tgit b\n1]\tgit a\n",
        "",
        0 },
      { "an empty entry",
        ANYONE,
        holding ("a\n\nb\n"),
        { "search", "--regex", "^$" },
        "2]\t\n",
        "",
        0 },
      { "a fixed pattern across a newline is in no entry",
        ANYONE,
        holding ("xa\nby\n"),
        { "search", "a\nb" },
        none,
        "",
        1 },
      { "$ at the end of an entry that a NUL ends early",
        ANYONE,
        holding (std::string ("ls\0 -l\nmake ls\n", 15)),
        { "search", "--regex", "ls$" },
        "2]\tmake ls\n1]\tls\n",
        "",
        0 },
      { "lookaround sees the edges of the entry, not the lines beside it",
        ANYONE,
        holding ("ls\ngit status\n"),
        { "search", "--regex", "(?<!\\s)git|status(?!\\s)" },
        "2]\tgit status\n",
        "",
        0 },
      { "a line of more than 1 MiB up to its end, by a regular expression",
        ANYONE,
        holding (long_text + "\nls\n"),
        { "search", "--regex", "x+ needle$" },
        "1]\t" + long_text + "\n",
        "",
        0 },
      { "a carriage return",
        ANYONE,
        with,
        { "search", "\r" },
        "10]\tdos\r\n",
        "",
        0 },
      { "a history given by its path",
        ANYONE,
        with,
        { "search", "--unique", "git", "plugins/.history" },
        "12]\tgit status\n4]\tgit commit -m 'fix'\n",
        "",
        0 },
      { "a PATTERN that starts with -",
        ANYONE,
        with,
        { "search", "--", "-m" },
        "4]\tgit commit -m 'fix'\n",
        "",
        0 },
      { "no history",
        ANYONE,
        [] (const scenario &) { return true; },
        { "search", "git" },
        none,
        "quorl-history: plugins/.history: no folder plugins\n",
        1 },
      { "a wrong regular expression",
        ANYONE,
        with,
        { "search", "--regex", "(" },
        none,
        "quorl-history: search: missing closing parenthesis at offset 1 of "
        "the pattern (see quorl-history search --help)\n",
        2 },
      { "--root without --all",
        ANYONE,
        with,
        { "search", "--root", "x", "git" },
        none,
        "quorl-history: search: --root goes with --all (see quorl-history "
        "search --help)\n",
        2 },
  });
}

// Histories under a tree: one deep down, one refused, a plugins folder with
// no history yet, one inside a plugins folder and one behind a symbolic link,
// which the walk must not reach, each written at its own time.
bool
plant_tree (const scenario &s)
{
  // The tree sits one level below the working folder, which leaves room beside it for a folder
  // that only the symbolic link leads to.
  const std::string home = s.work () + "/home";
  // Folder, bytes and time of writing. The times put a, e, deep and b/c in descending order, which
  // differs from the order of their paths, so sorting by the wrong one shows. The two histories
  // that must stay out have the latest time and would come first if they were reached. The row
  // with ".." needs home to exist, which the rows before it see to.
  const std::vector<std::tuple<std::string, std::string, time_t>> trees = {
    { "/a", "echo a1\necho a2\n", 4000 },
    { "/e", "echo e\necho a2\n", 3000 },
    { "/deep/1/2/3/4/5/6/7/8", "echo deep\n", 2000 },
    { "/b/c", "echo c\n", 1000 },
    { "/e/plugins/f", "echo inside plugins\n", 5000 },
    { "/../outside", "echo outside\n", 5000 },
  };
  for (const auto &[folder, bytes, written] : trees)
    {
      plant_history (home + folder, bytes);
      // Set after the file is written, because writing would move the time on again.
      timespec times[2] = { { written, 0 }, { written, 0 } };
      utimensat (AT_FDCWD, (home + folder + "/plugins/.history").c_str (),
                 times, 0);
    }
  // Sits above b/c and is made refusable further down with mode 0666: the walk must refuse this
  // history and still go on to the one below it.
  plant_history (home + "/b", "echo planted\n");
  // d has a plugins folder without a history, and h has no plugins at all, so a search that starts
  // in h must come back empty.
  std::filesystem::create_directories (home + "/d/plugins");
  std::filesystem::create_directories (home + "/h/nothing");
  // The mode from create_directories depends on the umask; 0700 makes sure that d is reported as
  // having no history yet and is not refused for its folder. The target of the link g is read from
  // home, so it leads to the outside folder planted above.
  return chmod ((home + "/d/plugins").c_str (), 0700) == 0
         && chmod ((home + "/b/plugins/.history").c_str (), 0666) == 0
         && symlink ("../outside", (home + "/g").c_str ()) == 0;
}

TEST (QuorlHistoryFind, WalksATreeForItsHistories)
{
  // The entry count, then the folder that holds plugins, in the order of the paths.
  const std::string found = "2\thome/a\n"
                            "1\thome/b/c\n"
                            "1\thome/deep/1/2/3/4/5/6/7/8\n"
                            "2\thome/e\n";
  auto tree = [] (const scenario &s) { return plant_tree (s); };
  // A ROOT given as a relative path heads the names as it was typed, and "home/" prints the same
  // as "home". --unique works across histories: e also has "echo a2", but a was written later and
  // has shown it already. For stats, 2 + 2 + 1 + 1 make 6 entries, 5 of them distinct, so 1 in 6
  // repeats, or 16.7%.
  run_cases ({
      { "the histories the plug-in would use",
        ANYONE,
        tree,
        { "find", "home" },
        found,
        "",
        0 },
      { "and the folders it would refuse",
        ANYONE,
        tree,
        { "find", "--all", "home/" },
        "2\thome/a\n"
        "-\thome/b\trefused: anyone may write .history (mode 0666)\n"
        "1\thome/b/c\n"
        "-\thome/d\tno history yet: the plug-in makes .history at the first "
        "line typed\n"
        "1\thome/deep/1/2/3/4/5/6/7/8\n"
        "2\thome/e\n",
        "",
        0 },
      { "nothing under a folder",
        ANYONE,
        tree,
        { "find", "home/h" },
        "",
        "",
        1 },
      { "search --all, the latest written first",
        ANYONE,
        tree,
        { "search", "--all", "--root", "home", "echo" },
        "home/a\t2]\techo a2\n"
        "home/a\t1]\techo a1\n"
        "home/e\t2]\techo a2\n"
        "home/e\t1]\techo e\n"
        "home/deep/1/2/3/4/5/6/7/8\t1]\techo deep\n"
        "home/b/c\t1]\techo c\n",
        "",
        0 },
      { "search --all, each text once",
        ANYONE,
        tree,
        { "search", "--all", "--unique", "--root", "home", "a" },
        "home/a\t2]\techo a2\nhome/a\t1]\techo a1\n",
        "",
        0 },
      { "search --all, the texts alone",
        ANYONE,
        tree,
        { "search", "--all", "--text", "--root", "home", "a2" },
        "echo a2\necho a2\n",
        "",
        0 },
      { "stats --all",
        ANYONE,
        tree,
        { "stats", "--all", "--root", "home" },
        "histories: 4\nentries: 6\ndistinct: 5\nrepeats: 16.7%\ncommands:\n"
        "  echo 6 "
            + std::string (40, '#') + "\n",
        "",
        0,
        [] () { setenv ("LC_ALL", "C", 1); } },
  });
}

TEST (QuorlHistoryFind, WalksHomeByDefault)
{
  scenario s (false);
  ASSERT_TRUE (plant_tree (s));
  std::string home = s.work () + "/home";
  // HOME is changed in the child alone. Without a ROOT the walk starts there, and the folders are
  // printed with the full path that HOME holds.
  auto in_home = [&home] () { setenv ("HOME", home.c_str (), 1); };
  harness::quorl_result r = run_tool (s, { "find" }, in_home);
  EXPECT_EQ (r.out, "2\t" + home + "/a\n1\t" + home + "/b/c\n1\t" + home
                        + "/deep/1/2/3/4/5/6/7/8\n2\t" + home + "/e\n");
  EXPECT_EQ (r.status, 0);
  r = run_tool (s, { "search", "--all", "-0", "deep" }, in_home);
  // The closing NUL is added as a string of one char, since a NUL in the plain literal would be
  // dropped with all that follows it.
  EXPECT_EQ (r.out, home + "/deep/1/2/3/4/5/6/7/8\t1]\techo deep"
                        + std::string (1, '\0'));
  EXPECT_EQ (r.status, 0);
}

// Draws N full blocks. The character takes three bytes in UTF-8, so it cannot be repeated with the
// fill constructor of std::string, as the '#' bars are.
std::string
blocks (int n)
{
  std::string drawn;
  for (int i = 0; i < n; i++)
    drawn += "█";
  return drawn;
}

TEST (QuorlHistoryStats, CountsEntriesRepeatsAndCommands)
{
  // Eight entries with one repeated text, so 7 are distinct and 1 in 8, 12.5%, repeats. The blanks
  // before make are not part of the command, and the empty entry counts as an entry but adds no
  // command.
  auto with = [] (const scenario &s) {
    plant_history (s.work (), "git status\ngit commit\nls -l\nls -l\n"
                              "  make\ngit push\n\nvim x\n");
    return true;
  };
  const std::string counts
      = "entries: 8\ndistinct: 7\nrepeats: 12.5%\ncommands:\n";
  // The largest count gets a bar of 40 cells and the others a share of it. ls has 2/3 of 40, or
  // 26.67: rounded to 27 '#', or to 213 eighths, which is 26 full blocks and a 5/8 one. make has
  // 13.33: 13 '#', or 107 eighths, 13 blocks and a 3/8 one. LC_ALL, set in the child, decides
  // which form is drawn.
  run_cases ({
      { "in words and '#'",
        ANYONE,
        with,
        { "stats" },
        counts + "  git  3 " + std::string (40, '#') + "\n" + "  ls   2 "
            + std::string (27, '#') + "\n" + "  make 1 "
            + std::string (13, '#') + "\n" + "  vim  1 "
            + std::string (13, '#') + "\n",
        "",
        0,
        [] () { setenv ("LC_ALL", "C", 1); } },
      { "in eighths of a block, in UTF-8",
        ANYONE,
        with,
        { "stats" },
        counts + "  git  3 " + blocks (40) + "\n" + "  ls   2 " + blocks (26)
            + "▋\n" + "  make 1 " + blocks (13) + "▍\n" + "  vim  1 "
            + blocks (13) + "▍\n",
        "",
        0,
        [] () { setenv ("LC_ALL", "C.UTF-8", 1); } },
      { "an empty history",
        ANYONE,
        [] (const scenario &s) {
          // With no entries the share of repeats must come out as 0.0% although there is nothing
          // to divide by, and the commands heading is left out.
          plant_history (s.work (), "");
          return true;
        },
        { "stats" },
        "entries: 0\ndistinct: 0\nrepeats: 0.0%\n",
        "",
        0 },
      { "a PATH with --all",
        ANYONE,
        with,
        { "stats", "--all", "." },
        "",
        "quorl-history: stats: --all takes no PATH: give --root ROOT (see "
        "quorl-history stats --help)\n",
        2 },
  });
}

TEST (QuorlHistory, ConventionsOfACommandLineTool)
{
  // No history is planted on purpose: a mistake in the command line must be reported with status 2
  // even where there is no plugins folder to read.
  auto nothing = [] (const scenario &) { return true; };
  // The hint at the end names the help of the command once one is known, and the program's own
  // help before that. In the last case -3 is taken as the value of -n and refused as a number, not
  // read as an unknown option.
  run_cases ({
      { "--version",
        ANYONE,
        nothing,
        { "--version" },
        "quorl-history 1.0.0\n",
        "",
        0 },
      { "no command",
        ANYONE,
        nothing,
        {},
        "",
        "quorl-history: a COMMAND is needed (see quorl-history --help)\n",
        2 },
      { "an unknown command",
        ANYONE,
        nothing,
        { "frob" },
        "",
        "quorl-history: no command frob (see quorl-history --help)\n",
        2 },
      { "an unknown option",
        ANYONE,
        nothing,
        { "list", "--bogus" },
        "",
        "quorl-history: list: unknown option --bogus (see quorl-history list "
        "--help)\n",
        2 },
      { "an option without its value",
        ANYONE,
        nothing,
        { "list", "-n" },
        "",
        "quorl-history: list: -n needs a value (see quorl-history list "
        "--help)\n",
        2 },
      { "a count that is not one",
        ANYONE,
        nothing,
        { "list", "-n", "-3" },
        "",
        "quorl-history: list: -n takes a number of entries, not '-3' (see "
        "quorl-history list --help)\n",
        2 },
  });
  // Every command's help names the command and every option it takes.
  const std::vector<std::vector<std::string>> helps = {
    { "list", "-n" },
    { "search", "--fixed", "--prefix", "--regex", "-i", "--unique", "-0",
      "--all", "--root" },
    { "find", "--all" },
    { "check" },
    { "stats", "--all", "--root" },
    { "delete", "--last", "--match", "--fixed", "--regex", "-i", "--file",
      "--dry-run", "--backup" },
    { "redact", "--with", "--fixed", "--regex", "-i", "--file", "--dry-run",
      "--backup" },
    { "dedupe", "--keep", "--file", "--dry-run", "--backup" },
    { "repair", "--file", "--dry-run", "--backup" },
    { "import", "plain", "bash", "zsh", "fish", "json", "--file", "--dry-run",
      "--backup" },
    { "export", "--format", "--file" },
    { "merge", "--base", "-o", "--union", "--dry-run", "--backup" },
    { "merge-driver", "--union", ".gitattributes", "merge.quorl-history" },
  };
  scenario s;
  std::string program = run_tool (s, { "--help" }).out;
  for (const std::vector<std::string> &help : helps)
    {
      harness::quorl_result r = run_tool (s, { help[0], "--help" });
      EXPECT_EQ (r.status, 0);
      EXPECT_EQ (r.out.find ("Usage: quorl-history " + help[0]), 0u);
      EXPECT_NE (program.find ("  " + help[0]), std::string::npos);
      // The words are looked for anywhere in the help, so the lists can also hold things that are
      // not options, such as the format names of import or .gitattributes.
      for (const std::string &option : help)
        EXPECT_NE (r.out.find (option), std::string::npos) << option;
    }
}

// At a terminal the matches are highlighted; the cases above, in a pipe,
// show that nothing is added there.
TEST (QuorlHistorySearch, HighlightsMatchesAtATerminalOnly)
{
  scenario s;
  plant_history (s.work (), "git status\nls\ngit push\n");
  int master;
  std::fflush (stdout);
  // The child gets a new terminal as its standard input, output and error, and the parent holds
  // the other end as master. This is what makes the tool see a terminal where run_tool gives it
  // none.
  pid_t child = forkpty (&master, nullptr, nullptr, nullptr);
  if (child == 0)
    {
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      // The list of arguments is variadic, so the null that ends it has to be passed as a char
      // pointer. execl returns only on failure; 121 then tells this apart from the failed chdir,
      // 120.
      execl (QUORL_HISTORY, QUORL_HISTORY, "search", "git",
             static_cast<char *> (nullptr));
      _exit (121);
    }
  std::string seen;
  char chunk[4096];
  // On Linux a read from the master fails with EIO once the child has closed its side, so an error
  // is the normal end here, just as 0 would be. Reading comes before waitpid because a child with
  // a full terminal buffer would block and never exit.
  for (ssize_t got; (got = read (master, chunk, sizeof chunk)) > 0;)
    seen.append (chunk, static_cast<size_t> (got));
  close (master);
  int status;
  waitpid (child, &status, 0);
  // The terminal turns each newline into "\r\n" on output, hence the carriage returns. Only the
  // matched text stands between the codes for bold red and for reset; the number and the rest of
  // the entry stay plain.
  EXPECT_EQ (seen, "3]\t\033[1;31mgit\033[m push\r\n"
                   "1]\t\033[1;31mgit\033[m status\r\n");
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

// fzf, reading the texts with --read0 and told to keep them all in order,
// gives back each entry whole: a fuzzy finder sees every entry, newest
// first, and nothing else. It shows bytes that are not UTF-8 as U+FFFD, so
// the entries here are UTF-8.
TEST (QuorlHistorySearch, TextsGoToAFuzzyFinderWhole)
{
  if (system ("command -v fzf >/dev/null 2>&1") != 0)
    GTEST_SKIP () << "fzf is not installed";
  scenario s (false);
  // Holds a repeat, an empty entry, a text beyond ASCII and one with quotes and a blank, which
  // would be split or lost if the entries were passed on by words or by lines.
  plant_history (s.work (), "ls\ngit status\necho caf\xc3\xa9\n\nls\n"
                            "echo 'two words'\n");
  // Here /bin/sh is run in place of the tool. The path of the tool follows the script as an
  // argument and so becomes $0, which spares quoting it inside the script. The empty PATTERN
  // matches every entry, and the empty filter makes fzf pass on what it read without opening its
  // screen.
  harness::quorl_result r = run_tool (
      s,
      { "-c",
        "\"$0\" search --text -0 --unique '' | fzf --read0 --print0 "
        "--filter '' --no-sort",
        QUORL_HISTORY },
      {}, "", "/bin/sh");
  // The s suffix keeps the NULs in the expected string. The two in a row after ls enclose the
  // empty entry, and the older ls is missing because of --unique.
  EXPECT_EQ (r.out, "echo 'two words'\0ls\0\0echo caf\xc3\xa9\0git status\0"s);
  // A shell pipeline gives the status of its last command, so this is the status of fzf; the
  // output above is what vouches for the tool.
  EXPECT_EQ (r.status, 0);
}

} // namespace
