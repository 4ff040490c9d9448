// Reading a history's sidecar for the commands, and what check says of it.
#include "sidecar.h"
#include "verdicts.h"

#include "quoting.h"
#include "verdicts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

std::string
sidecar_name (const place &p)
{
  char name[NAME_MAX + 1];
  return history_context_name (p.file_name.c_str (), name, sizeof name) ? name
                                                                        : "";
}

namespace
{

// Aligns S's bytes with HISTORY; false, reported as SHOWN's, when memory is
// short.
bool
align (const std::string &shown, std::string_view history, sidecar &s)
{
  free_history_contexts (&s.contexts);
  if (align_history_context (s.bytes.bytes, s.bytes.length, history.data (),
                             history.size (), &s.contexts))
    return true;
  report (shown, std::string ("cannot be read: ") + strerror (errno));
  return false;
}

} // namespace

history_verdict
read_place_with_sidecar (const place &p, block &history, sidecar &s,
                         int *error)
{
  const history_place where = rules_place (p);
  history_verdict verdict = read_history_and_context (
      &where, p.input, &history.bytes, &history.length, &s.bytes.bytes,
      &s.bytes.length, &s.verdict, &s.error);
  *error = errno;
  if (verdict == HISTORY_OPENED
      && !align (p.shown + HISTORY_CONTEXT_SUFFIX, history.view (), s))
    {
      *error = ENOMEM;
      return HISTORY_NO_FILE;
    }
  return verdict;
}

bool
read_with_sidecar (const place &p, block &history, sidecar &s)
{
  int error;
  history_verdict verdict = read_place_with_sidecar (p, history, s, &error);
  if (verdict == HISTORY_OPENED)
    return true;
  report (quoted_for (STDERR_FILENO, p.shown),
          verdict_words (p, verdict, error, STDERR_FILENO));
  return false;
}

bool
read_held_sidecar (const place &p, std::string_view old, sidecar &s)
{
  std::string name = sidecar_name (p);
  history_request request = { rules_place (p), O_RDONLY, 0, false };
  request.place.file_name = name.c_str ();
  history_hold hold;
  // As the library says of a name it cannot make.
  s.verdict = HISTORY_NO_FILE;
  s.error = ENAMETOOLONG;
  if (!name.empty ())
    {
      s.verdict = hold_history_file (&request, &hold);
      s.error = errno;
    }
  if (s.verdict == HISTORY_OPENED)
    {
      if (!read_whole_file (hold.fd, &s.bytes.bytes, &s.bytes.length))
        {
          s.verdict = HISTORY_NO_FILE;
          s.error = errno;
        }
      release_history_file (&hold);
    }
  return align (p.shown + HISTORY_CONTEXT_SUFFIX, old, s);
}

