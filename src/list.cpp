/* The intrusive list: its structure, traversal and editing, and the sort and
   search algorithms built on them. Nothing here allocates.

   Every contract check stays in every build and reports through the C
   library's assertion facility, so that a caller's mistake aborts at the
   violated precondition instead of corrupting links further on. The checks
   are written out in the style of the condition texts they report, and name
   the function by its plain name, as a C caller would. */
#include "list.h"

/* The checks are not debugging aids: they must survive a release build. */
#undef NDEBUG
#include <assert.h>

#define CHECK(condition)                                                    \
  ((condition) ? (void) 0                                                   \
               : __assert_fail (#condition, __FILE_NAME__, __LINE__, __func__))

static inline bool
is_head (struct list_elem *elem)
{
  return elem != nullptr && elem->prev == nullptr && elem->next != nullptr;
}

static inline bool
is_interior (struct list_elem *elem)
{
  return elem != nullptr && elem->prev != nullptr && elem->next != nullptr;
}

static inline bool
is_tail (struct list_elem *elem)
{
  return elem != nullptr && elem->prev != nullptr && elem->next == nullptr;
}

void
list_init (struct list *list)
{
  CHECK (list != ((void *)0));
  list->head.prev = nullptr;
  list->head.next = &list->tail;
  list->tail.prev = &list->head;
  list->tail.next = nullptr;
}

struct list_elem *
list_begin (struct list *list)
{
  CHECK (list != ((void *)0));
  return list->head.next;
}

struct list_elem *
list_next (struct list_elem *elem)
{
  CHECK (is_head (elem) || is_interior (elem));
  return elem->next;
}

struct list_elem *
list_end (struct list *list)
{
  CHECK (list != ((void *)0));
  return &list->tail;
}

struct list_elem *
list_rbegin (struct list *list)
{
  CHECK (list != ((void *)0));
  return list->tail.prev;
}

struct list_elem *
list_prev (struct list_elem *elem)
{
  CHECK (is_interior (elem) || is_tail (elem));
  return elem->prev;
}

struct list_elem *
list_rend (struct list *list)
{
  CHECK (list != ((void *)0));
  return &list->head;
}

struct list_elem *
list_head (struct list *list)
{
  CHECK (list != ((void *)0));
  return &list->head;
}

struct list_elem *
list_tail (struct list *list)
{
  CHECK (list != ((void *)0));
  return &list->tail;
}

void
list_insert (struct list_elem *before, struct list_elem *elem)
{
  CHECK (is_interior (before) || is_tail (before));
  CHECK (elem != ((void *)0));
  CHECK (elem != before);
  CHECK (elem != before->prev);
  CHECK (before->prev->next == before);
  elem->prev = before->prev;
  elem->next = before;
  before->prev->next = elem;
  before->prev = elem;
}

void
list_splice (struct list_elem *before, struct list_elem *first,
             struct list_elem *last)
{
  CHECK (is_interior (before) || is_tail (before));
  if (first == last)
    return;
  last = list_prev (last);
  CHECK (is_interior (first));
  CHECK (is_interior (last));
  CHECK (before != first);
  CHECK (before != last);
  CHECK (first->prev->next == first);
  CHECK (last->next->prev == last);
  CHECK (before->prev->next == before);

  first->prev->next = last->next;
  last->next->prev = first->prev;

  first->prev = before->prev;
  last->next = before;
  before->prev->next = first;
  before->prev = last;
}

void
list_push_front (struct list *list, struct list_elem *elem)
{
  list_insert (list_begin (list), elem);
}

void
list_push_back (struct list *list, struct list_elem *elem)
{
  list_insert (list_end (list), elem);
}

struct list_elem *
list_remove (struct list_elem *elem)
{
  CHECK (is_interior (elem));
  CHECK (elem->prev->next == elem);
  CHECK (elem->next->prev == elem);
  elem->prev->next = elem->next;
  elem->next->prev = elem->prev;
  return elem->next;
}

struct list_elem *
list_pop_front (struct list *list)
{
  struct list_elem *front = list_front (list);
  list_remove (front);
  return front;
}

struct list_elem *
list_pop_back (struct list *list)
{
  struct list_elem *back = list_back (list);
  list_remove (back);
  return back;
}

struct list_elem *
list_front (struct list *list)
{
  CHECK (!list_empty (list));
  CHECK (list->head.next->prev == &list->head);
  return list->head.next;
}

struct list_elem *
list_back (struct list *list)
{
  CHECK (!list_empty (list));
  CHECK (list->tail.prev->next == &list->tail);
  return list->tail.prev;
}

size_t
list_size (struct list *list)
{
  size_t count = 0;
  for (struct list_elem *e = list_begin (list); e != list_end (list);
       e = list_next (e))
    count++;
  return count;
}

bool
list_empty (struct list *list)
{
  return list_begin (list) == list_end (list);
}

bool
in_list (struct list_elem *elem)
{
  if (elem == nullptr)
    return false;
  if (elem->next != nullptr && elem->next->prev == elem)
    return true;
  return elem->prev != nullptr && elem->prev->next == elem;
}

static void
swap (struct list_elem **a, struct list_elem **b)
{
  struct list_elem *t = *a;
  *a = *b;
  *b = t;
}

void
list_reverse (struct list *list)
{
  if (list_empty (list))
    return;
  for (struct list_elem *e = list_begin (list); e != list_end (list);
       e = e->prev)
    swap (&e->prev, &e->next);
  swap (&list->head.next, &list->tail.prev);
  swap (&list->head.next->prev, &list->tail.prev->next);
}

/* The sort's walks follow the raw links: every element they visit lies
   between a run's first element and a later element of the same list, so the
   checks of list_next and list_prev hold by the list's own invariants, and
   the checks would only double the work of the sort's tightest loops. Each
   walk still asks LESS exactly what the plain walk through list_next and
   list_prev would ask, in the same order. */

/* Whether A up to but not including B is in non-decreasing order: one call of
   LESS per adjacent pair, asking whether the later is less than the earlier. */
static bool
is_sorted (struct list_elem *a, struct list_elem *b, list_less_func *less,
           void *aux)
{
  if (a != b)
    for (struct list_elem *prev = a; (a = a->next) != b; prev = a)
      if (less (a, prev, aux))
        return false;
  return true;
}

/* The first element after A that is strictly less than its predecessor, or B:
   a run holds at least one element, and equal neighbours stay in one run. */
static struct list_elem *
find_end_of_run (struct list_elem *a, struct list_elem *b,
                 list_less_func *less, void *aux)
{
  CHECK (a != ((void *)0));
  CHECK (b != ((void *)0));
  CHECK (less != ((void *)0));
  CHECK (a != b);
  struct list_elem *prev;
  do
    {
      prev = a;
      a = a->next;
    }
  while (a != b && !less (a, prev, aux));
  return a;
}

/* Moves FIRST through LAST, a block that directly follows the element before
   it, to just before BEFORE. */
static inline void
move_block (struct list_elem *before, struct list_elem *first,
            struct list_elem *last)
{
  first->prev->next = last->next;
  last->next->prev = first->prev;
  first->prev = before->prev;
  last->next = before;
  before->prev->next = first;
  before->prev = last;
}

/* Merges the sorted runs A0..A1B0 and A1B0..B1 in place. An element of the
   second run moves only when strictly less, which keeps the merge stable.
   Elements of the second run that all go before the same A0 move as one
   block: the calls of LESS are those of moving them one at a time. */
static void
inplace_merge (struct list_elem *a0, struct list_elem *a1b0,
               struct list_elem *b1, list_less_func *less, void *aux)
{
  CHECK (a0 != ((void *)0));
  CHECK (a1b0 != ((void *)0));
  CHECK (b1 != ((void *)0));
  CHECK (less != ((void *)0));
  CHECK (is_sorted (a0, a1b0, less, aux));
  CHECK (is_sorted (a1b0, b1, less, aux));

  if (a0 == a1b0 || a1b0 == b1)
    return;
  for (;;)
    {
      if (less (a1b0, a0, aux))
        {
          struct list_elem *first = a1b0;
          struct list_elem *last;
          do
            {
              last = a1b0;
              a1b0 = a1b0->next;
            }
          while (a1b0 != b1 && less (a1b0, a0, aux));
          move_block (a0, first, last);
          if (a1b0 == b1)
            return;
        }
      /* Here LESS has just said that A1B0 does not go before A0. */
      a0 = a0->next;
      if (a0 == a1b0)
        return;
    }
}

void
list_sort (struct list *list, list_less_func *less, void *aux)
{
  size_t output_run_cnt;

  CHECK (list != ((void *)0));
  CHECK (less != ((void *)0));

  struct list_elem *end = &list->tail;
  /* Each pass merges neighbouring pairs of runs, until one run is left. */
  do
    {
      struct list_elem *a0;
      struct list_elem *a1b0;
      struct list_elem *b1;

      output_run_cnt = 0;
      for (a0 = list->head.next; a0 != end; a0 = b1)
        {
          output_run_cnt++;
          a1b0 = find_end_of_run (a0, end, less, aux);
          if (a1b0 == end)
            break;
          b1 = find_end_of_run (a1b0, end, less, aux);
          inplace_merge (a0, a1b0, b1, less, aux);
        }
    }
  while (output_run_cnt > 1);

  CHECK (is_sorted (list_begin (list), list_end (list), less, aux));
}

void
list_insert_ordered (struct list *list, struct list_elem *elem,
                     list_less_func *less, void *aux)
{
  CHECK (list != ((void *)0));
  CHECK (elem != ((void *)0));
  CHECK (less != ((void *)0));

  struct list_elem *e;
  for (e = list_begin (list); e != list_end (list); e = list_next (e))
    if (less (elem, e, aux))
      break;
  list_insert (e, elem);
}

void
list_unique (struct list *list, struct list *duplicates,
             list_less_func *less, void *aux)
{
  CHECK (list != ((void *)0));
  CHECK (less != ((void *)0));
  CHECK (duplicates != list);
  if (list_empty (list))
    return;

  struct list_elem *elem = list_begin (list);
  struct list_elem *next;
  while ((next = list_next (elem)) != list_end (list))
    if (!less (elem, next, aux) && !less (next, elem, aux))
      {
        list_remove (next);
        if (duplicates != nullptr)
          list_push_back (duplicates, next);
      }
    else
      elem = next;
}

struct list_elem *
list_max (struct list *list, list_less_func *less, void *aux)
{
  struct list_elem *max = list_begin (list);
  if (max != list_end (list))
    for (struct list_elem *e = list_next (max); e != list_end (list);
         e = list_next (e))
      {
        CHECK (less != ((void *)0));
        if (less (max, e, aux))
          max = e;
      }
  return max;
}

struct list_elem *
list_min (struct list *list, list_less_func *less, void *aux)
{
  struct list_elem *min = list_begin (list);
  if (min != list_end (list))
    for (struct list_elem *e = list_next (min); e != list_end (list);
         e = list_next (e))
      {
        CHECK (less != ((void *)0));
        if (less (e, min, aux))
          min = e;
      }
  return min;
}
