// Merging copies of one history that diverged: histories are only appended
// to, so each copy holds the lines of the copy they started from, the base,
// with its own lines added after them or, once it has merged before, among
// them. The merge is ours, then the lines theirs added; a
// side that already holds the other's added lines, at its end or as the
// whole side it extends, is the result as it is, so that merging a result
// again with either side changes nothing. A copy that lacks lines of the
// base was rewritten: a deletion must not be undone by a merge, so that is
// a conflict.
#include "commands.h"
#include "dry_run.h"
#include "histories.h"
#include "quoting.h"
#include "rewrite.h"
#include "sidecar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

namespace
{

using lines = std::vector<std::string_view>;

lines
lines_of (std::string_view bytes)
{
  lines found;
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  while (next_history_line (&cursor, end, &line))
    found.emplace_back (line.text, line.length);
  return found;
}

// Whether A starts with B, or ends with it.
bool
starts_with (const lines &a, const lines &b)
{
  return b.size () <= a.size ()
         && std::equal (b.begin (), b.end (), a.begin ());
}

bool
ends_with (const lines &a, const lines &b)
{
  return b.size () <= a.size ()
         && std::equal (b.begin (), b.end (),
                        a.end () - (ptrdiff_t) b.size ());
}

using counts = std::unordered_map<std::string_view, size_t>;

counts
count_lines (const lines &of)
{
  counts found;
  for (std::string_view line : of)
    found[line]++;
  return found;
}

// The lines of SIDE that it added to the base whose lines IN_BASE counts,
// into ADDED, in SIDE's order: those left when each line of the base is
// taken where SIDE first holds it. A side that merged before holds its own
// lines among the base's, perhaps in another order than the other side
// merged them in; one that was rewritten lacks some of the base's, and then
// this is false.
bool
added_lines (const lines &side, counts in_base, lines &added)
{
  size_t left = 0;
  for (const auto &[line, count] : in_base)
    left += count;
  for (std::string_view line : side)
    {
      auto found = in_base.find (line);
      if (found != in_base.end () && found->second > 0)
        {
          found->second--;
          left--;
        }
      else
        added.push_back (line);
    }
  return left == 0;
}

// A merge's lines, and how many of them the base held, and each side added.
struct merged
{
  lines result;
  size_t common = 0, ours = 0, theirs = 0;
};

// OURS and THEIRS, which added OURS_ADDED and THEIRS_ADDED to a base, merged
// into M: ours, then what theirs added, unless one side's additions end
// with the other's already, or it extends the whole other side.
void
merge_added (const lines &ours, const lines &theirs, const lines &ours_added,
             const lines &theirs_added, merged &m)
{
  m.common = ours.size () - ours_added.size ();
  if (starts_with (ours, theirs) || ends_with (ours_added, theirs_added))
    {
      m.result = ours;
      m.theirs = std::min (theirs_added.size (), ours_added.size ());
      m.ours = ours_added.size () - m.theirs;
    }
  else if (starts_with (theirs, ours) || ends_with (theirs_added, ours_added))
    {
      m.result = theirs;
      m.common = theirs.size () - theirs_added.size ();
      m.ours = std::min (ours_added.size (), theirs_added.size ());
      m.theirs = theirs_added.size () - m.ours;
    }
  else
    {
      m.result = ours;
      m.result.insert (m.result.end (), theirs_added.begin (),
                       theirs_added.end ());
      m.ours = ours_added.size ();
      m.theirs = theirs_added.size ();
    }
}

// The union of sides of which one lacks lines of the base: the lines of
// the base that both sides still hold, then the lines that ours added,
// then those that theirs added. What a side took out stays out.
void
unite (const lines &ours, const lines &theirs, const lines &base,
       const lines &ours_added, const lines &theirs_added, merged &m)
{
  counts in_ours = count_lines (ours), in_theirs = count_lines (theirs);
  for (std::string_view line : base)
    {
      size_t &o = in_ours[line], &t = in_theirs[line];
      if (o > 0 && t > 0)
        {
          m.result.push_back (line);
          m.common++;
        }
      o -= o > 0;
      t -= t > 0;
    }
  m.result.insert (m.result.end (), ours_added.begin (), ours_added.end ());
  m.result.insert (m.result.end (), theirs_added.begin (),
                   theirs_added.end ());
  m.ours = ours_added.size ();
  m.theirs = theirs_added.size ();
}

// The sides of a merge, and how it goes.
struct merge_request
{
  std::string ours, theirs, base, output;
  bool has_base = false, unite = false;
  change_options change;
  bool driver = false;
  std::string path; // as git's merge driver, the history's own (%P)
};

// What git's merge driver says of a conflict, in one line: git's own words
// name its temporary file, not the history, nor how to merge it. The
// stages of git's index hold the base and theirs, and the history ours.
void
report_driver_conflict (const merge_request &r, bool ours_holds,
                        bool theirs_holds)
{
  std::string path = quoted_for (STDERR_FILENO, r.path),
              base = quoted_for (STDERR_FILENO, r.path + ".base"),
              theirs = quoted_for (STDERR_FILENO, r.path + ".theirs");
  const char *sides = !ours_holds && !theirs_holds
                          ? "ours and theirs both lack lines of the base"
                      : !ours_holds
                          ? "ours lacks lines of the base, theirs does not"
                          : "theirs lacks lines of the base, ours does not";
  report (path, std::string ("not merged: ") + sides
                    + ": a side was rewritten; to merge it all the same, "
                      "leaving out what a side took out: git show :1:"
                    + path + " >" + base + " && git show :3:" + path + " >"
                    + theirs + " && quorl-history merge --union --base " + base
                    + " -o " + path + " " + path + " " + theirs);
}

// The merge of OURS and THEIRS, over BASE when it is given and else over
// the lines they start with alike, into M; false, reported, when a side
// lacks some of the base's lines and R does not ask for the union.
bool
merge_lines (const merge_request &r, const lines &ours, const lines &theirs,
             const lines *base, merged &m)
{
  lines common;
  if (base == nullptr)
    {
      size_t same = 0;
      while (same < ours.size () && same < theirs.size ()
             && ours[same] == theirs[same])
        same++;
      common.assign (ours.begin (), ours.begin () + (ptrdiff_t) same);
      base = &common;
    }
  lines ours_added, theirs_added;
  counts in_base = count_lines (*base);
  bool ours_holds = added_lines (ours, in_base, ours_added);
  bool theirs_holds = added_lines (theirs, in_base, theirs_added);
  if (ours_holds && theirs_holds)
    merge_added (ours, theirs, ours_added, theirs_added, m);
  else if (r.unite)
    unite (ours, theirs, *base, ours_added, theirs_added, m);
  else if (r.driver)
    {
      report_driver_conflict (r, ours_holds, theirs_holds);
      return false;
    }
  else
    {
      report ("merge",
              quoted_for (STDERR_FILENO, ours_holds ? r.theirs : r.ours)
                  + " lacks lines of the base: it was rewritten; "
                    "nothing written (--union merges it all the "
                    "same)");
      return false;
    }
  return true;
}

std::string
bytes_of (const lines &result)
{
  size_t size = result.size ();
  for (std::string_view line : result)
    size += line.size ();
  std::string bytes;
  bytes.reserve (size);
  for (std::string_view line : result)
    {
      bytes += line;
      bytes += '\n';
    }
  return bytes;
}

bool
same_file (const std::string &a, const std::string &b)
{
  struct stat sa, sb;
  return stat (a.c_str (), &sa) == 0 && stat (b.c_str (), &sb) == 0
         && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A side of a merge read whole through the rules for a file named to be
// read once, which a sticky folder such as /tmp keeps, or, when it is the
// file the merge writes, as that change read it under the lock: a line a
// shell appended meanwhile is merged too.
struct side
{
  place p;
  block history;
  sidecar meta;
  std::string_view bytes;
};

bool
read_side (const std::string &path, side &s)
{
  s.p.input = true;
  if (!locate (path, s.p) || !read_with_sidecar (s.p, s.history, s.meta))
    return false;
  s.bytes = s.history.view ();
  return true;
}

// Where a merge's lines come from: the bytes of a side, and the contexts of
// its entries, whose origins start at FIRST_ORIGIN among the merge's.
struct source
{
  std::string_view bytes;
  const history_contexts *contexts;
  size_t first_origin = 0;
  std::vector<const char *> starts; // each entry's first byte
};

// Whether LINE lies in S's bytes.
bool
within (const source &s, std::string_view line)
{
  std::less_equal<const char *> before;
  return before (s.bytes.data (), line.data ())
         && !before (s.bytes.data () + s.bytes.size (), line.data ());
}

// The context of LINE, an entry of S, and how long it ran into *LASTED.
history_context
context_in (const source &s, std::string_view line, uint64_t *lasted)
{
  auto after = std::upper_bound (s.starts.begin (), s.starts.end (),
                                 line.data (), std::less<const char *> ());
  size_t entry = (size_t) (after - s.starts.begin ());
  history_context found = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
  if (entry == 0 || s.starts[entry - 1] != line.data ())
    return found;
  found = s.contexts->of[entry - 1];
  if (s.contexts->durations != nullptr)
    *lasted = s.contexts->durations[entry - 1];
  if (found.origin != HISTORY_NO_ORIGIN)
    found.origin += (uint32_t) s.first_origin;
  return found;
}

// Gives each line of RESULT in C the context it had in its source, the
// sources' origins put side by side in ORIGINS.
void
merged_contexts (const lines &result, std::vector<source> &sources,
                 std::vector<history_origin> &origins, change &c)
{
  origins.clear ();
  for (source &s : sources)
    {
      s.first_origin = origins.size ();
      origins.insert (origins.end (), s.contexts->origins,
                      s.contexts->origins + s.contexts->origin_count);
      for (std::string_view line : lines_of (s.bytes))
        s.starts.push_back (line.data ());
    }
  c.contexts.clear ();
  c.contexts.reserve (result.size ());
  c.durations.clear ();
  for (std::string_view line : result)
    {
      history_context found = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
      uint64_t lasted = 0;
      for (const source &s : sources)
        if (within (s, line))
          {
            found = context_in (s, line, &lasted);
            break;
          }
      c.contexts.push_back (found);
      c.durations.push_back (lasted);
    }
  c.origins = origins.data ();
  c.origin_count = origins.size ();
}

// Where both sides have times, the lines of M that came from THEIRS (in C's
// contexts, one for each) go among ours by time. An entry both sides hold,
// the same text typed at the same millisecond, is kept once, as ours: the
// sides' lines once interleaved are no longer one run, and a merge again
// with either side must find them the same. Then each run of lines from
// theirs that all have times is merged with the lines of ours before it,
// each side in its own order, ours first at the same time; a line of ours
// without a time keeps every line after it after it. Without times on both
// sides, M stays as it is.
void
interleave_by_time (merged &m, change &c, std::string_view theirs)
{
  source from{ theirs, nullptr, 0, {} };
  std::vector<bool> of_theirs;
  std::map<std::pair<std::string_view, int64_t>, size_t> ours;
  for (size_t i = 0; i < m.result.size (); i++)
    {
      of_theirs.push_back (within (from, m.result[i]));
      if (!of_theirs[i] && c.contexts[i].time_ms != HISTORY_NO_TIME)
        ours[{ m.result[i], c.contexts[i].time_ms }]++;
    }
  // The lines, each with its context, in their new order.
  struct line
  {
    std::string_view text;
    history_context context;
    uint64_t lasted;
    bool of_theirs;
  };
  std::vector<line> kept;
  for (size_t i = 0; i < m.result.size (); i++)
    {
      auto same = of_theirs[i] && c.contexts[i].time_ms != HISTORY_NO_TIME
                      ? ours.find ({ m.result[i], c.contexts[i].time_ms })
                      : ours.end ();
      if (same != ours.end () && same->second > 0)
        {
          same->second--;
          m.theirs--;
          continue;
        }
      kept.push_back (
          { m.result[i], c.contexts[i], c.durations[i], of_theirs[i] });
    }
  auto timed
      = [] (const line &l) { return l.context.time_ms != HISTORY_NO_TIME; };
  for (size_t start = 0; start < kept.size ();)
    {
      size_t first = start;
      while (first < kept.size () && !kept[first].of_theirs)
        first++;
      size_t last = first;
      while (last < kept.size () && kept[last].of_theirs)
        last++;
      if (first < last
          && std::all_of (kept.begin () + (ptrdiff_t) first,
                          kept.begin () + (ptrdiff_t) last, timed))
        {
          size_t from_ours = first;
          while (from_ours > start && timed (kept[from_ours - 1]))
            from_ours--;
          std::inplace_merge (kept.begin () + (ptrdiff_t) from_ours,
                              kept.begin () + (ptrdiff_t) first,
                              kept.begin () + (ptrdiff_t) last,
                              [] (const line &a, const line &b) {
                                return a.context.time_ms < b.context.time_ms;
                              });
        }
      start = last;
    }
  m.result.clear ();
  c.contexts.clear ();
  c.durations.clear ();
  for (const line &l : kept)
    {
      m.result.push_back (l.text);
      c.contexts.push_back (l.context);
      c.durations.push_back (l.lasted);
    }
}

// What merge says of M once it is written, or would be.
std::string
merge_words (bool dry_run, const merged &m)
{
  return tensed (dry_run, "merged", "merge") + " "
         + entries_words (m.result.size ()) + ": " + std::to_string (m.common)
         + " in common, " + std::to_string (m.ours) + " from ours, "
         + std::to_string (m.theirs) + " from theirs";
}

int
merge (const merge_request &r)
{
  side ours, theirs, base;
  if (!read_side (r.ours, ours) || !read_side (r.theirs, theirs)
      || (r.has_base && !read_side (r.base, base)))
    return STATUS_NONE;
  // WRITTEN, when not null, is the output as its change read it.
  auto make = [&] (const std::string_view *written, merged &m) {
    std::string_view o = ours.bytes, t = theirs.bytes;
    if (written != nullptr && same_file (r.output, r.ours))
      o = *written;
    if (written != nullptr && same_file (r.output, r.theirs))
      t = *written;
    lines base_lines = lines_of (base.bytes);
    return merge_lines (r, lines_of (o), lines_of (t),
                        r.has_base ? &base_lines : nullptr, m);
  };
  // Each entry keeps the context it had on its side, OLD's when it is of
  // the output as its change read it, and goes among the others by time.
  std::vector<history_origin> origins;
  auto in_time = [&] (std::string_view old, const history_contexts *had,
                      merged &m, change &c) {
    std::vector<source> sources;
    for (const auto &[bytes, contexts] :
         { std::pair{ old, had },
           { ours.bytes, &ours.meta.contexts },
           { theirs.bytes, &theirs.meta.contexts },
           { base.bytes, &base.meta.contexts } })
      if (contexts != nullptr)
        sources.push_back ({ bytes, contexts, 0, {} });
    merged_contexts (m.result, sources, origins, c);
    bool written_theirs = had != nullptr && same_file (r.output, r.theirs);
    interleave_by_time (m, c, written_theirs ? old : theirs.bytes);
  };
  // A conflict is found before the output is taken, which would make it.
  merged first;
  if (!make (nullptr, first))
    return STATUS_NONE;
  if (r.output.empty ())
    {
      change shown;
      in_time ({}, nullptr, first, shown);
      out (bytes_of (first.result));
      return STATUS_DONE;
    }
  return rewrite (r.change, [&] (std::string_view old, change &c) {
    merged m;
    if (!make (&old, m))
      return false;
    in_time (old, c.old, m, c);
    c.bytes = bytes_of (m.result);
    if (r.change.dry_run)
      show_difference (old, c.bytes);
    c.summary = merge_words (r.change.dry_run, m);
    return true;
  });
}

} // namespace

int
run_merge (const arguments &args)
{
  merge_request r;
  for (const auto &[name, value] : args.options)
    if (name == "--base")
      {
        r.base = value;
        r.has_base = true;
      }
    else if (name == "-o")
      r.output = value;
    else if (name == "--union")
      r.unite = true;
    else
      change_option (name, value, r.change);
  if (args.operands.size () != 2)
    return usage_error ("merge", "OURS and THEIRS are needed");
  if (r.unite && !r.has_base)
    return usage_error ("merge", "--union goes with --base: without a base "
                                 "every side extends the lines in common");
  if ((r.change.dry_run || r.change.backup) && r.output.empty ())
    return usage_error ("merge", "--dry-run and --backup go with -o OUT");
  r.ours = args.operands[0];
  r.theirs = args.operands[1];
  r.change.path = r.output;
  r.change.create = true;
  return merge (r);
}

int
run_merge_driver (const arguments &args)
{
  merge_request r;
  r.unite = !args.options.empty ();
  if (args.operands.size () != 3 && args.operands.size () != 4)
    return usage_error ("merge-driver",
                        "BASE, OURS and THEIRS are needed, and then the "
                        "history's PATH, as git gives them: %O %A %B %P");
  r.driver = true;
  r.path = args.operands.size () == 4 ? args.operands[3] : "PATH";
  r.base = args.operands[0];
  r.ours = r.output = r.change.path = args.operands[1];
  r.theirs = args.operands[2];
  r.has_base = true;
  r.change.quiet = true;
  return merge (r);
}
