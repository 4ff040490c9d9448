// The C++ face against std::list models on seeded random sequences, built as
// C++17: every edit, walk and algorithm must leave the same records in the
// same order as the model, with every link consistent, and call the
// comparison exactly as the C functions call theirs. Then its misuses, which
// must abort with the C library's report, or with the iterators' own.
#include "list.hpp"
#include "list_items.h"
#include "list_records.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <new>

// Every allocation of the program, counted, so that a test can show a span
// of calls made none. Kept out of line, so that the compiler pairs each new
// with its delete rather than with the malloc and free inside them.
static size_t allocations;

// The array forms of new call these by default, so arrays are counted too. A request for zero
// bytes becomes one byte, because malloc (0) may return null while this form must return a pointer
// or throw.
__attribute__ ((noinline)) void *
operator new (size_t size)
{
  allocations++;
  if (void *p = std::malloc (size ? size : 1))
    return p;
  throw std::bad_alloc ();
}
// The form that may not throw hands malloc's null straight to its caller. It counts like the
// other, so an allocation made through std::nothrow shows up in the tally as well.
__attribute__ ((noinline)) void *
operator new (size_t size, const std::nothrow_t &) noexcept
{
  allocations++;
  return std::malloc (size ? size : 1);
}
__attribute__ ((noinline)) void
operator delete (void *p) noexcept
{
  std::free (p);
}
// The size is ignored: free finds the block from its address alone, and every block comes from the
// malloc calls above.
__attribute__ ((noinline)) void
operator delete (void *p, size_t) noexcept
{
  std::free (p);
}

namespace
{

using record_list = qlist::list<record, &record::elem>;

// Collects addresses rather than keys, so that two records with equal keys still count as
// different when the result is compared with a model.
std::vector<record *>
forward (record_list &l)
{
  std::vector<record *> out;
  for (record &r : l)
    out.push_back (&r);
  return out;
}

// Takes the list as const to go through crbegin and crend. The const_cast only restores the type
// the expected vector holds; nothing is written through the pointers.
std::vector<record *>
backward (const record_list &l)
{
  std::vector<record *> out;
  for (auto it = l.crbegin (); it != l.crend (); ++it)
    out.push_back (const_cast<record *> (&*it));
  return out;
}

// Everything a list shows must agree with its model: the links both ways,
// the iterators both ways, the size and the ends.
void
expect_agrees (record_list &l, const std::list<record *> &model)
{
  std::vector<record *> expected (model.begin (), model.end ());
  // The raw links are compared first, before the iterators that depend on them. Each ASSERT
  // returns from this function alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_EQ (walk (l.c_list ()), expected);
  ASSERT_EQ (forward (l), expected);
  ASSERT_EQ (backward (l),
             std::vector<record *> (expected.rbegin (), expected.rend ()));
  ASSERT_EQ (l.size (), model.size ());
  ASSERT_EQ (l.empty (), model.empty ());
  // front and back abort on an empty list, as the misuse table below shows, so the ends are looked
  // at only when there are some.
  if (!model.empty ())
    {
      ASSERT_EQ (&l.front (), model.front ());
      ASSERT_EQ (&std::as_const (l).back (), model.back ());
    }
}

// Two lists and a pool of loose records, edited at random through the C++
// face in step with two std::lists of the same records.
struct edit_model
{
  std::mt19937 rng;
  // Owns all the records, and is declared before the lists so that it is destroyed after them. The
  // lists, the models and loose hold addresses into it, so those addresses must stay good for the
  // whole run.
  records rs;
  record_list lists[2];
  std::list<record *> models[2];
  // The records in neither list. Each of the 40 is at every step in exactly one of lists[0],
  // lists[1] and loose; an edit that broke this would link a record twice or lose it.
  std::vector<record *> loose;

  explicit edit_model (unsigned seed) : rng (seed)
  {
    for (int i = 0; i < 40; i++)
      loose.push_back (&rs.make (i, i));
  }

  // A position from 0 to n - 1. N must not be 0, since n - 1 would wrap round to the largest
  // size_t; callers test for emptiness first or pass a size plus one.
  size_t pick (size_t n)
  {
    return std::uniform_int_distribution<size_t> (0, n - 1) (rng);
  }

  // Walks there with the iterator itself, as a user would.
  record_list::iterator at (int i, size_t pos)
  {
    // A position equal to the size gives end (), which the insertions and splices use. The cast is
    // there because std::next takes a signed distance.
    return std::next (lists[i].begin (), static_cast<long> (pos));
  }
  std::list<record *>::iterator model_at (int i, size_t pos)
  {
    return std::next (models[i].begin (), static_cast<long> (pos));
  }

  // Requires a loose record. The caller must link it at once into a list and into that list's
  // model, since from here on nothing else remembers it.
  record &take_loose ()
  {
    size_t i = pick (loose.size ());
    record *r = loose[i];
    loose.erase (loose.begin () + static_cast<long> (i));
    return *r;
  }

