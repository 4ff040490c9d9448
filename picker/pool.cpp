// The pool and its matching. A query is matched over a whole segment with
// one memmem for its longest word, which skips the many entries that lack
// it without looking at them; each hit's entry is then checked whole.
#include "pool.h"

#include <algorithm>
#include <cstring>

void
add_entry (segment &s, std::string_view text, uint64_t hash, int64_t time_ms,
           uint32_t host)
{
  s.text.append (text);
  s.text.push_back ('\n');
  s.starts.push_back (static_cast<uint32_t> (s.text.size ()));
  s.hashes.push_back (hash);
  // Times and hosts are kept once an entry has one: those before it get
  // none.
  if (time_ms >= 0 || !s.times.empty ())
    {
      s.times.resize (s.size () - 1, -1);
      s.times.push_back (time_ms);
    }
  if (host > 0 || !s.hosts.empty ())
    {
      s.hosts.resize (s.size () - 1, 0);
      s.hosts.push_back (host);
    }
}

uint32_t
host_number (segment &s, std::string_view name)
{
  auto at = std::find (s.host_names.begin (), s.host_names.end (), name);
  if (at == s.host_names.end ())
    at = s.host_names.emplace (at, name);
  return static_cast<uint32_t> (at - s.host_names.begin ()) + 1;
}

void
finish_segment (segment &s)
{
  s.folded.resize (s.text.size ());
  fold_ascii (s.text, s.folded.data ());
}

uint64_t
text_hash (std::string_view text)
{
  return std::hash<std::string_view> () (text);
}

bool
seen_texts::insert (uint64_t hash, std::string_view text)
{
  auto slot_of = [] (uint64_t h, size_t number) {
    return (h & 0xffffffff00000000ULL) | (number + 1);
  };
  if (2 * (texts.size () + 1) > slots.size ())
    {
      slots.assign (std::max<size_t> (1024, 2 * slots.size ()), 0);
      size_t mask = slots.size () - 1;
      for (size_t n = 0; n < texts.size (); n++)
        {
          size_t i = hashes[n] & mask;
          while (slots[i] != 0)
            i = (i + 1) & mask;
          slots[i] = slot_of (hashes[n], n);
        }
    }
  size_t mask = slots.size () - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask)
    {
      uint64_t slot = slots[i];
      if (slot == 0)
        {
          slots[i] = slot_of (hash, texts.size ());
          hashes.push_back (hash);
          texts.push_back (text);
          return true;
        }
      if ((slot >> 32) == (hash >> 32)
          && texts[(slot & 0xffffffff) - 1] == text)
        return false;
    }
}

namespace
{

// Puts every entry of S into P's set, hiding those another source gave.
void
keep_once (pool &p, const segment &s, std::vector<uint8_t> &hidden)
{
  for (size_t i = 0; i < s.size (); i++)
    if (!p.seen.insert (s.hashes[i], s.entry (i)))
      {
        hidden.resize (s.size ());
        hidden[i] = 1;
        p.distinct--;
      }
}

} // namespace

void
add_segment (pool &p, std::shared_ptr<const segment> s)
{
  if (p.first_source < 0)
    p.first_source = s->source;
  if (!p.many_sources && s->source != p.first_source)
    {
      // Until a second source comes, a source's own dedupe is enough.
      p.many_sources = true;
      for (size_t k = 0; k < p.segments.size (); k++)
        keep_once (p, *p.segments[k], p.hidden[k]);
    }
  std::vector<uint8_t> hidden;
  p.distinct += static_cast<uint32_t> (s->size ());
  if (p.many_sources)
    keep_once (p, *s, hidden);
  p.bases.push_back (p.total);
  p.total += static_cast<uint32_t> (s->size ());
  p.hidden.push_back (std::move (hidden));
  p.segments.push_back (std::move (s));
}

entry_ref
find_entry (const pool &p, uint32_t id)
{
  size_t k = static_cast<size_t> (
                 std::upper_bound (p.bases.begin (), p.bases.end (), id)
                 - p.bases.begin ())
             - 1;
  return { p.segments[k].get (), id - p.bases[k] };
}

