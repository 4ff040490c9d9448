// Records linked through a qlist::hook, for the tests of the C++ face as a
// C++ programmer uses it: a key that orders them (their < and ==), a tag
// that tells equal keys apart, and a reader that checks every link of a list
// both ways before it reports the records in order.
#ifndef TESTS_LIST_ITEMS_H
#define TESTS_LIST_ITEMS_H

#include "list.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

struct item
{
  int key = 0;
  int tag = 0;
  qlist::hook link;

  item (int key = 0, int tag = 0) : key (key), tag (tag) {}

  bool operator<(const item &other) const { return key < other.key; }
  bool operator== (const item &other) const { return key == other.key; }
};

using item_list = qlist::list<item, &item::link>;

// A deque keeps every item at a fixed address while more are added.
struct items
{
  std::deque<item> all;

  item &make (int key, int tag = 0) { return all.emplace_back (key, tag); }

  // Fresh items with these keys, tagged BASE + their position, at the back.
  void fill (item_list &l, const std::vector<int> &keys, int base = 0)
  {
    for (size_t i = 0; i < keys.size (); i++)
      l.push_back (make (keys[i], base + static_cast<int> (i)));
  }
};

// The items of L front to back, after checking that each link, from the
// head forwards and from the tail backwards, is linked back by its
// neighbour, and that both walks meet the same items. A broken or cyclic
// list fails the test instead of hanging it.
inline std::vector<item *>
whole (item_list &l)
{
  constexpr size_t most = 100000;
  list *c = l.c_list ();
  std::vector<item *> out;
  for (list_elem *e = &c->head; e->next != &c->tail; e = e->next)
    {
      if (e->next == nullptr || e->next->prev != e || out.size () == most)
        {
          ADD_FAILURE () << "broken forward link after item " << out.size ();
          return out;
        }
      out.push_back (qlist::entry<&item::link> (e->next));
    }
  std::vector<item *> backward;
  for (list_elem *e = &c->tail; e->prev != &c->head; e = e->prev)
    {
      if (e->prev == nullptr || e->prev->next != e || backward.size () == most)
        {
          ADD_FAILURE () << "broken backward link before item "
                         << backward.size ();
          return out;
        }
      backward.push_back (qlist::entry<&item::link> (e->prev));
    }
  EXPECT_EQ (std::vector<item *> (backward.rbegin (), backward.rend ()), out);
  EXPECT_EQ (c->head.prev, nullptr);
  EXPECT_EQ (c->tail.next, nullptr);
  return out;
}

inline std::vector<int>
item_keys (item_list &l)
{
  std::vector<int> out;
  for (item *i : whole (l))
    out.push_back (i->key);
  return out;
}

// (key, tag) front to back: what a std::list model holds.
using key_tag = std::pair<int, int>;

inline std::vector<key_tag>
item_contents (item_list &l)
{
  std::vector<key_tag> out;
  for (item *i : whole (l))
    out.emplace_back (i->key, i->tag);
  return out;
}

#endif