  // Makes one random edit to a list and the same edit to its model. When the drawn edit needs a
  // record and there is none, the step does nothing, which is harmless because the two still
  // agree.
  void step ()
  {
    int i = static_cast<int> (pick (2));
    record_list &l = lists[i];
    std::list<record *> &m = models[i];
    switch (pick (9))
      {
      case 0:
        if (!loose.empty ())
          {
            record &r = take_loose ();
            l.push_front (r);
            m.push_front (&r);
          }
        break;
      case 1:
        if (!loose.empty ())
          {
            record &r = take_loose ();
            l.push_back (r);
            m.push_back (&r);
          }
        break;
      case 2:
        if (!m.empty ())
          {
            // The model's front is read for the comparison and again for loose, and is popped
            // last; popping it sooner would lose the address.
            ASSERT_EQ (&l.pop_front (), m.front ());
            loose.push_back (m.front ());
            m.pop_front ();
          }
        break;
      case 3:
        if (!m.empty ())
          {
            ASSERT_EQ (&l.pop_back (), m.back ());
            loose.push_back (m.back ());
            m.pop_back ();
          }
        break;
      case 4:
        if (!loose.empty ())
          {
            // One more than the size, so that the position past the last record, end (), is drawn
            // too. In a list of 3 the positions are 0 to 3.
            size_t pos = pick (m.size () + 1);
            record &r = take_loose ();
            ASSERT_EQ (&*l.insert (at (i, pos), r), &r);
            m.insert (model_at (i, pos), &r);
          }
        break;
      case 5:
        if (!m.empty ())
          {
            size_t pos = pick (m.size ());
            auto next = l.erase (at (i, pos));
            // After the removal the record that followed has moved into the erased one's position.
            // Erasing position 1 of a, b, c must return an iterator to c, now itself at position
            // 1; erasing the last must return end ().
            ASSERT_EQ (next, at (i, pos));
            loose.push_back (*model_at (i, pos));
            m.erase (model_at (i, pos));
          }
        break;
      case 6:
        // The second draw may give the same list again, so runs moved within one list are
        // exercised as well as runs moved between two.
        splice (i, static_cast<int> (pick (2)));
        break;
      case 7:
        l.reverse ();
        m.reverse ();
        break;
      case 8:
        // Moving leaves the moved-to list whole and the moved-from one empty.
        lists[1 - i] = std::move (l);
        // The records the target held before the move are in no list afterwards, so they become
        // loose. This must come before the next line overwrites the model that names them.
        loose.insert (loose.end (), models[1 - i].begin (),
                      models[1 - i].end ());
        models[1 - i] = std::move (m);
        // A std::list that was moved from is only promised to be in some valid state, whereas the
        // list here must be empty, so the model is emptied by hand.
        m.clear ();
        break;
      }
  }

  // A run [first, last) of list FROM moved before a position of list TO
  // that does not lie inside the run.
  void splice (int from, int to)
  {
    // Chooses positions, not iterators, so the same three numbers serve the list and the model.
    // The last argument says that both ends are one list, where a destination inside the run has
    // to be ruled out: std::list::splice is undefined there.
    auto [first, last, before]
        = choose_splice ([this] (size_t n) { return pick (n); },
                         models[from].size (), models[to].size (), from == to);
    lists[to].splice (at (to, before), at (from, first), at (from, last));
    models[to].splice (model_at (to, before), models[from],
                       model_at (from, first), model_at (from, last));
  }
};

TEST (ListHpp, EditsAgreeWithStdList)
{
  // 60 seeds of 400 steps each, 24000 edits in all. Both lists are compared after every edit, not
  // just the one drawn, so an edit that disturbs the other list is caught at the step that did it.
  for (unsigned seed = 1; seed <= 60; seed++)
    {
      edit_model em (seed);
      for (int n = 0; n < 400; n++)
        {
          ASSERT_NO_FATAL_FAILURE (em.step ())
              << "seed " << seed << " step " << n;
          for (int i = 0; i < 2; i++)
            ASSERT_NO_FATAL_FAILURE (expect_agrees (em.lists[i], em.models[i]))
                << "seed " << seed << " step " << n << " list " << i;
        }
    }
}

// The same keys in a C list and in a C++ one.
struct twin_lists
{
  // Each face links records of its own pool, so pointers cannot be compared between them. Records
  // are matched by key and tag instead.
  records c_records, hpp_records;
  list c;
  record_list hpp;

