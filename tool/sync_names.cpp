// Where a sync finds things, and what it calls them.
#include "sync_names.h"
#include "histories.h"

#include <sys/stat.h>

#include <cstdlib>

std::string
real_path (const std::string &path)
{
  // Given no buffer, realpath allocates the result, so it is freed here once copied; when it
  // fails, the null turns into "" and free ignores it.
  char *real = realpath (path.c_str (), nullptr);
  std::string found = real != nullptr ? real : "";
  free (real);
  return found;
}

std::string
history_file_of (const std::string &path)
{
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder too.
  std::string file = stat (path.c_str (), &st) == 0 && S_ISDIR (st.st_mode)
                         ? path + "/" HISTORY_FILE
                         : path;
  std::string real = real_path (file);
  if (!real.empty ())
    return real;
  // realpath fails on a file that does not exist yet, so only its folder is resolved and the last
  // name put back; a bare name is looked up in ".".
  size_t slash = file.find_last_of ('/');
  std::string folder
      = real_path (slash == std::string::npos ? "." : file.substr (0, slash));
  return folder.empty ()
             ? ""
             : folder + "/"
                   + (slash == std::string::npos ? file
                                                 : file.substr (slash + 1));
}

bool
history_key (const std::string &file, std::string &key, bool quiet)
{
  const char *home_variable = std::getenv ("HOME");
  std::string home = home_variable != nullptr ? real_path (home_variable) : "";
  // FILE must already be free of links, as HOME is resolved before the comparison. The added slash
  // keeps /home/ann2 from passing as under /home/ann.
  if (home.empty () || !file.starts_with (home + "/"))
    {
      if (!quiet)
        report (file, "not under HOME, by which every machine names a "
                      "history; not synced");
      return false;
    }
  key = file.substr (home.size () + 1);
  const std::string tail = "/" HISTORY_FILE;
  // HOME's own history has no slash before it, so the tail below would miss it.
  if (key == HISTORY_FILE)
    key = ".";
  else if (key.ends_with (tail))
    key.resize (key.size () - tail.size ());
  return true;
}
