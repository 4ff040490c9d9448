// The alignment of two copies of a history. A general diff costs the
// product of the differences and the lengths, which a dedupe of a million
// lines makes hopeless; a history's lines are mostly alike at the ends and
// its rarer lines anchor the middle, as a patience diff has it: the lines
// that each side holds once are paired, the longest run of pairs in order
// kept, and the stretches between them aligned again on their own. Where a
// stretch has no such line, the rarest lines it has are paired, the first
// with the first, so that every round anchors something.
#include "align.h"

#include <algorithm>
#include <unordered_map>

namespace
{

using keys = std::vector<uint64_t>;

// A stretch still to align: [old_from, old_to) with [new_from, new_to).
struct stretch
{
  size_t old_from, old_to, new_from, new_to;
};

// How often a key occurs in a stretch on each side, and where first.
struct occurrences
{
  size_t in_old = 0, in_new = 0;
  size_t first_old = 0;
};

// The longest run of PAIRS, which come in increasing new_line, that is
// increasing in old_line too.
std::vector<aligned_pair>
longest_rising (const std::vector<aligned_pair> &pairs)
{
  std::vector<size_t> tails, before (pairs.size ());
  for (size_t i = 0; i < pairs.size (); i++)
    {
      auto at
          = std::lower_bound (tails.begin (), tails.end (), pairs[i].old_line,
                              [&pairs] (size_t t, size_t line) {
                                return pairs[t].old_line < line;
                              });
      before[i] = at == tails.begin () ? SIZE_MAX : *(at - 1);
      if (at == tails.end ())
        tails.push_back (i);
      else
        *at = i;
    }
  std::vector<aligned_pair> run;
  for (size_t i = tails.empty () ? SIZE_MAX : tails.back (); i != SIZE_MAX;
       i = before[i])
    run.push_back (pairs[i]);
  std::reverse (run.begin (), run.end ());
  return run;
}

// Pairs of lines in S that may anchor it: the k-th occurrence on each side
// of the keys that occur most rarely on both; empty when no key is on both
// sides.
std::vector<aligned_pair>
anchors (const keys &old_keys, const keys &new_keys, const stretch &s)
{
  std::unordered_map<uint64_t, occurrences> seen;
  seen.reserve (s.old_to - s.old_from);
  for (size_t i = s.old_from; i < s.old_to; i++)
    {
      occurrences &o = seen[old_keys[i]];
      if (o.in_old++ == 0)
        o.first_old = i;
    }
  for (size_t j = s.new_from; j < s.new_to; j++)
    {
      auto found = seen.find (new_keys[j]);
      if (found != seen.end ())
        found->second.in_new++;
    }
  size_t rarest = SIZE_MAX;
  for (const auto &[key, o] : seen)
    if (o.in_new > 0)
      rarest = std::min (rarest, std::max (o.in_old, o.in_new));
  std::vector<aligned_pair> pairs;
  if (rarest == SIZE_MAX)
    return pairs;
  // Where each rarest key occurs on the old side, for the k-th pairing.
  std::unordered_map<uint64_t, std::vector<size_t>> old_places;
  if (rarest > 1)
    for (size_t i = s.old_from; i < s.old_to; i++)
      {
        const occurrences &o = seen[old_keys[i]];
        if (o.in_new > 0 && std::max (o.in_old, o.in_new) == rarest)
          old_places[old_keys[i]].push_back (i);
      }
  std::unordered_map<uint64_t, size_t> taken;
  for (size_t j = s.new_from; j < s.new_to; j++)
    {
      auto found = seen.find (new_keys[j]);
      if (found == seen.end () || found->second.in_new == 0
          || std::max (found->second.in_old, found->second.in_new) != rarest)
        continue;
      if (rarest == 1)
        {
          pairs.push_back ({ found->second.first_old, j });
          continue;
        }
      size_t k = taken[new_keys[j]]++;
      const std::vector<size_t> &places = old_places[new_keys[j]];
      if (k < places.size ())
        pairs.push_back ({ places[k], j });
    }
  return pairs;
}

} // namespace

std::vector<aligned_pair>
align_lines (const keys &old_keys, const keys &new_keys)
{
  std::vector<aligned_pair> found;
  std::vector<stretch> left = { { 0, old_keys.size (), 0, new_keys.size () } };
  while (!left.empty ())
    {
      stretch s = left.back ();
      left.pop_back ();
      while (s.old_from < s.old_to && s.new_from < s.new_to
             && old_keys[s.old_from] == new_keys[s.new_from])
        found.push_back ({ s.old_from++, s.new_from++ });
      while (s.old_from < s.old_to && s.new_from < s.new_to
             && old_keys[s.old_to - 1] == new_keys[s.new_to - 1])
        found.push_back ({ --s.old_to, --s.new_to });
      if (s.old_from == s.old_to || s.new_from == s.new_to)
        continue;
      size_t old_at = s.old_from, new_at = s.new_from;
      for (const aligned_pair &p :
           longest_rising (anchors (old_keys, new_keys, s)))
        {
          found.push_back (p);
          left.push_back ({ old_at, p.old_line, new_at, p.new_line });
          old_at = p.old_line + 1;
          new_at = p.new_line + 1;
        }
      if (old_at != s.old_from)
        left.push_back ({ old_at, s.old_to, new_at, s.new_to });
    }
  std::sort (found.begin (), found.end (),
             [] (const aligned_pair &a, const aligned_pair &b) {
               return a.old_line < b.old_line;
             });
  return found;
}