namespace
{

// Maps the sidecar beside the history at P by the rules, without a lock of
// its own: the caller holds the history's, or has read it already. False
// when descriptors ran short to open it.
bool
map_beside (const place &p, mapped_sidecar &m)
{
  std::string name = sidecar_name (p);
  if (name.empty ())
    return true;
  history_request request = { rules_place (p), O_RDONLY, 0, false };
  request.place.file_name = name.c_str ();
  history_hold hold;
  struct stat st;
  if ((p.input ? hold_history_input (&request.place, &hold)
               : hold_history_file (&request, &hold))
      != HISTORY_OPENED)
    return !out_of_descriptors (errno);
  if (fstat (hold.fd, &st) == 0 && st.st_size > 0)
    {
      void *at = mmap (nullptr, (size_t) st.st_size, PROT_READ, MAP_PRIVATE,
                       hold.fd, 0);
      if (at != MAP_FAILED)
        {
          m.bytes = (const char *) at;
          m.length = (size_t) st.st_size;
        }
    }
  release_history_file (&hold);
  return true;
}

// The contexts of ALL, one an entry of HISTORY, of the entries that start
// at OFFSETS, into FOUND, which takes ALL's origins.
bool
pick_contexts (history_contexts &all, std::string_view history,
               const std::vector<uint64_t> &offsets, history_contexts &found)
{
  found = {};
  found.entries = offsets.size ();
  found.of = (history_context *) malloc ((offsets.size () + 1)
                                         * sizeof (history_context));
  found.durations
      = (uint64_t *) calloc (offsets.size () + 1, sizeof (uint64_t));
  if (found.of == nullptr || found.durations == nullptr)
    {
      free_history_contexts (&found);
      errno = ENOMEM;
      return false;
    }
  size_t entry = 0;
  const char *start = history.data ();
  for (size_t i = 0; i < offsets.size (); i++)
    {
      entry += count_newlines (start, history.data () + offsets[i]);
      start = history.data () + offsets[i];
      found.of[i] = entry < all.entries ? all.of[entry]
                                        : history_context{ HISTORY_NO_TIME,
                                                           HISTORY_NO_ORIGIN };
      found.durations[i] = entry < all.entries && all.durations != nullptr
                               ? all.durations[entry]
                               : 0;
      found.with_context += found.of[i].time_ms != HISTORY_NO_TIME;
    }
  found.origins = all.origins;
  found.origin_count = all.origin_count;
  found.strings = all.strings;
  found.kind = all.kind;
  all.origins = nullptr;
  all.strings = nullptr;
  return true;
}

// The mapping a look-up reads. A file cut short under it, which the kernel
// says with SIGBUS, has the rest of the mapping made zeros, which read as
// no record: the look-up then runs to its end and frees what it took, where
// a jump out of it would leak it, and the read is said to be cut short.
const char *guarded = nullptr;
size_t guarded_length = 0;
size_t page_size = 4096;
volatile sig_atomic_t cut = 0;

// A SIGBUS outside the mapping, or one whose pages cannot be replaced,
// faults again on return, and then kills as it would have.
void
on_bus_error (int, siginfo_t *info, void *)
{
  const char *at = (const char *) info->si_addr;
  if (at < guarded || at >= guarded + guarded_length)
    {
      signal (SIGBUS, SIG_DFL);
      return;
    }
  const char *from = guarded + (size_t) (at - guarded) / page_size * page_size;
  if (mmap ((void *) from, (size_t) (guarded + guarded_length - from),
            PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
      == MAP_FAILED)
    {
      signal (SIGBUS, SIG_DFL);
      return;
    }
  cut = 1;
}

} // namespace

bool
read_mapping_sidecar (const place &p, block &history, mapped_sidecar &m)
{
  history_request request = { rules_place (p), O_RDONLY, LOCK_SH, false };
  history_hold hold;
  history_verdict verdict = p.input
                                ? hold_history_input (&request.place, &hold)
                                : hold_history_file (&request, &hold);
  int error = errno;
  if (verdict == HISTORY_OPENED)
    {
      if (read_whole_file (hold.fd, &history.bytes, &history.length))
        map_beside (p, m);
      else
        {
          error = errno;
          verdict = HISTORY_NO_FILE;
        }
      release_history_file (&hold);
    }
  if (verdict == HISTORY_OPENED)
    return true;
  report (quoted_for (STDERR_FILENO, p.shown),
          verdict_words (p, verdict, error, STDERR_FILENO));
  return false;
}

bool
map_sidecar_after (const place &p, mapped_sidecar &m)
{
  return map_beside (p, m);
}

bool
contexts_at (const std::string &shown, std::string_view history,
             const mapped_sidecar &m, const std::vector<uint64_t> &offsets,
             history_contexts &found)
{
  page_size = (size_t) sysconf (_SC_PAGESIZE);
  guarded = m.bytes;
  guarded_length = m.length;
  cut = 0;
  struct sigaction guard = {}, before;
  guard.sa_sigaction = on_bus_error;
  guard.sa_flags = SA_SIGINFO;
  sigaction (SIGBUS, &guard, &before);
  bool read = look_up_history_contexts (m.bytes, m.length, history.data (),
                                        history.size (), offsets.data (),
                                        offsets.size (), &found);
  int error = errno;
  if (!read && error == EINVAL && !cut)
    {
      history_contexts all;
      read = align_history_context (m.bytes, m.length, history.data (),
                                    history.size (), &all)
             && pick_contexts (all, history, offsets, found);
      error = errno;
      free_history_contexts (&all);
    }
  sigaction (SIGBUS, &before, nullptr);
  guarded = nullptr;
  guarded_length = 0;
  if (cut && read)
    free_history_contexts (&found);
  if (cut)
    {
      read = false;
      error = EIO;
    }
  if (!read)
    report (quoted_for (STDERR_FILENO, shown + HISTORY_CONTEXT_SUFFIX),
            error == EIO
                ? "cut short while it was read"
                : std::string ("cannot be read: ") + strerror (error));
  return read;
}

namespace
{

// What the rules found of a sidecar that was not opened, as check words
// the history's verdicts.
std::string
refusal_words (const place &p, const sidecar &s)
{
  place q;
  q.at = dup (p.at);
  q.folder_name = p.folder_name;
  // As the words name it, even when it is too long to be a name.
  q.file_name = p.file_name + HISTORY_CONTEXT_SUFFIX;
  q.shown = p.shown + HISTORY_CONTEXT_SUFFIX;
  q.folder_shown = p.folder_shown;
  return verdict_words (q, s.verdict, s.error, STDOUT_FILENO);
}

std::string
records_words (size_t count)
{
  return count == 1 ? "1 record does not align with its entry"
                    : std::to_string (count)
                          + " records do not align with their entries";
}

} // namespace

std::string
sidecar_words (const place &p, const sidecar &s, bool *sound)
{
  *sound = true;
  if (s.missing ())
    return "";
  std::string shown
      = quoted_for (STDOUT_FILENO, p.shown + HISTORY_CONTEXT_SUFFIX) + ": ";
  *sound = false;
  if (s.verdict != HISTORY_OPENED)
    return shown + refusal_words (p, s) + "\n";
  const history_contexts &c = s.contexts;
  if (c.kind == HISTORY_CONTEXT_FOREIGN)
    return shown
           + "not in a format this version reads: no context is kept in "
             "it\n";
  std::string words = shown + "context for " + std::to_string (c.with_context)
                      + " of " + std::to_string (c.entries)
                      + (c.entries == 1 ? " entry" : " entries");
  *sound = c.misaligned == 0;
  if (c.misaligned > 0)
    words += "; " + records_words (c.misaligned) + ", which repair drops";
  return words + "\n";
}
