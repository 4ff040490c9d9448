// Running git for a sync. The commands are the plain ones a user would
// type: fetch, merge, add, commit and push to the branch's upstream; the
// journals never conflict, so a merge is a fast-forward or a clean merge
// commit, and nothing is rebased.
#include "git.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace
{

// git's full path: the first one on PATH that is a program, looking only
// in folders named by full paths.
std::string
find_git ()
{
  const char *path = std::getenv ("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= folders.size ())
    {
      size_t colon = folders.find (':', from);
      std::string folder = folders.substr (from, colon - from);
      from = colon == std::string::npos ? folders.size () + 1 : colon + 1;
      if (folder.empty () || folder[0] != '/')
        continue;
      std::string git = folder + "/git";
      if (access (git.c_str (), X_OK) == 0)
        return git;
    }
  return "";
}

// The environment for git: the user's, less what would make git work on
// another repository than the one -C names.
std::vector<char *>
git_environment ()
{
  std::vector<char *> kept;
  for (char **variable = environ; *variable != nullptr; variable++)
    if (std::strncmp (*variable, "GIT_DIR=", 8) != 0
        && std::strncmp (*variable, "GIT_WORK_TREE=", 14) != 0
        && std::strncmp (*variable, "GIT_INDEX_FILE=", 15) != 0)
      kept.push_back (*variable);
  kept.push_back (nullptr);
  return kept;
}

std::string
trimmed (std::string text)
{
  while (!text.empty () && (text.back () == '\n' || text.back () == ' '))
    text.pop_back ();
  return text;
}

} // namespace

git_said
run_git (const std::string &folder, const std::vector<std::string> &args)
{
  git_said said;
  std::string git = find_git ();
  if (git.empty ())
    {
      said.out = "git is not on PATH";
      return said;
    }
  std::vector<std::string> words = { "git", "-C", folder };
  words.insert (words.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back (w.data ());
  argv.push_back (nullptr);
  int pipe_fds[2];
  if (pipe2 (pipe_fds, O_CLOEXEC) != 0)
    {
      said.out = strerror (errno);
      return said;
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null",
                                    O_RDONLY, 0);
  posix_spawn_file_actions_adddup2 (&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2 (&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char *> environment = git_environment ();
  pid_t child;
  int spawned = posix_spawn (&child, git.c_str (), &actions, nullptr,
                             argv.data (), environment.data ());
  posix_spawn_file_actions_destroy (&actions);
  close (pipe_fds[1]);
  if (spawned != 0)
    {
      close (pipe_fds[0]);
      said.out = git + ": " + strerror (spawned);
      return said;
    }
  char chunk[4096];
  ssize_t got;
  while ((got = read (pipe_fds[0], chunk, sizeof chunk)) != 0)
    if (got > 0)
      said.out.append (chunk, (size_t) got);
    else if (errno != EINTR)
      break;
  close (pipe_fds[0]);
  int status;
  while (waitpid (child, &status, 0) < 0 && errno == EINTR)
    ;
  said.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  said.out = trimmed (said.out);
  return said;
}

namespace
{

} // namespace

bool
find_upstream (const std::string &folder, git_upstream &u, std::string &error)
{
  git_said branch = run_git (folder, { "symbolic-ref", "--quiet", "HEAD" });
  if (branch.status != 0)
    {
      error = branch.status < 0 ? branch.out : "not on a branch";
      return false;
    }
  git_said upstream = run_git (
      folder, { "for-each-ref",
                "--format=%(upstream:remotename)%09%(upstream:remoteref)",
                branch.out });
  size_t tab = upstream.out.find ('\t');
  u.remote = upstream.status == 0 && tab > 0 && tab != std::string::npos
                 ? upstream.out.substr (0, tab)
                 : "origin";
  u.branch_ref = upstream.status == 0 && tab != std::string::npos
                         && tab + 1 < upstream.out.size ()
                     ? upstream.out.substr (tab + 1)
                     : branch.out;
  std::string short_name = u.branch_ref.starts_with ("refs/heads/")
                               ? u.branch_ref.substr (11)
                               : u.branch_ref;
  u.tracking = "refs/remotes/" + u.remote + "/" + short_name;
  return true;
}

namespace
{

bool
has_ref (const std::string &folder, const std::string &ref)
{
  return run_git (folder, { "rev-parse", "--verify", "--quiet", ref }).status
         == 0;
}

bool
fetch_and_merge (const std::string &folder, const git_upstream &u,
                 std::string &error)
{
  git_said fetched = run_git (folder, { "fetch", "--quiet", u.remote });
  if (fetched.status != 0)
    {
      error = fetched.out;
      return false;
    }
  if (!has_ref (folder, u.tracking))
    return true;
  // A clone of a repository that had nothing yet merges into a branch
  // with no commit, which takes the upstream's as it is.
  git_said merged = run_git (
      folder, { "merge", "--quiet", "--no-edit", "--no-stat", u.tracking });
  if (merged.status != 0)
    {
      error = merged.out;
      return false;
    }
  return true;
}

// Whether HEAD holds commits that the upstream lacks: all of them when the
// upstream has none yet.
bool
ahead (const std::string &folder, const git_upstream &u)
{
  git_said count
      = run_git (folder, { "rev-list", "--count", u.tracking + "..HEAD" });
  if (count.status == 0)
    return count.out != "0";
  return !has_ref (folder, u.tracking) && has_ref (folder, "HEAD");
}

} // namespace

bool
git_pull (const std::string &folder, const git_upstream &u, std::string &error)
{
  return fetch_and_merge (folder, u, error);
}

bool
git_commit_and_push (const std::string &folder, const git_upstream &u,
                     const std::vector<std::string> &paths,
                     const std::string &message, bool &committed,
                     std::string &error)
{
  committed = false;
  if (!paths.empty ())
    {
      std::vector<std::string> add = { "add", "--" };
      add.insert (add.end (), paths.begin (), paths.end ());
      git_said added = run_git (folder, add);
      std::vector<std::string> staged
          = { "diff", "--cached", "--quiet", "--" };
      staged.insert (staged.end (), paths.begin (), paths.end ());
      if (added.status != 0)
        {
          error = added.out;
          return false;
        }
      if (run_git (folder, staged).status != 0)
        {
          std::vector<std::string> commit
              = { "commit", "--quiet", "-m", message, "--" };
          commit.insert (commit.end (), paths.begin (), paths.end ());
          git_said made = run_git (folder, commit);
          if (made.status != 0)
            {
              error = made.out;
              return false;
            }
          committed = true;
        }
    }
  // A commit just made is one the upstream lacks: no need to ask git.
  for (int attempt = 0; (attempt == 0 && committed) || ahead (folder, u);
       attempt++)
    {
      git_said pushed = run_git (
          folder, { "push", "--quiet", u.remote, "HEAD:" + u.branch_ref });
      if (pushed.status == 0)
        return true;
      if (attempt == 1 || !fetch_and_merge (folder, u, error))
        {
          error = attempt == 1 || error.empty () ? pushed.out : error;
          return false;
        }
    }
  return true;
}
