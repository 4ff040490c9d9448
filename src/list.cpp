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

/* Reports TEXT unless CONDITION holds. The sort's checks use it directly:
   their condition passes is_sorted one argument more than the text says,
   the table that lets the walk fetch ahead, which changes no call of LESS. */
#define CHECK_AS(text, condition)                                             \
  ((condition) ? (void) 0                                                     \
               : __assert_fail (text, __FILE_NAME__, __LINE__, __func__))

#define CHECK(condition) CHECK_AS (#condition, condition)

/* A null check reports the comparison with NULL as C spells it; the text is
   a literal so that no reformatting of the source can change it. */
#define CHECK_NOT_NULL(pointer)                                               \
  CHECK_AS (#pointer " != ((void *)0)", (pointer) != nullptr)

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
  CHECK_NOT_NULL (list);
  list->head.prev = nullptr;
  list->head.next = &list->tail;
  list->tail.prev = &list->head;
  list->tail.next = nullptr;
}

struct list_elem *
list_begin (struct list *list)
{
  CHECK_NOT_NULL (list);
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
  CHECK_NOT_NULL (list);
  return &list->tail;
}

struct list_elem *
list_rbegin (struct list *list)
{
  CHECK_NOT_NULL (list);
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
  CHECK_NOT_NULL (list);
  return &list->head;
}

struct list_elem *
list_head (struct list *list)
{
  CHECK_NOT_NULL (list);
  return &list->head;
}

struct list_elem *
list_tail (struct list *list)
{
  CHECK_NOT_NULL (list);
  return &list->tail;
}

