// The list algorithms, pinned by the calls they make to less: how many, in
// what order and on which elements, as well as by the order they leave.
#include "list_contracts.h"
#include "list_records.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace
{

std::vector<std::pair<int, char>>
digits (const std::string &keys)
{
  std::vector<std::pair<int, char>> items;
  for (char c : keys)
    items.emplace_back (c - '0', c);
  return items;
}

struct sort_case
{
  const char *what;
  std::vector<std::pair<int, char>> items;
  const char *calls;
  const char *order;
};

// Worked through by hand from the merge sort's steps: each pass's run
// searches, each merge's two is_sorted checks and its comparisons, and the
// final is_sorted check.
const sort_case sort_cases[] = {
  { "empty", {}, "", "" },
  { "one element", digits ("5"), "", "5" },
  { "sorted: one run, then the final check", digits ("1234"),
    "21 32 43 21 32 43", "1234" },
  { "equal keys stay in order",
    { { 1, 'x' }, { 0, '0' }, { 1, 'y' } },
    "0x y0 y0 0x yx x0 yx",
    "0xy" },
  { "second run moves in front one by one", digits ("312"),
    "13 21 21 13 23 21 32", "123" },
  { "both branches of the merge", digits ("2413"),
    "42 14 31 42 31 12 32 34 21 32 43", "1234" },
  { "three runs: a second pass", digits ("321"), "23 12 23 32 13 32 12 21 32",
    "123" },
};

TEST (ListSort, MakesExactlyTheCallsItsStepsDescribe)
{
  for (const sort_case &c : sort_cases)
    {
      SCOPED_TRACE (c.what);
      test_list t (c.items);
      list_sort (&t.l, by_key, &t.log);
      EXPECT_EQ (t.calls (), c.calls);
      EXPECT_EQ (t.order (), c.order);
    }
}

TEST (ListSort, SortedInputCostsOnePassAndTheFinalCheck)
{
  for (size_t n : { 1u, 2u, 3u, 17u, 300u })
    for (bool all_equal : { false, true })
      {
        SCOPED_TRACE (testing::Message ()
                      << n << " elements, equal " << all_equal);
        std::vector<int> ks;
        for (size_t i = 0; i < n; i++)
          ks.push_back (all_equal ? 4 : static_cast<int> (i));
        test_list t (ks);
        list_sort (&t.l, by_key, &t.log);
        EXPECT_EQ (t.log.calls.size (), 2 * (n - 1));
        EXPECT_EQ (keys (&t.l), ks);
      }
}

TEST (ListSort, DecreasingInputEndsSorted)
{
  test_list t ({ 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 });
  list_sort (&t.l, by_key, &t.log);
  EXPECT_EQ (keys (&t.l), (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
}

// The sort's steps walked plainly through the public functions, logging the
// tags of every (a, b) that less is asked about: runs found, both runs
// checked, merged one element at a time, and the final check.
std::vector<std::pair<int, int>>
reference_sort_calls (list *l)
{
  std::vector<std::pair<int, int>> calls;
  auto less = [&] (list_elem *a, list_elem *b) {
    calls.emplace_back (rec (a)->tag, rec (b)->tag);
    return rec (a)->key < rec (b)->key;
  };
  auto sorted = [&] (list_elem *a, list_elem *b) {
    if (a != b)
      while ((a = list_next (a)) != b)
        if (less (a, list_prev (a)))
          return false;
    return true;
  };
  auto end_of_run = [&] (list_elem *a) {
    do
      a = list_next (a);
    while (a != list_end (l) && !less (a, list_prev (a)));
    return a;
  };
  size_t runs;
  do
    {
      runs = 0;
      for (list_elem *a0 = list_begin (l), *b1; a0 != list_end (l); a0 = b1)
        {
          runs++;
          list_elem *a1b0 = end_of_run (a0);
          if (a1b0 == list_end (l))
            break;
          b1 = end_of_run (a1b0);
          EXPECT_TRUE (sorted (a0, a1b0));
          EXPECT_TRUE (sorted (a1b0, b1));
          while (a0 != a1b0 && a1b0 != b1)
            if (!less (a1b0, a0))
              a0 = list_next (a0);
            else
              {
                a1b0 = list_next (a1b0);
                list_splice (a0, list_prev (a1b0), a1b0);
              }
        }
    }
  while (runs > 1);
  EXPECT_TRUE (sorted (list_begin (l), list_end (l)));
  return calls;
}

// Keys made of runs: LONGEST bounds the length of each ascending run, and
// ties come from a key range of DISTINCT values.
std::vector<int>
runs_of_keys (std::mt19937 &rng, size_t n, size_t longest, int distinct)
{
  std::vector<int> ks;
  while (ks.size () < n)
    {
      size_t len = std::min (
          n - ks.size (),
          std::uniform_int_distribution<size_t> (1, longest) (rng));
      std::vector<int> run (len);
      for (int &k : run)
        k = std::uniform_int_distribution<int> (0, distinct - 1) (rng);
      std::sort (run.begin (), run.end ());
      ks.insert (ks.end (), run.begin (), run.end ());
    }
  return ks;
}

TEST (ListSort, CallsLessExactlyAsThePlainWalkDoes)
{
  struct shape
  {
    const char *what;
    size_t n, longest;
    int distinct;
  };
  // Long runs take the walks that look ahead; the longest runs and the
  // largest lists overflow what those walks can note down at once.
  const shape shapes[] = {
    { "empty", 0, 1, 1 },
    { "one", 1, 1, 1 },
    { "two", 2, 1, 2 },
    { "three", 3, 1, 3 },
    { "small, ties", 40, 3, 3 },
    { "random", 5000, 1, 1 << 30 },
    { "random, ties", 20000, 1, 4 },
    { "runs to 3000", 60000, 3000, 1 << 30 },
    { "runs to 40000", 200000, 40000, 50 },
    { "all equal", 70000, 70000, 1 },
    { "few long runs", 300000, 150000, 1 << 30 },
    { "sorted", 1 << 18, 1 << 18, 1 << 30 },
  };
  std::mt19937 rng (20265);
  for (const shape &sh : shapes)
    for (int round = 0; round < 2; round++)
      {
        SCOPED_TRACE (testing::Message () << sh.what << ", round " << round);
        std::vector<int> ks
            = runs_of_keys (rng, sh.n, sh.longest, sh.distinct);
        if (round == 1 && sh.longest > 1 && sh.n <= 60000)
          std::reverse (ks.begin (), ks.end ()); // runs that go the other way
        test_list ours (ks), plain (ks);
        list_sort (&ours.l, by_key, &ours.log);
        std::vector<std::pair<int, int>> expected
            = reference_sort_calls (&plain.l);
        ASSERT_EQ (ours.log.calls.size (), expected.size ());
        for (size_t i = 0; i < expected.size (); i++)
          {
            auto [a, b] = ours.log.calls[i];
            ASSERT_EQ (std::make_pair (a->tag, b->tag), expected[i])
                << "call " << i;
          }
        ASSERT_EQ (tags (&ours.l), tags (&plain.l));
      }
}

bool
by_key_unlogged (const list_elem *a, const list_elem *b, void *)
{
  return rec (a)->key < rec (b)->key;
}

// Keys falling block by block, BLOCK equal keys to a block: every block is a
// run of its own and no two merged runs join, so each pass leaves as many
// runs as a consistent less can, and the sort makes the most passes it ever
// needs for that many runs.
TEST (ListSort, MostPassesAConsistentLessNeedsNeverAbort)
{
  std::vector<size_t> sizes = { 1, 2, 3 };
  for (size_t k = 2; k <= 17; k++)
    for (size_t n :
         { (size_t{ 1 } << k) - 1, size_t{ 1 } << k, (size_t{ 1 } << k) + 1 })
      sizes.push_back (n);
  for (size_t block : { 1, 2, 3 })
    for (size_t n : sizes)
      {
        SCOPED_TRACE (testing::Message ()
                      << n << " elements, blocks of " << block);
        std::vector<int> ks;
        for (size_t i = 0; i < n; i++)
          ks.push_back (static_cast<int> ((n - 1 - i) / block));
        test_list t (ks);
        std::vector<keyed> model = contents (&t.l);
        std::stable_sort (model.begin (), model.end (), key_less);
        list_sort (&t.l, by_key_unlogged, nullptr);
        ASSERT_EQ (contents (&t.l), model);
      }
}

TEST (ListReverse, EmptyOneAndSeveral)
{
  const std::vector<std::pair<std::string, std::string>> cases
      = { { "", "" },
          { "a", "a" },
          { "ab", "ba" },
          { "abc", "cba" },
          { "abcdefg", "gfedcba" } };
  for (const auto &[in, out] : cases)
    {
      SCOPED_TRACE (in);
      std::vector<std::pair<int, char>> items;
      for (char c : in)
        items.emplace_back (0, c);
      test_list t (items);
      list_reverse (&t.l);
      EXPECT_EQ (t.order (), out); // walks the prev links back as well
      if (in.empty ())
        {
          EXPECT_EQ (t.l.head.next, &t.l.tail);
          EXPECT_EQ (t.l.tail.prev, &t.l.head);
        }
    }
}

TEST (ListInsertOrdered, GoesAfterItsEquals)
{
  test_list t ({ { 1, 'a' }, { 2, 'b' }, { 2, 'c' }, { 3, 'd' } });
  record &e = t.rs.make (2, 'e');
  list_insert_ordered (&t.l, &e.elem, by_key, &t.log);
  EXPECT_EQ (t.order (), "abced");
  EXPECT_EQ (t.calls (), "ea eb ec ed");
}

TEST (ListInsertOrdered, AtTheEndsAndIntoAnEmptyList)
{
  test_list t;
  list_insert_ordered (&t.l, &t.rs.make (5, 'm').elem, by_key, &t.log);
  EXPECT_EQ (t.calls (), "");
  list_insert_ordered (&t.l, &t.rs.make (9, 'z').elem, by_key, &t.log);
  list_insert_ordered (&t.l, &t.rs.make (0, 'a').elem, by_key, &t.log);
  EXPECT_EQ (t.order (), "amz");
  EXPECT_EQ (t.calls (), "zm am");
}

TEST (ListUnique, DropsAdjacentEqualsIntoDuplicatesInOrder)
{
  test_list t ({ { 1, 'a' },
                 { 1, 'b' },
                 { 2, '2' },
                 { 1, 'c' },
                 { 1, 'd' },
                 { 1, 'e' } });
  list dups;
  list_init (&dups);
  record &earlier = t.rs.make (9, 'z');
  list_push_back (&dups, &earlier.elem);
  list_unique (&t.l, &dups, by_key, &t.log);
  EXPECT_EQ (t.order (), "a2c");
  std::string moved;
  for (int tag : tags (&dups))
    moved += static_cast<char> (tag);
  EXPECT_EQ (moved, "zbde");
}

TEST (ListUnique, WithoutDuplicatesOnlyUnlinks)
{
  test_list t ({ { 1, 'a' }, { 1, 'b' }, { 2, '2' }, { 1, 'c' } });
  list_elem *second = list_next (list_begin (&t.l));
  list_unique (&t.l, nullptr, by_key, &t.log);
  EXPECT_EQ (t.order (), "a2c");
  // The second less is asked only when the first says no.
  EXPECT_EQ (t.calls (), "ab ba a2 2c c2");
  EXPECT_FALSE (in_list (second));
}

TEST (ListUnique, EmptyListAsksNothing)
{
  test_list t;
  list dups;
  list_init (&dups);
  list_unique (&t.l, &dups, by_key, &t.log);
  EXPECT_EQ (t.calls (), "");
  EXPECT_TRUE (list_empty (&t.l));
  EXPECT_TRUE (list_empty (&dups));
}

TEST (ListMaxMin, EarliestOfEqualExtremes)
{
  test_list hi ({ { 3, 'a' }, { 5, 'b' }, { 5, 'c' } });
  EXPECT_EQ (rec (list_max (&hi.l, by_key, &hi.log))->tag, 'b');
  EXPECT_EQ (hi.calls (), "ab bc");

  test_list lo ({ { 2, 'a' }, { 1, 'b' }, { 1, 'c' } });
  EXPECT_EQ (rec (list_min (&lo.l, by_key, &lo.log))->tag, 'b');
  EXPECT_EQ (lo.calls (), "ba cb");
}

TEST (ListMaxMin, ShortListsNeverCallLess)
{
  test_list empty;
  EXPECT_EQ (list_max (&empty.l, nullptr, nullptr), list_end (&empty.l));
  EXPECT_EQ (list_min (&empty.l, nullptr, nullptr), list_end (&empty.l));

  test_list one ({ { 7, 'a' } });
  EXPECT_EQ (list_max (&one.l, nullptr, nullptr), list_begin (&one.l));
  EXPECT_EQ (list_min (&one.l, nullptr, nullptr), list_begin (&one.l));
}

// A less that gives the answers it is told to, in turn, so that a check
// which repeats an earlier comparison sees a different answer.
bool
scripted (const list_elem *, const list_elem *, void *aux)
{
  auto *answers = static_cast<std::vector<bool> *> (aux);
  bool answer = answers->front ();
  answers->erase (answers->begin ());
  return answer;
}

void
sort_with_answers (std::vector<int> ks, std::vector<bool> answers)
{
  test_list t (ks);
  list_sort (&t.l, scripted, &answers);
}

// The slip of writing <= for <, and a less that never says no: neither is a
// strict order, and neither lets the runs come down to one.
bool
less_or_equal (const list_elem *a, const list_elem *b, void *)
{
  return rec (a)->key <= rec (b)->key;
}

bool
always_less (const list_elem *, const list_elem *, void *)
{
  return true;
}

// Many ties among many runs, so that the bound is met far from the smallest
// cases; the long runs take the walks that look ahead.
void
sort_random_keys_with_less_or_equal (size_t n, size_t longest)
{
  std::mt19937 rng (18);
  test_list t (runs_of_keys (rng, n, longest, 1000));
  list_sort (&t.l, less_or_equal, nullptr);
}

constexpr const char *null_list = "list != ((void *)0)";
constexpr const char *null_less = "less != ((void *)0)";
constexpr const char *sorted_at_the_end
    = "is_sorted (list_begin (list), list_end (list), less, aux)";
constexpr const char *too_many_passes = "passes <= max_passes";

// Where several arguments are bad, the first check in order reports.
const contract_case algorithm_contracts[] = {
  { "reverse_null", "list_begin", null_list, [] { list_reverse (nullptr); } },
  { "sort_null_list", "list_sort", null_list,
    [] { list_sort (nullptr, nullptr, nullptr); } },
  { "sort_null_less", "list_sort", null_less,
    [] {
      list l;
      list_init (&l);
      list_sort (&l, nullptr, nullptr);
    } },
  { "sort_final_check", "list_sort", sorted_at_the_end,
    [] {
      sort_with_answers ({ 1, 2 }, { false, true });
    } },
  // Two elements take one pass, whatever less says, and the final check
  // sees them out of order. Three equal keys under <=, and three or more
  // under a less that is always true, leave two runs or more after every
  // pass, and only the bound stops them.
  { "sort_less_or_equal_on_two_equal_keys", "list_sort", sorted_at_the_end,
    [] {
      test_list t ({ 4, 4 });
      list_sort (&t.l, less_or_equal, nullptr);
    } },
  { "sort_less_or_equal_on_three_equal_keys", "list_sort", too_many_passes,
    [] {
      test_list t ({ 4, 4, 4 });
      list_sort (&t.l, less_or_equal, nullptr);
    } },
  { "sort_always_less_on_three", "list_sort", too_many_passes,
    [] {
      test_list t ({ 1, 2, 3 });
      list_sort (&t.l, always_less, nullptr);
    } },
  { "sort_always_less_on_a_thousand", "list_sort", too_many_passes,
    [] {
      std::vector<int> ks (1000);
      std::iota (ks.begin (), ks.end (), 0);
      test_list t (ks);
      list_sort (&t.l, always_less, nullptr);
    } },
  { "sort_less_or_equal_on_random_keys", "list_sort", too_many_passes,
    [] { sort_random_keys_with_less_or_equal (20000, 1); } },
  { "sort_less_or_equal_on_long_runs", "list_sort", too_many_passes,
    [] { sort_random_keys_with_less_or_equal (200000, 40000); } },
  { "merge_first_run_check", "inplace_merge",
    "is_sorted (a0, a1b0, less, aux)",
    [] {
      sort_with_answers ({ 1, 2, 0 }, { false, true, true });
    } },
  { "merge_second_run_check", "inplace_merge",
    "is_sorted (a1b0, b1, less, aux)",
    [] {
      sort_with_answers ({ 2, 1, 3 }, { true, false, true });
    } },
  { "insert_ordered_null_list", "list_insert_ordered", null_list,
    [] { list_insert_ordered (nullptr, nullptr, nullptr, nullptr); } },
  { "insert_ordered_null_elem", "list_insert_ordered", "elem != ((void *)0)",
    [] {
      list l;
      list_init (&l);
      list_insert_ordered (&l, nullptr, nullptr, nullptr);
    } },
  { "insert_ordered_null_less", "list_insert_ordered", null_less,
    [] {
      list l;
      list_init (&l);
      list_elem e{};
      list_insert_ordered (&l, &e, nullptr, nullptr);
    } },
  { "unique_null_list", "list_unique", null_list,
    [] { list_unique (nullptr, nullptr, nullptr, nullptr); } },
  { "unique_null_less", "list_unique", null_less,
    [] {
      list l;
      list_init (&l);
      list_unique (&l, nullptr, nullptr, nullptr);
    } },
  { "unique_into_itself", "list_unique", "duplicates != list",
    [] {
      test_list t ({ 1, 1 });
      list_unique (&t.l, &t.l, by_key, &t.log);
    } },
  { "unique_of_an_empty_list_into_itself", "list_unique", "duplicates != list",
    [] {
      test_list t;
      list_unique (&t.l, &t.l, by_key, &t.log);
    } },
  { "max_null_list", "list_begin", null_list,
    [] { list_max (nullptr, nullptr, nullptr); } },
  { "min_null_list", "list_begin", null_list,
    [] { list_min (nullptr, nullptr, nullptr); } },
  { "max_null_less", "list_max", null_less,
    [] {
      test_list t ({ 1, 2 });
      list_max (&t.l, nullptr, nullptr);
    } },
  { "min_null_less", "list_min", null_less,
    [] {
      test_list t ({ 1, 2 });
      list_min (&t.l, nullptr, nullptr);
    } },
};

INSTANTIATE_TEST_SUITE_P (ListAlgorithms, ContractTest,
                          testing::ValuesIn (algorithm_contracts),
                          contract_case_name);

} // namespace
