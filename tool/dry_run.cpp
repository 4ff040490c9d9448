// A dry run's lines. The changes that delete or redact show what they do as
// they do it; those that append or rewrite whole lines compare the history
// before and after, which costs a pass over both and is asked for only by a
// dry run.
#include "dry_run.h"
#include "histories.h"

#include <vector>

void
out_change (char sign, size_t number, std::string_view text)
{
  out ({ &sign, 1 });
  out_entry (number, text, "\n");
}

void
show_difference (std::string_view old, std::string_view now)
{
  std::vector<std::string_view> was = lines_of (old), is = lines_of (now);
  size_t first = 0;
  while (first < was.size () && first < is.size () && was[first] == is[first])
    first++;
  size_t was_end = was.size (), is_end = is.size ();
  while (was_end > first && is_end > first
         && was[was_end - 1] == is[is_end - 1])
    {
      was_end--;
      is_end--;
    }
  if (was_end - first == is_end - first)
    {
      for (size_t i = first; i < was_end; i++)
        if (was[i] != is[i])
          {
            out_change ('-', i + 1, was[i]);
            out_change ('+', i + 1, is[i]);
          }
      return;
    }
  for (size_t i = first; i < was_end; i++)
    out_change ('-', i + 1, was[i]);
  for (size_t i = first; i < is_end; i++)
    out_change ('+', i + 1, is[i]);
}
