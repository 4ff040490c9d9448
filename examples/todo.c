/* A to-do list kept in the qlist intrusive list: the tasks are sorted by
   priority, then by title, and a task written down twice is kept once. A
   program outside this project, built against the installed library. */
#include <qlist/list.h>

#include <stdio.h>
#include <string.h>

struct task
{
  int priority; /* 1 is the most urgent. */
  const char *title;
  struct list_elem elem; /* Links the task into a list. */
};

static bool
task_less (const struct list_elem *a, const struct list_elem *b, void *aux)
{
  const struct task *x = list_entry (a, const struct task, elem);
  const struct task *y = list_entry (b, const struct task, elem);
  (void) aux;
  if (x->priority != y->priority)
    return x->priority < y->priority;
  return strcmp (x->title, y->title) < 0;
}

static void
print_tasks (struct list *tasks)
{
  for (struct list_elem *e = list_begin (tasks); e != list_end (tasks);
       e = list_next (e))
    {
      const struct task *t = list_entry (e, struct task, elem);
      printf ("%d %s\n", t->priority, t->title);
    }
}

int
main (void)
{
  static struct task tasks[] = {
    { .priority = 3, .title = "water the plants" },
    { .priority = 1, .title = "pay the rent" },
    { .priority = 2, .title = "call the plumber" },
    { .priority = 1, .title = "pay the rent" },
    { .priority = 3, .title = "buy milk" },
    { .priority = 2, .title = "call the plumber" },
    { .priority = 1, .title = "book the dentist" },
  };
  struct list todo, repeated;
  list_init (&todo);
  list_init (&repeated);
  for (size_t i = 0; i < sizeof tasks / sizeof tasks[0]; i++)
    list_push_back (&todo, &tasks[i].elem);

  list_sort (&todo, task_less, NULL);
  list_unique (&todo, &repeated, task_less, NULL);

  print_tasks (&todo);
  printf ("%zu written down twice:\n", list_size (&repeated));
  print_tasks (&repeated);
  return 0;
}
