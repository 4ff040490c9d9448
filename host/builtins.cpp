// The shell's own commands: cd, exit and fg; and the names of the builtins
// that Tab completes.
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

std::string
current_folder ()
{
  char *cwd = getcwd (nullptr, 0);
  std::string folder = cwd != nullptr ? cwd : "";
  std::free (cwd);
  return folder;
}

int
change_directory (const std::vector<std::string> &words)
{
  if (words.size () > 2)
    {
      std::fputs ("quorl: cd: too many arguments\n", stderr);
      return 1;
    }
  bool back = words.size () == 2 && words[1] == "-";
  const char *variable = words.size () == 1 ? "HOME"
                         : back             ? "OLDPWD"
                                            : nullptr;
  std::string target = variable != nullptr ? "" : words[1];
  if (variable != nullptr)
    {
      const char *value = std::getenv (variable);
      if (value == nullptr || *value == '\0')
        {
          std::fprintf (stderr, "quorl: cd: %s not set\n", variable);
          return 1;
        }
      target = value;
    }
  const char *pwd = std::getenv ("PWD");
  std::string before
      = pwd != nullptr && *pwd != '\0' ? pwd : current_folder ();
  if (chdir (target.c_str ()) != 0)
    {
      std::fprintf (stderr, "quorl: cd: %s: %s\n", target.c_str (),
                    std::strerror (errno));
      return 1;
    }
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

void
exit_shell (shell &sh, const std::vector<std::string> &words)
{
  if (words.size () > 2)
    {
      std::fputs ("quorl: exit: too many arguments\n", stderr);
      sh.status = 1;
      return;
    }
  if (stopped_keep_shell (sh))
    {
      sh.status = 1;
      return;
    }
  if (words.size () == 2 && !parse_status (words[1], sh.status))
    {
      std::fprintf (stderr, "quorl: exit: %s: numeric argument required\n",
                    words[1].c_str ());
      sh.status = 2;
    }
  sh.exiting = true;
}

} // namespace

bool
run_builtin (shell &sh, const std::vector<std::string> &words)
{
  const std::string &name = words[0];
  if (name == "cd")
    sh.status = change_directory (words);
  else if (name == "exit")
    exit_shell (sh, words);
  else if (name == "fg")
    {
      if (words.size () > 1)
        {
          std::fputs ("quorl: fg: too many arguments\n", stderr);
          sh.status = 1;
        }
      else
        {
          sh.status = resume_stopped (sh);
        }
    }
  else
    return false;
  return true;
}

std::vector<std::string>
builtin_names (const std::vector<plugin> &plugins)
{
  std::vector<std::string> names{ "cd", "exit", "fg" };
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