void
list_insert (struct list_elem *before, struct list_elem *elem)
{
  CHECK (is_interior (before) || is_tail (before));
  CHECK_NOT_NULL (elem);
  CHECK (elem != before);
  CHECK (elem != before->prev);
  CHECK (before->prev->next == before);
  elem->prev = before->prev;
  elem->next = before;
  before->prev->next = elem;
  before->prev = elem;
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
  move_block (before, first, last);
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

/* Long walks over elements scattered in memory wait on one cache miss per
   element, and every pass of the sort walks each element three times. So a
   walk notes down every 2^shift-th element it passes (the merges note the
   order they leave for the next pass's first walks, a run's first walk notes
   it for the checks and the merge), and each later walk over the same
   elements, in the same order, fetches the elements ahead of it eight
   segments side by side, so that eight misses are waited on at once, and
   then finds them in the cache. Walks shorter than PREFETCH_MIN stay in the
   cache anyway and are left alone. The four tables live on the sort's stack,
   64 KiB in all: no allocation. */
enum
{
  CHECKPOINTS = 2048, /* Entries per table: 16 KiB. */
  FIRST_SHIFT = 5,    /* Segments of at least 32 elements. */
  SEGMENTS = 8,       /* Fetched side by side. */
  PREFETCH_MIN = 2048 /* Shortest run worth it. */
};

struct checkpoints
{
  struct list_elem *at[CHECKPOINTS]; /* at[i] is element i << shift. */
  size_t count;                      /* At most CHECKPOINTS. */
  size_t length;                     /* Elements walked or passed. */
  unsigned shift;
};

/* Notes E, the next element 1 << CP->shift further on. A full table keeps
   every other entry and doubles its spacing, which still lines up with E. */
static void
note_checkpoint (struct checkpoints *cp, struct list_elem *e)
{
  if (cp->count == CHECKPOINTS)
    {
      for (size_t i = 0; i < CHECKPOINTS / 2; i++)
        cp->at[i] = cp->at[2 * i];
      cp->count = CHECKPOINTS / 2;
      cp->shift++;
    }
  cp->at[cp->count++] = e;
}

/* The order a pass leaves behind, noted as the merges make it, for the
   first walks of the next pass. */
struct recorder
{
  struct checkpoints *cp;
  size_t pos; /* Elements passed in this pass. */
};

static void
recorder_start (struct recorder *r, struct checkpoints *cp)
{
  r->cp = cp;
  r->pos = 0;
  cp->count = 0;
  cp->length = 0;
  cp->shift = FIRST_SHIFT;
}

static inline void
recorder_pass (struct recorder *r, struct list_elem *e)
{
  if ((r->pos & (((size_t) 1 << r->cp->shift) - 1)) == 0)
    note_checkpoint (r->cp, e);
  r->pos++;
  r->cp->length = r->pos;
}

/* Passes N elements without noting any, for a run that kept its order. */
static inline void
recorder_skip (struct recorder *r, size_t n)
{
  r->pos += n;
  r->cp->length = r->pos;
}

/* A walk's view of a table: when the walk reaches TRIGGER, the next
   SEGMENTS segments are fetched. */
struct lookahead
{
  const struct checkpoints *cp;
  size_t next;
  struct list_elem *trigger;
};

static void
lookahead_start (struct lookahead *la, const struct checkpoints *cp)
{
  la->cp = cp;
  la->next = 0;
  la->trigger
      = cp->length >= PREFETCH_MIN && cp->count > 0 ? cp->at[0] : nullptr;
}

/* Touches every element of the next SEGMENTS segments, following their
   links side by side. It may run past the walk's end into the elements that
   follow, and stops at a tail. */
__attribute__ ((noinline)) static void
fetch_segments (struct lookahead *la)
{
  const struct checkpoints *cp = la->cp;
  struct list_elem *c[SEGMENTS];
  for (size_t k = 0; k < SEGMENTS; k++)
    c[k] = la->next + k < cp->count ? cp->at[la->next + k] : nullptr;
  for (size_t step = (size_t) 1 << cp->shift; step > 0; step--)
    for (size_t k = 0; k < SEGMENTS; k++)
      if (c[k] != nullptr)
        c[k] = c[k]->next;
  /* The loads are the point: keep the compiler from dropping them. */
  for (size_t k = 0; k < SEGMENTS; k++)
    __asm__ volatile("" : : "r"(c[k]));
  la->next += SEGMENTS;
  la->trigger = la->next < cp->count ? cp->at[la->next] : nullptr;
}

static inline void
lookahead_at (struct lookahead *la, struct list_elem *e)
{
  if (e == la->trigger)
    fetch_segments (la);
}

/* The same, for the tightest loops: TRIGGER is the walk's copy of
   LA->trigger, kept in a register across the calls of LESS. */
static inline void
lookahead_fast (struct lookahead *la, struct list_elem *e,
                struct list_elem **trigger)
{
  if (e == *trigger)
    {
      fetch_segments (la);
      *trigger = la->trigger;
    }
}

/* The sort's walks follow the raw links: every element they visit lies
   between a run's first element and a later element of the same list, so the
   checks of list_next and list_prev hold by the list's own invariants, and
   the checks would only double the work of the sort's tightest loops. Each
   walk still asks LESS exactly what the plain walk through list_next and
   list_prev would ask, in the same order. */

/* Whether A up to but not including B is in non-decreasing order: one call of
   LESS per adjacent pair, asking whether the later is less than the earlier.
   CP, the table of an earlier walk from A, lets it fetch ahead. */
static bool
is_sorted (struct list_elem *a, struct list_elem *b, list_less_func *less,
           void *aux, const struct checkpoints *cp)
{
  struct lookahead la;
  lookahead_start (&la, cp);
  struct list_elem *trigger = la.trigger;
  if (a != b)
    {
      lookahead_fast (&la, a, &trigger);
      for (struct list_elem *prev = a; (a = a->next) != b; prev = a)
        {
          lookahead_fast (&la, a, &trigger);
          if (less (a, prev, aux))
            return false;
        }
    }
  return true;
}

/* The first element after A that is strictly less than its predecessor, or B:
   a run holds at least one element, and equal neighbours stay in one run.
   The run's elements are noted down in CP; AHEAD fetches them from the
   order the last pass left. */
static struct list_elem *
find_end_of_run (struct list_elem *a, struct list_elem *b,
                 list_less_func *less, void *aux, struct checkpoints *cp,
                 struct lookahead *ahead)
{
  CHECK_NOT_NULL (a);
  CHECK_NOT_NULL (b);
  CHECK_NOT_NULL (less);
  CHECK (a != b);
  struct list_elem *prev;
  size_t pos = 0;
  cp->count = 0;
  cp->shift = FIRST_SHIFT;
  size_t mask = ((size_t) 1 << FIRST_SHIFT) - 1;
  struct list_elem *trigger = ahead->trigger;
  do
    {
      if ((pos & mask) == 0)
        {
          note_checkpoint (cp, a);
          mask = ((size_t) 1 << cp->shift) - 1;
        }
      prev = a;
      a = a->next;
      pos++;
      lookahead_fast (ahead, a, &trigger);
    }
  while (a != b && !less (a, prev, aux));
  cp->length = pos;
  return a;
}

/* Merges the sorted runs A0..A1B0 and A1B0..B1 in place, A and B being the
   tables of their first walks. An element of the second run moves only when
   strictly less, which keeps the merge stable. Elements of the second run
   that all go before the same A0 move as one block: the calls of LESS are
   those of moving them one at a time. */
static void
inplace_merge (struct list_elem *a0, struct list_elem *a1b0,
               struct list_elem *b1, list_less_func *less, void *aux,
               const struct checkpoints *a, const struct checkpoints *b,
               struct recorder *out)
{
  CHECK_NOT_NULL (a0);
  CHECK_NOT_NULL (a1b0);
  CHECK_NOT_NULL (b1);
  CHECK_NOT_NULL (less);
  CHECK_AS ("is_sorted (a0, a1b0, less, aux)",
            is_sorted (a0, a1b0, less, aux, a));
  CHECK_AS ("is_sorted (a1b0, b1, less, aux)",
            is_sorted (a1b0, b1, less, aux, b));

  if (a0 == a1b0 || a1b0 == b1)
    return;
  struct lookahead la, lb;
  lookahead_start (&la, a);
  lookahead_start (&lb, b);
  lookahead_at (&la, a0);
  lookahead_at (&lb, a1b0);
  for (;;)
    {
      if (less (a1b0, a0, aux))
        {
          struct list_elem *first = a1b0;
          struct list_elem *last;
          do
            {
              recorder_pass (out, a1b0);
              last = a1b0;
              a1b0 = a1b0->next;
              lookahead_at (&lb, a1b0);
            }
          while (a1b0 != b1 && less (a1b0, a0, aux));
          move_block (a0, first, last);
          if (a1b0 == b1)
            break;
        }
      /* Here LESS has just said that A1B0 does not go before A0. */
      recorder_pass (out, a0);
      a0 = a0->next;
      if (a0 == a1b0)
        break;
      lookahead_at (&la, a0);
    }
  /* What is left of one run stays where it is, in its order. */
  for (struct list_elem *e = a1b0 == b1 ? a0 : a1b0; e != b1; e = e->next)
    recorder_pass (out, e);
}

/* The most passes a consistent LESS can need in all, when the first pass
   counted RUNS output runs. Every run a pass leaves is sorted, so the next
   pass finds at most as many runs as were left and leaves at most half as
   many, rounded up: the count below is exactly that worst case, 1 + ceil
   (log2 RUNS), which falling keys reach. A pass beyond it proves LESS
   inconsistent, as with <= for <, or a LESS that is always true, whose runs
   never come down to one. Taken from the first pass's count, the bound
   costs no call of LESS and no walk, where one from the list's length would.

   The passes are the only loop that LESS can keep going: each run search and
   each merge steps forward through a range fixed before it starts, one
   element a step, whatever LESS answers. */
static size_t
passes_needed (size_t runs)
{
  size_t passes = 1;
  for (size_t left = runs; left > 1; left = (left + 1) / 2)
    passes++;
  return passes;
}

void
list_sort (struct list *list, list_less_func *less, void *aux)
{
  size_t output_run_cnt;
  size_t passes = 0;
  size_t max_passes = 1; /* Until the first pass has counted its runs. */
  struct checkpoints a;
  struct checkpoints b;
  struct checkpoints orders[2];
  struct checkpoints *last_order = &orders[0];
  struct checkpoints *this_order = &orders[1];

  CHECK_NOT_NULL (list);
  CHECK_NOT_NULL (less);

  struct list_elem *end = &list->tail;
  struct recorder out;
  recorder_start (&out, last_order); /* Nothing known before the first pass. */
  /* Each pass merges neighbouring pairs of runs, until one run is left. */
  do
    {
      struct list_elem *a0;
      struct list_elem *a1b0;
      struct list_elem *b1;
      struct lookahead ahead;
      struct checkpoints *t;

      passes++;
      CHECK (passes <= max_passes);
      lookahead_start (&ahead, last_order);
      recorder_start (&out, this_order);
      output_run_cnt = 0;
      for (a0 = list->head.next; a0 != end; a0 = b1)
        {
          output_run_cnt++;
          lookahead_at (&ahead, a0);
          a1b0 = find_end_of_run (a0, end, less, aux, &a, &ahead);
          if (a1b0 == end)
            {
              recorder_skip (&out, a.length);
              break;
            }
          b1 = find_end_of_run (a1b0, end, less, aux, &b, &ahead);
          inplace_merge (a0, a1b0, b1, less, aux, &a, &b, &out);
        }
      t = last_order, last_order = this_order, this_order = t;
      if (passes == 1)
        max_passes = passes_needed (output_run_cnt);
    }
  while (output_run_cnt > 1);

  CHECK_AS (
      "is_sorted (list_begin (list), list_end (list), less, aux)",
      is_sorted (list_begin (list), list_end (list), less, aux, last_order));
}

void
list_insert_ordered (struct list *list, struct list_elem *elem,
                     list_less_func *less, void *aux)
{
  CHECK_NOT_NULL (list);
  CHECK_NOT_NULL (elem);
  CHECK_NOT_NULL (less);

  struct list_elem *e;
  for (e = list_begin (list); e != list_end (list); e = list_next (e))
    if (less (elem, e, aux))
      break;
  list_insert (e, elem);
}

void
list_unique (struct list *list, struct list *duplicates, list_less_func *less,
             void *aux)
{
  CHECK_NOT_NULL (list);
  CHECK_NOT_NULL (less);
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
        CHECK_NOT_NULL (less);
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
        CHECK_NOT_NULL (less);
        if (less (e, min, aux))
          min = e;
      }
  return min;
}
