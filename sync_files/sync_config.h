// ${XDG_CONFIG_HOME:-~/.config}/quorl-history/sync.conf: the syncs that
// quorl-history sync does when it is given no DIR (the timer's), a line
// each, as the arguments of quorl-history sync, # starting a comment. The
// sync runs them; the picker reads the folders they sync through.
#pragma once

#include <string>
#include <vector>

struct sync_config_line
{
  std::string text;
  bool read = false; // made into WORDS; false when it cannot be
  std::vector<std::string> words;
};

enum class sync_config_status
{
  read,    // LINES hold its lines but comments and blank ones
  absent,  // there is none
  no_home, // HOME is not a full path, so there is no sync.conf
  refused  // it cannot be read, or another account could change it: ERROR
};

struct sync_config
{
  std::string path;
  std::string error;
  std::vector<sync_config_line> lines;
};

// Reads sync.conf into C. Its lines are made into words as a shell makes
// them, ~ and $HOME included, but no command runs. It says where the
// histories go, so it is refused unless it is this account's and no other
// may change it.
sync_config_status read_sync_config (sync_config &c);

// The DIR that the arguments WORDS of quorl-history sync name, or "" when
// they name none: the word that is no option, and not the value of --file,
// sync's one option that takes a value.
std::string sync_config_folder (const std::vector<std::string> &words);
