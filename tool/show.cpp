// The commands that show histories: list, the numbered listing as the
// builtin prints it; search, the entries that match a pattern, newest first;
// and find, the histories under a root.
//
// A search reads each history whole, once, and scans the whole block for its
// candidates: the matches that PCRE2's JIT finds in the whole block at once,
// of a fixed pattern or of a regular expression whose matches cannot stray
// out of a line, or else the matches of a fixed pattern, found by memmem, or
// the lines that hold a byte every match must hold. Each candidate's line is
// then matched as an entry on its own, so that what is a hit never depends
// on the lines around it. The lines between
// candidates cost no call of their own, and nothing is allocated per line: a
// hit is three words pointing into the block.
#include "commands.h"
#include "histories.h"
#include "matcher.h"
#include "quoting.h"
#include "sidecar.h"
#include "times.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

namespace
{

// The listing with each entry's time between its number and its text, in
// FORMAT, or blank as wide as a time is where the entry has none.
void
list_timed (std::string_view history, const history_contexts &c, size_t skip,
            const std::string &format)
{
  std::setlocale (LC_TIME, "");
  std::string blank (
      columns (format_time ((int64_t) time (nullptr) * 1000, format)), ' ');
  const char *cursor = history.data (), *end = cursor + history.size ();
  history_line line;
  for (size_t number = 1; next_history_line (&cursor, end, &line); number++)
    {
      if (number <= skip)
        continue;
      int64_t when
          = number <= c.entries ? c.of[number - 1].time_ms : HISTORY_NO_TIME;
      out_number (number);
      out ("]\t");
      out (when != HISTORY_NO_TIME ? format_time (when, format) : blank);
      out ("\t");
      out ({ line.text, history_entry_length (&line) });
      out (" \n");
    }
}

} // namespace

int
run_list (const arguments &args)
{
  size_t last = SIZE_MAX;
  std::optional<std::string> format;
  for (const auto &[name, value] : args.options)
    if (name == "--time")
      format = format.value_or ("%F %T");
    else if (name == "--time-format")
      format = value;
    else if (!parse_count (value, last))
      return usage_error ("list",
                          "-n takes a number of entries, not '" + value + "'");
  if (args.operands.size () > 1)
    return usage_error ("list", "one PATH at most");
  place p;
  block history;
  sidecar meta;
  if (!locate (args.operands.empty () ? "." : args.operands[0], p)
      || !(format ? read_with_sidecar (p, history, meta)
                  : read_or_report (p, history)))
    return STATUS_NONE;
  size_t entries = count_entries (history.view ());
  size_t skip = entries > last ? entries - last : 0;
  if (format)
    {
      list_timed (history.view (), meta.contexts, skip, *format);
      return STATUS_DONE;
    }
  const char *cursor = history.bytes, *end = cursor + history.length;
  history_line line;
  for (size_t number = 1; next_history_line (&cursor, end, &line); number++)
    if (number > skip)
      out_entry (number, { line.text, history_entry_length (&line) }, " \n");
  return STATUS_DONE;
}

