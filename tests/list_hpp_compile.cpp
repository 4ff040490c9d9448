// Compiled and never run, by list_hpp_compile_test.sh: every member of the
// C++ face instantiated under -fno-exceptions -fno-rtti, as code built so
// instantiates them, and each pure query called with its result dropped on a
// line marked "discarded", where the compiler must warn and nowhere else.
#include "list.hpp"

#include <functional>
#include <utility>

struct task
{
  int priority;
  qlist::hook link;
  bool operator<(const task &other) const { return priority < other.priority; }
  bool operator== (const task &other) const
  {
    return priority == other.priority;
  }
};

using task_list = qlist::list<task, &task::link>;

static bool
later (const task &a, const task &b)
{
  return a.priority > b.priority;
}

void use_every_member (task_list &l, task_list &other, task &t, task &u);

void
use_every_member (task_list &l, task_list &other, task &t, task &u)
{
  const task_list &view = l;
  l.push_back (t);
  l.push_front (u);
  l.insert (l.begin (), l.pop_back ());
  l.erase (l.iterator_to (t));
  l.erase (l.begin (), l.end ());
  l.insert_ordered (t);
  l.insert_ordered (u, later);
  l.splice (l.end (), other);
  l.splice (l.end (), other, other.begin ());
  l.splice (l.end (), other, other.begin (), other.end ());
  l.splice (l.end (), other.begin (), other.end ());
  l.remove_if ([] (const task &x) { return x.priority < 0; });
  l.sort ();
  l.sort (later);
  l.merge (other);
  l.merge (other, later);
  l.unique ();
  l.unique (std::equal_to<> (), other);
  l.unique_by_order ();
  l.unique_by_order (later, other);
  l.reverse ();
  l.swap (other);
  swap (l, other);
  l.front ().priority = view.back ().priority;
  l.clear ();
  l.empty ();                   // discarded
  l.size ();                    // discarded
  l.begin ();                   // discarded
  view.crend ();                // discarded
  l.iterator_to (t);            // discarded
  task_list::s_iterator_to (t); // discarded
  l.max ();                     // discarded
  view.min (later);             // discarded
  l.c_list ();                  // discarded
}