namespace
{

using level = filter::level;

// A level keeps at most this many lists of matches: each may hold an id
// for every entry.
const size_t most_levels = 12;

bool
visible (const pool &p, size_t k, size_t i)
{
  return p.hidden[k].empty () || !p.hidden[k][i];
}

std::string_view
matched_form (const segment &s, size_t i, bool exact)
{
  const std::string &bytes = exact ? s.text : s.folded;
  return std::string_view (bytes).substr (s.starts[i],
                                          s.starts[i + 1] - 1 - s.starts[i]);
}

// The matches of Q in segment K of P, appended to IDS: the longest word
// found with memmem over the whole segment, the rest checked at each hit.
void
match_segment (const pool &p, size_t k, const query &q,
               std::vector<uint32_t> &ids)
{
  const segment &s = *p.segments[k];
  uint32_t base = p.bases[k];
  if (q.words.empty ())
    {
      for (size_t i = 0; i < s.size (); i++)
        if (visible (p, k, i))
          ids.push_back (base + static_cast<uint32_t> (i));
      return;
    }
  auto anchor = std::max_element (
      q.words.begin (), q.words.end (),
      [] (auto &a, auto &b) { return a.bytes.size () < b.bytes.size (); });
  bool prefix = anchor->prefix;
  std::string needle = prefix ? "\n" + anchor->bytes : anchor->bytes;
  // The hit has matched the anchor: only the other words are checked.
  query rest = q;
  rest.words.erase (rest.words.begin () + (anchor - q.words.begin ()));
  const std::string &bytes = q.exact ? s.text : s.folded;
  const char *begin = bytes.data (), *end = begin + bytes.size ();
  const char *at = begin;
  size_t i = 0;
  while (at < end)
    {
      const char *hit = static_cast<const char *> (memmem (
          at, static_cast<size_t> (end - at), needle.data (), needle.size ()));
      if (hit == nullptr)
        break;
      uint32_t offset = static_cast<uint32_t> (hit - begin) + (prefix ? 1 : 0);
      // Hits come in order, most often in an entry close after the last.
      for (int step = 0; step < 8 && s.starts[i + 1] <= offset; step++)
        i++;
      if (s.starts[i + 1] <= offset)
        i = static_cast<size_t> (std::upper_bound (s.starts.begin () + i,
                                                   s.starts.end (), offset)
                                 - s.starts.begin ())
            - 1;
      if (visible (p, k, i)
          && (rest.words.empty ()
              || matches (rest, matched_form (s, i, q.exact))))
        ids.push_back (base + static_cast<uint32_t> (i));
      // The newline that ends the entry may start the next one's prefix.
      at = begin + s.starts[i + 1] - (prefix ? 1 : 0);
    }
}

// L with the segments that P gained since it was made.
void
catch_up (level &l, const pool &p)
{
  for (size_t k = 0; k < p.segments.size (); k++)
    if (p.bases[k] >= l.upto)
      match_segment (p, k, l.q, l.ids);
  l.upto = p.total;
}

// The entries of PARENT's matches that Q matches too.
void
narrow (const pool &p, const level &parent, level &l)
{
  size_t k = 0;
  for (uint32_t id : parent.ids)
    {
      while (k + 1 < p.bases.size () && p.bases[k + 1] <= id)
        k++;
      const segment &s = *p.segments[k];
      if (matches (l.q, matched_form (s, id - p.bases[k], l.q.exact)))
        l.ids.push_back (id);
    }
  l.upto = parent.upto;
}

} // namespace

void
set_query (filter &f, const pool &p, const std::string &text)
{
  if (f.levels.empty ())
    f.levels.emplace_back ();
  query q = parse_query (text);
  // A level whose text starts this one matches a superset of it, whatever
  // the case rule of each: an exact word holds the folded word it extends.
  while (f.levels.size () > 1 && !text.starts_with (f.levels.back ().text))
    f.levels.pop_back ();
  level &parent = f.levels.back ();
  catch_up (parent, p);
  if (parent.text == text)
    return;
  level l{ text, std::move (q), {}, 0 };
  // Where most entries are left, one pass over the bytes beats a look at
  // each of them.
  if (parent.ids.size () > p.total / 4)
    catch_up (l, p);
  else
    narrow (p, parent, l);
  if (f.levels.size () == most_levels)
    f.levels.erase (f.levels.begin () + 1);
  f.levels.push_back (std::move (l));
}

const std::vector<uint32_t> &
current_matches (filter &f, const pool &p)
{
  if (f.levels.empty ())
    set_query (f, p, "");
  catch_up (f.levels.back (), p);
  return f.levels.back ().ids;
}
