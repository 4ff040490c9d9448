// The sidecar beside a history, as the commands read it: the contexts of a
// history's entries (when, in which session, on which host and in which
// folder each was typed), read with the history under one lock and
// trusted only where they still match its bytes.
#ifndef TOOL_SIDECAR_H
#define TOOL_SIDECAR_H

#include "context.h"
#include "histories.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A history's sidecar: what the rules said of it, its bytes when it was
// read, and what they give the history's entries. Without a sidecar, or
// with one that cannot be read, every entry has no context.
struct sidecar
{
  history_verdict verdict = HISTORY_NO_FILE;
  int error = 0; // errno as the rules left it, when not HISTORY_OPENED
  block bytes;
  history_contexts contexts = {};

  sidecar () = default;
  sidecar (const sidecar &) = delete;
  sidecar &operator= (const sidecar &) = delete;
  ~sidecar () { free_history_contexts (&contexts); }

  // There is no sidecar, as opposed to one that could not be read.
  bool missing () const
  {
    return verdict == HISTORY_NO_FILE && error == ENOENT;
  }
};

// The sidecar's file name beside P's history, as the library names it; ""
// when the history's name leaves no room for it, and there can be none.
std::string sidecar_name (const place &p);

// Reads P's history and its sidecar under one shared lock, as a shell's
// append leaves them, and aligns the two; on any verdict but
// HISTORY_OPENED nothing is read and *ERROR holds errno as the rules left
// it. A sidecar that cannot be read is said so in S, and gives no context.
history_verdict read_place_with_sidecar (const place &p, block &history,
                                         sidecar &s, int *error);

// As read_place_with_sidecar, reporting in one line why the history cannot
// be read; false when it cannot.
bool read_with_sidecar (const place &p, block &history, sidecar &s);

// Reads the sidecar of P's history, which the caller holds under its
// exclusive lock, and aligns it with OLD, the history's bytes; false,
// reported, only when memory is short.
bool read_held_sidecar (const place &p, std::string_view old, sidecar &s);

// Reads P's history whole and maps its sidecar under one shared lock, as a
// shell's append leaves them, reporting in one line why the history cannot
// be read; false when it cannot. A sidecar that cannot be mapped is none.
bool read_mapping_sidecar (const place &p, block &history, mapped_sidecar &m);

// Maps the sidecar of P's history, which was read before, without its
// lock: a record of a line appended or rewritten since does not align.
// False when descriptors ran short for it; a sidecar that is not there,
// or that the rules refuse, is none.
bool map_sidecar_after (const place &p, mapped_sidecar &m);

// The contexts of the entries of HISTORY, at SHOWN, that start at OFFSETS
// (in increasing order), one for each, from the sidecar M, into FOUND:
// looked up where the sidecar is as its writers leave it, and else aligned
// whole; false, reported, when memory is short or the sidecar was cut
// short while it was read.
bool contexts_at (const std::string &shown, std::string_view history,
                  const mapped_sidecar &m,
                  const std::vector<uint64_t> &offsets,
                  history_contexts &found);

// What check says of S beside P's history, one line, or "" when there is
// no sidecar; *SOUND is false when something in it is wrong.
std::string sidecar_words (const place &p, const sidecar &s, bool *sound);

#endif