namespace
{

// Which entries a search keeps by their context: those typed in a span of
// time, under a folder, on a host or in a session. An entry without
// context is kept by none of them.
struct context_filter
{
  bool any = false;
  std::optional<int64_t> since, until; // in ms, until not included
  std::optional<std::string> folder;   // it or a folder under it
  std::optional<std::string> host;
  std::optional<uint64_t> session;
};

struct search_options
{
  syntax how = syntax::fixed;
  bool caseless = false, unique = false, nul = false;
  bool text_only = false; // --text: the entries' texts and nothing else
  walk_options walk;
  std::string pattern, path;
  context_filter filter;
};

// Whether the context E, naming C's origins, passes F.
bool
passes (const context_filter &f, const history_context &e,
        const history_contexts &c)
{
  if (e.time_ms == HISTORY_NO_TIME)
    return false;
  if ((f.since && e.time_ms < *f.since) || (f.until && e.time_ms >= *f.until))
    return false;
  if (!f.folder && !f.host && !f.session)
    return true;
  if (e.origin == HISTORY_NO_ORIGIN)
    return false;
  const history_origin &o = c.origins[e.origin];
  std::string_view folder (o.folder != nullptr ? o.folder : "",
                           o.folder_length);
  std::string_view host (o.host != nullptr ? o.host : "", o.host_length);
  return (!f.session || o.session == *f.session)
         && (!f.host || (o.host != nullptr && host == *f.host))
         && (!f.folder
             || (o.folder != nullptr && folder.starts_with (*f.folder)
                 && (folder.size () == f.folder->size ()
                     || f.folder->ends_with ('/')
                     || folder[f.folder->size ()] == '/')));
}

// An entry that matched: its number and its text, inside a history's block.
struct hit
{
  size_t number;
  const char *text;
  size_t length;
};

// Whether the entry of LENGTH bytes at TEXT is a hit, FOUND being where
// next_block_candidate stopped in its line. A fixed pattern cannot hold a NUL, so
// its match never straddles one, and one that straddles a newline is in no
// entry.
bool
is_hit (matcher &m, const char *text, size_t length, const char *found)
{
  size_t start, end;
  if (m.code == nullptr)
    return found + m.pattern.size () <= text + length;
  return find_in (m, text, length, 0, &start, &end);
}

// The hits of M in BYTES, found by one scan of the whole block from one
// candidate to the next: the lines between them cost nothing but counting.
void
scan (matcher &m, std::string_view bytes, std::vector<hit> &hits)
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  const char *counted = cursor;
  size_t number = 1;
  bool whole = whole_fits (m, bytes);
  while (cursor < end)
    {
      const char *found = next_block_candidate (m, whole, cursor, end);
      if (found == nullptr)
        break;
      const char *before
          = (const char *) memrchr (cursor, '\n', found - cursor);
      const char *start = before != nullptr ? before + 1 : cursor;
      number += count_newlines (counted, start);
      counted = start;
      const char *newline = (const char *) memchr (found, '\n', end - found);
      history_line line
          = { start, (size_t) ((newline != nullptr ? newline : end) - start) };
      size_t length = history_entry_length (&line);
      if (is_hit (m, start, length, found))
        hits.push_back ({ number, start, length });
      cursor = newline != nullptr ? newline + 1 : end;
    }
}

// TEXT with every match of M in it highlighted, as grep does at a terminal.
void
out_highlighted (matcher &m, const char *text, size_t length)
{
  size_t shown = 0, from = 0, start, end;
  while (from <= length && find_in (m, text, length, from, &start, &end))
    {
      if (end == start)
        {
          from = next_character (text, length, start);
          continue;
        }
      out ({ text + shown, start - shown });
      out ("\033[1;31m");
      out ({ text + start, end - start });
      out ("\033[m");
      shown = from = end;
      // Anchored, a prefix would match again wherever it repeats.
      if (m.how == syntax::prefix)
        break;
    }
  out ({ text + shown, length - shown });
}

// What every history's hits are shown with.
struct showing
{
  const search_options &options;
  matcher &m;
  bool highlight;
  std::unordered_set<std::string_view> seen; // the texts shown, for --unique
  std::vector<hit> hits;
  bool any = false;
};

// Keeps the hits in BYTES, the history at SHOWN, whose contexts in the
// sidecar META pass the search's filter: only their records are looked up.
void
keep_passing (showing &s, const std::string &shown, std::string_view bytes,
              const mapped_sidecar &meta)
{
  std::vector<uint64_t> offsets;
  for (const hit &h : s.hits)
    offsets.push_back ((uint64_t) (h.text - bytes.data ()));
  history_contexts found;
  if (!contexts_at (shown, bytes, meta, offsets, found))
    {
      s.hits.clear ();
      return;
    }
  size_t i = 0;
  std::erase_if (s.hits, [&] (const hit &) {
    const history_context &e = found.of[i++];
    return !passes (s.options.filter, e, found);
  });
  free_history_contexts (&found);
}

