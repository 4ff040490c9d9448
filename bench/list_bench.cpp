// The list library against std::list and boost::intrusive::list: the basic
// operations, and sort on five key patterns at three sizes, with the physical
// limit of sorting (copy the links to a vector, std::stable_sort, relink)
// and, for keys in order, two walks that call the ordering function.
// Ours is called through its exported functions, as a user of the library
// calls it; the peers are header-only and inline everything.
//
// Prints result rows (see stats.h): time per element, and for sort also calls
// of the comparison per element. Repetitions are interleaved at random.
//
//   list_bench [--quick]
#include "list.h"
#include "list_rows.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{

using bench::seconds;

namespace bi = boost::intrusive;

struct our_node
{
  int key;
  list_elem elem;
};

// Boost in its fastest setting: no safe-mode unlinking, no size counter.
struct boost_node : bi::list_base_hook<bi::link_mode<bi::normal_link>>
{
  int key;
};
using boost_list = bi::list<boost_node, bi::constant_time_size<false>>;

uint64_t comparisons;

// Rows come out in this order, whatever order the runs took.

// Timed sorts use the plain comparisons; one untimed sort with the counting
// ones gives the calls per element, so that counting costs no one time.
bool
our_less (const list_elem *a, const list_elem *b, void *)
{
  return list_entry (a, const our_node, elem)->key
         < list_entry (b, const our_node, elem)->key;
}

bool
our_counting_less (const list_elem *a, const list_elem *b, void *aux)
{
  comparisons++;
  return our_less (a, b, aux);
}

struct plain_less
{
  bool operator() (int a, int b) const { return a < b; }
  bool operator() (const boost_node &a, const boost_node &b) const
  {
    return a.key < b.key;
  }
};

struct counting_less
{
  template <class T>
  bool operator() (const T &a, const T &b) const
  {
    comparisons++;
    return plain_less{}(a, b);
  }
};

std::vector<int>
make_keys (const std::string &pattern, size_t n)
{
  std::mt19937 rng (7);
  std::vector<int> keys (n);
  for (size_t i = 0; i < n; i++)
    {
      int v = static_cast<int> (i);
      int size = static_cast<int> (n);
      if (pattern == "random")
        keys[i] = static_cast<int> (rng () % n);
      else if (pattern == "sorted")
        keys[i] = v;
      else if (pattern == "reversed")
        keys[i] = size - v;
      else if (pattern == "few-distinct")
        keys[i] = static_cast<int> (rng () % 8);
      else
        keys[i] = v < size / 2 ? v : size - v; // organ pipe
    }
  return keys;
}

std::vector<our_node>
our_nodes (const std::vector<int> &keys)
{
  std::vector<our_node> nodes (keys.size ());
  for (size_t i = 0; i < keys.size (); i++)
    nodes[i].key = keys[i];
  return nodes;
}

void
relink (list &l, std::vector<our_node> &nodes)
{
  list_init (&l);
  for (our_node &n : nodes)
    list_push_back (&l, &n.elem);
}

void
finish (benchmark::State &state, bool sorted)
{
  double n = static_cast<double> (state.range (0));
  state.counters["elems"] = n;
  if (sorted)
    state.counters["cmp_per_elem"] = static_cast<double> (comparisons) / n;
}

// Every sort starts from the same memory layout: nodes in list order, in
// address order, so that only the algorithms differ.
void
sort_ours (benchmark::State &state, std::string pattern)
{
  std::vector<our_node> nodes
      = our_nodes (make_keys (pattern, state.range (0)));
  list l;
  relink (l, nodes);
  comparisons = 0;
  list_sort (&l, our_counting_less, nullptr);
  for (auto _ : state)
    {
      relink (l, nodes);
      state.SetIterationTime (
          seconds ([&] { list_sort (&l, our_less, nullptr); }));
    }
  finish (state, true);
}

void
sort_std_list (benchmark::State &state, std::string pattern)
{
  std::vector<int> keys = make_keys (pattern, state.range (0));
  std::list<int> l (keys.begin (), keys.end ());
  std::vector<std::list<int>::iterator> order;
  for (auto it = l.begin (); it != l.end (); ++it)
    order.push_back (it);
  comparisons = 0;
  l.sort (counting_less{});
  for (auto _ : state)
    {
      for (auto it : order)
        l.splice (l.end (), l, it);
      state.SetIterationTime (seconds ([&] { l.sort (plain_less{}); }));
    }
  finish (state, true);
}

