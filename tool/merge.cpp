// Merging copies of one history that diverged: histories are only appended
// to, so the copies share a beginning, and the merge is that beginning, the
// lines ours added, then the lines theirs added. A side that already holds
// the other's new lines, at the start or the end of its own, is the result
// as it is, so that merging a result again with either side changes
// nothing.
#include "commands.h"
#include "histories.h"
#include "rewrite.h"

#include <sys/stat.h>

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

// Whether A holds B at its start or its end.
bool
holds (const lines &a, size_t a_from, const lines &b, size_t b_from)
{
  size_t length = b.size () - b_from;
  if (length > a.size () - a_from)
    return false;
  return std::equal (b.begin () + (ptrdiff_t) b_from, b.end (),
                     a.begin () + (ptrdiff_t) a_from)
         || std::equal (b.begin () + (ptrdiff_t) b_from, b.end (),
                        a.end () - (ptrdiff_t) length);
}

bool
extends (const lines &side, const lines &base)
{
  return side.size () >= base.size ()
         && std::equal (base.begin (), base.end (), side.begin ());
}

// A merge's lines, and where they came from.
struct merged
{
  lines result;
  size_t common = 0, ours = 0, theirs = 0;
};

void
append (merged &m, const lines &from, size_t start)
{
  m.result.insert (m.result.end (), from.begin () + (ptrdiff_t) start,
                   from.end ());
}

// OURS and THEIRS after their first COMMON lines, merged into M.
void
merge_after (const lines &ours, const lines &theirs, size_t common, merged &m)
{
  m.common = common;
  append (m, ours, 0);
  if (holds (ours, common, theirs, common))
    m.ours = ours.size () - common;
  else if (holds (theirs, common, ours, common))
    {
      m.result.resize (common);
      append (m, theirs, common);
      m.theirs = theirs.size () - common;
    }
  else
    {
      append (m, theirs, common);
      m.ours = ours.size () - common;
      m.theirs = theirs.size () - common;
    }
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

// The lines of SIDE that BASE does not hold, as many times as SIDE holds
// them more often, in SIDE's order, appended to M.RESULT.
size_t
added_to (const lines &side, counts in_base, merged &m)
{
  size_t added = 0;
  for (std::string_view line : side)
    {
      auto found = in_base.find (line);
      if (found != in_base.end () && found->second > 0)
        found->second--;
      else
        {
          m.result.push_back (line);
          added++;
        }
    }
  return added;
}

// The union of sides that are not both the base with lines added: the
// lines of the base that neither side took out, then the lines that ours
// added, then those that theirs added, each side's added lines being those
// the base does not hold. What a side took out stays out.
void
unite (const lines &ours, const lines &theirs, const lines &base, merged &m)
{
  counts in_ours = count_lines (ours), in_theirs = count_lines (theirs);
  counts in_base = count_lines (base);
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
  m.ours = added_to (ours, in_base, m);
  m.theirs = added_to (theirs, in_base, m);
}

// The sides of a merge, and how it goes.
struct merge_request
{
  std::string ours, theirs, base, output;
  bool has_base = false, unite = false;
  change_options change;
};

// The merge of OURS and THEIRS, over BASE when it is given, into M; false,
// reported, when a side is not the base with lines added and R does not
// ask for the union.
bool
merge_lines (const merge_request &r, const lines &ours, const lines &theirs,
             const lines *base, merged &m)
{
  if (base == nullptr)
    {
      size_t common = 0;
      while (common < ours.size () && common < theirs.size ()
             && ours[common] == theirs[common])
        common++;
      merge_after (ours, theirs, common, m);
      return true;
    }
  bool ours_extends = extends (ours, *base);
  if (ours_extends && extends (theirs, *base))
    {
      merge_after (ours, theirs, base->size (), m);
      return true;
    }
  if (r.unite)
    {
      unite (ours, theirs, *base, m);
      return true;
    }
  report ("merge", (ours_extends ? r.theirs : r.ours)
                       + " is not the base with lines added after it: it was "
                         "rewritten; nothing written (--union merges it all "
                         "the same)");
  return false;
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

// A side of a merge read whole through the rules, or, when it is the file
// the merge writes, as that change read it under the lock: a line a shell
// appended meanwhile is merged too.
struct side
{
  place p;
  block history;
  std::string_view bytes;
};

bool
read_side (const std::string &path, side &s)
{
  if (!locate (path, s.p) || !read_or_report (s.p, s.history))
    return false;
  s.bytes = s.history.view ();
  return true;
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
  auto make = [&] (std::string_view written, merged &m) {
    std::string_view o = ours.bytes, t = theirs.bytes;
    if (!r.output.empty () && same_file (r.output, r.ours))
      o = written;
    if (!r.output.empty () && same_file (r.output, r.theirs))
      t = written;
    lines base_lines = lines_of (base.bytes);
    return merge_lines (r, lines_of (o), lines_of (t),
                        r.has_base ? &base_lines : nullptr, m);
  };
  if (r.output.empty ())
    {
      merged m;
      if (!make ({}, m))
        return STATUS_NONE;
      out (bytes_of (m.result));
      return STATUS_DONE;
    }
  return rewrite (r.change, [&] (std::string_view old, change &c) {
    merged m;
    if (!make (old, m))
      return false;
    c.bytes = bytes_of (m.result);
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
  if (args.operands.size () != 3)
    return usage_error ("merge-driver", "BASE, OURS and THEIRS are needed, "
                                        "as git gives them: %O %A %B");
  r.base = args.operands[0];
  r.ours = r.output = r.change.path = args.operands[1];
  r.theirs = args.operands[2];
  r.has_base = true;
  r.change.quiet = true;
  return merge (r);
}
