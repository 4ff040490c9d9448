// The C++ face under C++20: its iterators are the standard's bidirectional
// iterators and a list is a range, so std::ranges algorithms and views take
// it as they take std::list.
#include "list.hpp"
#include "list_records.h"

#include <iterator>
#include <list>
#include <ranges>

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

} // namespace
