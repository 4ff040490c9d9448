// The history file's rules asked directly, as the programs that link them
// ask: one cache of what the rules remember for the whole test program, and
// a history opened without a lock, its descriptor the caller's to close.
#pragma once

#include "rules.h"

namespace harness
{

inline history_cache rules_cache{};

// The history FILE_NAME in the folder FOLDER_NAME under AT, each by default
// the plug-in's.
inline history_place
history_at (int at, const char *folder_name = nullptr,
            const char *file_name = nullptr)
{
  return { at, folder_name, file_name, &rules_cache };
}

// The history at WHERE opened with FLAGS and no lock: on HISTORY_OPENED,
// *FD is its descriptor.
inline history_verdict
open_history (const history_place &where, int flags, int *fd)
{
  const history_request request = { where, flags, 0, false };
  history_hold held;
  history_verdict verdict = hold_history_file (&request, &held);
  if (verdict == HISTORY_OPENED)
    *fd = held.fd;
  return verdict;
}

} // namespace harness
