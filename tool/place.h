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

  place () = default;
  place (const place &) = delete;
  place &operator= (const place &) = delete;
  ~place ()
  {
    if (at >= 0)
      close (at);
  }
};

#endif
