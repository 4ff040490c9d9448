// The C++ face under C++20: its iterators are the standard's bidirectional
// iterators and a list is a range, so std::ranges algorithms and views take
// it as they take std::list; and a list can be constinit.
#include "list.hpp"
#include "list_items.h"
#include "list_records.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <ranges>
#include <vector>

namespace
{

using record_list = qlist::list<record, &record::elem>;

static_assert (std::bidirectional_iterator<record_list::iterator>);
static_assert (std::bidirectional_iterator<record_list::const_iterator>);
static_assert (std::bidirectional_iterator<record_list::reverse_iterator>);
static_assert (std::same_as<std::iter_reference_t<record_list::const_iterator>,
                            const record &>);
static_assert (
    std::convertible_to<record_list::iterator, record_list::const_iterator>);
static_assert (
    !std::convertible_to<record_list::const_iterator, record_list::iterator>);
static_assert (std::ranges::bidirectional_range<record_list>);
static_assert (std::ranges::bidirectional_range<const record_list>);
static_assert (std::ranges::common_range<record_list>);
// size () walks, so ranges must not count on it being constant.
static_assert (!std::ranges::sized_range<record_list>);
static_assert (!std::copyable<record_list> && std::movable<record_list>);
// Algorithms may move records through the iterators: with a qlist::hook,
// that moves their contents and never their links.
static_assert (std::permutable<item_list::iterator>);

// Constant-initialised, so ready before any code runs: constinit refuses to
// compile unless the constructor runs at compile time.
constinit item_list ready;
constinit record_list ready_with_list_elem;

TEST (ListHppRanges, AConstinitListIsEmptyAndWorks)
{
  EXPECT_TRUE (ready.empty ());
  EXPECT_EQ (ready.begin (), ready.end ());
  EXPECT_EQ (ready.rbegin (), ready.rend ());
  EXPECT_TRUE (whole (ready).empty ());
  items pool;
  pool.fill (ready, { 2, 1, 3 });
  ready.sort ();
  EXPECT_EQ (item_keys (ready), (std::vector<int>{ 1, 2, 3 }));
  ready.clear ();
  EXPECT_TRUE (whole (ready).empty ());

  records rs;
  EXPECT_TRUE (walk (ready_with_list_elem.c_list ()).empty ());
  ready_with_list_elem.push_front (rs.make (1));
  EXPECT_EQ (keys (ready_with_list_elem.c_list ()), (std::vector<int>{ 1 }));
  ready_with_list_elem.pop_back ();
}

TEST (ListHppRanges, AlgorithmsAndViewsSeeTheRecordsInOrder)
{
  std::mt19937 rng (20266);
  for (shape s : all_shapes)
    {
      std::vector<int> ks = make_keys (rng, s);
      records rs;
      record_list l;
      for (int k : ks)
        l.push_back (rs.make (k, static_cast<int> (rs.all.size ())));
      std::list<int> model (ks.begin (), ks.end ());

      auto key = [] (const record &r) { return r.key; };
      EXPECT_TRUE (std::ranges::equal (l, model, {}, key));
      EXPECT_TRUE (std::ranges::equal (l | std::views::reverse,
                                       model | std::views::reverse, {}, key));
      EXPECT_EQ (std::ranges::count (l, 0, key),
                 std::ranges::count (model, 0));
      EXPECT_EQ (std::ranges::distance (l), std::ranges::distance (model));

      auto odd = [] (int k) { return k % 2 != 0; };
      EXPECT_TRUE (std::ranges::equal (l | std::views::transform (key)
                                           | std::views::filter (odd),
                                       model | std::views::filter (odd)));

      auto found = std::ranges::find (l, 1, key);
      auto found_model = std::ranges::find (model, 1);
      ASSERT_EQ (found == l.end (), found_model == model.end ());
      if (found != l.end ())
        {
          EXPECT_EQ (std::ranges::distance (l.begin (), found),
                     std::ranges::distance (model.begin (), found_model));
        }

      // An algorithm that writes through the iterators.
      std::ranges::for_each (l, [] (record &r) { r.key *= 10; });
      std::ranges::for_each (model, [] (int &k) { k *= 10; });
      EXPECT_TRUE (std::ranges::equal (std::as_const (l), model, {}, key));
    }
}

// The standard algorithms that move, swap and assign records, on random
// keys, run on a list and, as the model, on a std::vector of the same items:
// the list's records keep their places, in a whole list, and their contents
// end as the vector's do.
struct range_shuffle
{
  const char *name;
  void (*on_list) (item_list &);
  void (*on_vector) (std::vector<item> &);
};

void
PrintTo (const range_shuffle &s, std::ostream *os)
{
  *os << s.name;
}

bool
odd (int key)
{
  return key % 2 != 0;
}

const range_shuffle range_shuffles[] = {
  { "Reverse", [] (item_list &l) { std::ranges::reverse (l); },
    [] (std::vector<item> &v) { std::ranges::reverse (v); } },
  { "SortThroughAVectorOfPointers",
    [] (item_list &l) {
      std::vector<item *> records;
      for (item &i : l)
        records.push_back (&i);
      std::ranges::sort (
          records
              | std::views::transform ([] (item *i) -> item & { return *i; }),
          {}, &item::key);
    },
    [] (std::vector<item> &v) { std::ranges::sort (v, {}, &item::key); } },
  { "IterSwapTheEnds",
    [] (item_list &l) {
      if (!l.empty ())
        std::ranges::iter_swap (l.begin (), std::ranges::prev (l.end ()));
    },
    [] (std::vector<item> &v) {
      if (!v.empty ())
        std::ranges::iter_swap (v.begin (), std::ranges::prev (v.end ()));
    } },
  { "Rotate",
    [] (item_list &l) {
      std::ranges::rotate (l, std::ranges::next (l.begin (), 1, l.end ()));
    },
    [] (std::vector<item> &v) {
      std::ranges::rotate (v, std::ranges::next (v.begin (), 1, v.end ()));
    } },
  // Through a buffer of records it allocates: copies of records, unlinked.
  { "StablePartition",
    [] (item_list &l) { std::ranges::stable_partition (l, odd, &item::key); },
    [] (std::vector<item> &v) {
      std::ranges::stable_partition (v, odd, &item::key);
    } },
  { "AssignEachTheNext",
    [] (item_list &l) {
      for (auto it = l.begin (); it != l.end (); ++it)
        if (std::next (it) != l.end ())
          *it = *std::next (it);
    },
    [] (std::vector<item> &v) {
      for (size_t i = 0; i + 1 < v.size (); i++)
        v[i] = v[i + 1];
    } },
};

class ListHppRangesShuffle : public testing::TestWithParam<range_shuffle>
{
};

TEST_P (ListHppRangesShuffle, MovesContentsAndKeepsTheListWhole)
{
  std::mt19937 rng (20269);
  for (int round = 0; round < 50; round++)
    for (shape s : all_shapes)
      {
        items pool;
        item_list l;
        pool.fill (l, make_keys (rng, s));
        std::vector<item *> places = whole (l);
        std::vector<item> model (l.begin (), l.end ());
        GetParam ().on_list (l);
        GetParam ().on_vector (model);
        ASSERT_EQ (whole (l), places) << "round " << round;
        std::vector<key_tag> expected;
        for (const item &i : model)
          expected.emplace_back (i.key, i.tag);
        ASSERT_EQ (item_contents (l), expected) << "round " << round;
      }
}

INSTANTIATE_TEST_SUITE_P (
    ListHppRanges, ListHppRangesShuffle, testing::ValuesIn (range_shuffles),
    [] (const testing::TestParamInfo<range_shuffle> &info) {
      return std::string (info.param.name);
    });

} // namespace
