// One history as the rules judge it, and the names to show for it: what the
// history walk hands to the commands and what a verdict's words are about.
#ifndef TOOL_PLACE_H
#define TOOL_PLACE_H

#include "rules.h"

#include <unistd.h>

#include <string>

// The file FILE_NAME in the folder FOLDER_NAME under the open folder AT,
// which the place owns, with the paths to show for it.
struct place
{
  int at = -1;
  std::string folder_name = HISTORY_FOLDER;
  std::string file_name = HISTORY_NAME;
  std::string shown;                         // the history's own path
  std::string folder_shown = HISTORY_FOLDER; // what the words call it
  bool input = false; // a file named to be read once, as a merge's side

  place () = default;
  place (const place &) = delete;
  place &operator= (const place &) = delete;
  ~place ()
  {
    if (at >= 0)
      close (at);
  }
};

// P as the rules take it, with what they remember for the whole run: one
// cache for every history that the tool reads, changes or explains, so that
// the password database, say, is walked once however many folders it meets.
inline history_place
rules_place (const place &p)
{
  static history_cache remembered{};
  return { p.at, p.folder_name.c_str (), p.file_name.c_str (), &remembered };
}

#endif
