/* An intrusive doubly linked list: the links live inside the caller's records.

   A list holds two sentinels, head and tail, so that inserting and removing an
   element never needs the list itself, never tests for emptiness and never
   allocates. The library owns nothing: the list and every record are the
   caller's storage, and a record sits in at most one list per embedded
   list_elem.

       struct task { int priority; struct list_elem elem; };

       struct list tasks;
       list_init (&tasks);
       list_push_back (&tasks, &some_task.elem);
       for (struct list_elem *e = list_begin (&tasks); e != list_end (&tasks);
            e = list_next (e))
         {
           struct task *t = list_entry (e, struct task, elem);
           ...
         }

   Every precondition below is checked in every build, NDEBUG or not: a
   violation reports the condition through the C library's assertion facility
   and aborts. Besides its preconditions, each editing operation checks, in
   constant time, that the links it is about to rewrite agree with their
   neighbours, so that a double removal, an element inserted next to itself
   or an edit through a stale element aborts before it corrupts the list.

   Two mistakes pass the checks. An element inserted while it is still linked
   into another list is not caught, since a new record's links may hold
   anything and so cannot be read before an insert. A run given to
   list_splice whose LAST comes before its FIRST, or lies in another list, is
   not caught either, since finding out would take a walk and the splice
   takes constant time. */
#ifndef SRC_LIST_H
#define SRC_LIST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIST_API __attribute__ ((visibility ("default")))

struct list_elem
{
  struct list_elem *prev; /* Null only in a head sentinel. */
  struct list_elem *next; /* Null only in a tail sentinel. */
};

/* Must not be moved or copied once initialised: its elements point into it. */
struct list
{
  struct list_elem head;
  struct list_elem tail;
};

/* True when A orders strictly before B. AUX is the caller's, passed through. */
typedef bool list_less_func (const struct list_elem *a,
                             const struct list_elem *b, void *aux);

/* An empty list, for the definition of NAME, so that a list in static
   storage is ready before any code runs, without list_init:

       static struct list tasks = LIST_INITIALIZER (tasks); */
#define LIST_INITIALIZER(NAME)                                                \
  {                                                                           \
    { NULL, &(NAME).tail }, { &(NAME).head, NULL }                            \
  }

/* The record of type STRUCT whose member MEMBER is the list_elem ELEM. */
#define list_entry(ELEM, STRUCT, MEMBER)                                      \
  ((STRUCT *) (((char *) (ELEM)) - offsetof (STRUCT, MEMBER)))

/* Makes LIST empty; elements it held before are not touched. */
LIST_API void list_init (struct list *list);

/* A forward walk runs from list_begin while not list_end, stepping with
   list_next. */

/* The first element of LIST, or list_end when LIST is empty. */
LIST_API struct list_elem *list_begin (struct list *list);

/* The element after ELEM, which must be the head or an interior element; after
   the last element that is list_end. */
LIST_API struct list_elem *list_next (struct list_elem *elem);

/* The tail sentinel of LIST, where a forward walk stops. */
LIST_API struct list_elem *list_end (struct list *list);

/* A backward walk runs from list_rbegin while not list_rend, stepping with
   list_prev. */

/* The last element of LIST, or list_rend when LIST is empty. */
LIST_API struct list_elem *list_rbegin (struct list *list);

/* The element before ELEM, which must be an interior element or the tail;
   before the first element that is list_rend. */
LIST_API struct list_elem *list_prev (struct list_elem *elem);

/* The head sentinel of LIST, where a backward walk stops. */
LIST_API struct list_elem *list_rend (struct list *list);

/* The head sentinel of LIST, the same address as list_rend. */
LIST_API struct list_elem *list_head (struct list *list);

/* The tail sentinel of LIST, the same address as list_end. */
LIST_API struct list_elem *list_tail (struct list *list);

/* Links ELEM just before BEFORE, an interior element or a tail; ELEM must be
   neither BEFORE nor the element before it, and that element must link back
   to BEFORE. */
