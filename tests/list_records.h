// Records for exercising the list: a key to order by, a tag to tell equal keys
// apart, canaries on both sides of the link, a less that logs every call, a
// list that owns its records, and a reader that checks every link.
#ifndef TESTS_LIST_RECORDS_H
#define TESTS_LIST_RECORDS_H

#include "list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The canaries sit right against the link, so that a write that strays past
// either end of it is caught by walk().
constexpr uint64_t canary_before_link = 0xb5b5b5b5a1a1a1a1u;
constexpr uint64_t canary_after_link = 0xa1a1a1a1b5b5b5b5u;

struct record
{
  int key;
  int tag;
  uint64_t canary_before = canary_before_link;
  list_elem elem;
  uint64_t canary_after = canary_after_link;

  record (int key = 0, int tag = 0, list_elem elem = {})
    : key (key), tag (tag), elem (elem)
  {
  }
};

inline record *
rec (list_elem *e)
{
  return list_entry (e, record, elem);
}
inline const record *
rec (const list_elem *e)
{
  return list_entry (e, const record, elem);
}

// The aux of by_key: every call's (a, b), in order.
struct less_log
{
  std::vector<std::pair<const record *, const record *>> calls;
};

inline bool
by_key (const list_elem *a, const list_elem *b, void *aux)
{
  static_cast<less_log *> (aux)->calls.emplace_back (rec (a), rec (b));
  return rec (a)->key < rec (b)->key;
}

// A deque keeps every record at a fixed address while more are added.
struct records
{
  std::deque<record> all;

  record &make (int key, int tag = 0) { return all.emplace_back (key, tag); }

  // Fresh records with these keys, tagged by position, pushed at the back.
  void fill (list *l, const std::vector<int> &keys)
  {
    for (int key : keys)
      {
        record &r = make (key, static_cast<int> (all.size ()));
        list_push_back (l, &r.elem);
      }
  }
};

// The records of L front to back, after checking that the sentinels are
// closed off, that every link, both ways, agrees with its neighbour, and that
// every record's canaries are whole.
inline std::vector<record *>
walk (list *l)
{
  std::vector<record *> out;
  EXPECT_EQ (l->head.prev, nullptr);
  EXPECT_EQ (l->tail.next, nullptr);
  for (list_elem *e = &l->head; e != &l->tail; e = e->next)
    {
      if (e->next == nullptr || e->next->prev != e)
        {
          ADD_FAILURE () << "broken link after element " << out.size ();
          return out;
        }
      if (e->next == &l->tail)
        break;
      record *r = rec (e->next);
      EXPECT_EQ (r->canary_before, canary_before_link)
          << "canary before the link of element " << out.size ();
      EXPECT_EQ (r->canary_after, canary_after_link)
          << "canary after the link of element " << out.size ();
      out.push_back (r);
    }
  std::vector<record *> backward;
  for (list_elem *e = list_rbegin (l); e != list_rend (l); e = list_prev (e))
    backward.push_back (rec (e));
  EXPECT_EQ (std::vector<record *> (backward.rbegin (), backward.rend ()),
             out);
  return out;
}

inline std::vector<int>
keys (list *l)
{
  std::vector<int> out;
  for (record *r : walk (l))
    out.push_back (r->key);
  return out;
}

inline std::vector<int>
tags (list *l)
{
  std::vector<int> out;
  for (record *r : walk (l))
    out.push_back (r->tag);
  return out;
}

// A list that owns its records, made from keys (tagged by position) or from
// (key, label) pairs whose one-character labels stand for the records in the
// expected results. It must not move: its records point into it.
struct test_list
{
  list l;
  records rs;
  less_log log;