  explicit twin_lists (const std::vector<int> &ks)
  {
    list_init (&c);
    c_records.fill (&c, ks);
    // The pool's size is read before make is called, so the tags count up from 0 in list order:
    // keys 2, 0, 1 get tags 0, 1, 2.
    for (int k : ks)
      hpp.push_back (
          hpp_records.make (k, static_cast<int> (hpp_records.all.size ())));
  }
};

// A comparison that logs its calls by tag, for both faces alike.
struct tag_log
{
  std::vector<std::pair<int, int>> calls;
};

// Turns the C log's record pointers into tags, the one identity that the twin records of the two
// faces share.
std::vector<std::pair<int, int>>
by_tags (const less_log &log)
{
  std::vector<std::pair<int, int>> out;
  for (auto [a, b] : log.calls)
    out.emplace_back (a->tag, b->tag);
  return out;
}

// Both ways a comparison reaches the C functions: one that cannot throw goes
// straight through, one that may is watched for what it throws. Neither may
// change a single call.
template <bool Nothrow>
auto
logging_by_key (tag_log &log)
{
  // Both instantiations have the same body and differ only in what noexcept promises, so a
  // difference in the calls can come only from how the library passes the comparison on. The log
  // is held by reference and must outlive the lambda.
  return [&log] (const record &a, const record &b) noexcept (Nothrow) {
    log.calls.emplace_back (a.tag, b.tag);
    return a.key < b.key;
  };
}

template <bool Nothrow>
void
compare_as_the_c_functions_do ()
{
  // The seed is a constant, so both instantiations are given the same keys.
  std::mt19937 rng (20265);
  for (int round = 0; round < 200; round++)
    for (shape s : all_shapes)
      {
        twin_lists t (make_keys (rng, s));
        std::vector<keyed> model = contents (&t.c);
        less_log c_log;
        tag_log hpp_log;
        // Makes a new comparison for each call, all writing to one log. The logs are compared
        // once, at the end, so both faces must be called in the same order throughout: max, min,
        // sort, insert, then unique twice.
        auto logging
            = [&hpp_log] { return logging_by_key<Nothrow> (hpp_log); };

        // max goes through a const list and min through a plain one, so both kinds of iterator are
        // returned and compared with the matching end.
        const record_list &view = t.hpp;
        auto max = view.max (logging ());
        auto min = t.hpp.min (logging ());
        // The results are dropped: these two calls are made for the entries they leave in the C
        // log.
        list_max (&t.c, by_key, &c_log);
        list_min (&t.c, by_key, &c_log);
        if (model.empty ())
          {
            ASSERT_EQ (max, t.hpp.cend ());
            ASSERT_EQ (min, t.hpp.end ());
          }
        else
          {
            // std::max_element and std::min_element both return the first of equals, so the tag
            // shows which tied record was chosen. For keys 1, 3, 3 tagged 0, 1, 2 the maximum must
            // be tag 1.
            ASSERT_EQ (max->tag, std::max_element (model.begin (),
                                                   model.end (), key_less)
                                     ->second);
            ASSERT_EQ (min->tag, std::min_element (model.begin (),
                                                   model.end (), key_less)
                                     ->second);
          }

        list_sort (&t.c, by_key, &c_log);
        t.hpp.sort (logging ());
        // The model holds keys with tags and is sorted stably by key alone, so equal contents
        // prove that the list's sort also keeps tied records in their former order.
        std::stable_sort (model.begin (), model.end (), key_less);
        ASSERT_EQ (contents (t.hpp.c_list ()), model) << "round " << round;

        record &extra = t.hpp_records.make (
            std::uniform_int_distribution<int> (-1, 6) (rng),
            static_cast<int> (t.hpp_records.all.size ()));
        // The C list's own record with the same key and tag, so that the insertion logs the same
        // pairs on both sides.
        record &c_extra = t.c_records.make (extra.key, extra.tag);
        ASSERT_EQ (&*t.hpp.insert_ordered (extra, logging ()), &extra);
        list_insert_ordered (&t.c, &c_extra.elem, by_key, &c_log);
        keyed k{ extra.key, extra.tag };
        // upper_bound is the place after every equal key: 2 goes into 1, 2, 2, 3 just before the
        // 3. It needs a sorted range, which is why the insertion follows the sort.
        model.insert (
            std::upper_bound (model.begin (), model.end (), k, key_less), k);
        ASSERT_EQ (contents (t.hpp.c_list ()), model) << "round " << round;

        record_list dups;
        list c_dups;
        list_init (&c_dups);
        t.hpp.unique_by_order (logging (), dups);
        list_unique (&t.c, &c_dups, by_key, &c_log);
        ASSERT_EQ (contents (t.hpp.c_list ()), contents (&t.c))
            << "round " << round;
        ASSERT_EQ (contents (dups.c_list ()), contents (&c_dups))
            << "round " << round;
        // std::unique keeps the first record of each run of equal keys, which is the one the list
        // must keep too.
        model.erase (std::unique (model.begin (), model.end (), key_equal),
                     model.end ());
        ASSERT_EQ (contents (t.hpp.c_list ()), model) << "round " << round;

        // The list is free of duplicates by now, so this pass removes nothing. It adds to the logs
        // the calls made when no list is given for the duplicates, which is a null pointer on the
        // C side.
        t.hpp.unique_by_order (logging ());
        list_unique (&t.c, nullptr, by_key, &c_log);
        ASSERT_EQ (hpp_log.calls, by_tags (c_log)) << "round " << round;
      }
}

TEST (ListHpp, AlgorithmsCompareAsTheCFunctionsDo)
{
  compare_as_the_c_functions_do<true> ();
}

TEST (ListHpp, AlgorithmsCompareAsTheCFunctionsDoWhenCompareMayThrow)
{
  compare_as_the_c_functions_do<false> ();
}

// Any callable: a function, a function object, a member function.
bool
tag_less (const record &a, const record &b)
{
  return a.tag < b.tag;
}
struct by_key_then_tag
{
  bool operator() (const record &a, const record &b) const
  {
    return a.key != b.key ? a.key < b.key : a.tag < b.tag;
  }
};
struct countdown
{
  int key;
  list_elem elem;
  // Puts the larger key first. Sorting by the member's address calls a.before (b), with the first
  // record as the object.
  bool before (const countdown &other) const { return key > other.key; }
};

TEST (ListHpp, TakesAnyCallable)
{
  records rs;
  record_list l;
  for (int k : { 2, 0, 1, 0 })
    l.push_back (rs.make (k, static_cast<int> (rs.all.size ())));
  l.sort (by_key_then_tag{});
  // Keys 2, 0, 1, 0 have tags 0, 1, 2, 3. The two zeros come first in tag order, 1 then 3,
  // followed by key 1 with tag 2 and key 2 with tag 0.
  EXPECT_EQ (tags (l.c_list ()), (std::vector<int>{ 1, 3, 2, 0 }));
  l.sort (tag_less);
  EXPECT_EQ (tags (l.c_list ()), (std::vector<int>{ 0, 1, 2, 3 }));

  // Declared before the list, so that they outlive it. Keys 1 and 5 sort to 5, 1 under before,
  // which brings b to the front.
  countdown a{ 1, {} }, b{ 5, {} };
  qlist::list<countdown, &countdown::elem> by_member;
  by_member.push_back (a);
  by_member.push_back (b);
  by_member.sort (&countdown::before);
  EXPECT_EQ (&by_member.front (), &b);
}

// A comparison too big for any small-object buffer still reaches the C
// functions without a copy on the heap.
TEST (ListHpp, ComparisonsAllocateNothing)
{
  records rs;
  record_list l, dups;
  for (int k : { 3, 1, 2, 1, 3 })
    l.push_back (rs.make (k));
  record &extra = rs.make (2);
  std::array<int, 64> weights{};
  weights.fill (1);
  // Captures the whole array by value. Every weight is 1, so the order is plain key order as long
  // as the first and last elements both reach the comparison intact.
  auto weighted = [weights] (const record &a, const record &b) {
    return weights[0] * a.key < weights[63] * b.key;
  };
  // Read after every record and the comparison itself have been made, and checked below before
  // keys () builds its vectors, so the span covers the five calls and nothing else.
  size_t before = allocations;
  l.sort (weighted);
  l.insert_ordered (extra, weighted);
  l.unique_by_order (weighted, dups);
  auto max = l.max (weighted);
  auto min = l.min (weighted);
  EXPECT_EQ (allocations, before);
  // The five keys sort to 1, 1, 2, 3, 3, and the extra 2 makes 1, 1, 2, 2, 3, 3. Each key is then
  // kept once and moved to the duplicates once, so both lists read 1, 2, 3.
  EXPECT_EQ (keys (l.c_list ()), (std::vector<int>{ 1, 2, 3 }));
  EXPECT_EQ (keys (dups.c_list ()), (std::vector<int>{ 1, 2, 3 }));
  EXPECT_EQ (max->key, 3);
  EXPECT_EQ (min->key, 1);
}

TEST (ListHpp, EntryFindsTheRecordOfItsLink)
{
  record r{ 7, 8, {} };
  const record &cr = r;
  EXPECT_EQ (qlist::entry<&record::elem> (&r.elem), &r);
  // Given a pointer to a const link, entry must give back a pointer to a const record.
  EXPECT_EQ (qlist::entry<&record::elem> (&cr.elem), &cr);
  countdown c{ 1, {} };
  EXPECT_EQ (qlist::entry<&countdown::elem> (&c.elem), &c);
}

TEST (ListHpp, DestroyingALeavesItsRecordsAlone)
{
  records rs;
  record &a = rs.make (1), &b = rs.make (2);
  list_elem links[2];
  {
    record_list l;
    l.push_back (a);
    l.push_back (b);
    links[0] = a.elem;
    links[1] = b.elem;
  }
  // After the block these links still point at a list that is gone, so they are compared as bytes
  // and must not be followed.
  EXPECT_EQ (std::memcmp (&a.elem, &links[0], sizeof links[0]), 0);
  EXPECT_EQ (std::memcmp (&b.elem, &links[1], sizeof links[1]), 0);
}

// A first program's lines, each beside the std::list line it was written
// from: two lists of items and the same two as std::list<item>, whose items
// compare by key alike, must end with the same items in the same order, and
// each line must give the answer std::list gives.
struct first_program
{
  // Declared before the lists so that it is destroyed after them, since it owns the records they
  // link.
  items pool;
  item_list a, b;

