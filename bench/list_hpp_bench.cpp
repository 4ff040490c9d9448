// The C++ face of the list library (qlist/list.hpp) beside the C calls it
// wraps, for push/pop, traverse, sort and the erase of a record held, with
// std::list and boost::intrusive::list beside them where they do the same
// steps. The face
// may cost no more than the C calls; its iterators read the links inline, so
// its walk is not one call per element.
//
// Prints result rows (see stats.h), the C++ face as ours: time per element.
// Repetitions are interleaved at random.
//
//   list_hpp_bench [--quick]
#include "list.hpp"
#include "list_rows.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

using bench::seconds;

namespace bi = boost::intrusive;

struct node
{
  int key = 0;
  list_elem elem{};
};
using face_list = qlist::list<node, &node::elem>;

// A record as the C++ face recommends it, linked through a qlist::hook.
struct hooked_node
{
  int key = 0;
  qlist::hook link;
};
using hooked_list = qlist::list<hooked_node, &hooked_node::link>;

struct boost_node : bi::list_base_hook<bi::link_mode<bi::normal_link>>
{
  int key = 0;
};
using boost_list = bi::list<boost_node, bi::constant_time_size<false>>;

std::vector<int>
random_keys (size_t n)
{
  std::mt19937 rng (7);
  std::vector<int> keys (n);
  for (int &k : keys)
    k = static_cast<int> (rng () % n);
  return keys;
}

template <class Node>
std::vector<Node>
nodes_with (const std::vector<int> &keys)
{
  std::vector<Node> nodes (keys.size ());
  for (size_t i = 0; i < keys.size (); i++)
    nodes[i].key = keys[i];
  return nodes;
}

// The C calls and the C++ face work on the very same records, so that a
// difference in where the allocator put them cannot pass for one between the
// two faces.
std::vector<node> &
shared_nodes (size_t n)
{
  static std::map<size_t, std::vector<node>> by_size;
  std::vector<node> &nodes = by_size[n];
  if (nodes.empty ())
    nodes = nodes_with<node> (random_keys (n));
  return nodes;
}

void
finish (benchmark::State &state)
{
  state.counters["elems"] = static_cast<double> (state.range (0));
}

void
queue_c (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  list l;
  list_init (&l);
  for (auto _ : state)
    {
      for (node &n : nodes)
        list_push_back (&l, &n.elem);
      while (!list_empty (&l))
        benchmark::DoNotOptimize (list_pop_front (&l));
    }
  finish (state);
}

void
queue_face (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  face_list l;
  for (auto _ : state)
    {
      for (node &n : nodes)
        l.push_back (n);
      while (!l.empty ())
        benchmark::DoNotOptimize (&l.pop_front ());
    }
  finish (state);
}

void
queue_std (benchmark::State &state)
{
  std::list<int> l;
  for (auto _ : state)
    {
      for (int i = 0; i < state.range (0); i++)
        l.push_back (i);
      while (!l.empty ())
        {
          benchmark::DoNotOptimize (l.front ());
          l.pop_front ();
        }
    }
  finish (state);
}

void
queue_boost (benchmark::State &state)
{
  std::vector<boost_node> nodes (state.range (0));
  boost_list l;
  for (auto _ : state)
    {
      for (boost_node &n : nodes)
        l.push_back (n);
      while (!l.empty ())
        {
          benchmark::DoNotOptimize (&l.front ());
          l.pop_front ();
        }
    }
  finish (state);
}

void
stack_c (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  list l;
  list_init (&l);
  for (auto _ : state)
    {
      for (node &n : nodes)
        list_push_front (&l, &n.elem);
      while (!list_empty (&l))
        benchmark::DoNotOptimize (list_pop_back (&l));
    }
  finish (state);
}

void
stack_face (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  face_list l;
  for (auto _ : state)
    {
      for (node &n : nodes)
        l.push_front (n);
      while (!l.empty ())
        benchmark::DoNotOptimize (&l.pop_back ());
    }
  finish (state);
}

void
stack_std (benchmark::State &state)
{
  std::list<int> l;
  for (auto _ : state)
    {
      for (int i = 0; i < state.range (0); i++)
        l.push_front (i);
      while (!l.empty ())
        {
          benchmark::DoNotOptimize (l.back ());
          l.pop_back ();
        }
    }
  finish (state);
}

void
stack_boost (benchmark::State &state)
{
  std::vector<boost_node> nodes (state.range (0));
  boost_list l;
  for (auto _ : state)
    {
      for (boost_node &n : nodes)
        l.push_front (n);
      while (!l.empty ())
        {
          benchmark::DoNotOptimize (&l.back ());
          l.pop_back ();
        }
    }
  finish (state);
}

void
traverse_c (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  list l;
  list_init (&l);
  for (node &n : nodes)
    list_push_back (&l, &n.elem);
  for (auto _ : state)
    {
      long sum = 0;
      for (list_elem *e = list_begin (&l); e != list_end (&l);
           e = list_next (e))
        sum += list_entry (e, node, elem)->key;
      benchmark::DoNotOptimize (sum);
    }
  finish (state);
}

void
traverse_face (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  face_list l;
  for (node &n : nodes)
    l.push_back (n);
  for (auto _ : state)
    {
      long sum = 0;
      for (const node &n : l)
        sum += n.key;
      benchmark::DoNotOptimize (sum);
    }
  finish (state);
}

void
traverse_std (benchmark::State &state)
{
  std::vector<int> keys = random_keys (state.range (0));
  std::list<int> l (keys.begin (), keys.end ());
  for (auto _ : state)
    {
      long sum = 0;
      for (int k : l)
        sum += k;
      benchmark::DoNotOptimize (sum);
    }
  finish (state);
}

