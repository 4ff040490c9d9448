// The list against standard-library models on many seeded random inputs: the
// algorithms against std::stable_sort, std::unique, std::upper_bound and
// friends, and random sequences of core edits against std::list.
#include "list_records.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <set>

namespace
{

TEST (ListModel, SortIsStableSortAndOnlyComparesRecords)
{
  // A fixed seed repeats the same inputs from run to run, so a failing round can be reproduced by
  // its number.
  std::mt19937 rng (20261);
  for (int round = 0; round < 300; round++)
    for (shape s : all_shapes)
      {
        test_list t (make_keys (rng, s));
        // Copied out before the list is sorted, so the model starts from the same order. The
        // comparison covers tags as well as keys, so equal keys that swapped places would fail.
        std::vector<keyed> expected = contents (&t.l);
        std::stable_sort (expected.begin (), expected.end (), key_less);
        less_log log;
        list_sort (&t.l, by_key, &log);
        ASSERT_EQ (contents (&t.l), expected) << "round " << round;

        // The addresses of the records in the pool. A comparison handed the head or tail would log
        // a pointer outside this set.
        std::set<const record *> owned;
        for (const record &r : t.rs.all)
          owned.insert (&r);
        for (auto [a, b] : log.calls)
          ASSERT_TRUE (owned.count (a) && owned.count (b))
              << "less given a sentinel";
      }
}

TEST (ListModel, UniqueIsStdUniqueWithDuplicatesInOrder)
{
  std::mt19937 rng (20262);
  for (int round = 0; round < 300; round++)
    for (shape s : all_shapes)
      {
        test_list t (make_keys (rng, s));
        std::vector<keyed> before = contents (&t.l);
        std::vector<keyed> kept, dropped;
        // Each key is held against the last one kept, and the conditional picks which vector
        // receives it. Keys 3 3 5 3 give kept 3 5 3 and dropped 3, since only neighbours count as
        // duplicates.
        for (const keyed &k : before)
          (kept.empty () || !key_equal (kept.back (), k) ? kept : dropped)
              .push_back (k);
        // std::unique leaves unspecified values past its new end, so it can confirm kept but
        // cannot supply dropped.
        std::vector<keyed> unique_model = before;
        unique_model.erase (std::unique (unique_model.begin (),
                                         unique_model.end (), key_equal),
                            unique_model.end ());
        ASSERT_EQ (kept, unique_model);

        list dups;
        list_init (&dups);
        less_log log;
        list_unique (&t.l, &dups, by_key, &log);
        ASSERT_EQ (contents (&t.l), kept) << "round " << round;
        ASSERT_EQ (contents (&dups), dropped) << "round " << round;
        // The test for empty keeps size () - 1 from wrapping. Equality drawn from less takes one
        // call or two, so 4 records have 3 adjacent pairs and between 3 and 6 calls.
        size_t pairs = before.empty () ? 0 : before.size () - 1;
        ASSERT_LE (log.calls.size (), 2 * pairs);
        ASSERT_GE (log.calls.size (), pairs);
      }
}

TEST (ListModel, InsertOrderedGoesAfterItsEquals)
{
  std::mt19937 rng (20263);
  for (int round = 0; round < 300; round++)
    {
      // Both the ordered insert and std::upper_bound need a sorted sequence to start from.
      std::vector<int> ks = make_keys (rng, shape::sorted);
      test_list t (ks);
      std::vector<keyed> model = contents (&t.l);
      for (int i = 0; i < 5; i++)
        {
          int key = std::uniform_int_distribution<int> (-1, 6) (rng);
          // The pool size is read before make runs, so each insert gets a tag of its own and can
          // be told from its equals.
          record &r = t.rs.make (key, static_cast<int> (t.rs.all.size ()));
          less_log log;
          list_insert_ordered (&t.l, &r.elem, by_key, &log);
          keyed k{ r.key, r.tag };
          // std::upper_bound finds the first greater key, which is the place after all equals: 2
          // goes into 1 2 2 4 at index 3.
          model.insert (
              std::upper_bound (model.begin (), model.end (), k, key_less), k);
          ASSERT_EQ (contents (&t.l), model) << "round " << round;
        }
    }
}

TEST (ListModel, ReverseMaxAndMinAgreeWithTheStandardOnes)
{
  std::mt19937 rng (20264);
  for (int round = 0; round < 300; round++)
    for (shape s : all_shapes)
      {
        test_list t (make_keys (rng, s));
        std::vector<keyed> model = contents (&t.l);

        less_log log;
        list_elem *max = list_max (&t.l, by_key, &log);
        list_elem *min = list_min (&t.l, by_key, &log);
        // Both standard functions return the first of several equal extremes, so for keys 5 9 9
        // the maximum is at index 1. Comparing tags below holds the list to the same choice.
        auto max_model
            = std::max_element (model.begin (), model.end (), key_less);
        auto min_model
            = std::min_element (model.begin (), model.end (), key_less);
        // An empty model has no element to dereference, and the list answers with its end instead
        // of a record.
        if (model.empty ())
          {
            ASSERT_EQ (max, list_end (&t.l));
            ASSERT_EQ (min, list_end (&t.l));
          }
        else
          {
            ASSERT_EQ (rec (max)->tag, max_model->second);
            ASSERT_EQ (rec (min)->tag, min_model->second);
          }

        list_reverse (&t.l);
        std::reverse (model.begin (), model.end ());
        ASSERT_EQ (contents (&t.l), model) << "round " << round;
      }
}

// Two lists and a pool of loose records, edited at random in step with two
// std::lists of the same records.
struct core_model
{
  std::mt19937 rng;
  records rs;
  // Between steps lists[i] and models[i] hold the same records in the same order. Elements link to
  // sentinels inside these lists, so a core_model must not be moved or copied once built.
  list lists[2];
  std::list<record *> models[2];
  // Records in neither list. Each of the 40 is here or in exactly one list, so none is ever linked
  // twice.
  std::vector<record *> loose;

