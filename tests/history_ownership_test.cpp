// Whoever controls the folder a user stands in must not decide where the
// user's typed lines go, nor what is read back as the user's history: only a
// regular file of the user's own with a single name is used, found directly
// or through a symbolic link that the user made. Anything else is treated as
// a file that cannot be opened: no count line, the lines kept in memory, and
// the planted thing left exactly as it was.
#include "access_harness.h"
#include "plugin_harness.h"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::plugin;
using harness::read_file;
using harness::run_in_child;
using harness::scenario;
using harness::write_file;

namespace
{

// The other account needs no name: an id is enough to own files.
constexpr uid_t other_id = 4242;

// In a child process: becomes the other account, or ends with status 2.
void
become_other_account ()
{
  if (setgroups (0, nullptr) != 0
      || setresgid (other_id, other_id, other_id) != 0
      || setresuid (other_id, other_id, other_id) != 0)
    _exit (2);
}

// Runs PLANT as the other account in a child process. False when that
// account cannot be had or PLANT failed.
bool
as_other_account (const std::function<bool ()> &plant)
{
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      become_other_account ();
      _exit (plant () ? 0 : 1);
    }
  int status = 0;
  waitpid (child, &status, 0);
  return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

bool
plant_file (const std::string &path, const std::string &bytes, mode_t mode)
{
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL, mode);
  bool ok = fd >= 0
            && write (fd, bytes.data (), bytes.size ())
                   == static_cast<ssize_t> (bytes.size ())
            && fchmod (fd, mode) == 0;
  if (fd >= 0)
    close (fd);
  return ok;
}

// A scenario, the user's file "victim" beside its working directory, and a
// watched path that must end with the bytes given, or absent when null.
struct refusal
{
  const char *what;
  std::function<bool (const scenario &)> plant;
  const char *watched;
  const char *bytes;
};

// The user's shell starts, records a line and lists: the planted history is
// neither loaded, nor counted, nor written.
void
expect_refused (const refusal &r, const scenario &s)
{
  SCOPED_TRACE (r.what);
  write_file (s.root + "/victim", "secret\n");
  ASSERT_TRUE (r.plant (s)) << "could not plant";
  std::string out = run_in_child (s, [] (plugin &p) {
                      alarm (10); // a blocking open would hang here for ever
                      p.check (p.init (), "init returns true");
                      p.raw ("export API_TOKEN=t0k3n\n");
                      p.builtin ({ "history" });
                    }).out;
  EXPECT_EQ (out, banner + listing ({ "export API_TOKEN=t0k3n" }));
  std::string watched = s.root + "/" + r.watched;
  if (r.bytes == nullptr)
    EXPECT_FALSE (harness::exists (watched)) << watched;
  else
    EXPECT_EQ (read_file (watched), r.bytes);
}

// What a user can plant alone, or find in a folder of their own.
TEST (HistoryOwnership, RefusesWhatIsNotASingleNamedRegularFile)
{
  std::vector<refusal> cases = {
    { "a hard link to the user's file",
      [] (const scenario &s) {
        return link ((s.root + "/victim").c_str (), s.history_path ().c_str ())
               == 0;
      },
      "victim", "secret\n" },
    { "a FIFO",
      [] (const scenario &s) {
        return mkfifo (s.history_path ().c_str (), 0600) == 0;
      },
      "victim", "secret\n" },
    { "the user's link to a device",
      [] (const scenario &s) {
        return symlink ("/dev/null", s.history_path ().c_str ()) == 0;
      },
      "victim", "secret\n" },
    { "the user's link to a link to the user's file",
      [] (const scenario &s) {
        return symlink ("../../victim", (s.plugins_dir () + "/hop").c_str ())
                   == 0
               && symlink ("hop", s.history_path ().c_str ()) == 0;
      },
      "victim", "secret\n" },
  };
  for (const refusal &r : cases)
    {
      scenario s;
      expect_refused (r, s);
    }
}

// The scenario's folders handed to the other account, as when the user
// stands in a folder that someone else owns.
bool
give_folders_away (const scenario &s)
{
  return chmod (s.root.c_str (), 0711) == 0
         && chown (s.work ().c_str (), other_id, other_id) == 0
         && chown (s.plugins_dir ().c_str (), other_id, other_id) == 0;
}

