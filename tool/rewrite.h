// Changes to a history that lose nothing: the history is taken under the
// plug-in's exclusive lock, by the rules the plug-in applies, and its new
// content is written to a new file beside it, synced, and renamed over it,
// so that a shell's append waits for the change or lands in the new file,
// and a run killed at any point leaves the old file or the new one, whole.
#ifndef TOOL_REWRITE_H
#define TOOL_REWRITE_H

#include "commands.h"
#include "context.h"
#include "histories.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A history taken for a change: the file, held under its exclusive lock
// (and on a network file system its lock file), as HOLD.FD, in the folder
// the rules checked, HOLD.CHECKED; HOLD.FD is -1 while nothing is held.
struct held
{
  history_hold hold = { -1, -1, -1, false, false, {} };
};

// The one place where the tool takes a history for a change and gives it
// back: every locked open of a change, and every release, goes through this
// pair. FLAGS are the open's (O_CREAT to make a history not there yet). On
// any verdict but HISTORY_OPENED nothing is held and *ERROR is errno as the
// rules left it.
history_verdict take_history (const place &p, int flags, held &h, int *error);
void release_history (held &h);

// What every change takes besides its own options.
struct change_options
{
  std::string path = "."; // --file: the history to change
  bool dry_run = false, backup = false;
  bool create = false; // a history not there yet is made
  bool quiet = false;  // no summary, as for git's merge driver
};

// Takes NAME and VALUE into O when they are --file, --dry-run or --backup;
// false for any other option.
bool change_option (const std::string &name, const std::string &value,
                    change_options &o);

// What a change makes of a history: its new bytes, and the line that says
// what changed, in the tense that O.dry_run asks for; and the contexts its
// new entries carry into the sidecar written with it.
struct change
{
  std::string shown;           // the history's path, as messages give it
  history_identity identity{}; // which file it is, as it was taken
  std::string bytes;
  bool same = false; // the new bytes are the old ones, BYTES left empty
  std::string summary;
  int status = STATUS_DONE;
  // The old history's contexts, one per entry, as its sidecar gives them:
  // given to the change, never null.
  const history_contexts *old = nullptr;
  // One context per entry of BYTES, naming ORIGINS; none when left empty.
  std::vector<history_context> contexts;
  // How long each of those ran, in milliseconds (0: not known); none when
  // left empty.
  std::vector<uint64_t> durations;
  const history_origin *origins = nullptr;
  size_t origin_count = 0;
  // The sidecar is written anew even when BYTES are the old ones.
  bool renew_sidecar = false;
  // Run once the new history is in place, or is found to be the old one,
  // still under the lock; false, reported by it, fails the change.
  std::function<bool ()> then;
};

// The contexts of C's new entries, and their durations: those of the old
// entries that KEEP marks, in order; or of every old entry, then ADDED
// entries without one.
void keep_contexts (change &c, const std::vector<char> &keep);
void carry_contexts (change &c, size_t added = 0);

// Makes the change of a history whose bytes are OLD, into C; false when it
// cannot, reported, and nothing is changed.
using change_maker = std::function<bool (std::string_view old, change &c)>;

// Changes the history that O names with MAKE: under the lock, unless
// O.dry_run or MAKE changed nothing, the new bytes replace the old ones,
// which O.backup keeps beside them, and so does the sidecar beside them, so
// that its records stay those of the entries the history holds. Prints the summary after the history's
// path; gives the change's status, or STATUS_NONE, reported, when the
// history cannot be taken, read or written, and then nothing is changed.
int rewrite (const change_options &o, const change_maker &make);

// "deleted" or "would delete", as DRY_RUN asks.
std::string tensed (bool dry_run, const char *done, const char *to_do);

// "1 entry" or "N entries".
std::string entries_words (size_t count);

#endif