  explicit core_model (unsigned seed) : rng (seed)
  {
    for (list &l : lists)
      list_init (&l);
    for (int i = 0; i < 40; i++)
      loose.push_back (&rs.make (i, i));
  }

  // A uniform index in [0, n). N must be at least 1, because n - 1 wraps at 0.
  size_t pick (size_t n)
  {
    return std::uniform_int_distribution<size_t> (0, n - 1) (rng);
  }

  // The element at POS of list I, or its tail when POS is its size.
  list_elem *at (int i, size_t pos)
  {
    // The position is resolved through the model, so call this before the model takes the edit.
    auto it = std::next (models[i].begin (), static_cast<long> (pos));
    return it == models[i].end () ? list_end (&lists[i]) : &(*it)->elem;
  }

  record *take_loose ()
  {
    size_t i = pick (loose.size ());
    record *r = loose[i];
    loose.erase (loose.begin () + static_cast<long> (i));
    return r;
  }

  // One random edit, made to the list and then to its model. An edit that lacks a record to work
  // on is skipped but still counts as a step.
  void step ()
  {
    int i = static_cast<int> (pick (2));
    list *l = &lists[i];
    std::list<record *> &m = models[i];
    switch (pick (7))
      {
      case 0:
        if (!loose.empty ())
          {
            record *r = take_loose ();
            list_push_front (l, &r->elem);
            m.push_front (r);
          }
        break;
      case 1:
        if (!loose.empty ())
          {
            record *r = take_loose ();
            list_push_back (l, &r->elem);
            m.push_back (r);
          }
        break;
      case 2:
        if (!m.empty ())
          {
            ASSERT_EQ (rec (list_pop_front (l)), m.front ());
            loose.push_back (m.front ());
            m.pop_front ();
          }
        break;
      case 3:
        if (!m.empty ())
          {
            ASSERT_EQ (rec (list_pop_back (l)), m.back ());
            loose.push_back (m.back ());
            m.pop_back ();
          }
        break;
      case 4:
        if (!loose.empty ())
          {
            // The extra position allows an insert before the tail, which appends.
            size_t pos = pick (m.size () + 1);
            record *r = take_loose ();
            list_insert (at (i, pos), &r->elem);
            m.insert (std::next (m.begin (), static_cast<long> (pos)), r);
          }
        break;
      case 5:
        if (!m.empty ())
          {
            size_t pos = pick (m.size ());
            auto it = std::next (m.begin (), static_cast<long> (pos));
            // The model still holds the record here, so its successor is at pos + 1. Removing
            // index 2 of 3 expects at (i, 3), the tail.
            ASSERT_EQ (list_remove (&(*it)->elem), at (i, pos + 1));
            ASSERT_FALSE (in_list (&(*it)->elem));
            loose.push_back (*it);
            m.erase (it);
          }
        break;
      case 6:
        splice (i, static_cast<int> (pick (2)));
        break;
      }
  }

  // A run [first, last) of list FROM moved before a position of list TO
  // that does not lie inside the run.
  void splice (int from, int to)
  {
    auto [first, last, before]
        = choose_splice ([this] (size_t n) { return pick (n); },
                         models[from].size (), models[to].size (), from == to);
    // Positions count from before the move, so the list goes first, while the model still has the
    // old order. Moving [1, 3) before 0 turns A B C D into B C A D.
    list_splice (at (to, before), at (from, first), at (from, last));
    auto &src = models[from];
    models[to].splice (
        std::next (models[to].begin (), static_cast<long> (before)), src,
        std::next (src.begin (), static_cast<long> (first)),
        std::next (src.begin (), static_cast<long> (last)));
  }
};

std::vector<record *>
as_vector (const std::list<record *> &m)
{
  return { m.begin (), m.end () };
}

TEST (ListModel, CoreEditsAgreeWithStdList)
{
  for (unsigned seed = 1; seed <= 60; seed++)
    {
      core_model cm (seed);
      for (int n = 0; n < 400; n++)
        {
          // A failed ASSERT only returns from step, so this stops the test before later steps run
          // on a list and model that disagree.
          ASSERT_NO_FATAL_FAILURE (cm.step ())
              << "seed " << seed << " step " << n;
          // Both lists are checked after every step, since a splice can change two and other edits
          // must leave the second one alone.
          for (int i = 0; i < 2; i++)
            {
              ASSERT_EQ (walk (&cm.lists[i]), as_vector (cm.models[i]))
                  << "seed " << seed << " step " << n << " list " << i;
              ASSERT_EQ (list_size (&cm.lists[i]), cm.models[i].size ());
              ASSERT_EQ (list_empty (&cm.lists[i]), cm.models[i].empty ());
            }
        }
    }
}

} // namespace