void
sort_boost (benchmark::State &state, std::string pattern)
{
  std::vector<int> keys = make_keys (pattern, state.range (0));
  std::vector<boost_node> nodes (keys.size ());
  for (size_t i = 0; i < keys.size (); i++)
    nodes[i].key = keys[i];
  boost_list l;
  for (boost_node &n : nodes)
    l.push_back (n);
  comparisons = 0;
  l.sort (counting_less{});
  for (auto _ : state)
    {
      l.clear ();
      for (boost_node &n : nodes)
        l.push_back (n);
      state.SetIterationTime (seconds ([&] { l.sort (plain_less{}); }));
    }
  l.clear ();
  finish (state, true);
}

// The physical limit: gather the links, sort them in an array, relink.
void
sort_floor (benchmark::State &state, std::string pattern)
{
  std::vector<our_node> nodes
      = our_nodes (make_keys (pattern, state.range (0)));
  std::vector<list_elem *> links;
  links.reserve (nodes.size ());
  list l;
  auto sort_links = [&] (list_less_func *less) {
    links.clear ();
    for (list_elem *e = l.head.next; e != &l.tail; e = e->next)
      links.push_back (e);
    std::stable_sort (
        links.begin (), links.end (),
        [less] (list_elem *a, list_elem *b) { return less (a, b, nullptr); });
    list_elem *prev = &l.head;
    for (list_elem *e : links)
      {
        prev->next = e;
        e->prev = prev;
        prev = e;
      }
    prev->next = &l.tail;
    l.tail.prev = prev;
  };
  relink (l, nodes);
  comparisons = 0;
  sort_links (our_counting_less);
  for (auto _ : state)
    {
      relink (l, nodes);
      state.SetIterationTime (seconds ([&] { sort_links (our_less); }));
    }
  finish (state, true);
}

// What a sort must do at least on keys already in order: a pass that checks
// each element against the next and a pass that merges, each a walk along
// the links with one call of the ordering function an element, through a
// pointer the compiler cannot see through, as a caller's function is called.
void
sort_walks_floor (benchmark::State &state, std::string pattern)
{
  std::vector<our_node> nodes
      = our_nodes (make_keys (pattern, state.range (0)));
  list l;
  auto two_walks = [&] (list_less_func *less) {
    benchmark::DoNotOptimize (less);
    for (int walk = 0; walk < 2; walk++)
      {
        size_t in_order = 0;
        for (list_elem *e = l.head.next; e->next != &l.tail; e = e->next)
          in_order += !less (e->next, e, nullptr);
        benchmark::DoNotOptimize (in_order);
      }
  };
  relink (l, nodes);
  comparisons = 0;
  two_walks (our_counting_less);
  for (auto _ : state)
    {
      relink (l, nodes);
      state.SetIterationTime (seconds ([&] { two_walks (our_less); }));
    }
  finish (state, true);
}

// Basic operations, each contender doing the same steps on N elements.

// The ends of each contender's list, for the queue and the stack: element I
// of N goes in at either end, and the list is emptied from either end.
struct our_ends
{
  std::vector<our_node> nodes;
  list l;
  explicit our_ends (size_t n) : nodes (n) { list_init (&l); }
  void push_back (size_t i) { list_push_back (&l, &nodes[i].elem); }
  void push_front (size_t i) { list_push_front (&l, &nodes[i].elem); }
  bool empty () { return list_empty (&l); }
  void pop_front () { benchmark::DoNotOptimize (list_pop_front (&l)); }
  void pop_back () { benchmark::DoNotOptimize (list_pop_back (&l)); }
};

struct std_ends
{
  std::list<int> l;
  explicit std_ends (size_t) {}
  void push_back (size_t i) { l.push_back (static_cast<int> (i)); }
  void push_front (size_t i) { l.push_front (static_cast<int> (i)); }
  bool empty () { return l.empty (); }
  void pop_front ()
  {
    benchmark::DoNotOptimize (l.front ());
    l.pop_front ();
  }
  void pop_back ()
  {
    benchmark::DoNotOptimize (l.back ());
    l.pop_back ();
  }
};

