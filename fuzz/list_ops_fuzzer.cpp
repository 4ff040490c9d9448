// Drives two lists of records through every list operation, as the input
// dictates, and holds them to std::list models: after each operation both
// lists read the same as their models front to back and back to front, every
// link agrees with its neighbour's, and membership answers agree. Only valid
// calls are generated, so any contract check that fires is a finding.
#include "list.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <vector>

namespace
{

struct record
{
  int key; // from a small range, so that ties are common
  struct list_elem elem;
};

// Both lists and free_records share these 48 records, so 48 is also the longest either list can
// grow.
constexpr size_t pool_size = 48;
constexpr int key_range = 4;

using model = std::list<record *>;

// Between steps a record sits in exactly one of the two lists or in free_records. The lists hold
// their sentinels inside themselves and link to elements inside pool, so a world must stay at one
// address while in use.
struct world
{
  // Zeroed, because check_world asks in_list of records that were never linked and expects false.
  std::array<record, pool_size> pool{};
  std::array<struct list, 2> lists;
  std::array<model, 2> models;
  std::vector<record *> free_records; // in neither list
  // Runs on across steps; do_sort takes a difference rather than resetting it.
  long less_calls = 0;
};

void
fail (const char *what)
{
  std::fprintf (stderr, "list_ops_fuzzer: %s\n", what);
  std::abort ();
}

void
expect (bool ok, const char *what)
{
  if (!ok)
    fail (what);
}

record *
as_record (const struct list_elem *e)
{
  return list_entry (const_cast<struct list_elem *> (e), record, elem);
}

// Lets less_by_key, a plain function with no captures, know which world aux must point to; set
// anew for each input, before the first step.
world *current;

// Equal keys give false both ways round, so records with the same key are ties that only their
// addresses tell apart.
bool
less_by_key (const struct list_elem *a, const struct list_elem *b, void *aux)
{
  expect (aux == current, "aux not passed through");
  ++current->less_calls;
  return as_record (a)->key < as_record (b)->key;
}

// Both directions, every link, and the sentinels' null ends.
void
check_list (struct list &l, const model &m)
{
  expect (l.head.prev == nullptr && l.tail.next == nullptr,
          "sentinel end not null");
  auto it = m.begin ();
  for (struct list_elem *e = list_begin (&l); e != list_end (&l);
       e = list_next (e), ++it)
    {
      // Comes before it is dereferenced, and also ends the walk if broken links form a cycle,
      // since the model is finite.
      expect (it != m.end (), "list longer than its model");
      expect (as_record (e) == *it, "forward order differs from the model");
      // At the first and last elements this reaches into the sentinels, so their inward links are
      // checked too.
      expect (e->prev->next == e && e->next->prev == e, "inconsistent link");
      expect (in_list (e), "linked element not in_list");
    }
  expect (it == m.end (), "list shorter than its model");
  auto rit = m.rbegin ();
  for (struct list_elem *e = list_rbegin (&l); e != list_rend (&l);
       e = list_prev (e), ++rit)
    {
      expect (rit != m.rend () && as_record (e) == *rit,
              "backward order differs from the model");
    }
  expect (rit == m.rend (), "backward walk differs in length");
  expect (list_size (&l) == m.size (), "list_size differs");
  expect (list_empty (&l) == m.empty (), "list_empty differs");
}

void
check_world (world &w)
{
  for (int i = 0; i < 2; i++)
    check_list (w.lists[i], w.models[i]);
  for (record *r : w.free_records)
    expect (!in_list (&r->elem), "unlinked record is in_list");
}

// Finds the element through the model, not by walking the list under test. INDEX may equal the
// size, which gives list_end, usable as an insertion point or as the open end of a run. Call it
// before the model changes, or the index names another record.
struct list_elem *
elem_at (world &w, int which, size_t index)
{
  auto it = w.models[which].begin ();
  std::advance (it, index);
  return it == w.models[which].end () ? list_end (&w.lists[which])
                                      : &(*it)->elem;
}

// Needs a non-empty free_records, since size () - 1 would wrap on an empty one; callers return
// early in that case. The key is set only here, while the record is unlinked, so a linked record's
// key never changes.
record *
take_free (world &w, FuzzedDataProvider &in)
{
  size_t i = in.ConsumeIntegralInRange<size_t> (0, w.free_records.size () - 1);
  record *r = w.free_records[i];
  w.free_records.erase (w.free_records.begin () + static_cast<long> (i));
  r->key = in.ConsumeIntegralInRange (0, key_range - 1);
  return r;
}

bool
sorted_by_key (const model &m)
{
  return std::is_sorted (
      m.begin (), m.end (),
      [] (const record *a, const record *b) { return a->key < b->key; });
}

void
stable_sort_model (model &m)
{
  std::vector<record *> v (m.begin (), m.end ());
  std::stable_sort (
      v.begin (), v.end (),
      [] (const record *a, const record *b) { return a->key < b->key; });
  m.assign (v.begin (), v.end ());
}

void
do_insert (world &w, FuzzedDataProvider &in, int which)
{
  if (w.free_records.empty ())
    return;
  model &m = w.models[which];
  // The upper bound is the size itself, so that inserting before list_end is covered; the two push
  // cases draw an index but ignore it.
  size_t index = in.ConsumeIntegralInRange<size_t> (0, m.size ());
  struct list_elem *before = elem_at (w, which, index);
  record *r = take_free (w, in);
  auto at = m.begin ();
  std::advance (at, index);
  switch (in.ConsumeIntegralInRange (0, 2))
    {
    case 0:
      list_insert (before, &r->elem);
      m.insert (at, r);
      break;
    case 1:
      list_push_front (&w.lists[which], &r->elem);
      m.push_front (r);
      break;
    default:
      list_push_back (&w.lists[which], &r->elem);
      m.push_back (r);
      break;
    }
}

void
do_take_out (world &w, FuzzedDataProvider &in, int which)
{
  model &m = w.models[which];
  struct list &l = w.lists[which];
  if (m.empty ())
    return;
  record *expected;
  switch (in.ConsumeIntegralInRange (0, 2))
    {
    case 0:
      expect (list_front (&l) == &m.front ()->elem, "list_front differs");
      // Saved before the pop, which destroys the model's node; the record itself lives on in pool.
      expected = m.front ();
      m.pop_front ();
      expect (list_pop_front (&l) == &expected->elem,
              "list_pop_front differs");
      break;
    case 1:
      expect (list_back (&l) == &m.back ()->elem, "list_back differs");
      expected = m.back ();
      m.pop_back ();
      expect (list_pop_back (&l) == &expected->elem, "list_pop_back differs");
      break;
    default:
      {
        size_t index = in.ConsumeIntegralInRange<size_t> (0, m.size () - 1);
        auto at = m.begin ();
        std::advance (at, index);
        expected = *at;
        // erase returns the position after the removed one, which is what list_remove must return;
        // when the last element goes, that is list_end.
        at = m.erase (at);
        struct list_elem *follower
            = at == m.end () ? list_end (&l) : &(*at)->elem;
        expect (list_remove (&expected->elem) == follower,
                "list_remove result differs");
      }
    }
  w.free_records.push_back (expected);
}

// A run [first, last) of list FROM, moved before an element of list TO that
// lies outside the run. An empty run may go anywhere.
void
do_splice (world &w, FuzzedDataProvider &in, int from, int to)
{
  model &src = w.models[from];
  size_t first = in.ConsumeIntegralInRange<size_t> (0, src.size ());
  size_t last = in.ConsumeIntegralInRange<size_t> (first, src.size ());
  model &dst = w.models[to];
  size_t before = in.ConsumeIntegralInRange<size_t> (0, dst.size ());
  // Neither splice accepts a target inside the run. With first 1, last 3 and before 1 or 2, before
  // becomes 3, which leaves the run where it was.
  if (from == to && first != last && before >= first && before < last)
    before = last;

  // The list moves first because elem_at reads positions from the models, which must still show
  // the order before the move.
  list_splice (elem_at (w, to, before), elem_at (w, from, first),
               elem_at (w, from, last));

  // The three iterators are placed before anything moves, so within one list the indexes all count
  // in the old order, as they did for list_splice.
  auto b = dst.begin (), f = src.begin (), e = src.begin ();
  std::advance (b, before);
  std::advance (f, first);
  std::advance (e, last);
  dst.splice (b, src, f, e);
}

// Only neighbours are compared and the first of each run stays: keys 1 1 2 1 keep 1 2 1 and lose
// the second record. Duplicates that are not adjacent remain.
void
do_unique (world &w, FuzzedDataProvider &in, int which)
{
  bool keep = in.ConsumeBool ();
  model &m = w.models[which];
  model kept;
  model removed;
  for (record *r : m)
    if (!kept.empty () && kept.back ()->key == r->key)
      removed.push_back (r);
    else
      kept.push_back (r);
  m = kept;
  if (keep)
    {
      list_unique (&w.lists[which], &w.lists[1 - which], less_by_key, &w);
      // The removed records must arrive at the end of the other list, in the order they were
      // removed.
      w.models[1 - which].splice (w.models[1 - which].end (), removed);
    }
  else
    {
      // With no list to receive them the duplicates end up unlinked, so they return to
      // free_records, where check_world expects in_list to be false.
      list_unique (&w.lists[which], nullptr, less_by_key, &w);
      w.free_records.insert (w.free_records.end (), removed.begin (),
                             removed.end ());
    }
}

// The earliest of the extremes; on fewer than two elements LESS is not
// needed, and a null one is given to prove it.
void
do_extremes (world &w, int which)
{
  model &m = w.models[which];
  struct list &l = w.lists[which];
  list_less_func *less = m.size () < 2 ? nullptr : less_by_key;
  // list_end is the answer expected of an empty list, and stays so unless the model has an
  // element.
  struct list_elem *expect_min = list_end (&l);
  struct list_elem *expect_max = list_end (&l);
  if (!m.empty ())
    {
      auto by_key
          = [] (const record *a, const record *b) { return a->key < b->key; };
      // min_element returns the first of equal minima, so keys 2 0 0 expect the second element.
      expect_min = &(*std::min_element (m.begin (), m.end (), by_key))->elem;
      // The first of the greatest: max_element gives the last of equals.
      int top = (*std::max_element (m.begin (), m.end (), by_key))->key;
      expect_max = &(*std::find_if (m.begin (), m.end (), [&] (record *r) {
                      return r->key == top;
                    }))->elem;
    }
  expect (list_min (&l, less, &w) == expect_min, "list_min differs");
  expect (list_max (&l, less, &w) == expect_max, "list_max differs");
}

// A sorted list costs one pass: n - 1 calls to find its one run and n - 1 in
// the final check.
void
do_sort (world &w, int which)
{
  model &m = w.models[which];
  // Must be asked before the sort, as must the call count, since the bound holds only for input
  // that was already in order.
  bool was_sorted = sorted_by_key (m);
  long calls_before = w.less_calls;
  list_sort (&w.lists[which], less_by_key, &w);
  stable_sort_model (m);
  // Five sorted elements give 4 pairs and so exactly 8 calls; none or one give 0. The empty case
  // is split off to avoid -1.
  long pairs = m.empty () ? 0 : static_cast<long> (m.size ()) - 1;
  if (was_sorted)
    expect (w.less_calls - calls_before == 2 * pairs,
            "sorted input cost more than one pass");
}

void
do_insert_ordered (world &w, FuzzedDataProvider &in, int which)
{
  if (w.free_records.empty ())
    return;
  // An ordered insert needs a sorted list, so an unsorted one is sorted first, list and model
  // together. This precedes upper_bound, since sorting reassigns the model and would invalidate
  // its iterator.
  if (!sorted_by_key (w.models[which]))
    do_sort (w, which);
  record *r = take_free (w, in);
  model &m = w.models[which];
  // The new record goes after its equals: a 1 put into 0 1 1 2 lands at index 3, just before the
  // 2.
  auto at = std::upper_bound (
      m.begin (), m.end (), r,
      [] (const record *a, const record *b) { return a->key < b->key; });
  m.insert (at, r);
  list_insert_ordered (&w.lists[which], &r->elem, less_by_key, &w);
}

// When the input runs out partway through, the provider returns the low end of each range, so the
// step still finishes with valid arguments.
void
step (world &w, FuzzedDataProvider &in)
{
  int which = in.ConsumeIntegralInRange (0, 1);
  switch (in.ConsumeIntegralInRange (0, 9))
    {
    case 0:
      do_insert (w, in, which);
      break;
    case 1:
      do_take_out (w, in, which);
      break;
    case 2:
      do_splice (w, in, which, which);
      break;
    case 3:
      do_splice (w, in, which, 1 - which);
      break;
    case 4:
      list_reverse (&w.lists[which]);
      w.models[which].reverse ();
      break;
    case 5:
      do_sort (w, which);
      break;
    case 6:
      do_insert_ordered (w, in, which);
      break;
    case 7:
      do_unique (w, in, which);
      break;
    case 8:
      do_extremes (w, which);
      break;
    // The value 9 is a second way to insert, which helps fill the lists against the steps that
    // empty them.
    default:
      do_insert (w, in, which);
      break;
    }
}

} // namespace

// The world is built afresh for each input, so an input that fails does so again when replayed
// alone.
extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  world w;
  current = &w;
  for (struct list &l : w.lists)
    list_init (&l);
  for (record &r : w.pool)
    w.free_records.push_back (&r);
  // Ends because step draws its list number first, which uses up at least one byte while any
  // remain.
  while (in.remaining_bytes () > 0)
    {
      step (w, in);
      check_world (w);
    }
  return 0;
}