TEST (HistoryOwnership, RefusesWhatAnotherAccountPlanted)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "a second account needs setresuid, which needs root";
  if (!as_other_account ([] { return true; }))
    GTEST_SKIP () << "setresuid to another id was refused";
  std::vector<refusal> cases = {
    { "another account's link to the user's file",
      [] (const scenario &s) {
        return as_other_account ([&] {
          return symlink ((s.root + "/victim").c_str (),
                          s.history_path ().c_str ())
                 == 0;
        });
      },
      "victim", "secret\n" },
    { "another account's dangling link",
      [] (const scenario &s) {
        return as_other_account ([&] {
          return symlink ((s.root + "/made").c_str (),
                          s.history_path ().c_str ())
                 == 0;
        });
      },
      "made", nullptr },
    { "another account's file, writable by all",
      [] (const scenario &s) {
        return as_other_account (
            [&] { return plant_file (s.history_path (), "planted\n", 0666); });
      },
      "work/plugins/.history", "planted\n" },
    { "another account's plugins link to a folder of the user's",
      [] (const scenario &s) {
        return mkdir ((s.root + "/mine").c_str (), 0700) == 0
               && as_other_account ([&] {
                    return rmdir (s.plugins_dir ().c_str ()) == 0
                           && symlink ((s.root + "/mine").c_str (),
                                       s.plugins_dir ().c_str ())
                                  == 0;
                  });
      },
      "mine/.history", nullptr },
    { "the user's own file in another account's folder",
      [] (const scenario &s) {
        return plant_file (s.history_path (), "mine\n", 0600)
               && chown (s.history_path ().c_str (), 0, 0) == 0;
      },
      "work/plugins/.history", "mine\n" },
    { "the user's link to another account's file",
      [] (const scenario &s) {
        return as_other_account ([&] {
                 return plant_file (s.plugins_dir () + "/theirs", "planted\n",
                                    0666);
               })
               && symlink ("theirs", s.history_path ().c_str ()) == 0;
      },
      "work/plugins/theirs", "planted\n" },
  };
  for (const refusal &r : cases)
    {
      scenario s;
      ASSERT_TRUE (give_folders_away (s));
      expect_refused (r, s);
    }
}

// An ACL entry that lets another account write the folder or the file is
// refused as a write bit is: no count line, nothing written, the history as
// it was. One that lets another account read only is no refusal, nor is a
// default ACL on plugins, which the new file's mode 0600 cuts to nothing.
TEST (HistoryOwnership, RefusesWhatAnACLLetsAnotherAccountWrite)
{
  scenario probe;
  std::string missing = harness::acls_missing (probe.root);
  if (!missing.empty ())
    GTEST_SKIP () << missing;
  using harness::setfacl;
  auto with_history = [] (const scenario &s) {
    return plant_file (s.history_path (), "mine\n", 0600);
  };
  std::vector<refusal> refused = {
    { "a named user who may write plugins",
      [with_history] (const scenario &s) {
        return with_history (s)
               && setfacl ({ "-m", "u:4242:rwx", s.plugins_dir () });
      },
      "work/plugins/.history", "mine\n" },
    { "a named group that may write the history",
      [with_history] (const scenario &s) {
        return with_history (s)
               && setfacl ({ "-m", "g:4343:rw-", s.history_path () });
      },
      "work/plugins/.history", "mine\n" },
    { "a plugins folder made where a default ACL lets another account in",
      [] (const scenario &s) {
        return rmdir (s.plugins_dir ().c_str ()) == 0
               && setfacl ({ "-d", "-m", "u:4242:rwx", s.work () })
               && mkdir (s.plugins_dir ().c_str (), 0777) == 0;
      },
      "work/plugins/.history", nullptr },
    { "the folder that the user's plugins link leads to",
      [] (const scenario &s) {
        std::string central = s.root + "/central";
        return rmdir (s.plugins_dir ().c_str ()) == 0
               && mkdir (central.c_str (), 0700) == 0
               && setfacl ({ "-m", "u:4242:rwx", central })
               && symlink (central.c_str (), s.plugins_dir ().c_str ()) == 0;
      },
      "central/.history", nullptr },
  };
  for (const refusal &r : refused)
    {
      scenario s;
      expect_refused (r, s);
    }

  scenario reader;
  ASSERT_TRUE (with_history (reader));
  ASSERT_TRUE (setfacl ({ "-m", "u:4242:r--", reader.history_path () }));
  ASSERT_TRUE (setfacl ({ "-m", "u:4242:r-x", reader.plugins_dir () }));
  std::string out = run_in_child (reader, [] (plugin &p) {
                      p.init ();
                      p.raw ("make\n");
                    }).out;
  EXPECT_EQ (out, banner + loaded (1));
  EXPECT_EQ (read_file (reader.history_path ()), "mine\nmake\n");

  scenario inherits;
  ASSERT_TRUE (setfacl (
      { "-d", "-m", "u:4242:rwx,g:4343:rwx", inherits.plugins_dir () }));
  out = run_in_child (inherits, [] (plugin &p) {
          p.init ();
          p.raw ("make\n");
          p.raw ("make test\n");
        }).out;
  EXPECT_EQ (out, banner);
  EXPECT_EQ (read_file (inherits.history_path ()), "make\nmake test\n");
}