  first_program ()
  {
    pool.fill (a, { 3, 1, 4, 1, 5, 9, 2, 6 });
    pool.fill (b, { 5, 3, 5 }, 100);
  }
  // The item made I-th, that is, a's I-th before any edit.
  item &held (size_t i) { return pool.all.at (i); }
};

using item_model = std::list<item>;

std::vector<key_tag>
contents_of (const item_model &m)
{
  std::vector<key_tag> out;
  for (const item &i : m)
    out.emplace_back (i.key, i.tag);
  return out;
}

// One edit written twice, for our lists and for std::list. Each returns an int to be compared: a
// count, a tag or a truth value, or 0 on both sides when the edit has no answer and the contents
// alone decide.
struct friction
{
  const char *name;
  int (*ours) (first_program &);
  int (*theirs) (item_model &, item_model &);
};

void
PrintTo (const friction &f, std::ostream *os)
{
  *os << f.name;
}

bool
odd (const item &i)
{
  return i.key % 2 != 0;
}
// Near is not equal: 1 is near 2 and 2 is near 3, but 1 is not near 3. From 1, 2, 3 a unique that
// compares with the kept record leaves 1, 3, where comparing with the neighbour would leave 1
// alone.
bool
near (const item &x, const item &y)
{
  return x.key - y.key <= 1 && y.key - x.key <= 1;
}
bool
greater_key (const item &x, const item &y)
{
  return x.key > y.key;
}

// What a member whose std::list twin returns nothing under C++17 removed.
template <class Edit>
int
removed_by (item_model &m, Edit edit)
{
  size_t before = m.size ();
  edit ();
  return static_cast<int> (before - m.size ());
}

const friction frictions[] = {
  { "RemoveIf",
    [] (first_program &p) { return static_cast<int> (p.a.remove_if (odd)); },
    [] (item_model &a, item_model &) {
      // Of 3, 1, 4, 1, 5, 9, 2, 6 the five odd ones go, and 4, 2, 6 stay.
      return removed_by (a, [&] { a.remove_if (odd); });
    } },
  { "SpliceAllOfAnother",
    [] (first_program &p) {
      // All of b goes in before the third record, giving 3, 1, 5, 3, 5, 4, 1, 5, 9, 2, 6 and
      // leaving b empty.
      p.a.splice (std::next (p.a.begin (), 2), p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.splice (std::next (a.begin (), 2), b);
      return 0;
    } },
  { "SpliceOneOfAnother",
    [] (first_program &p) {
      p.a.splice (p.a.begin (), p.b, std::next (p.b.begin ()));
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.splice (a.begin (), b, std::next (b.begin ()));
      return 0;
    } },
  { "SpliceOneToTheBack",
    [] (first_program &p) {
      p.a.splice (p.a.end (), p.a, p.a.begin ());
      return 0;
    },
    [] (item_model &a, item_model &) {
      a.splice (a.end (), a, a.begin ());
      return 0;
    } },
  { "SpliceOneBeforeItself",
    [] (first_program &p) {
      // The destination is the moved record itself. std::list defines this as no change, and a
      // version that unlinked the record first would lose its place.
      p.a.splice (std::next (p.a.begin ()), p.a, std::next (p.a.begin ()));
      return 0;
    },
    [] (item_model &a, item_model &) {
      a.splice (std::next (a.begin ()), a, std::next (a.begin ()));
      return 0;
    } },
  { "SpliceOneBeforeItsNext",
    [] (first_program &p) {
      // The record already stands just before the destination, so again nothing may change.
      p.a.splice (std::next (p.a.begin (), 2), p.a, std::next (p.a.begin ()));
      return 0;
    },
    [] (item_model &a, item_model &) {
      a.splice (std::next (a.begin (), 2), a, std::next (a.begin ()));
      return 0;
    } },
  { "SpliceRunOfAnother",
    [] (first_program &p) {
      p.a.splice (p.a.end (), p.b, p.b.begin (), std::prev (p.b.end ()));
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.splice (a.end (), b, b.begin (), std::prev (b.end ()));
      return 0;
    } },
  { "EraseAHeldRecord",
    [] (first_program &p) {
      // The third record made, key 4, is erased, and the answer is the tag of the one after it. No
      // search is needed to get from the record to its iterator.
      return p.a.erase (p.a.iterator_to (p.held (2)))->tag;
    },
    [] (item_model &a, item_model &) {
      return a.erase (std::next (a.begin (), 2))->tag;
    } },
  { "EraseAHeldRecordWithoutTheList",
    [] (first_program &p) {
      // The static form needs no list object. The eighth record is a's last, so erase returns end
      // (), which has no tag to read; the answer is whether the two are equal.
      return static_cast<int> (
          p.a.erase (item_list::s_iterator_to (p.held (7))) == p.a.end ());
    },
    [] (item_model &a, item_model &) {
      return static_cast<int> (a.erase (std::prev (a.end ())) == a.end ());
    } },
  { "EraseRange",
    [] (first_program &p) {
      return p.a.erase (std::next (p.a.begin ()), std::prev (p.a.end ()))->tag;
    },
    [] (item_model &a, item_model &) {
      return a.erase (std::next (a.begin ()), std::prev (a.end ()))->tag;
    } },
  { "EraseEmptyRange",
    [] (first_program &p) {
      // An empty range removes nothing and returns its end, here the first record.
      return p.a.erase (p.a.begin (), p.a.begin ())->tag;
    },
    [] (item_model &a, item_model &) {
      return a.erase (a.begin (), a.begin ())->tag;
    } },
  // How many records clear () left with null links, never-linked ones.
  { "Clear",
    [] (first_program &p) {
      p.a.clear ();
      int unlinked = 0;
      // The std::list side answers 8, the number of items it dropped, so the two agree only if
      // clear reset both links of all eight records.
      for (size_t i = 0; i < 8; i++)
        unlinked += p.held (i).link.prev == nullptr
                    && p.held (i).link.next == nullptr;
      return unlinked;
    },
    [] (item_model &a, item_model &) {
      return removed_by (a, [&] { a.clear (); });
    } },
  { "Swap",
    [] (first_program &p) {
      p.a.swap (p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.swap (b);
      return 0;
    } },
  { "SwapFoundByLookup",
    [] (first_program &p) {
      using std::swap;
      // Called without a qualifier beside a using declaration, as generic code does, so that a
      // swap in the list's own namespace can be found and preferred.
      swap (p.a, p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      using std::swap;
      swap (a, b);
      return 0;
    } },
  { "StdSwapByMoves",
    [] (first_program &p) {
      // The explicit template argument forces the standard's swap, which works by one move
      // construction and two move assignments rather than through the list's own swap.
      std::swap<item_list> (p.a, p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      std::swap (a, b);
      return 0;
    } },
  { "SortAndMerge",
    [] (first_program &p) {
      p.a.sort ();
      p.b.sort ();
      // merge requires both lists sorted by the order it uses. Keys 3 and 5 occur in both, and
      // std::list puts a's record before b's equal one, which the compared tags check.
      p.a.merge (p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.sort ();
      b.sort ();
      a.merge (b);
      return 0;
    } },
  { "SortAndMergeByAComparison",
    [] (first_program &p) {
      p.a.sort (greater_key);
      p.b.sort (greater_key);
      p.a.merge (p.b, greater_key);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.sort (greater_key);
      b.sort (greater_key);
      a.merge (b, greater_key);
      return 0;
    } },
  { "MergeIntoAnEmptyList",
    [] (first_program &p) {
      p.a.clear ();
      p.a.merge (p.b);
      return 0;
    },
    [] (item_model &a, item_model &b) {
      a.clear ();
      a.merge (b);
      return 0;
    } },
  { "MergeWithItself",
    [] (first_program &p) {
      // std::list leaves a list merged with itself unchanged, and so must this one rather than
      // move records from a list into itself.
      p.a.merge (p.a);
      return 0;
    },
    [] (item_model &a, item_model &) {
      a.merge (a);
      return 0;
    } },
  { "SortAndUnique",
    [] (first_program &p) {
      p.a.sort ();
      // Sorting brings the two records with key 1 together. They are the only equal pair, so the
      // count is 1.
      return static_cast<int> (p.a.unique ());
    },
    [] (item_model &a, item_model &) {
      a.sort ();
      return removed_by (a, [&] { a.unique (); });
    } },
  { "UniqueByAPredicate",
    [] (first_program &p) { return static_cast<int> (p.a.unique (near)); },
    [] (item_model &a, item_model &) {
      return removed_by (a, [&] { a.unique (near); });
    } },
  { "Max", [] (first_program &p) { return p.a.max ()->tag; },
    [] (item_model &a, item_model &) {
      return std::max_element (a.begin (), a.end ())->tag;
    } },
  { "Min", [] (first_program &p) { return std::as_const (p.a).min ()->tag; },
    [] (item_model &a, item_model &) {
      return std::min_element (a.begin (), a.end ())->tag;
    } },
  { "SortAndInsertOrdered",
    [] (first_program &p) {
      p.a.sort ();
      // The new 4 must land after the 4 already there and before the 5. Both sides answer with the
      // tag 50, so it is the later comparison of contents that checks the place.
      return p.a.insert_ordered (p.pool.make (4, 50))->tag;
    },
    [] (item_model &a, item_model &) {
      a.sort ();
      item extra (4, 50);
      return a.insert (std::upper_bound (a.begin (), a.end (), extra), extra)
          ->tag;
    } },
  { "FrontAndBack",
    [] (first_program &p) {
      // Packs two tags into one int. The packing is unambiguous while the back's tag is below
      // 1000.
      return p.a.front ().tag * 1000 + p.a.back ().tag;
    },
    [] (item_model &a, item_model &) {
      return a.front ().tag * 1000 + a.back ().tag;
    } },
};

class ListHppFirstProgram : public testing::TestWithParam<friction>
{
};

TEST_P (ListHppFirstProgram, AnswersAsStdList)
{
  first_program p;
  item_model a, b;
  // The models copy the items, tags included, before either edit runs. Both lists are compared
  // afterwards even when the edit names only a, so a change to b cannot pass unnoticed.
  for (const item &i : p.a)
    a.push_back (i);
  for (const item &i : p.b)
    b.push_back (i);
  int ours = GetParam ().ours (p);
  int theirs = GetParam ().theirs (a, b);
  EXPECT_EQ (ours, theirs);
  EXPECT_EQ (item_contents (p.a), contents_of (a));
  EXPECT_EQ (item_contents (p.b), contents_of (b));
}

INSTANTIATE_TEST_SUITE_P (ListHpp, ListHppFirstProgram,
                          testing::ValuesIn (frictions),
                          [] (const testing::TestParamInfo<friction> &info) {
                            return std::string (info.param.name);
                          });

// Algorithms that copy, assign or swap records through the iterators, on
// four records keyed and tagged 1 to 4: the contents move, the records keep
// their places, and the list stays whole.
struct shuffle
{
  const char *name;
  void (*apply) (item_list &, items &);
  // The keys in list order after the edit, starting from 1, 2, 3, 4.
  std::vector<int> keys;
};

void
PrintTo (const shuffle &s, std::ostream *os)
{
  *os << s.name;
}

const shuffle shuffles[] = {
  { "IterSwap",
    [] (item_list &l, items &) {
      std::iter_swap (l.begin (), std::prev (l.end ()));
    },
    { 4, 2, 3, 1 } },
  { "SwapRecords",
    [] (item_list &l, items &) { std::swap (l.front (), l.back ()); },
    { 4, 2, 3, 1 } },
  { "Reverse",
    [] (item_list &l, items &) { std::reverse (l.begin (), l.end ()); },
    { 4, 3, 2, 1 } },
  { "Rotate",
    [] (item_list &l, items &) {
      // Rotating by one moves every record's contents one place towards the front: 1, 2, 3, 4
      // becomes 2, 3, 4, 1.
      std::rotate (l.begin (), std::next (l.begin ()), l.end ());
    },
    { 2, 3, 4, 1 } },
  { "AssignARecordOfTheList",
    [] (item_list &l, items &) { *l.begin () = *std::prev (l.end ()); },
    { 4, 2, 3, 4 } },
  { "AssignALooseRecord",
    [] (item_list &l, items &pool) { l.back () = pool.make (9, 9); },
    { 1, 2, 3, 9 } },
  { "CopyIntoTheList",
    [] (item_list &l, items &) {
      // Items that were never linked are copied over the second and third records. If assignment
      // copied links as well, it would cut those two out of the list.
      std::vector<item> from{ { 7, 7 }, { 8, 8 } };
      std::copy (from.begin (), from.end (), std::next (l.begin ()));
    },
    { 1, 7, 8, 4 } },
};

class ListHppShuffle : public testing::TestWithParam<shuffle>
{
};

TEST_P (ListHppShuffle, MovesContentsAndKeepsTheListWhole)
{
  items pool;
  item_list l;
  pool.fill (l, { 1, 2, 3, 4 });
  // With tag equal to key, contents that moved only in part show as a mismatch below. Any record a
  // case brings in must therefore have equal key and tag too, like 9, 9.
  for (item &i : l)
    i.tag = i.key;
  std::vector<item *> places = whole (l);
  GetParam ().apply (l, pool);
  // The same addresses in the same order: the algorithm may change what the records hold but not
  // which records stand where.
  ASSERT_EQ (whole (l), places);
  EXPECT_EQ (item_keys (l), GetParam ().keys);
  for (item *i : places)
    EXPECT_EQ (i->tag, i->key) << "a record's contents were torn apart";
  // Records beyond the first four are loose ones the case made. Being assigned from must not have
  // linked them.
  for (size_t i = 4; i < pool.all.size (); i++)
    EXPECT_FALSE (in_list (&pool.all[i].link));
}

INSTANTIATE_TEST_SUITE_P (ListHpp, ListHppShuffle,
                          testing::ValuesIn (shuffles),
                          [] (const testing::TestParamInfo<shuffle> &info) {
                            return std::string (info.param.name);
                          });

TEST (ListHpp, ACopyOfALinkedRecordStartsUnlinked)
{
  items pool;
  item_list l;
  pool.fill (l, { 1, 2 });
  item copy (l.front ());
  EXPECT_EQ (copy.link.prev, nullptr);
  EXPECT_EQ (copy.link.next, nullptr);
  EXPECT_EQ (copy.key, 1);
  // Copies linked records into a vector, then makes it reallocate as it grows. Neither the copies
  // nor the added items may report that they are in a list.
  std::vector<item> grown (l.begin (), l.end ());
  grown.resize (100);
  for (item &i : grown)
    EXPECT_FALSE (in_list (&i.link));
  l.push_back (copy);
  EXPECT_EQ (item_keys (l), (std::vector<int>{ 1, 2, 1 }));
}

// A hook in a base class that does not start the record, so that the
// record's own offset of it is the base's plus the hook's.
struct label
{
  const char *text = "";
};
struct linked
{
  qlist::hook link;
};
struct labelled : label, linked
{
  int key = 0;
};

TEST (ListHpp, AHookInABaseClassLinksTheRecord)
{
  // The member pointer has the type of the base that declares the hook, not of labelled, so the
  // list must convert it to reach the record.
  static_assert (
      std::is_same_v<decltype (&labelled::link), qlist::hook linked::*>);
  // The records are built in place and the deque is not resized afterwards, so their addresses
  // stay good while linked.
  std::deque<labelled> rs (3);
  qlist::list<labelled, &labelled::link> l;
  for (int i = 0; i < 3; i++)
    {
      // Keys 2, 1, 0 sort to rs[2], rs[1], rs[0]. Popping the back then takes rs[0] and leaves
      // rs[1] last.
      rs[i].key = 2 - i;
      l.push_back (rs[i]);
    }
  l.sort ([] (const labelled &a, const labelled &b) { return a.key < b.key; });
  std::vector<labelled *> order;
  for (labelled &r : l)
    order.push_back (&r);
  EXPECT_EQ (order, (std::vector<labelled *>{ &rs[2], &rs[1], &rs[0] }));
  EXPECT_EQ (&*l.iterator_to (rs[1]), &rs[1]);
  EXPECT_EQ (&l.pop_back (), &rs[0]);
  EXPECT_EQ (&*std::prev (l.end ()), &rs[1]);
}

// unique () and unique (eq) against std::list::unique on random keys: the
// same records kept, the others moved to the duplicates list in order, and
// the predicate asked what std::list asks, one call a neighbouring pair with
// the kept record first. NEAR is not transitive, so that comparing a record
// with its neighbour instead of the kept one would show.
TEST (ListHpp, UniqueAnswersAsStdList)
{
  enum
  {
    // unique () without a predicate, so there is nothing to log; both logs stay empty and only the
    // records and the count are compared.
    by_equal_to,
    by_equality,
    by_near
  };
  std::mt19937 rng (20267);
  for (int round = 0; round < 100; round++)
    for (shape s : all_shapes)
      for (int how : { by_equal_to, by_equality, by_near })
        {
          items pool;
          item_list l, dups;
          pool.fill (l, make_keys (rng, s));
          std::vector<key_tag> before = item_contents (l);
          item_model model (l.begin (), l.end ());
          std::vector<key_tag> asked, model_asked;
          // Makes the predicate for a given log, so that the list and the model are asked by the
          // same code and differ only in where the calls are written.
          auto equal = [how] (std::vector<key_tag> &log) {
            return [&log, how] (const item &kept, const item &next) {
              log.emplace_back (kept.tag, next.tag);
              return how == by_near ? near (kept, next) : kept == next;
            };
          };
          size_t count;
          if (how == by_equal_to)
            {
              count = l.unique ();
              model.unique ();
            }
          else
            {
              count = l.unique (equal (asked), dups);
              model.unique (equal (model_asked));
            }
          std::vector<key_tag> kept = contents_of (model), removed;
          // Finds what was removed by tag, since keys repeat. set_difference needs both sequences
          // in rising tag order, which holds while fill numbers records in list order, because
          // unique does not reorder what it keeps.
          std::set_difference (before.begin (), before.end (), kept.begin (),
                               kept.end (), std::back_inserter (removed),
                               [] (const key_tag &a, const key_tag &b) {
                                 return a.second < b.second;
                               });
          ASSERT_EQ (item_contents (l), kept) << "round " << round;
          ASSERT_EQ (count, before.size () - kept.size ());
          ASSERT_EQ (asked, model_asked);
          if (how != by_equal_to)
            {
              ASSERT_EQ (item_contents (dups), removed);
            }
        }
}

// A comparison that counts its calls and throws at the AT-th, if any.
struct thrown
{
  long at;
};

struct throwing_less
{
  // A pointer, so that all copies of the comparison made on the way share one count.
  long *calls;
  long at;
  bool operator() (const item &a, const item &b) const
  {
    // The count is raised before the test, so the first call is number 1 and an AT of 0 matches
    // none: that is how a run is counted without throwing.
    if (++*calls == at)
      throw thrown{ at };
    return a.key < b.key;
  }
};

// Two lists, each sorted where the member needs it, and a loose record.
struct throw_fixture
{
  items pool;
  item_list a, b;
  item *extra;

  throw_fixture (const std::vector<int> &ka, const std::vector<int> &kb,
                 bool sorted)
  {
    pool.fill (a, ka);
    pool.fill (b, kb, 1000);
    if (sorted)
      {
        a.sort ();
        b.sort ();
      }
    // Has the key of a's first record when there is one, so insert_ordered meets a tie. It starts
    // in no list.
    extra = &pool.make (ka.empty () ? 0 : ka.front (), 2000);
  }

  // Every record once, whichever list holds it, and EXTRA only if linked.
  std::vector<item *> linked ()
  {
    std::vector<item *> out = whole (a), in_b = whole (b);
    out.insert (out.end (), in_b.begin (), in_b.end ());
    // Sorted by address, so the result does not depend on which list holds a record or in what
    // order. A lost or doubly linked record still changes it.
    std::sort (out.begin (), out.end ());
    return out;
  }
};

struct throwing_member
{
  const char *name;
  bool sorted; // the lists are sorted first
  void (*run) (throw_fixture &, throwing_less);
};

void
PrintTo (const throwing_member &m, std::ostream *os)
{
  *os << m.name;
}

const throwing_member throwing_members[] = {
  { "Sort", false,
    [] (throw_fixture &f, throwing_less less) { f.a.sort (less); } },
  { "Merge", true,
    [] (throw_fixture &f, throwing_less less) { f.a.merge (f.b, less); } },
  { "InsertOrdered", true,
    [] (throw_fixture &f, throwing_less less) {
      f.a.insert_ordered (*f.extra, less);
    } },
  { "UniqueByOrder", true,
    [] (throw_fixture &f, throwing_less less) {
      f.a.unique_by_order (less, f.b);
    } },
  { "Unique", true,
    [] (throw_fixture &f, throwing_less less) {
      // Equality is built from less asked both ways, so one predicate call makes one or two
      // comparisons and the throw can fall on either. The sorted lists put equal keys side by
      // side.
      f.a.unique (
          [less] (const item &x, const item &y) {
            return !less (x, y) && !less (y, x);
          },
          f.b);
    } },
  { "Max", false,
    [] (throw_fixture &f, throwing_less less) { (void) f.a.max (less); } },
  { "Min", false,
    [] (throw_fixture &f, throwing_less less) { (void) f.a.min (less); } },
};

class ListHppThrowingCompare : public testing::TestWithParam<throwing_member>
{
};

// 300 rounds, each throwing at a random call among those the member makes:
// the exception reaches the caller, no call follows it, every record is
// still linked once into a whole list, a throwing insert_ordered leaves the
// list as it was, and the list sorts again.
TEST_P (ListHppThrowingCompare, LeavesTheListsWholeAndRethrows)
{
  const throwing_member &m = GetParam ();
  std::mt19937 rng (20268);
  for (int round = 0; round < 300;)
    {
      std::vector<int> ka = make_keys (rng, shape::random);
      ka.resize (std::min<size_t> (ka.size (), 60));
      std::vector<int> kb (ka.begin (), ka.begin () + ka.size () / 3);
      long calls = 0;
      {
        // A first run on lists of its own, with no throw, to learn how many calls the member
        // makes. The same keys give the same calls again, so each number up to that count is
        // reached in the second run.
        throw_fixture counting (ka, kb, m.sorted);
        m.run (counting, { &calls, 0 });
      }
      // A member that compares nothing, as on an empty list, has no call to throw from. The round
      // is drawn again and not counted.
      if (calls == 0)
        continue;
      round++;
      throw_fixture f (ka, kb, m.sorted);
      std::vector<item *> before = f.linked ();
      std::vector<key_tag> a_before = item_contents (f.a);
      long at = std::uniform_int_distribution<long> (1, calls) (rng);
      calls = 0;
      long caught = 0;
      try
        {
          m.run (f, { &calls, at });
        }
      catch (const thrown &t)
        {
          caught = t.at;
        }
      ASSERT_EQ (caught, at) << "round " << round;
      // The count stopped at the call that threw, so nothing was compared after it.
      ASSERT_EQ (calls, at) << "round " << round;
      ASSERT_EQ (f.linked (), before) << "round " << round;
      // Insertion is the one member held to leaving the order as it was; the others may have moved
      // records between or within the lists before the throw.
      if (std::string (m.name) == "InsertOrdered")
        {
          ASSERT_EQ (item_contents (f.a), a_before);
          ASSERT_FALSE (in_list (&f.extra->link));
        }
      f.a.sort ();
      std::vector<int> ks = item_keys (f.a);
      ASSERT_TRUE (std::is_sorted (ks.begin (), ks.end ()));
    }
}

INSTANTIATE_TEST_SUITE_P (
    ListHpp, ListHppThrowingCompare, testing::ValuesIn (throwing_members),
    [] (const testing::TestParamInfo<throwing_member> &info) {
      return std::string (info.param.name);
    });

// The report the iterators' own checks give: file list.hpp, and a function
// name, operator++ or operator--, that must be matched literally.
std::string
hpp_assertion_regex (const std::string &function, const std::string &condition)
{
  std::string literal;
  // A plus sign repeats what precedes it in a regular expression, so operator++ becomes
  // operator\+\+. The minus signs of operator-- need no escape.
  for (char c : function)
    literal += c == '+' ? std::string ("\\+") : std::string (1, c);
  std::string regex = assertion_regex (literal, condition);
  // Reuses the C library's pattern with the file name exchanged. The pattern must contain
  // list\.cpp: if find met nothing, replace would throw std::out_of_range.
  return regex.replace (regex.find ("list\\.cpp"), std::strlen ("list\\.cpp"),
                        "list\\.hpp");
}

struct misuse
{
  const char *name;
  bool in_header; // the iterators' own check, not a C function's
  // The function that reports, which need not be the one called: pop_back on an empty list is
  // reported by list_back, and splicing end () alone by list_next.
  const char *function;
  const char *condition;
  void (*provoke) ();
};

void
PrintTo (const misuse &m, std::ostream *os)
{
  *os << m.name;
}

class ListHppMisuse : public testing::TestWithParam<misuse>
{
};

// Two records in a list, for the misuses that need some.
struct two
{
  records rs;
  record_list l;
  two ()
  {
    l.push_back (rs.make (1));
    l.push_back (rs.make (2));
  }
};

const misuse misuses[] = {
  { "EraseEnd", false, "list_remove", "is_interior (elem)",
    [] {
      two t;
      t.l.erase (t.l.end ());
    } },
  { "FrontOfEmpty", false, "list_front", "!list_empty (list)",
    [] {
      record_list l;
      l.front ();
    } },
  { "PopBackOfEmpty", false, "list_back", "!list_empty (list)",
    [] {
      record_list l;
      l.pop_back ();
    } },
  { "InsertBeforeDefaultIterator", false, "list_insert",
    "is_interior (before) || is_tail (before)",
    [] {
      two t;
      t.l.insert (record_list::const_iterator (), t.rs.make (3));
    } },
  { "SortByAnInconsistentOrder", false, "list_sort",
    "is_sorted (list_begin (list), list_end (list), less, aux)",
    [] {
      two t;
      bool flip = false;
      // The answers run true, false, true whatever the records are, so they describe no order, and
      // list_sort's check that the result is sorted reports it.
      t.l.sort (
          [&flip] (const record &, const record &) { return flip = !flip; });
    } },
  { "EraseARecordOfNoList", false, "list_remove", "is_interior (elem)",
    [] {
      two t;
      // Making an iterator to a loose record is allowed; it is the erase that finds the record in
      // no list.
      t.l.erase (t.l.iterator_to (t.rs.make (3)));
    } },
  { "EraseAReversedRange", false, "list_remove", "is_interior (elem)",
    [] {
      two t;
      // Erasing from the second record towards the first removes the second and runs on to the end
      // without meeting the first. Removing the end is what gets reported.
      t.l.erase (std::next (t.l.begin ()), t.l.begin ());
    } },
  { "SpliceEndAlone", false, "list_next",
    "is_head (elem) || is_interior (elem)",
    [] {
      two t;
      record_list other;
      other.splice (other.end (), t.l, t.l.end ());
    } },
  { "SpliceAllOfItself", true, "splice", "&other != this",
    [] {
      two t;
      t.l.splice (std::next (t.l.begin ()), t.l);
    } },
  { "UniqueIntoItself", true, "unique", "&duplicates != this",
    [] {
      two t;
      t.l.unique ([] (const record &, const record &) { return true; }, t.l);
    } },
  { "UniqueByOrderIntoItself", false, "list_unique", "duplicates != list",
    [] {
      two t;
      t.l.unique_by_order (
          [] (const record &, const record &) { return false; }, t.l);
    } },
  { "StepPastEnd", true, "operator++",
    "elem != nullptr && elem->next != nullptr",
    [] {
      two t;
      // Two steps from the first of two records is end (), still a legal place to stand. The next
      // step is the one that aborts.
      auto it = std::next (t.l.begin (), 2);
      ++it;
    } },
  { "StepPastEndOfEmpty", true, "operator++",
    "elem != nullptr && elem->next != nullptr",
    [] {
      record_list l;
      l.begin ()++;
    } },
  { "StepBeforeBegin", true, "operator--",
    "elem != nullptr && elem->prev != nullptr && elem->prev->prev != nullptr",
    [] {
      two t;
      // The first record has the list's head before it, and the head has nothing before itself, so
      // it is the last part of the condition that fails.
      --t.l.cbegin ();
    } },
  { "StepPastRend", true, "operator--",
    "elem != nullptr && elem->prev != nullptr && elem->prev->prev != nullptr",
    [] {
      two t;
      auto r = t.l.rend ();
      // A reverse iterator moves forward by stepping its base back, and the base of rend () is
      // begin (), so operator-- reports this.
      ++r;
    } },
  { "StepDefaultIterator", true, "operator++",
    "elem != nullptr && elem->next != nullptr",
    [] {
      record_list::iterator it;
      ++it;
    } },
};

TEST_P (ListHppMisuse, AbortsWithTheExactReport)
{
  const misuse &m = GetParam ();
  // The misuse runs in a child process, whose error output is matched against the pattern, so the
  // abort does not end the test program.
  EXPECT_DEATH (m.provoke (),
                m.in_header ? hpp_assertion_regex (m.function, m.condition)
                            : assertion_regex (m.function, m.condition));
}

INSTANTIATE_TEST_SUITE_P (ListHpp, ListHppMisuse, testing::ValuesIn (misuses),
                          [] (const testing::TestParamInfo<misuse> &info) {
                            return std::string (info.param.name);
                          });

} // namespace
