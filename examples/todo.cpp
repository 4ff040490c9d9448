/* The to-do list of todo.c through the C++ face of the qlist library: the
   same tasks, sorted by priority, then by title, and a task written down
   twice kept once, with no cast and no void *. A program outside this
   project, built against the installed library. */
#include <qlist/list.hpp>

#include <cstdio>
#include <cstring>
#include <iterator>

struct task
{
  int priority; /* 1 is the most urgent. */
  const char *title;
  qlist::hook link; /* Links the task into a list; copies start unlinked. */
};

using task_list = qlist::list<task, &task::link>;

static bool
task_less (const task &x, const task &y)
{
  if (x.priority != y.priority)
    return x.priority < y.priority;
  return std::strcmp (x.title, y.title) < 0;
}

static bool
same_task (const task &x, const task &y)
{
  return x.priority == y.priority && std::strcmp (x.title, y.title) == 0;
}

static void
print_tasks (const task_list &tasks)
{
  for (const task &t : tasks)
    std::printf ("%d %s\n", t.priority, t.title);
}

int
main ()
{
  static task tasks[] = {
    { 3, "water the plants", {} }, { 1, "pay the rent", {} },
    { 2, "call the plumber", {} }, { 1, "pay the rent", {} },
    { 3, "buy milk", {} },         { 2, "call the plumber", {} },
    { 1, "book the dentist", {} },
  };
  task_list todo, repeated;
  for (task &t : tasks)
    todo.push_back (t);

  todo.sort (task_less);
  todo.unique (same_task, repeated);

  print_tasks (todo);
  std::printf ("%zu written down twice:\n", repeated.size ());
  print_tasks (repeated);
  return 0;
}
