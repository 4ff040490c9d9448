/* The list header used from C: a C caller embeds list_elem, gets its record
   back with list_entry, hands the library a C less function and defines a
   list in static storage with LIST_INITIALIZER. Exits 0 when every result is
   the one expected, 1 otherwise. */
#include "list.h"

#include <stdio.h>

struct job
{
  int priority;
  char name;
  struct list_elem elem;
};

static bool
by_priority (const struct list_elem *a, const struct list_elem *b, void *aux)
{
  int *calls = aux;
  ++*calls;
  return list_entry (a, struct job, elem)->priority
         < list_entry (b, struct job, elem)->priority;
}

/* The names of LIST front to back, then back to front. */
static void
names (struct list *list, char *forward, char *backward)
{
  for (struct list_elem *e = list_begin (list); e != list_end (list);
       e = list_next (e))
    *forward++ = list_entry (e, struct job, elem)->name;
  for (struct list_elem *e = list_rbegin (list); e != list_rend (list);
       e = list_prev (e))
    *backward++ = list_entry (e, struct job, elem)->name;
  *forward = *backward = '\0';
}

static int failures;

/* Ready before main runs: no list_init is ever called on it. */
static struct list ready = LIST_INITIALIZER (ready);

static void
expect_names (struct list *list, const char *forward, const char *backward)
{
  char f[16], b[16];
  names (list, f, b);
  for (int i = 0; forward[i] != '\0' || f[i] != '\0'; i++)
    if (forward[i] != f[i] || backward[i] != b[i])
      {
        printf ("expected %s / %s, got %s / %s\n", forward, backward, f, b);
        failures++;
        return;
      }
}

static void
expect (bool ok, const char *what)
{
  if (!ok)
    {
      printf ("failed: %s\n", what);
      failures++;
    }
}

int
main (void)
{
  struct job jobs[] = { { 2, 'a', { 0, 0 } },
                        { 1, 'b', { 0, 0 } },
                        { 3, 'c', { 0, 0 } },
                        { 1, 'd', { 0, 0 } } };
  struct list list;
  int calls = 0;

  list_init (&list);
  expect (list_empty (&list), "a new list is empty");
  for (size_t i = 0; i < sizeof jobs / sizeof jobs[0]; i++)
    list_push_back (&list, &jobs[i].elem);
  expect (list_size (&list) == 4, "four jobs");
  expect_names (&list, "abcd", "dcba");

  list_sort (&list, by_priority, &calls);
  expect_names (&list, "bdac", "cadb");
  expect (calls > 0, "less reached through aux");

  expect (list_entry (list_max (&list, by_priority, &calls), struct job, elem)
              == &jobs[2],
          "max");
  expect (list_entry (list_min (&list, by_priority, &calls), struct job, elem)
              == &jobs[1],
          "earliest min");

  list_reverse (&list);
  expect_names (&list, "cadb", "bdac");

  struct list_elem *removed = list_pop_front (&list);
  expect (removed == &jobs[2].elem && !in_list (removed), "pop front");
  expect_names (&list, "adb", "bda");

  expect (list_empty (&ready) && list_size (&ready) == 0
              && list_begin (&ready) == list_end (&ready)
              && list_rbegin (&ready) == list_rend (&ready),
          "a list made by LIST_INITIALIZER is empty");
  list_push_back (&ready, list_pop_back (&list));
  list_push_front (&ready, list_pop_front (&list));
  expect_names (&ready, "ab", "ba");
  list_remove (&jobs[1].elem);
  expect_names (&ready, "a", "a");

  return failures == 0 ? 0 : 1;
}