// Finds and prints the hits in one history, the one at SHOWN whose sidecar
// is META when the search filters by context, newest first, each after its
// folder HOME under --all.
void
search_history (showing &s, std::string_view bytes, const std::string &shown,
                const mapped_sidecar &meta, const std::string &home)
{
  s.hits.clear ();
  scan (s.m, bytes, s.hits);
  if (s.options.filter.any)
    keep_passing (s, shown, bytes, meta);
  // Shown newest first, the hits are read back through the block against
  // its order, each line from memory: the lines a few hits ahead are asked
  // for early.
  const size_t ahead = 8;
  for (auto h = s.hits.rbegin (); h != s.hits.rend (); ++h)
    {
      if (s.hits.rend () - h > (ptrdiff_t) ahead)
        __builtin_prefetch (h[ahead].text);
      if (s.options.unique && !s.seen.insert ({ h->text, h->length }).second)
        continue;
      s.any = true;
      std::string_view end = s.options.nul ? std::string_view ("", 1) : "\n";
      if (s.options.text_only)
        {
          out ({ h->text, h->length });
          out (end);
          continue;
        }
      if (s.options.walk.all)
        {
          out (s.options.nul ? home : quoted_for (STDOUT_FILENO, home));
          out ("\t");
        }
      if (!s.highlight)
        out_entry (h->number, { h->text, h->length }, end);
      else
        {
          out_number (h->number);
          out ("]\t");
          out_highlighted (s.m, h->text, h->length);
          out (end);
        }
    }
}

// The session id ID, 16 hex digits at most, into *SESSION.
bool
parse_session (const std::string &id, uint64_t *session)
{
  if (id.empty () || id.size () > 16
      || id.find_first_not_of ("0123456789abcdefABCDEF") != id.npos)
    return false;
  *session = std::strtoull (id.c_str (), nullptr, 16);
  return *session != 0;
}

// Takes NAME and VALUE into F when they filter by context; STATUS_DONE, the
// usage error, reported, or -1 when NAME is not such an option.
int
parse_filter (const std::string &name, const std::string &value,
              context_filter &f)
{
  std::string error;
  int64_t ms;
  if (name == "--since" || name == "--until")
    {
      if (!parse_when (value, time (nullptr), &ms, error))
        return usage_error ("search", name + ": " + error);
      (name == "--since" ? f.since : f.until) = ms;
    }
  else if (name == "--here")
    {
      char *folder = getcwd (nullptr, 0);
      if (folder == nullptr)
        {
          report ("search", std::string ("--here: the working folder: ")
                                + strerror (errno));
          return STATUS_NONE;
        }
      f.folder = folder;
      free (folder);
    }
  else if (name == "--host")
    f.host = value;
  else if (name == "--session" || name == "--this-session")
    {
      const char *id = name == "--session"
                           ? value.c_str ()
                           : std::getenv (HISTORY_SESSION_VARIABLE);
      uint64_t session;
      if (id == nullptr)
        return usage_error ("search",
                            "--this-session: " HISTORY_SESSION_VARIABLE
                            " is not set: this shell records no "
                            "session");
      if (!parse_session (id, &session))
        return usage_error ("search", name + ": '" + id
                                          + "' is no session: 16 hex digits "
                                            "were expected");
      f.session = session;
    }
  else
    return -1;
  f.any = true;
  return STATUS_DONE;
}