struct boost_ends
{
  std::vector<boost_node> nodes;
  boost_list l;
  explicit boost_ends (size_t n) : nodes (n) {}
  void push_back (size_t i) { l.push_back (nodes[i]); }
  void push_front (size_t i) { l.push_front (nodes[i]); }
  bool empty () { return l.empty (); }
  void pop_front ()
  {
    benchmark::DoNotOptimize (&l.front ());
    l.pop_front ();
  }
  void pop_back ()
  {
    benchmark::DoNotOptimize (&l.back ());
    l.pop_back ();
  }
};

template <class Ends>
void
queue (benchmark::State &state)
{
  size_t n = static_cast<size_t> (state.range (0));
  Ends ends (n);
  for (auto _ : state)
    {
      for (size_t i = 0; i < n; i++)
        ends.push_back (i);
      while (!ends.empty ())
        ends.pop_front ();
    }
  finish (state, false);
}

template <class Ends>
void
stack (benchmark::State &state)
{
  size_t n = static_cast<size_t> (state.range (0));
  Ends ends (n);
  for (auto _ : state)
    {
      for (size_t i = 0; i < n; i++)
        ends.push_front (i);
      while (!ends.empty ())
        ends.pop_back ();
    }
  finish (state, false);
}

void
traverse_ours (benchmark::State &state)
{
  std::vector<our_node> nodes
      = our_nodes (make_keys ("random", state.range (0)));
  list l;
  relink (l, nodes);
  for (auto _ : state)
    {
      long sum = 0;
      for (list_elem *e = list_begin (&l); e != list_end (&l);
           e = list_next (e))
        sum += list_entry (e, our_node, elem)->key;
      benchmark::DoNotOptimize (sum);
    }
  finish (state, false);
}

void
traverse_std (benchmark::State &state)
{
  std::vector<int> keys = make_keys ("random", state.range (0));
  std::list<int> l (keys.begin (), keys.end ());
  for (auto _ : state)
    {
      long sum = 0;
      for (int k : l)
        sum += k;
      benchmark::DoNotOptimize (sum);
    }
  finish (state, false);
}

void
traverse_boost (benchmark::State &state)
{
  std::vector<int> keys = make_keys ("random", state.range (0));
  std::vector<boost_node> nodes (keys.size ());
  boost_list l;
  for (size_t i = 0; i < keys.size (); i++)
    {
      nodes[i].key = keys[i];
      l.push_back (nodes[i]);
    }
  for (auto _ : state)
    {
      long sum = 0;
      for (const boost_node &n : l)
        sum += n.key;
      benchmark::DoNotOptimize (sum);
    }
  l.clear ();
  finish (state, false);
}

std::vector<size_t>
shuffled (size_t n)
{
  std::vector<size_t> order (n);
  std::iota (order.begin (), order.end (), 0);
  std::shuffle (order.begin (), order.end (), std::mt19937 (11));
  return order;
}

// Removes every element, in random order, so that nearly all go from the
// middle; std::list also frees each node, which is what its erase costs.
void
remove_ours (benchmark::State &state)
{
  std::vector<our_node> nodes (state.range (0));
  std::vector<size_t> order = shuffled (nodes.size ());
  list l;
  for (auto _ : state)
    {
      relink (l, nodes);
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          list_remove (&nodes[i].elem);
      }));
    }
  finish (state, false);
}

void
remove_std (benchmark::State &state)
{
  std::vector<size_t> order = shuffled (state.range (0));
  std::list<int> l;
  std::vector<std::list<int>::iterator> at (order.size ());
  for (auto _ : state)
    {
      for (size_t i = 0; i < at.size (); i++)
        at[i] = l.insert (l.end (), static_cast<int> (i));
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          l.erase (at[i]);
      }));
    }
  finish (state, false);
}

void
remove_boost (benchmark::State &state)
{
  std::vector<boost_node> nodes (state.range (0));
  std::vector<size_t> order = shuffled (nodes.size ());
  boost_list l;
  for (auto _ : state)
    {
      for (boost_node &n : nodes)
        l.push_back (n);
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          l.erase (l.iterator_to (nodes[i]));
      }));
    }
  finish (state, false);
}

