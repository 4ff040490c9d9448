// What may be a user's history, asked of the rules directly: each case plants
// a folder, a file or a link, and the rules must give its verdict, leave what
// was planted as it was, and open only what is the user's and nobody else
// may write. Cases that need another account's objects need root to make
// them, and are skipped otherwise; CI runs the suite both ways.
#include "access_harness.h"
#include "plugin_harness.h"
#include "rules.h"
#include "rules_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using harness::has_private_group;
using harness::history_at;
using harness::open_history;
using harness::primary_group;
using harness::read_file;

// Another account needs no name: an id is enough to own files. Neither id is
// anybody's group of their own.
constexpr uid_t other_id = 4242;
// Given as the group while the user stays the owner, so a case can differ from its private-group
// twin in the group alone.
constexpr gid_t shared_group = 4343;

// A fresh directory for one case, removed with all it holds when the object dies. Pass it by
// reference: a copy would remove the same tree a second time, and too early.
struct folder
{
  std::string root;
  folder ()
  {
    char pattern[] = "/tmp/history-rules-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array
    // and not a string literal.
    root = mkdtemp (pattern);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so a planted link to
  // /dev/null costs only the link.
  ~folder () { std::filesystem::remove_all (root); }
  std::string plugins () const { return root + "/" HISTORY_FOLDER; }
  std::string history () const { return root + "/" HISTORY_FILE; }
};

// The mode is set by chmod because the umask would cut a mode asked for at creation: under umask
// 022 a file meant to be 0666 would come out 0644 and no longer be shared. The temporary stream is
// closed at the end of its statement, so the bytes are written before the mode changes.
bool
make_file (const std::string &path, mode_t mode, const std::string &bytes)
{
  std::ofstream (path, std::ios::binary) << bytes;
  return chmod (path.c_str (), mode) == 0;
}

// lchown changes a link itself and not what it points to. With chown, the cases about another
// account's link would give away the target and leave the link the user's.
bool
give_away (const std::string &path, uid_t uid, gid_t gid)
{
  return lchown (path.c_str (), uid, gid) == 0;
}

// What the process must have for a case to be planted at all; run_cases skips the case otherwise.
enum needs
{
  ANYONE,
  ROOT,
  PRIVATE_GROUP
};

struct rule_case
{
  const char *what;
  needs need;
  std::function<bool (const folder &)> plant;
  history_verdict verdict;
  const char *watched; // relative to the folder; must hold its bytes after
  const char *bytes;   // null: must not exist
  // Relative to the folder: what, when the test runs as root, the account
  // other_id in the group shared_group must be able to write exactly when
  // the verdict is a refusal, as the kernel judges it.
  const char *written = nullptr;
};

// Opening for an append, as the plug-in does: a refusal must create
// nothing, and an acceptance writes through the descriptor it gives.
void
expect_verdict (const rule_case &c)
{
  SCOPED_TRACE (c.what);
  folder f;
  ASSERT_TRUE (make_file (f.root + "/victim", 0600, "secret\n"));
  ASSERT_TRUE (c.plant (f)) << "could not plant";
  int dir = open (f.root.c_str (), O_PATH | O_DIRECTORY);
  ASSERT_GE (dir, 0);
  int fd = -1;
  history_verdict got
      = open_history (history_at (dir), O_WRONLY | O_APPEND | O_CREAT, &fd);
  close (dir);
  EXPECT_EQ (got, c.verdict);
  if (got == HISTORY_OPENED)
    {
      EXPECT_EQ (write (fd, "ls\n", 3), 3);
      close (fd);
    }
  if (c.written != nullptr && geteuid () == 0)
    {
      int object = open ((f.root + "/" + c.written).c_str (), O_PATH);
      EXPECT_EQ (
          harness::another_account_may_write (object, other_id, shared_group),
          got != HISTORY_OPENED)
          << c.written << ", as the kernel judges it";
      close (object);
    }
  struct stat st;
  std::string watched = f.root + "/" + c.watched;
  if (c.bytes == nullptr)
    EXPECT_NE (lstat (watched.c_str (), &st), 0) << watched << " was made";
  else
    EXPECT_EQ (read_file (watched), c.bytes) << watched;
}

void
run_cases (const std::vector<rule_case> &cases)
{
  bool root = geteuid () == 0, own_group = has_private_group ();
  for (const rule_case &c : cases)
    {
      if ((c.need == ROOT && !root) || (c.need == PRIVATE_GROUP && !own_group))
        {
          // Printed by hand because GTEST_SKIP would leave the function and drop the remaining
          // cases, which may still be able to run.
          std::printf ("[ SKIPPED  ] %s: %s\n", c.what,
                       c.need == ROOT ? "another account's objects need root"
                                      : "the user has no private group");
          continue;
        }
      expect_verdict (c);
    }
}

// mkdir alone is subject to the umask, so chmod sets the exact mode; under umask 022, 0777 would
// otherwise become a harmless 0755.
bool
own_folder (const folder &f, mode_t mode)
{
  return mkdir (f.plugins ().c_str (), 0700) == 0
         && chmod (f.plugins ().c_str (), mode) == 0;
}

TEST (HistoryRules, TheFolderMustBeTheUsersAndWritableByNoOneElse)
{
  run_cases ({
      { "no folder", ANYONE, [] (const folder &) { return true; },
        HISTORY_NO_FOLDER, HISTORY_FOLDER, nullptr },
      { "a file where the folder goes", ANYONE,
        [] (const folder &f) { return make_file (f.plugins (), 0600, ""); },
        HISTORY_FOLDER_NOT_FOLDER, HISTORY_FOLDER, "" },
      { "the user's folder", ANYONE,
        [] (const folder &f) { return own_folder (f, 0700); }, HISTORY_OPENED,
        HISTORY_FILE, "ls\n" },
      { "the user's folder, writable by all", ANYONE,
        [] (const folder &f) { return own_folder (f, 0777); },
        HISTORY_FOLDER_SHARED, HISTORY_FILE, nullptr },
      { "the user's folder, 0775 in the user's private group", PRIVATE_GROUP,
        [] (const folder &f) {
          // The group is set explicitly, since a new folder can take its group from the process or
          // from its parent directory.
          return own_folder (f, 0775)
                 && chown (f.plugins ().c_str (), geteuid (), primary_group ())
                        == 0;
        },
        HISTORY_OPENED, HISTORY_FILE, "ls\n" },
      { "the user's folder, 0775 in a group others share", ROOT,
        [] (const folder &f) {
          // Same owner and mode as the case before; only the group differs, and that turns the
          // verdict from opened to shared.
          return own_folder (f, 0775)
                 && give_away (f.plugins (), geteuid (), shared_group);
        },
        HISTORY_FOLDER_SHARED, HISTORY_FILE, nullptr },
      { "another account's folder holding the user's own file", ROOT,
        [] (const folder &f) {
          // The file would pass by itself. The folder is refused because whoever owns a directory
          // can rename or replace the files in it.
          return own_folder (f, 0755)
                 && make_file (f.history (), 0600, "mine\n")
                 && give_away (f.plugins (), other_id, other_id);
        },
        HISTORY_FOLDER_OTHERS, HISTORY_FILE, "mine\n" },
      { "the user's link to the user's folder", ANYONE,
        [] (const folder &f) {
          // The relative target is resolved from the directory that holds the link, so the new
          // history file appears in central/.
          return mkdir ((f.root + "/central").c_str (), 0700) == 0
                 && symlink ("central", f.plugins ().c_str ()) == 0;
        },
        HISTORY_OPENED, "central/" HISTORY_NAME, "ls\n" },
      { "another account's link to the user's folder", ROOT,
        [] (const folder &f) {
          // "mine" remains the user's; only the link changes hands, so the verdict must come from
          // the link's owner.
          return mkdir ((f.root + "/mine").c_str (), 0700) == 0
                 && symlink ("mine", f.plugins ().c_str ()) == 0
                 && give_away (f.plugins (), other_id, other_id);
        },
        HISTORY_FOLDER_LINK_OTHERS, "mine/" HISTORY_NAME, nullptr },
      { "the user's link to another account's folder", ROOT,
        [] (const folder &f) {
          // Mode 0755 keeps everyone but the owner from writing, which leaves ownership as the
          // only ground for refusal.
          std::string theirs = f.root + "/theirs";
          return mkdir (theirs.c_str (), 0777) == 0
                 && chmod (theirs.c_str (), 0755) == 0
                 && give_away (theirs, other_id, other_id)
                 && symlink ("theirs", f.plugins ().c_str ()) == 0;
        },
        HISTORY_FOLDER_OTHERS, "theirs/" HISTORY_NAME, nullptr },
      { "the user's link to a link to the user's folder", ANYONE,
        [] (const folder &f) {
          // plugins leads to hop and hop to central: one link is followed, a second is not,
          // although every object here is the user's.
          return mkdir ((f.root + "/central").c_str (), 0700) == 0
                 && symlink ("central", (f.root + "/hop").c_str ()) == 0
                 && symlink ("hop", f.plugins ().c_str ()) == 0;
        },
        HISTORY_FOLDER_NOT_FOLDER, "central/" HISTORY_NAME, nullptr },
  });
}

TEST (HistoryRules, TheFileMustBeTheUsersAloneWithOneName)
{
  // Puts a folder that passes the rules under each case, so the verdict comes from the file alone.
  // The inner lambda copies the plant function because it outlives this call's parameter.
  auto in_own_folder = [] (std::function<bool (const folder &)> plant) {
    return [plant] (const folder &f) {
      return own_folder (f, 0700) && plant (f);
    };
  };
  run_cases ({
      { "a new file", ANYONE,
        in_own_folder ([] (const folder &) { return true; }), HISTORY_OPENED,
        HISTORY_FILE, "ls\n" },
      { "the user's file, writable by the user alone", ANYONE,
        in_own_folder ([] (const folder &f) {
          // Being readable by all is no ground for refusal; only write permission counts. The
          // append lands after the old bytes, giving "make\nls\n".
          return make_file (f.history (), 0644, "make\n");
        }),
        HISTORY_OPENED, HISTORY_FILE, "make\nls\n" },
      { "the user's file, writable by all", ANYONE,
        in_own_folder ([] (const folder &f) {
          return make_file (f.history (), 0666, "make\n");
        }),
        HISTORY_FILE_SHARED, HISTORY_FILE, "make\n" },
      { "the user's file, 0660 in the user's private group", PRIVATE_GROUP,
        in_own_folder ([] (const folder &f) {
          return make_file (f.history (), 0660, "make\n")
                 && chown (f.history ().c_str (), geteuid (), primary_group ())
                        == 0;
        }),
        HISTORY_OPENED, HISTORY_FILE, "make\nls\n" },
      { "the user's file, 0660 in a group others share", ROOT,
        in_own_folder ([] (const folder &f) {
          return make_file (f.history (), 0660, "mysql -p hunter2\n")
                 && give_away (f.history (), geteuid (), shared_group);
        }),
        HISTORY_FILE_SHARED, HISTORY_FILE, "mysql -p hunter2\n" },
      { "another account's file", ROOT, in_own_folder ([] (const folder &f) {
          // Mode 0644 lets only the owner write, so it is the owner that is refused here and not
          // the mode.
          return make_file (f.history (), 0644, "planted\n")
                 && give_away (f.history (), other_id, other_id);
        }),
        HISTORY_FILE_OTHERS, HISTORY_FILE, "planted\n" },
      { "a hard link to the user's file", ANYONE,
        in_own_folder ([] (const folder &f) {
          // Both names lead to one 0600 file of the user's with a link count of 2, so only the
          // count can give it away. Watching "victim" therefore watches the history file too.
          return link ((f.root + "/victim").c_str (), f.history ().c_str ())
                 == 0;
        }),
        HISTORY_MANY_NAMES, "victim", "secret\n" },
      { "a FIFO", ANYONE, in_own_folder ([] (const folder &f) {
          // Opening a FIFO for writing normally waits for a reader, and there is none, so rules
          // that opened it plainly would hang here. The victim is watched because reading the FIFO
          // back would wait as well.
          return mkfifo (f.history ().c_str (), 0600) == 0;
        }),
        HISTORY_NOT_REGULAR, "victim", "secret\n" },
      { "the user's link to a device", ANYONE,
        in_own_folder ([] (const folder &f) {
          return symlink ("/dev/null", f.history ().c_str ()) == 0;
        }),
        HISTORY_NOT_REGULAR, "victim", "secret\n" },
      { "the user's link to a link to the user's file", ANYONE,
        in_own_folder ([] (const folder &f) {
          // Targets are resolved from plugins/, so hop leads to the victim in the folder above;
          // the history name reaches it only at the second link.
          return symlink ("../victim", (f.plugins () + "/hop").c_str ()) == 0
                 && symlink ("hop", f.history ().c_str ()) == 0;
        }),
        HISTORY_NOT_REGULAR, "victim", "secret\n" },
      { "the user's link to a central file", ANYONE,
        in_own_folder ([] (const folder &f) {
          // A single link of the user's own is followed, and the append goes to its target.
          return symlink ("../victim", f.history ().c_str ()) == 0;
        }),
        HISTORY_OPENED, "victim", "secret\nls\n" },
      { "another account's link to the user's file", ROOT,
        in_own_folder ([] (const folder &f) {
          return symlink ("../victim", f.history ().c_str ()) == 0
                 && give_away (f.history (), other_id, other_id);
        }),
        HISTORY_FILE_LINK_OTHERS, "victim", "secret\n" },
  });
}

// An ACL entry counts as the write bit it grants: a named user other than
// the user, a named group or the owning group that another account is in,
// each as the mask leaves it. An entry that reads or searches only, or whose
// write the mask cuts, is no refusal. A default ACL is inherited by what is
// made in its folder: by a plugins folder that mkdir makes there with mode
// 0777, whole, and by the plug-in's new 0600 file cut to nothing, since the
// mode asked for sets the new mask.
TEST (HistoryRules, AnACLEntryThatLetsAnotherAccountWriteIsAWriteBit)
{
  folder probe;
  std::string missing = harness::acls_missing (probe.root);
  if (!missing.empty ())
    GTEST_SKIP () << missing;
  using harness::setfacl;
  // An initializer list is not kept by the lambdas, whose calls come later.
  auto folder_acl = [] (mode_t mode, std::vector<std::string> acl) {
    return [mode, acl] (const folder &f) {
      bool set = own_folder (f, mode);
      for (const std::string &a : acl)
        set = set && setfacl ({ "-m", a, f.plugins () });
      return set;
    };
  };
  auto file_acl = [] (std::vector<std::string> acl) {
    return [acl] (const folder &f) {
      bool set
          = own_folder (f, 0700) && make_file (f.history (), 0600, "make\n");
      for (const std::string &a : acl)
        set = set && setfacl ({ "-m", a, f.history () });
      return set;
    };
  };
  const std::string own = std::to_string (primary_group ());
  run_cases ({
      { "a named user who may write the folder", ANYONE,
        folder_acl (0700, { "u:4242:rwx" }), HISTORY_FOLDER_SHARED,
        HISTORY_FILE, nullptr, HISTORY_FOLDER },
      { "a named user who may read and search the folder", ANYONE,
        folder_acl (0700, { "u:4242:r-x" }), HISTORY_OPENED, HISTORY_FILE,
        "ls\n", HISTORY_FOLDER },
      { "a named group that may write the folder", ANYONE,
        folder_acl (0700, { "g:4343:rwx" }), HISTORY_FOLDER_SHARED,
        HISTORY_FILE, nullptr, HISTORY_FOLDER },
      { "a named user whose write the mask cuts", ANYONE,
        folder_acl (0700, { "u:4242:rwx", "m::r-x" }), HISTORY_OPENED,
        HISTORY_FILE, "ls\n", HISTORY_FOLDER },
      { "a mask of nothing", ANYONE,
        folder_acl (0700, { "u:4242:rwx,g:4343:rwx", "m::---" }),
        HISTORY_OPENED, HISTORY_FILE, "ls\n", HISTORY_FOLDER },
      { "the owning group, which others share, beside a named user who may "
        "read",
        ROOT,
        [folder_acl] (const folder &f) {
          return folder_acl (0770, { "u:4245:r-x" }) (f)
                 && give_away (f.plugins (), geteuid (), shared_group);
        },
        HISTORY_FOLDER_SHARED, HISTORY_FILE, nullptr, HISTORY_FOLDER },
      { "the owning group, the user's private group, beside a named user who "
        "may read",
        PRIVATE_GROUP,
        [folder_acl] (const folder &f) {
          return folder_acl (0770, { "u:4242:r-x" }) (f)
                 && chown (f.plugins ().c_str (), geteuid (), primary_group ())
                        == 0;
        },
        HISTORY_OPENED, HISTORY_FILE, "ls\n", HISTORY_FOLDER },
      { "a named group that is the user's private group", PRIVATE_GROUP,
        folder_acl (0700, { "g:" + own + ":rwx" }), HISTORY_OPENED,
        HISTORY_FILE, "ls\n", HISTORY_FOLDER },
      { "a default ACL on the working folder, inherited by a plugins folder "
        "made there",
        ANYONE,
        [] (const folder &f) {
          return setfacl ({ "-d", "-m", "u:4242:rwx", f.root })
                 && mkdir (f.plugins ().c_str (), 0777) == 0;
        },
        HISTORY_FOLDER_SHARED, HISTORY_FILE, nullptr, HISTORY_FOLDER },
      { "the same, the folder made with mode 0700", ANYONE,
        [] (const folder &f) {
          return setfacl ({ "-d", "-m", "u:4242:rwx", f.root })
                 && mkdir (f.plugins ().c_str (), 0700) == 0;
        },
        HISTORY_OPENED, HISTORY_FILE, "ls\n", HISTORY_FOLDER },
      { "a default ACL on the plugins folder, inherited by the new file",
        ANYONE,
        [] (const folder &f) {
          return own_folder (f, 0700)
                 && setfacl (
                     { "-d", "-m", "u:4242:rwx,g:4343:rwx", f.plugins () });
        },
        HISTORY_OPENED, HISTORY_FILE, "ls\n", HISTORY_FILE },
      { "the target of the user's plugins link", ANYONE,
        [] (const folder &f) {
          return mkdir ((f.root + "/central").c_str (), 0700) == 0
                 && setfacl ({ "-m", "u:4242:rwx", f.root + "/central" })
                 && symlink ("central", f.plugins ().c_str ()) == 0;
        },
        HISTORY_FOLDER_SHARED, "central/" HISTORY_NAME, nullptr, "central" },
      { "a named user who may write the file", ANYONE,
        file_acl ({ "u:4242:rw-" }), HISTORY_FILE_SHARED, HISTORY_FILE,
        "make\n", HISTORY_FILE },
      { "a named user who may read the file", ANYONE,
        file_acl ({ "u:4242:r--" }), HISTORY_OPENED, HISTORY_FILE,
        "make\nls\n", HISTORY_FILE },
      { "a named group whose write on the file the mask cuts", ANYONE,
        file_acl ({ "g:4343:rw-", "m::r--" }), HISTORY_OPENED, HISTORY_FILE,
        "make\nls\n", HISTORY_FILE },
      { "the target of the user's link to a central file", ANYONE,
        [] (const folder &f) {
          return own_folder (f, 0700)
                 && setfacl ({ "-m", "u:4242:rw-", f.root + "/victim" })
                 && symlink ("../victim", f.history ().c_str ()) == 0;
        },
        HISTORY_FILE_SHARED, "victim", "secret\n", "victim" },
  });
}

// A group is the user's own only while no other account has it as its
// primary group either: one more account in the password database, seen
// by one child alone, makes the user's 0775 folder and 0660 file shared.
TEST (HistoryRules, AGroupIsPrivateOnlyWhileNoOtherAccountHasItAsItsOwn)
{
  if (!has_private_group ())
    GTEST_SKIP () << "the user has no private group";
  auto in_group = [] (const std::string &path, mode_t mode) {
    return chown (path.c_str (), geteuid (), primary_group ()) == 0
           && chmod (path.c_str (), mode) == 0;
  };
  for (bool shared_file : { false, true })
    {
      folder f;
      ASSERT_TRUE (own_folder (f, 0700));
      ASSERT_TRUE (shared_file ? make_file (f.history (), 0600, "ls\n")
                                     && in_group (f.history (), 0660)
                               : in_group (f.plugins (), 0775));
      std::string why_path = f.root + "/why";
      std::fflush (stdout);
      pid_t child = fork ();
      if (child == 0)
        {
          std::string why = harness::with_primary_group_member (f.root);
          if (!why.empty ())
            {
              std::ofstream (why_path) << why;
              _exit (77);
            }
          int dir = open (f.root.c_str (), O_PATH | O_DIRECTORY), fd;
          _exit (open_history (history_at (dir), O_RDONLY, &fd));
        }
      int status = 0;
      waitpid (child, &status, 0);
      ASSERT_TRUE (WIFEXITED (status));
      if (WEXITSTATUS (status) == 77)
        GTEST_SKIP () << read_file (why_path);
      EXPECT_EQ (WEXITSTATUS (status),
                 shared_file ? HISTORY_FILE_SHARED : HISTORY_FOLDER_SHARED);
    }
}

// The walk of the accounts behind a private group, made by two threads at
// once, as the picker's readers make it, each with a cache of its own: the
// password database has one position for the whole process, and a walk
// that another moved on past the account that has the user's group as its
// own would take the group for private and the shared folder for safe.
TEST (HistoryRules, TwoThreadsThatAskAtOnceBothSeeTheOtherAccount)
{
  if (!has_private_group ())
    GTEST_SKIP () << "the user has no private group";
  folder f;
  ASSERT_TRUE (own_folder (f, 0700));
  ASSERT_EQ (chown (f.plugins ().c_str (), geteuid (), primary_group ()), 0);
  ASSERT_EQ (chmod (f.plugins ().c_str (), 0775), 0);
  std::string why_path = f.root + "/why";
  std::string wrong_path = f.root + "/wrong";
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      std::string why = harness::with_primary_group_member (f.root, 2000);
      if (!why.empty ())
        {
          std::ofstream (why_path) << why;
          _exit (77);
        }
      int dir = open (f.root.c_str (), O_PATH | O_DIRECTORY);
      std::atomic<int> wrong{ 0 };
      auto ask = [&] {
        for (int i = 0; i < 300; i++)
          {
            history_cache cache{};
            const history_request request
                = { { dir, nullptr, nullptr, &cache }, O_RDONLY, 0, false };
            history_hold held;
            if (hold_history_file (&request, &held) != HISTORY_FOLDER_SHARED)
              wrong++;
          }
      };
      std::thread one (ask), two (ask);
      one.join ();
      two.join ();
      std::ofstream (wrong_path) << wrong.load ();
      _exit (0);
    }
  int status = 0;
  waitpid (child, &status, 0);
  ASSERT_TRUE (WIFEXITED (status));
  if (WEXITSTATUS (status) == 77)
    GTEST_SKIP () << read_file (why_path);
  EXPECT_EQ (read_file (wrong_path), "0") << "of 600 asked";
}

