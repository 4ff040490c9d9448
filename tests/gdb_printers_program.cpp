// The program that gdb_printers_test.sh stops in gdb: a C struct list of
// records, qlist::lists of records linked through a hook of their own and
// through one in a base class, an empty list, one never initialised and one
// whose links have been torn.
#include <qlist/list.hpp>

struct history_entry
{
  const char *text;
  struct list_elem elem;
};

struct task
{
  int priority;
  const char *title;
  qlist::hook link;
};

struct named
{
  const char *name;
};
struct linked
{
  qlist::hook link;
};
struct job : named, linked
{
  int id;
};

static struct list never_initialised;
static struct list cmdlist = LIST_INITIALIZER (cmdlist);
static struct list torn = LIST_INITIALIZER (torn);

// Where the debugger stops, with every list above made.
__attribute__ ((noinline)) static void
stop_here ()
{
  __asm__ volatile("");
}

int
main ()
{
  history_entry entries[] = { { "ls -l", {} }, { "history", {} } };
  for (history_entry &e : entries)
    list_push_back (&cmdlist, &e.elem);
  history_entry lost[] = { { "a", {} }, { "b", {} } };
  for (history_entry &e : lost)
    list_push_back (&torn, &e.elem);
  lost[1].elem.prev = &lost[1].elem;
  task tasks[] = { { 2, "call the plumber", {} }, { 1, "pay the rent", {} } };
  qlist::list<task, &task::link> todo, done;
  for (task &t : tasks)
    todo.push_back (t);
  job build;
  build.name = "build";
  build.id = 7;
  qlist::list<job, &job::link> queue;
  queue.push_back (build);
  stop_here ();
  return never_initialised.head.next != nullptr;
}
