// The C++ face against std::list models on seeded random sequences, built as
// C++17: every edit, walk and algorithm must leave the same records in the
// same order as the model, with every link consistent, and call the
// comparison exactly as the C functions call theirs. Then its misuses, which
// must abort with the C library's report, or with the iterators' own.
#include "list.hpp"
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

__attribute__ ((noinline)) void *
operator new (size_t size)
{
  allocations++;
  if (void *p = std::malloc (size ? size : 1))
    return p;
  throw std::bad_alloc ();
}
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
__attribute__ ((noinline)) void
operator delete (void *p, size_t) noexcept
{
  std::free (p);
}

namespace
{

using record_list = qlist::list<record, &record::elem>;

std::vector<record *>
forward (record_list &l)
{
  std::vector<record *> out;
  for (record &r : l)
    out.push_back (&r);
  return out;
}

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
  ASSERT_EQ (walk (l.c_list ()), expected);
  ASSERT_EQ (forward (l), expected);
  ASSERT_EQ (backward (l),
             std::vector<record *> (expected.rbegin (), expected.rend ()));
  ASSERT_EQ (l.size (), model.size ());
  ASSERT_EQ (l.empty (), model.empty ());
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
  records rs;
  record_list lists[2];
  std::list<record *> models[2];
  std::vector<record *> loose;

  explicit edit_model (unsigned seed) : rng (seed)
  {
    for (int i = 0; i < 40; i++)
      loose.push_back (&rs.make (i, i));
  }

  size_t pick (size_t n)
  {
    return std::uniform_int_distribution<size_t> (0, n - 1) (rng);
  }

  // Walks there with the iterator itself, as a user would.
  record_list::iterator at (int i, size_t pos)
  {
    return std::next (lists[i].begin (), static_cast<long> (pos));
  }
  std::list<record *>::iterator model_at (int i, size_t pos)
  {
    return std::next (models[i].begin (), static_cast<long> (pos));
  }

  record &take_loose ()
  {
    size_t i = pick (loose.size ());
    record *r = loose[i];
    loose.erase (loose.begin () + static_cast<long> (i));
    return *r;
  }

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
            ASSERT_EQ (next, at (i, pos));
            loose.push_back (*model_at (i, pos));
            m.erase (model_at (i, pos));
          }
        break;
      case 6:
        splice (i, static_cast<int> (pick (2)));
        break;
      case 7:
        l.reverse ();
        m.reverse ();
        break;
      case 8:
        // Moving leaves the moved-to list whole and the moved-from one empty.
        lists[1 - i] = std::move (l);
        loose.insert (loose.end (), models[1 - i].begin (),
                      models[1 - i].end ());
        models[1 - i] = std::move (m);
        m.clear ();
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
    lists[to].splice (at (to, before), at (from, first), at (from, last));
    models[to].splice (model_at (to, before), models[from],
                       model_at (from, first), model_at (from, last));
  }
};