// Reads the search's options from ARGS into O: STATUS_DONE, or the usage
// error, reported, when they do not fit together.
int
parse_search (const arguments &args, search_options &o)
{
  for (const auto &[name, value] : args.options)
    if (int status = parse_filter (name, value, o.filter); status >= 0)
      {
        if (status != STATUS_DONE)
          return status;
      }
    else if (name == "--fixed")
      o.how = syntax::fixed;
    else if (name == "--prefix")
      o.how = syntax::prefix;
    else if (name == "--regex")
      o.how = syntax::regex;
    else if (name == "-i")
      o.caseless = true;
    else if (name == "--unique")
      o.unique = true;
    else if (name == "-0")
      o.nul = true;
    else if (name == "--text")
      o.text_only = true;
    else
      walk_option (name, value, o.walk);
  if (args.operands.empty ())
    return usage_error ("search", "a PATTERN is needed");
  if (args.operands.size () > 2)
    return usage_error ("search", "one PATTERN and one PATH at most");
  if (int status = walk_usage ("search", o.walk, args.operands.size () > 1);
      status != STATUS_DONE)
    return status;
  o.pattern = args.operands[0];
  o.path = args.operands.size () > 1 ? args.operands[1] : ".";
  return STATUS_DONE;
}

// Every history under O's root, the most recently written first: there is
// no time in an entry, so this is the nearest to newest first across them.
int
search_all (showing &s)
{
  std::string root;
  std::deque<found_history> keep;
  found_list histories;
  size_t missed;
  // The sidecar is mapped after the history was read, without its lock: a
  // record of a line appended or rewritten meanwhile does not align, and
  // leaves that line without context.
  beside_history map;
  if (s.options.filter.any)
    map = [] (const place &p, found_history &f) {
      return map_sidecar_after (p, f.sidecar);
    };
  if (!histories_under (s.options.walk.root, root, keep, histories, missed,
                        map))
    return STATUS_NONE;
  histories.sort ([] (const found_history &a, const found_history &b) {
    if (a.written.tv_sec != b.written.tv_sec)
      return a.written.tv_sec > b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec)
      return a.written.tv_nsec > b.written.tv_nsec;
    return a.home < b.home;
  });
  bool some = false;
  for (const found_history &f : histories)
    if (f.verdict == HISTORY_OPENED)
      {
        search_history (s, f.history.view (), f.shown, f.sidecar, f.home);
        some = true;
      }
  if (!some)
    report (quoted_for (STDERR_FILENO, root), "no history under it");
  return s.any && !s.m.failed && missed == 0 ? STATUS_DONE : STATUS_NONE;
}

} // namespace

int
run_search (const arguments &args)
{
  search_options o;
  if (int status = parse_search (args, o); status != STATUS_DONE)
    return status;
  matcher m;
  std::string error;
  if (!prepare (m, "search", o.how, o.caseless, o.pattern, error))
    return usage_error ("search", error);
  prepare_whole (m, o.caseless);
  showing s{ o, m, isatty (STDOUT_FILENO) == 1, {}, {}, false };
  if (o.walk.all)
    return search_all (s);
  place p;
  block history;
  mapped_sidecar meta;
  if (!locate (o.path, p)
      || !(o.filter.any ? read_mapping_sidecar (p, history, meta)
                        : read_or_report (p, history)))
    return STATUS_NONE;
  search_history (s, history.view (), p.shown, meta, "");
  return s.any && !m.failed ? STATUS_DONE : STATUS_NONE;
}

int
run_find (const arguments &args)
{
  bool all = !args.options.empty ();
  if (args.operands.size () > 1)
    return usage_error ("find", "one ROOT at most");
  std::string root;
  std::deque<found_history> keep;
  found_list histories;
  size_t missed;
  if (!histories_under (args.operands.empty () ? "" : args.operands[0], root,
                        keep, histories, missed))
    return STATUS_NONE;
  bool any = false;
  for (const found_history &f : histories)
    if (f.verdict == HISTORY_OPENED)
      {
        out_number (count_entries (f.history.view ()));
        out ("\t" + quoted_for (STDOUT_FILENO, f.home) + "\n");
        any = true;
      }
    else if (all)
      out ("-\t" + quoted_for (STDOUT_FILENO, f.home) + "\t" + f.words + "\n");
  return any && missed == 0 ? STATUS_DONE : STATUS_NONE;
}