// A history under other names, as a tool finds one given by its path: the
// names given take the place of the folder and the file, and the same rules
// judge them. The plugins folder, absent here, is never looked at.
TEST (HistoryRules, OtherNamesMeetTheSameRules)
{
  struct named_case
  {
    const char *what, *folder_name, *file_name;
    std::function<bool (const folder &)> plant;
    history_verdict verdict;
  };
  auto keep = [] (const folder &f, mode_t mode) {
    return mkdir ((f.root + "/keep").c_str (), 0700) == 0
           && chmod ((f.root + "/keep").c_str (), mode) == 0;
  };
  const std::vector<named_case> cases = {
    { "a file in a folder of the user's", "keep", "backup",
      [keep] (const folder &f) {
        return keep (f, 0700)
               && make_file (f.root + "/keep/backup", 0600, "make\n");
      },
      HISTORY_OPENED },
    { "a file in the folder itself", ".", "victim",
      [] (const folder &) { return true; }, HISTORY_OPENED },
    { "a file others may write", "keep", "backup",
      [keep] (const folder &f) {
        return keep (f, 0700)
               && make_file (f.root + "/keep/backup", 0666, "make\n");
      },
      HISTORY_FILE_SHARED },
    { "a folder others may write", "keep", "backup",
      [keep] (const folder &f) {
        return keep (f, 0777)
               && make_file (f.root + "/keep/backup", 0600, "make\n");
      },
      HISTORY_FOLDER_SHARED },
    { "a second name of the user's file", ".", "again",
      [] (const folder &f) {
        return link ((f.root + "/victim").c_str (),
                     (f.root + "/again").c_str ())
               == 0;
      },
      HISTORY_MANY_NAMES },
    { "no such file", "keep", "backup",
      [keep] (const folder &f) { return keep (f, 0700); }, HISTORY_NO_FILE },
  };
  for (const named_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      folder f;
      ASSERT_TRUE (make_file (f.root + "/victim", 0600, "secret\n"));
      ASSERT_TRUE (c.plant (f)) << "could not plant";
      int dir = open (f.root.c_str (), O_PATH | O_DIRECTORY);
      ASSERT_GE (dir, 0);
      int fd = -1;
      EXPECT_EQ (open_history (history_at (dir, c.folder_name, c.file_name),
                               O_RDONLY, &fd),
                 c.verdict);
      close (dir);
      if (c.verdict == HISTORY_OPENED)
        {
          char byte;
          EXPECT_EQ (read (fd, &byte, 1), 1);
          close (fd);
        }
    }
}