// A group is the user's own only while no other account has it as its
// primary group: one more such account, seen by the shell's process alone,
// and the user's 0775 plugins folder in that group is refused.
TEST (HistoryOwnership, RefusesAGroupThatIsAnotherAccountsPrimaryGroup)
{
  if (!harness::has_private_group ())
    GTEST_SKIP () << "the user has no private group";
  scenario s;
  ASSERT_TRUE (plant_file (s.history_path (), "mine\n", 0600));
  ASSERT_EQ (
      chown (s.plugins_dir ().c_str (), geteuid (), harness::primary_group ()),
      0);
  ASSERT_EQ (chmod (s.plugins_dir ().c_str (), 0775), 0);
  std::string why_path = s.root + "/why";
  std::string out = run_in_child (s, [&] (plugin &p) {
                      std::string why
                          = harness::with_primary_group_member (s.root);
                      if (!why.empty ())
                        {
                          write_file (why_path, why);
                          return;
                        }
                      p.init ();
                      p.raw ("make\n");
                    }).out;
  if (harness::exists (why_path))
    GTEST_SKIP () << read_file (why_path);
  EXPECT_EQ (out, banner);
  EXPECT_EQ (read_file (s.history_path ()), "mine\n");
}

// A link the user made is followed, so one central history file can serve
// every folder, even in a folder that another account owns, as long as
// plugins/ there is the user's.
TEST (HistoryOwnership, FollowsTheUsersOwnLinkToACentralFile)
{
  scenario s;
  if (geteuid () == 0)
    {
      ASSERT_EQ (chmod (s.root.c_str (), 0711), 0);
      ASSERT_EQ (chown (s.work ().c_str (), other_id, other_id), 0);
    }
  write_file (s.root + "/central", "make\n");
  ASSERT_EQ (symlink ("../../central", s.history_path ().c_str ()), 0);
  std::string out = run_in_child (s, [] (plugin &p) {
                      p.init ();
                      p.raw ("make test\n");
                      p.builtin ({ "history" });
                    }).out;
  EXPECT_EQ (out, banner + loaded (1) + listing ({ "make", "make test" }));
  EXPECT_EQ (read_file (s.root + "/central"), "make\nmake test\n");
}

// A dangling link of the user's own makes its target, as before, with the
// owner-only mode of any new history file.
TEST (HistoryOwnership, UsersOwnDanglingLinkCreatesItsTarget)
{
  scenario s;
  ASSERT_EQ (symlink ("../../central", s.history_path ().c_str ()), 0);
  std::string out = run_in_child (s, [] (plugin &p) {
                      p.init ();
                      p.raw ("ls\n");
                    }).out;
  EXPECT_EQ (out, banner);
  EXPECT_EQ (read_file (s.root + "/central"), "ls\n");
  struct stat st;
  ASSERT_EQ (stat ((s.root + "/central").c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 0777, 0600u);
}

// Another account swaps one of the user's files in as the history and out
// again, as fast as it can, while the user's shell records line after line:
// in a folder that is not the user's, not one line may reach that file.
TEST (HistoryOwnership, SwappingTheUsersFileInLosesTheRace)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "a second account needs setresuid, which needs root";
  if (!as_other_account ([] { return true; }))
    GTEST_SKIP () << "setresuid to another id was refused";
  scenario s;
  ASSERT_TRUE (give_folders_away (s));
  // Writable by the other account, so that protected hard links allow it.
  std::string victim = s.root + "/victim";
  ASSERT_TRUE (plant_file (victim, "secret\n", 0666));
  auto *links = static_cast<long *> (mmap (nullptr, sizeof (long),
                                           PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE (links, MAP_FAILED);
  std::fflush (stdout);
  pid_t swapper = fork ();
  if (swapper == 0)
    {
      become_other_account ();
      for (;;)
        if (link (victim.c_str (), s.history_path ().c_str ()) == 0)
          {
            __atomic_add_fetch (links, 1, __ATOMIC_RELAXED);
            unlink (s.history_path ().c_str ());
          }
    }
  std::string out = run_in_child (s, [] (plugin &p) {
                      p.init ();
                      for (int i = 0; i < 5000; i++)
                        p.raw ("echo typed\n");
                    }).out;
  kill (swapper, SIGKILL);
  waitpid (swapper, nullptr, 0);
  EXPECT_GT (*links, 0) << "the swapper never got its link in";
  EXPECT_EQ (out, banner);
  EXPECT_EQ (read_file (victim), "secret\n");
  munmap (links, sizeof (long));
}

} // namespace