void
traverse_boost (benchmark::State &state)
{
  std::vector<boost_node> nodes
      = nodes_with<boost_node> (random_keys (state.range (0)));
  boost_list l;
  for (boost_node &n : nodes)
    l.push_back (n);
  for (auto _ : state)
    {
      long sum = 0;
      for (const boost_node &n : l)
        sum += n.key;
      benchmark::DoNotOptimize (sum);
    }
  l.clear ();
  finish (state);
}

// Both sorts start from the same records linked in address order.
bool
c_less (const list_elem *a, const list_elem *b, void *)
{
  return list_entry (a, const node, elem)->key
         < list_entry (b, const node, elem)->key;
}

void
sort_c (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  list l;
  for (auto _ : state)
    {
      list_init (&l);
      for (node &n : nodes)
        list_push_back (&l, &n.elem);
      state.SetIterationTime (
          seconds ([&] { list_sort (&l, c_less, nullptr); }));
    }
  finish (state);
}

void
sort_face (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  for (auto _ : state)
    {
      face_list l;
      for (node &n : nodes)
        l.push_back (n);
      state.SetIterationTime (seconds ([&] {
        l.sort ([] (const node &a, const node &b) { return a.key < b.key; });
      }));
    }
  finish (state);
}

// Every record of a list of N, held by the caller, erased in a random order
// (the same for every contender), so that each erase lands anywhere in the
// list; only the erases are timed. The C++ face and Boost.Intrusive find the
// record's position from the record, std::list from an iterator kept when
// the value went in, and the C calls unlink the record's own link.
const std::vector<size_t> &
erase_order (size_t n)
{
  static std::map<size_t, std::vector<size_t>> by_size;
  std::vector<size_t> &order = by_size[n];
  if (order.empty ())
    {
      for (size_t i = 0; i < n; i++)
        order.push_back (i);
      std::shuffle (order.begin (), order.end (), std::mt19937 (7));
    }
  return order;
}

// The intrusive lists that find a held record's place from the record:
// the C++ face and Boost.Intrusive alike.
template <typename record, typename intrusive_list>
void
erase_held (benchmark::State &state)
{
  std::vector<record> nodes (state.range (0));
  const std::vector<size_t> &order = erase_order (nodes.size ());
  intrusive_list l;
  for (auto _ : state)
    {
      for (record &n : nodes)
        l.push_back (n);
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          l.erase (l.iterator_to (nodes[i]));
      }));
    }
  finish (state);
}

void
erase_held_c (benchmark::State &state)
{
  std::vector<node> &nodes = shared_nodes (state.range (0));
  const std::vector<size_t> &order = erase_order (nodes.size ());
  list l;
  list_init (&l);
  for (auto _ : state)
    {
      for (node &n : nodes)
        list_push_back (&l, &n.elem);
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          list_remove (&nodes[i].elem);
      }));
    }
  finish (state);
}

void
erase_held_std (benchmark::State &state)
{
  size_t n = state.range (0);
  const std::vector<size_t> &order = erase_order (n);
  std::list<int> l;
  std::vector<std::list<int>::iterator> held (n);
  for (auto _ : state)
    {
      for (size_t i = 0; i < n; i++)
        held[i] = l.insert (l.end (), static_cast<int> (i));
      state.SetIterationTime (seconds ([&] {
        for (size_t i : order)
          l.erase (held[i]);
      }));
    }
  finish (state);
}

using op = void (*) (benchmark::State &);

void
register_family (bench::row_reporter &rows, const std::string &workload,
                 int64_t n, bool manual,
                 std::vector<std::pair<const char *, op>> contenders)
{
  rows.add_row (workload, n);
  for (auto &[name, fn] : contenders)
    {
      auto *b = benchmark::RegisterBenchmark ((workload + "/" + name).c_str (),
                                              fn);
      b->Arg (n);
      if (manual)
        b->UseManualTime ();
    }
}

} // namespace

int
main (int argc, char **argv)
{
  bool quick = bench::initialize (argc, argv, 25);
  bench::row_reporter rows ({ { "C++ face", "ours" },
                              { "C calls", "peer" },
                              { "std::list", "peer" },
                              { "Boost.Intrusive", "peer" } });
  const int64_t n = 10000;
  register_family (rows, "C++ face: push_back+pop_front", n, false,
                   { { "C++ face", queue_face },
                     { "C calls", queue_c },
                     { "std::list", queue_std },
                     { "Boost.Intrusive", queue_boost } });
  register_family (rows, "C++ face: push_front+pop_back", n, false,
                   { { "C++ face", stack_face },
                     { "C calls", stack_c },
                     { "std::list", stack_std },
                     { "Boost.Intrusive", stack_boost } });
  register_family (rows, "C++ face: traverse", n, false,
                   { { "C++ face", traverse_face },
                     { "C calls", traverse_c },
                     { "std::list", traverse_std },
                     { "Boost.Intrusive", traverse_boost } });
  register_family (
      rows, "C++ face: iterator_to+erase of a held record", n, true,
      { { "C++ face", erase_held<hooked_node, hooked_list> },
        { "C calls", erase_held_c },
        { "std::list", erase_held_std },
        { "Boost.Intrusive", erase_held<boost_node, boost_list> } });
  for (int64_t size : quick ? std::vector<int64_t>{ 1000 }
                            : std::vector<int64_t>{ 1000, 100000 })
    register_family (rows, "C++ face: sort random", size, true,
                     { { "C++ face", sort_face }, { "C calls", sort_c } });

  benchmark::RunSpecifiedBenchmarks (&rows);
  benchmark::Shutdown ();
  return 0;
}