  test_list () { list_init (&l); }
  explicit test_list (const std::vector<int> &ks) : test_list ()
  {
    rs.fill (&l, ks);
  }
  explicit test_list (const std::vector<std::pair<int, char>> &labelled)
    : test_list ()
  {
    for (auto [key, label] : labelled)
      list_push_back (&l, &rs.make (key, label).elem);
  }
  // So that a braced literal of either kind picks its constructor.
  explicit test_list (std::initializer_list<int> ks)
    : test_list (std::vector<int> (ks))
  {
  }
  explicit test_list (std::initializer_list<std::pair<int, char>> labelled)
    : test_list (std::vector<std::pair<int, char>> (labelled))
  {
  }
  test_list (const test_list &) = delete;
  test_list &operator= (const test_list &) = delete;

  // The link of the record made I-th.
  list_elem *elem (size_t i) { return &rs.all.at (i).elem; }

  // The labels front to back, after walk()'s checks.
  std::string order ()
  {
    std::string out;
    for (int tag : tags (&l))
      out += static_cast<char> (tag);
    return out;
  }

  // "ab cd": less was called with a, b and then with c, d.
  std::string calls () const
  {
    std::string out;
    for (auto [a, b] : log.calls)
      {
        if (!out.empty ())
          out += ' ';
        out += static_cast<char> (a->tag);
        out += static_cast<char> (b->tag);
      }
    return out;
  }
};

// What glibc prints for a failed contract check: the bare file name, the
// function's plain name and the exact condition text, as a death-test regex.
inline std::string
assertion_regex (const std::string &function, const std::string &condition)
{
  std::string literal;
  for (char c : condition)
    {
      if (std::string ("\\^$.|?*+()[]{}").find (c) != std::string::npos)
        literal += '\\';
      literal += c;
    }
  return ": list\\.cpp:[0-9]+: " + function + ": Assertion `" + literal
         + "' failed";
}

// Random inputs and their models, shared by the tests of the C functions and
// of the C++ face.

using keyed = std::pair<int, int>; // key, tag

inline std::vector<keyed>
contents (list *l)
{
  std::vector<keyed> out;
  for (record *r : walk (l))
    out.emplace_back (r->key, r->tag);
  return out;
}

inline bool
key_less (const keyed &a, const keyed &b)
{
  return a.first < b.first;
}
inline bool
key_equal (const keyed &a, const keyed &b)
{
  return a.first == b.first;
}

enum class shape
{
  random,
  sorted,
  reversed,
  organ_pipe
};

constexpr shape all_shapes[]
    = { shape::random, shape::sorted, shape::reversed, shape::organ_pipe };

// Few distinct keys, so that ties are the rule rather than the exception.
inline std::vector<int>
make_keys (std::mt19937 &rng, shape s)
{
  std::vector<int> ks (std::uniform_int_distribution<size_t> (0, 300) (rng));
  int distinct = std::uniform_int_distribution<int> (1, 6) (rng);
  for (int &k : ks)
    k = std::uniform_int_distribution<int> (0, distinct - 1) (rng);
  switch (s)
    {
    case shape::random:
      break;
    case shape::sorted:
      std::sort (ks.begin (), ks.end ());
      break;
    case shape::reversed:
      std::sort (ks.rbegin (), ks.rend ());
      break;
    case shape::organ_pipe:
      std::sort (ks.begin (), ks.end ());
      std::reverse (ks.begin () + ks.size () / 2, ks.end ());
      break;
    }
  return ks;
}

// A run [first, last) of a list of FROM_SIZE elements to move, and the
// position before which it goes: in a list of TO_SIZE elements, or, in the
// same list, anywhere outside the run. PICK (n) draws from [0, n).
struct splice_choice
{
  size_t first, last, before;
};

template <typename Pick>
splice_choice
choose_splice (Pick &&pick, size_t from_size, size_t to_size, bool same_list)
{
  size_t first = pick (from_size + 1);
  size_t last = first + pick (from_size - first + 1);
  if (!same_list)
    return { first, last, pick (to_size + 1) };
  size_t before = pick (from_size + 1 - (last - first));
  if (before >= first)
    before += last - first;
  return { first, last, before };
}

#endif