TEST (ListHpp, EditsAgreeWithStdList)
{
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
  records c_records, hpp_records;
  list c;
  record_list hpp;

  explicit twin_lists (const std::vector<int> &ks)
  {
    list_init (&c);
    c_records.fill (&c, ks);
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
  return [&log] (const record &a, const record &b) noexcept (Nothrow) {
    log.calls.emplace_back (a.tag, b.tag);
    return a.key < b.key;
  };
}

template <bool Nothrow>
void
compare_as_the_c_functions_do ()
{
  std::mt19937 rng (20265);
  for (int round = 0; round < 200; round++)
    for (shape s : all_shapes)
      {
        twin_lists t (make_keys (rng, s));
        std::vector<keyed> model = contents (&t.c);
        less_log c_log;
        tag_log hpp_log;
        auto logging
            = [&hpp_log] { return logging_by_key<Nothrow> (hpp_log); };

        const record_list &view = t.hpp;
        auto max = view.max (logging ());
        auto min = t.hpp.min (logging ());
        list_max (&t.c, by_key, &c_log);
        list_min (&t.c, by_key, &c_log);
        if (model.empty ())
          {
            ASSERT_EQ (max, t.hpp.cend ());
            ASSERT_EQ (min, t.hpp.end ());
          }
        else
          {
            ASSERT_EQ (max->tag, std::max_element (model.begin (),
                                                   model.end (), key_less)
                                     ->second);
            ASSERT_EQ (min->tag, std::min_element (model.begin (),
                                                   model.end (), key_less)
                                     ->second);
          }

        list_sort (&t.c, by_key, &c_log);
        t.hpp.sort (logging ());
        std::stable_sort (model.begin (), model.end (), key_less);
        ASSERT_EQ (contents (t.hpp.c_list ()), model) << "round " << round;

        record &extra = t.hpp_records.make (
            std::uniform_int_distribution<int> (-1, 6) (rng),
            static_cast<int> (t.hpp_records.all.size ()));
        record &c_extra = t.c_records.make (extra.key, extra.tag);
        ASSERT_EQ (&*t.hpp.insert_ordered (extra, logging ()), &extra);
        list_insert_ordered (&t.c, &c_extra.elem, by_key, &c_log);
        keyed k{ extra.key, extra.tag };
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
        model.erase (std::unique (model.begin (), model.end (), key_equal),
                     model.end ());
        ASSERT_EQ (contents (t.hpp.c_list ()), model) << "round " << round;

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
  bool before (const countdown &other) const { return key > other.key; }
};

TEST (ListHpp, TakesAnyCallable)
{
  records rs;
  record_list l;
  for (int k : { 2, 0, 1, 0 })
    l.push_back (rs.make (k, static_cast<int> (rs.all.size ())));
  l.sort (by_key_then_tag{});
  EXPECT_EQ (tags (l.c_list ()), (std::vector<int>{ 1, 3, 2, 0 }));
  l.sort (tag_less);
  EXPECT_EQ (tags (l.c_list ()), (std::vector<int>{ 0, 1, 2, 3 }));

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
  auto weighted = [weights] (const record &a, const record &b) {
    return weights[0] * a.key < weights[63] * b.key;
  };
  size_t before = allocations;
  l.sort (weighted);
  l.insert_ordered (extra, weighted);
  l.unique_by_order (weighted, dups);
  auto max = l.max (weighted);
  auto min = l.min (weighted);
  EXPECT_EQ (allocations, before);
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
  EXPECT_EQ (std::memcmp (&a.elem, &links[0], sizeof links[0]), 0);
  EXPECT_EQ (std::memcmp (&b.elem, &links[1], sizeof links[1]), 0);
}

// The report the iterators' own checks give: file list.hpp, and a function
// name, operator++ or operator--, that must be matched literally.
std::string
hpp_assertion_regex (const std::string &function, const std::string &condition)
{
  std::string literal;
  for (char c : function)
    literal += c == '+' ? std::string ("\\+") : std::string (1, c);
  std::string regex = assertion_regex (literal, condition);
  return regex.replace (regex.find ("list\\.cpp"), std::strlen ("list\\.cpp"),
                        "list\\.hpp");
}

struct misuse
{
  const char *name;
  bool in_header; // the iterators' own check, not a C function's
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
      t.l.sort (
          [&flip] (const record &, const record &) { return flip = !flip; });
    } },
  { "StepPastEnd", true, "operator++",
    "elem != nullptr && elem->next != nullptr",
    [] {
      two t;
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
      --t.l.cbegin ();
    } },
  { "StepPastRend", true, "operator--",
    "elem != nullptr && elem->prev != nullptr && elem->prev->prev != nullptr",
    [] {
      two t;
      auto r = t.l.rend ();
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
  EXPECT_DEATH (m.provoke (),
                m.in_header ? hpp_assertion_regex (m.function, m.condition)
                            : assertion_regex (m.function, m.condition));
}

INSTANTIATE_TEST_SUITE_P (ListHpp, ListHppMisuse, testing::ValuesIn (misuses),
                          [] (const testing::TestParamInfo<misuse> &info) {
                            return std::string (info.param.name);
                          });

} // namespace
