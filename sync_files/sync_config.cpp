// Reading sync.conf, for the sync that it drives and for the picker.
#include "sync_config.h"
#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wordexp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Finds sync.conf, reads it whole and splits each line into words as a shell would. Problems with
// the file end in a status and C.error, while a line that cannot be split is kept with READ false
// and no words. sync_config_folder then picks the folder out of one line's words.
sync_config_status
read_sync_config (sync_config &c)
{
  const char *config = std::getenv ("XDG_CONFIG_HOME");
  const char *home = std::getenv ("HOME");
  // A relative path in either variable is passed over.
  c.path = config != nullptr && config[0] == '/' ? std::string (config)
           : home != nullptr && home[0] == '/'
               ? std::string (home) + "/.config"
               : "";
  if (c.path.empty ())
    return sync_config_status::no_home;
  c.path += "/quorl-history/sync.conf";
  int fd = open (c.path.c_str (), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    {
      c.error = strerror (errno);
      return errno == ENOENT ? sync_config_status::absent
                             : sync_config_status::refused;
    }
  struct stat st;
  std::string bytes;
  bool read = fstat (fd, &st) == 0 && read_to_end (fd, bytes);
  // Taken before close, which may change errno.
  c.error = read ? "" : strerror (errno);
  close (fd);
  // Checked on the open descriptor, so it is about the very file that was read. Mode 0644 passes,
  // 0664 does not.
  if (read && (st.st_uid != geteuid () || (st.st_mode & 022) != 0))
    c.error = "refused: another account could change it";
  if (!c.error.empty ())
    return sync_config_status::refused;
  size_t from = 0;
  while (from < bytes.size ())
    {
      // A last line without a newline ends at the end of the bytes.
      size_t end = std::min (bytes.find ('\n', from), bytes.size ());
      sync_config_line line;
      line.text = bytes.substr (from, end - from);
      from = end + 1;
      size_t first = line.text.find_first_not_of (" \t");
      if (first == std::string::npos || line.text[first] == '#')
        continue;
      wordexp_t words;
      // WRDE_NOCMD makes command substitution an error, so reading the file runs no command.
      line.read = wordexp (line.text.c_str (), &words, WRDE_NOCMD) == 0;
      if (line.read)
        {
          line.words.assign (words.we_wordv, words.we_wordv + words.we_wordc);
          wordfree (&words);
        }
      c.lines.push_back (std::move (line));
    }
  return sync_config_status::read;
}

// The first word that is no option: --file x -v dir gives dir. A lone dash counts as a folder, and
// so does any word after --.
std::string
sync_config_folder (const std::vector<std::string> &words)
{
  bool options = true;
  for (size_t i = 0; i < words.size (); i++)
    if (!options || words[i].size () < 2 || words[i][0] != '-')
      return words[i];
    else if (words[i] == "--")
      options = false;
    else if (words[i] == "--file")
      i++;
  return "";
}