// Moves the front half of the list behind the back half, over and over; the
// old front becomes the new middle.
void
splice_ours (benchmark::State &state)
{
  std::vector<our_node> nodes (state.range (0));
  list l;
  relink (l, nodes);
  list_elem *first = &nodes.front ().elem;
  list_elem *middle = &nodes[nodes.size () / 2].elem;
  for (auto _ : state)
    {
      list_splice (list_end (&l), first, middle);
      std::swap (first, middle);
    }
  finish (state, false);
  state.counters["elems"] = 1;
}

void
splice_std (benchmark::State &state)
{
  std::list<int> l (state.range (0));
  auto first = l.begin ();
  auto middle = std::next (first, state.range (0) / 2);
  for (auto _ : state)
    {
      l.splice (l.end (), l, first, middle);
      std::swap (first, middle);
    }
  finish (state, false);
  state.counters["elems"] = 1;
}

void
splice_boost (benchmark::State &state)
{
  std::vector<boost_node> nodes (state.range (0));
  boost_list l;
  for (boost_node &n : nodes)
    l.push_back (n);
  auto first = l.iterator_to (nodes.front ());
  auto middle = l.iterator_to (nodes[nodes.size () / 2]);
  for (auto _ : state)
    {
      l.splice (l.end (), l, first, middle);
      std::swap (first, middle);
    }
  l.clear ();
  finish (state, false);
  state.counters["elems"] = 1;
}

using op = void (*) (benchmark::State &);

void
register_ops (bench::row_reporter &rows, int64_t n)
{
  struct family
  {
    const char *workload;
    op ours, std_list, boost;
    bool manual;
  } families[] = {
    { "push_back+pop_front", queue<our_ends>, queue<std_ends>,
      queue<boost_ends>, false },
    { "push_front+pop_back", stack<our_ends>, stack<std_ends>,
      stack<boost_ends>, false },
    { "traverse", traverse_ours, traverse_std, traverse_boost, false },
    { "remove from middle", remove_ours, remove_std, remove_boost, true },
    { "splice half", splice_ours, splice_std, splice_boost, false },
  };
  for (const family &f : families)
    {
      rows.add_row (f.workload, n);
      std::pair<const char *, op> contenders[]
          = { { "ours", f.ours },
              { "std::list", f.std_list },
              { "Boost.Intrusive", f.boost } };
      for (auto &[name, fn] : contenders)
        {
          auto *b = benchmark::RegisterBenchmark (
              (std::string (f.workload) + "/" + name).c_str (), fn);
          b->Arg (n);
          if (f.manual)
            b->UseManualTime ();
        }
    }
}

void
register_sorts (bench::row_reporter &rows, const std::vector<int64_t> &sizes)
{
  using sorter = void (*) (benchmark::State &, std::string);
  std::pair<const char *, sorter> contenders[]
      = { { "ours", sort_ours },
          { "std::list", sort_std_list },
          { "Boost.Intrusive", sort_boost },
          { "vector+stable_sort+relink", sort_floor } };
  for (int64_t n : sizes)
    for (const char *pattern :
         { "random", "sorted", "reversed", "few-distinct", "organ-pipe" })
      {
        rows.add_row (std::string ("sort ") + pattern, n);
        for (auto &[name, fn] : contenders)
          benchmark::RegisterBenchmark (
              (std::string ("sort ") + pattern + "/" + name).c_str (), fn,
              std::string (pattern))
              ->Arg (n)
              ->UseManualTime ();
        if (std::string (pattern) == "sorted")
          benchmark::RegisterBenchmark (
              "sort sorted/two walks, a call an element", sort_walks_floor,
              std::string (pattern))
              ->Arg (n)
              ->UseManualTime ();
      }
}

} // namespace

int
main (int argc, char **argv)
{
  bool quick = bench::initialize (argc, argv, 7);
  bench::row_reporter rows ({ { "ours", "ours" },
                              { "std::list", "peer" },
                              { "Boost.Intrusive", "peer" },
                              { "vector+stable_sort+relink", "floor" },
                              { "two walks, a call an element", "floor" } });
  register_ops (rows, 10000);
  register_sorts (rows, quick ? std::vector<int64_t>{ 1000, 100000 }
                              : std::vector<int64_t>{ 1000, 100000, 1000000 });
  benchmark::RunSpecifiedBenchmarks (&rows);
  benchmark::Shutdown ();
  return 0;
}