LIST_API void list_insert (struct list_elem *before, struct list_elem *elem);

/* Moves the run FIRST up to but not including LAST to just before BEFORE, in
   the same list or another; an empty run (FIRST == LAST) changes nothing, and
   otherwise BEFORE must be neither the run's first nor its final element, and
   the run's two ends and BEFORE must each be linked back by their outer
   neighbour (BEFORE deeper inside the run is not caught). */
LIST_API void list_splice (struct list_elem *before, struct list_elem *first,
                           struct list_elem *last);

/* list_insert at the front of LIST, with list_insert's conditions. */
LIST_API void list_push_front (struct list *list, struct list_elem *elem);

/* list_insert at the back of LIST, with list_insert's conditions: pushing the
   element that is already last aborts. */
LIST_API void list_push_back (struct list *list, struct list_elem *elem);

/* Unlinks ELEM, whose neighbours must both link back to it, and returns the
   element that followed it, so that a loop can remove as it walks; ELEM keeps
   its old links, so it still looks interior, but in_list is false for it and
   removing it again aborts. */
LIST_API struct list_elem *list_remove (struct list_elem *elem);

/* Removes the first element of LIST and returns it; aborts, as list_front
   does, when LIST is empty. */
LIST_API struct list_elem *list_pop_front (struct list *list);

/* Removes the last element of LIST and returns it; aborts, as list_back
   does, when LIST is empty. */
LIST_API struct list_elem *list_pop_back (struct list *list);

/* The first element of LIST; aborts when LIST is empty or that element does
   not link back to the head, as after the list was moved or copied. */
LIST_API struct list_elem *list_front (struct list *list);

/* The last element of LIST; aborts when LIST is empty or that element does not
   link back to the tail, as after the list was moved or copied. */
LIST_API struct list_elem *list_back (struct list *list);

/* The number of elements in LIST, counted by walking: linear time. */
LIST_API size_t list_size (struct list *list);

/* Whether LIST holds no element, in constant time. */
LIST_API bool list_empty (struct list *list);

/* True when a neighbour of ELEM links back to it; false for null, for a
   removed element whose neighbours have moved on, and for a never-linked
   record whose links are null. */
LIST_API bool in_list (struct list_elem *elem);

/* Reverses LIST in place. */
LIST_API void list_reverse (struct list *list);

/* Sorts LIST by LESS, stably and in place, without allocating.

   The sort checks every run it merges and its result, and it stops at the
   most passes that a consistent strict order can need (1 + ceil (log2 r)
   when its first pass leaves r runs), so a LESS that is not one aborts the
   program rather than leaving LIST half sorted or sorting for ever: LESS
   written as <= aborts on a list that holds two equal elements, and one
   that is always true on two elements or more. It calls LESS about three
   times as often as a bottom-up merge sort does, since each merge walks its
   two runs again to check them, but only 2(n-1) times on n elements that
   are already in order. */
LIST_API void list_sort (struct list *list, list_less_func *less, void *aux);

/* Inserts ELEM into LIST, which must be sorted by LESS, after every element
   that ELEM is not strictly less than. */
LIST_API void list_insert_ordered (struct list *list, struct list_elem *elem,
                                   list_less_func *less, void *aux);

/* Removes each element equal to the one kept before it (neither less than the
   other) and moves it to the back of DUPLICATES, in order, or only unlinks it
   when DUPLICATES is null; DUPLICATES must not be LIST itself. */
LIST_API void list_unique (struct list *list, struct list *duplicates,
                           list_less_func *less, void *aux);

/* The earliest of the greatest elements of LIST, or list_end when LIST is
   empty; LESS is needed only when LIST holds two elements or more. */
LIST_API struct list_elem *list_max (struct list *list, list_less_func *less,
                                     void *aux);

/* The earliest of the least elements of LIST, or list_end when LIST is empty;
   LESS is needed only when LIST holds two elements or more. */
LIST_API struct list_elem *list_min (struct list *list, list_less_func *less,
                                     void *aux);

#ifdef __cplusplus
}
#endif

#endif
