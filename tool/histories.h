// Where the histories are and how they are read, for every command: a
// history named by a path or found under a root, read whole through the
// plug-in's own rules and lock, and the output that the commands write.
#ifndef TOOL_HISTORIES_H
#define TOOL_HISTORIES_H

#include "entries.h"
#include "place.h"
#include "rules.h"

#include "list.hpp"

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Sets up P for PATH, a folder whose plugins/.history is meant, or the path
// of a history file itself, which may not be there yet when NEW_FILE. False,
// reported, when PATH is neither.
bool locate (const std::string &path, place &p, bool new_file = false);

// A whole history in memory: LENGTH bytes and a NUL after them.
struct block
{
  char *bytes = nullptr;
  size_t length = 0;

  block () = default;
  block (const block &) = delete;
  block &operator= (const block &) = delete;
  ~block ();
  std::string_view view () const { return { bytes, length }; }
};

// A file mapped into memory rather than read, as a history's sidecar is: a
// search asks it for the few records of its hits, and a million records
// read whole would cost more than the search. Its bytes are the file's,
// which only ever grows or is replaced while it is mapped.
struct mapped_sidecar
{
  const char *bytes = nullptr;
  size_t length = 0;

  mapped_sidecar () = default;
  mapped_sidecar (const mapped_sidecar &) = delete;
  mapped_sidecar &operator= (const mapped_sidecar &) = delete;
  ~mapped_sidecar ();
};

// Reads the history at P whole, under the plug-in's shared lock with its
// bounded wait; on any verdict but HISTORY_OPENED nothing is read and
// *ERROR holds errno as the rules left it.
history_verdict read_place (const place &p, block &history, int *error);

// Reads the history at P for a command that needs it, reporting why not in
// one line when it cannot. False when it cannot.
bool read_or_report (const place &p, block &history);

// The number of entries in BYTES: its lines, the last one even without its
// newline.
size_t count_entries (std::string_view bytes);

// The newlines in [FROM, TO), counted eight bytes at a time: a rare match
// passes over most lines without looking at them one by one.
size_t count_newlines (const char *from, const char *to);

// Each entry of BYTES, as its bytes are, without its newline.
std::vector<std::string_view> lines_of (std::string_view bytes);

// The columns TEXT takes: its characters, counted as UTF-8.
size_t columns (std::string_view text);

// The length of the UTF-8 character that starts the LEFT bytes at TEXT, as
// RFC 3629 has it (no overlong form, no surrogate, nothing past U+10FFFF),
// from 1 to 4; 0 when they start with none.
size_t utf8_sequence (const unsigned char *text, size_t left);

// The count in TEXT, digits only; false for anything else.
bool parse_count (const std::string &text, size_t &count);

// A history found under a root: the working folder it serves, the rules'
// verdict and, when it is used, its bytes and when it was last written.
struct found_history
{
  std::string home;
  std::string shown; // the history's own path, as messages give it
  history_verdict verdict = HISTORY_NO_FOLDER;
  std::string words; // the verdict in words, when it is a refusal
  block history;
  struct timespec written = {};
  mapped_sidecar sidecar; // when the command maps it during the walk
  list_elem elem;
};

using found_list = qlist::list<found_history, &found_history::elem>;

// What a command reads beside each history the walk reads, F, through the
// walk's own descriptor of its folder in P and by the same rules, rather
// than by a path that may lead elsewhere by then; false when descriptors
// ran short for it, and the history is then read again later.
using beside_history = std::function<bool (const place &p, found_history &f)>;

// Whether ERROR says that descriptors ran short.
bool out_of_descriptors (int error);

// Every folder under ROOT (ROOT included) that holds an entry named plugins,
// read as the rules allow, into KEEP, linked into HISTORIES in no particular
// order, BESIDE (when set) called for each one read. The walk neither
// descends into plugins nor follows a symbolic link; a folder it cannot
// enter or read, or whose history it cannot read for want of descriptors,
// it reports, and counts in MISSED. A tree deeper than the descriptors a
// process may have is walked whole all the same. False, reported, when
// ROOT cannot be opened.
bool find_histories (const std::string &root, std::deque<found_history> &keep,
                     found_list &histories, size_t &missed,
                     const beside_history &beside = {});

// The root that --all walks: ROOT when given, or HOME. False, reported,
// when neither is there.
bool walk_root (const std::string &given, std::string &root);

// Every history under the root that --all walks, GIVEN or HOME, into ROOT,
// found as find_histories finds them and linked in the order of their
// folders' names. False, reported, when there is no root or it cannot be
// opened.
bool histories_under (const std::string &given, std::string &root,
                      std::deque<found_history> &keep, found_list &histories,
                      size_t &missed, const beside_history &beside = {});

// One line on standard error: "quorl-history: SUBJECT: WHAT".
void report (const std::string &subject, const std::string &what);

// Standard output, gathered into large writes: a listing of a million
// entries is a million small pieces.
void out (std::string_view bytes);
void out_number (size_t number);
// An entry as the listing shows it: NUMBER, "]", a tab, TEXT and END, put
// together in place, since it is what a listing or a search is made of.
void out_entry (size_t number, std::string_view text, std::string_view end);
// Writes what is gathered; false when standard output failed.
bool flush_out ();

#endif
