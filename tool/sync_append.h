// The sync of a history that only grew: when the history, its sidecar and
// every journal hold what the last sync left them and at most more after
// it, the journals nothing new but entries, and every new entry sorts after
// the history's last one, the history the journals make is the one there
// with the new entries at its end. The sync then appends them, as a shell
// appends a line, instead of writing every file anew: it costs what is
// new, not what the history holds.
//
// The state learns of the append first, in a segment that is kept once the
// history holds the lines: a sync killed between the two leaves a segment
// that the next one keeps when the history holds them, and drops when it
// does not.
#pragma once

#include "rewrite.h"
#include "sync_state.h"

#include <functional>
#include <string>
#include <vector>

// What the append is given by the sync that tries it.
struct append_input
{
  const place *history = nullptr; // the history, which HOLD holds
  const held *hold = nullptr;     // under its exclusive lock, to append
  int journals = -1;              // the history's folder of DIR
  std::string own, host;          // this machine's id and host name
  const state_folder *state = nullptr;
  std::string committed, pending; // the state's names there
  std::string shown_folder;       // that folder, as messages give it
  // Opens the journal NAME by the rules with FLAGS, as the sync opens it;
  // -1, with the reason in ERROR ("" when it is not there).
  std::function<int (const std::string &name, int flags, std::string &error)>
      open_journal;
};

// What it came to. Not TAKEN: nothing was written, and the history is for
// a rewrite to sync. FAILED: written in part, and SUBJECT cannot be
// written (WHY says why); the next sync finds what was and was not.
struct append_outcome
{
  bool taken = false, failed = false;
  std::string subject, why;
  size_t typed = 0, from_others = 0;
  bool journal_written = false;
  std::vector<std::string> conflict_copies; // read as well, by name
};

append_outcome sync_by_appending (const append_input &in);
