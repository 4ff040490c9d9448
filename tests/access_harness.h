// Access that other accounts are given beyond the mode bits, planted as a
// user would plant it: ACL entries through setfacl, where the file system
// and the machine have them; and another account whose own group is the
// user's, seen only by the child that asks for it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace harness
{

// Runs setfacl with ARGS, silently; true when it succeeded.
inline bool
setfacl (std::initializer_list<std::string> args)
{
  std::vector<std::string> words{ "setfacl" };
  words.insert (words.end (), args);
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      int null = open ("/dev/null", O_WRONLY);
      dup2 (null, STDOUT_FILENO);
      dup2 (null, STDERR_FILENO);
      std::vector<char *> argv;
      for (std::string &w : words)
        argv.push_back (w.data ());
      argv.push_back (nullptr);
      execvp ("setfacl", argv.data ());
      _exit (127);
    }
  int status = 0;
  waitpid (child, &status, 0);
  return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

// Why ACLs cannot be planted in FOLDER, or "" when they can.
inline std::string
acls_missing (const std::string &folder)
{
  std::string probe = folder + "/acl-probe";
  mkdir (probe.c_str (), 0700);
  bool works = setfacl ({ "-m", "u:4242:r-x", probe });
  rmdir (probe.c_str ());
  return works ? "" : "setfacl is missing or the file system has no ACLs";
}

// The user's own private group as the rules judge it: the primary group,
// named as the user, which no other account is in, as a member or as its
// own primary group.
inline bool
has_private_group ()
{
  passwd *account = getpwuid (geteuid ());
  if (account == nullptr)
    return false;
  std::string name = account->pw_name;
  uid_t uid = account->pw_uid;
  gid_t gid = account->pw_gid;
  group *own = getgrgid (gid);
  if (own == nullptr || own->gr_name != name)
    return false;
  for (char **member = own->gr_mem; *member != nullptr; member++)
    if (*member != name)
      return false;
  bool alone = true;
  setpwent ();
  while (passwd *other = getpwent ())
    alone = alone && !(other->pw_gid == gid && other->pw_uid != uid);
  endpwent ();
  return alone;
}

inline gid_t
primary_group ()
{
  passwd *account = getpwuid (geteuid ());
  return account == nullptr ? getegid () : account->pw_gid;
}

// The id of the account that the password database gains in
// with_primary_group_member.
constexpr uid_t primary_member_id = 4244;

// In a child process, before anything there reads the password database:
// makes this process alone see an account, uid primary_member_id, whose
// primary group is the user's, by mounting a copy of /etc/passwd with that
// account over it in a mount namespace of its own (in a user namespace
// that maps the user to itself, where the user is not root). FILLERS more
// accounts of groups of their own come before it, so that a walk of the
// database that meets it takes a while. Why not, or "" once done.
inline std::string
with_primary_group_member (const std::string &scratch, int fillers = 0)
{
  std::ostringstream copy;
  copy << std::ifstream ("/etc/passwd").rdbuf ();
  for (int i = 0; i < fillers; i++)
    copy << "quorl-filler-" << i << ":x:" << 50000 + i << ":" << 50000 + i
         << "::/nonexistent:/usr/sbin/nologin\n";
  copy << "quorl-member:x:" << primary_member_id << ":" << primary_group ()
       << "::/nonexistent:/usr/sbin/nologin\n";
  std::string path = scratch + "/passwd";
  std::ofstream (path) << copy.str ();
  chmod (path.c_str (), 0644);
  uid_t uid = geteuid ();
  gid_t gid = getegid ();
  if (uid == 0 ? unshare (CLONE_NEWNS) != 0
               : unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return "no mount namespace of its own may be had here";
  auto write_to = [] (const char *file, const std::string &text) {
    std::ofstream (file) << text;
  };
  if (uid != 0)
    {
      write_to ("/proc/self/setgroups", "deny");
      write_to ("/proc/self/uid_map",
                std::to_string (uid) + " " + std::to_string (uid) + " 1\n");
      write_to ("/proc/self/gid_map",
                std::to_string (gid) + " " + std::to_string (gid) + " 1\n");
    }
  if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
      || mount (path.c_str (), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    return "a copy of /etc/passwd cannot be mounted over it here";
  return "";
}

// Whether the account other_id, in the group other_group, could write the
// object FD (open with O_PATH) in a child process: make a name in it when it
// is a folder, open it for writing when it is a file. The descriptor takes
// it straight to the object, whatever the folders above it allow.
inline bool
another_account_may_write (int fd, uid_t other_id, gid_t other_group)
{
  struct stat st;
  if (fstat (fd, &st) != 0)
    return false;
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      if (setgroups (1, &other_group) != 0
          || setresgid (other_id, other_id, other_id) != 0
          || setresuid (other_id, other_id, other_id) != 0)
        _exit (2);
      int written
          = S_ISDIR (st.st_mode)
                ? openat (fd, "written-by-another", O_WRONLY | O_CREAT, 0600)
                : open (("/proc/self/fd/" + std::to_string (fd)).c_str (),
                        O_WRONLY);
      _exit (written >= 0 ? 0 : 1);
    }
  int status = 0;
  waitpid (child, &status, 0);
  return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

} // namespace harness
