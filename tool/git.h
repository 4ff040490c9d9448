// A sync folder that is a git clone: pulled before a sync, and what the
// sync wrote committed and pushed after it. Git runs with an argument
// vector of our own, never through a shell, found on PATH by full paths
// only, so that nothing in the working folder can stand in for it; it
// reads the user's own configuration and the clone's, which the user
// chose with the folder, and nothing else of git's is changed.
#pragma once

#include <string>
#include <vector>

// What git said, and its exit status (-1 when it could not be run).
struct git_said
{
  int status = -1;
  std::string out; // standard output and standard error, together
};

// Runs git -C FOLDER ARGS....
git_said run_git (const std::string &folder,
                  const std::vector<std::string> &args);

// Where a clone's branch pulls from and pushes to: the remote, the branch
// there, and the ref that follows it here.
struct git_upstream
{
  std::string remote, branch_ref, tracking;
};

// FOLDER's upstream into U, as its configuration gives it (origin, and the
// branch's own name, when it names none); false, with git's words in ERROR,
// when FOLDER is no clone on a branch.
bool find_upstream (const std::string &folder, git_upstream &u,
                    std::string &error);

// Fetches FOLDER's upstream U and merges it; false, with git's words in
// ERROR, when it cannot. A clone whose remote has nothing yet is pulled.
bool git_pull (const std::string &folder, const git_upstream &u,
               std::string &error);

// Commits PATHS (relative to FOLDER) when they changed, with MESSAGE, then
// pushes what the upstream lacks, pulling and pushing once more when the
// push is refused because another machine pushed first. COMMITTED says
// whether it made a commit; false, with git's words in ERROR, on failure.
bool git_commit_and_push (const std::string &folder, const git_upstream &u,
                          const std::vector<std::string> &paths,
                          const std::string &message, bool &committed,
                          std::string &error);