// A rewrite gets the folder the rules checked, through the user's link to
// it, and the file under its lock; a lock that another process keeps is a
// refusal after the wait, with nothing kept.
TEST (HistoryRules, ARewriteHasTheCheckedFolderAndTheLockOrNothing)
{
  folder f;
  ASSERT_EQ (mkdir ((f.root + "/real").c_str (), 0700), 0);
  ASSERT_EQ (symlink ("real", f.plugins ().c_str ()), 0);
  ASSERT_TRUE (make_file (f.history (), 0600, "ls\n"));
  int dir = open (f.root.c_str (), O_PATH | O_DIRECTORY);
  ASSERT_GE (dir, 0);
  history_hold held = { -1, -1, -1, false, false, {}, false };
  const history_request rewrite
      = { history_at (dir), O_RDONLY, LOCK_EX, true };
  ASSERT_EQ (hold_history_file (&rewrite, &held), HISTORY_OPENED);
  struct stat seen, real;
  ASSERT_EQ (fstat (held.checked, &seen), 0);
  ASSERT_EQ (stat ((f.root + "/real").c_str (), &real), 0);
  EXPECT_TRUE (seen.st_ino == real.st_ino && seen.st_dev == real.st_dev);
  int other = open (f.history ().c_str (), O_RDONLY);
  EXPECT_EQ (flock (other, LOCK_SH | LOCK_NB), -1)
      << "the rewrite holds the lock";
  release_history_file (&held);

  ASSERT_EQ (flock (other, LOCK_SH), 0);
  EXPECT_EQ (hold_history_file (&rewrite, &held), HISTORY_NOT_LOCKED);
  EXPECT_EQ (errno, EWOULDBLOCK);
  EXPECT_EQ (held.checked, -1);
  EXPECT_EQ (held.fd, -1);
  close (other);
  close (dir);
}

} // namespace
