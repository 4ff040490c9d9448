// Merging copies of one history that diverged. Over the copy both sides
// started from, the base, the merge is three-way: each side is aligned with
// the base, the lines of the base that both sides kept stay, in order, a
// line that either side took out stays out, and what either side added
// comes in at its place, ours before theirs; a conflict is only a line of
// the base that both sides replaced with lines of their own that differ.
// Without a base, the base is the lines both sides start with alike, so
// that a line one side took out further on comes back from the other. A
// side that already holds what the other added is the result as it is, so
// that merging a result again with either side changes nothing.
#include "align.h"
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

// A run of lines of one side, [from, to).
struct run
{
  size_t from = 0, to = 0;
  size_t size () const { return to - from; }
};

// What one side made of the base: which lines of the base it kept, and the
// lines it put in before each line of the base (at the base's size: after
// its last), which are those after the line it kept before. So the lines
// that replaced a run of the base that the side took out come in before
// the next line it kept.
struct side_changes
{
  const lines *side;
  std::vector<char> kept;
  std::vector<run> added;
  // For each line of the base, the next line at or after it that the side
  // kept, or the base's size.
  std::vector<size_t> next_kept;
};

side_changes
changes_of (const lines &side, const std::vector<uint64_t> &base_keys,
            const std::vector<uint64_t> &side_keys)
{
  size_t n = base_keys.size ();
  side_changes c{ &side, std::vector<char> (n, 0), std::vector<run> (n + 1),
                  std::vector<size_t> (n + 1, n) };
  size_t after = 0;
  for (const aligned_pair &p : align_lines (base_keys, side_keys))
    {
      c.kept[p.old_line] = 1;
      c.added[p.old_line] = { after, p.new_line };
      after = p.new_line + 1;
    }
  c.added[n] = { after, side.size () };
  for (size_t i = n; i-- > 0;)
    c.next_kept[i] = c.kept[i] ? i : c.next_kept[i + 1];
  return c;
}

// Whether the lines of A start with those of B, or end with them.
bool
holds (const lines &a, run ra, const lines &b, run rb)
{
  if (rb.size () > ra.size ())
    return false;
  auto a_from = a.begin () + (ptrdiff_t) ra.from,
       a_to = a.begin () + (ptrdiff_t) ra.to,
       b_from = b.begin () + (ptrdiff_t) rb.from,
       b_to = b.begin () + (ptrdiff_t) rb.to;
  return std::equal (b_from, b_to, a_from)
         || std::equal (b_from, b_to, a_to - (ptrdiff_t) rb.size ());
}

// A merge's lines, and how many of them the base held, and each side added.
struct merged
{
  lines result;
  size_t common = 0, ours = 0, theirs = 0;
};

// What both sides put in at one place of the base, into M: one side's lines
// when they hold the other's already, else ours, then theirs.
void
merge_added (const side_changes &o, run a, const side_changes &t, run b,
             merged &m)
{
  const lines &ours = *o.side, &theirs = *t.side;
  auto take = [&m] (const lines &from, run r) {
    m.result.insert (m.result.end (), from.begin () + (ptrdiff_t) r.from,
                     from.begin () + (ptrdiff_t) r.to);
  };
  if (holds (ours, a, theirs, b))
    {
      take (ours, a);
      m.theirs += b.size ();
      m.ours += a.size () - b.size ();
    }
  else if (holds (theirs, b, ours, a))
    {
      take (theirs, b);
      m.ours += a.size ();
      m.theirs += b.size () - a.size ();
    }
  else
    {
      take (ours, a);
      take (theirs, b);
      m.ours += a.size ();
      m.theirs += b.size ();
    }
}

// Where both sides replaced lines of the base with lines of their own: when
// one side's lines hold the other's, the other's are not put in again
// (cleared in O or T); when they differ, a conflict. The first line of the
// base in a conflict, from 1, or 0 when there is none.
size_t
find_conflict (side_changes &o, side_changes &t)
{
  size_t first = 0;
  for (size_t i = 0; i < o.kept.size (); i++)
    {
      if (o.kept[i] || t.kept[i])
        continue;
      size_t at_o = o.next_kept[i], at_t = t.next_kept[i];
      run &a = o.added[at_o], &b = t.added[at_t];
      if (a.size () == 0 || b.size () == 0)
        continue;
      // At one place, merge_added puts in the lines that hold the others.
      if (holds (*o.side, a, *t.side, b))
        b = at_o == at_t ? b : run{};
      else if (holds (*t.side, b, *o.side, a))
        a = at_o == at_t ? a : run{};
      else if (first == 0)
        first = i + 1;
    }
  return first;
}

// Each distinct line of the three copies as a number, the same for the
// same line, so that the alignments compare numbers.
struct numbering
{
  std::unordered_map<std::string_view, uint64_t> numbers;

  std::vector<uint64_t> of (const lines &copy)
  {
    std::vector<uint64_t> keys;
    keys.reserve (copy.size ());
    for (std::string_view line : copy)
      keys.push_back (numbers.emplace (line, numbers.size ()).first->second);
    return keys;
  }
};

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
// The path is the repository's to choose, so every word of the command
// given to be pasted is quoted for a shell, wherever the line goes.
void
report_driver_conflict (const merge_request &r, size_t line)
{
  std::string path = shell_quoted (r.path),
              base = shell_quoted (r.path + ".base"),
              theirs = shell_quoted (r.path + ".theirs");
  report (quoted_for (STDERR_FILENO, r.path),
          "not merged: both sides changed entry " + std::to_string (line)
              + " of the base, each in its own way; to merge it all the "
                "same, keeping both sides' lines: git show "
              + shell_quoted (":1:" + r.path) + " >" + base + " && git show "
              + shell_quoted (":3:" + r.path) + " >" + theirs
              + " && quorl-history merge --union --base " + base + " -o "
              + path + " " + path + " " + theirs);
}

// The merge of OURS and THEIRS, over BASE when it is given and else over
// the lines they start with alike, into M; false, reported, when both
// sides replaced a line of the base differently and R does not ask to keep
// both.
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
  numbering numbers;
  std::vector<uint64_t> base_keys = numbers.of (*base);
  side_changes o = changes_of (ours, base_keys, numbers.of (ours));
  side_changes t = changes_of (theirs, base_keys, numbers.of (theirs));
  size_t line = find_conflict (o, t);
  if (line > 0 && r.driver && !r.unite)
    {
      report_driver_conflict (r, line);
      return false;
    }
  if (line > 0 && !r.unite)
    {
      report ("merge", "both sides changed entry " + std::to_string (line)
                           + " of the base, differently; nothing written "
                             "(--union keeps both sides' lines)");
      return false;
    }
  for (size_t i = 0; i <= base->size (); i++)
    {
      merge_added (o, o.added[i], t, t.added[i], m);
      if (i < base->size () && o.kept[i] && t.kept[i])
        {
          m.result.push_back ((*base)[i]);
          m.common++;
        }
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
  if (!r.has_base)
    report ("merge", "without --base, lines that one side took out may come "
                     "back from the other");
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
