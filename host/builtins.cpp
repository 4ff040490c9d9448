// The shell's own commands, cd, exit and fg, in one table that dispatches
// them, counts their arguments and gives --help and Tab their names; and the
// one way their errors are said.
#include "shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace
{

// Reports WHAT went wrong in the builtin NAME; gives STATUS, the builtin's.
int
fail (const char *name, const std::string &what, int status)
{
  report (name, what);
  return status;
}

std::string
current_folder ()
{
  char *cwd = getcwd (nullptr, 0);
  std::string folder = cwd != nullptr ? cwd : "";
  std::free (cwd);
  return folder;
}

int
change_directory (shell &, const std::vector<std::string> &words)
{
  bool back = words.size () == 2 && words[1] == "-";
  const char *variable = words.size () == 1 ? "HOME"
                         : back             ? "OLDPWD"
                                            : nullptr;
  std::string target = variable != nullptr ? "" : words[1];
  if (variable != nullptr)
    {
      const char *value = std::getenv (variable);
      if (value == nullptr || *value == '\0')
        return fail ("cd", std::string (variable) + " not set", 1);
      target = value;
    }
  const char *pwd = std::getenv ("PWD");
  std::string before
      = pwd != nullptr && *pwd != '\0' ? pwd : current_folder ();
  if (chdir (target.c_str ()) != 0)
    return fail ("cd", target + ": " + std::strerror (errno), 1);
  std::string after = current_folder ();
  setenv ("OLDPWD", before.c_str (), 1);
  setenv ("PWD", after.c_str (), 1);
  if (back)
    std::printf ("%s\n", after.c_str ());
  return 0;
}

// exit's N as bash takes it: a whole number, of which the status keeps the
// low eight bits.
bool
parse_status (const std::string &text, int &status)
{
  if (text.empty ())
    return false;
  char *end = nullptr;
  errno = 0;
  long long value = std::strtoll (text.c_str (), &end, 10);
  if (errno != 0 || *end != '\0'
      || std::strchr ("+-0123456789", text[0]) == nullptr)
    return false;
  status = static_cast<int> (value & 0xff);
  return true;
}

int
exit_shell (shell &sh, const std::vector<std::string> &words)
{
  if (stopped_keep_shell (sh))
    return 1;
  sh.exiting = true;
  int status = sh.status;
  if (words.size () == 2 && !parse_status (words[1], status))
    return fail ("exit", words[1] + ": numeric argument required", 2);
  return status;
}

int
resume (shell &sh, const std::vector<std::string> &)
{
  return resume_stopped (sh);
}

struct builtin
{
  const char *name;
  // Runs the builtin with its words, the name first; its status.
  int (*run) (shell &sh, const std::vector<std::string> &words);
  const char *usage; // for --help
  size_t most_arguments;
};

const builtin builtins[] = {
  { "cd", change_directory, "cd [DIR | -]", 1 },
  { "exit", exit_shell, "exit [N]", 1 },
  { "fg", resume, "fg", 0 },
};

} // namespace

void
report (const std::string &subject, const std::string &what)
{
  std::fprintf (stderr, "quorl: %s: %s\n", subject.c_str (), what.c_str ());
}

bool
run_builtin (shell &sh, const std::vector<std::string> &words)
{
  for (const builtin &b : builtins)
    if (words[0] == b.name)
      {
        sh.status = words.size () - 1 > b.most_arguments
                        ? fail (b.name, "too many arguments", 1)
                        : b.run (sh, words);
        return true;
      }
  return false;
}

std::string
builtin_usages ()
{
  std::string usages;
  for (const builtin &b : builtins)
    usages += (usages.empty () ? "" : ", ") + std::string (b.usage);
  return usages;
}

std::vector<std::string>
builtin_names (const std::vector<plugin> &plugins)
{
  std::vector<std::string> names;
  for (const builtin &b : builtins)
    names.push_back (b.name);
  // A plug-in tells nothing of its builtins: those of the plug-ins this shell
  // knows go by the plug-in's file name.
  for (const plugin &p : plugins)
    if (std::filesystem::path (p.path).filename () == "history.so")
      names.push_back ("history");
  return names;
}

// PWD as the shell starts: kept when it names the working directory, as a
// path with links in it may, or else made to name it.
void
sync_pwd ()
{
  const char *pwd = std::getenv ("PWD");
  struct stat named, here;
  if (pwd != nullptr && pwd[0] == '/' && stat (pwd, &named) == 0
      && stat (".", &here) == 0 && named.st_dev == here.st_dev
      && named.st_ino == here.st_ino)
    return;
  std::string folder = current_folder ();
  if (!folder.empty ())
    setenv ("PWD", folder.c_str (), 1);
}
