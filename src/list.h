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
   and aborts. */
#ifndef LIST_H
#define LIST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIST_API __attribute__ ((visibility ("default")))

struct list_elem
  {
    struct list_elem *prev;     /* Null only in a head sentinel. */
    struct list_elem *next;     /* Null only in a tail sentinel. */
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

/* The record of type STRUCT whose member MEMBER is the list_elem ELEM. */
#define list_entry(ELEM, STRUCT, MEMBER) \
  ((STRUCT *) ((char *) (ELEM) - offsetof (STRUCT, MEMBER)))

/* Makes LIST empty. Elements it held before are not touched. */
LIST_API void list_init (struct list *list);

/* Forward walk: from list_begin while not list_end, stepping with list_next.
   list_begin of an empty list is list_end. ELEM must be the head or an
   interior element. */
LIST_API struct list_elem *list_begin (struct list *list);
LIST_API struct list_elem *list_next (struct list_elem *elem);
LIST_API struct list_elem *list_end (struct list *list);

/* Backward walk: from list_rbegin while not list_rend, stepping with
   list_prev. ELEM must be an interior element or the tail. */
LIST_API struct list_elem *list_rbegin (struct list *list);
LIST_API struct list_elem *list_prev (struct list_elem *elem);
LIST_API struct list_elem *list_rend (struct list *list);

/* The sentinels themselves: list_head is list_rend, list_tail is list_end. */
LIST_API struct list_elem *list_head (struct list *list);
LIST_API struct list_elem *list_tail (struct list *list);

/* Links ELEM just before BEFORE, an interior element or a tail. */
LIST_API void list_insert (struct list_elem *before, struct list_elem *elem);

/* Moves the run FIRST up to but not including LAST, of one list, to just
   before BEFORE, of the same list or another. BEFORE must not lie inside the
   run; that is not checked. An empty run (FIRST == LAST) changes nothing. */
LIST_API void list_splice (struct list_elem *before, struct list_elem *first,
                           struct list_elem *last);

LIST_API void list_push_front (struct list *list, struct list_elem *elem);
LIST_API void list_push_back (struct list *list, struct list_elem *elem);

/* Unlinks ELEM and returns the element that followed it, so that a loop can
   remove as it walks. ELEM keeps its old links: it still looks interior, but
   in_list is false for it. */
LIST_API struct list_elem *list_remove (struct list_elem *elem);

/* Both abort on an empty list. */
LIST_API struct list_elem *list_pop_front (struct list *list);
LIST_API struct list_elem *list_pop_back (struct list *list);
LIST_API struct list_elem *list_front (struct list *list);
LIST_API struct list_elem *list_back (struct list *list);

/* Counts by walking: linear time. */
LIST_API size_t list_size (struct list *list);
LIST_API bool list_empty (struct list *list);

/* True when a neighbour of ELEM links back to it. False for null, for a
   removed element whose neighbours have moved on, and for a never-linked
   record whose links are null. */
LIST_API bool in_list (struct list_elem *elem);

/* Reverses LIST in place. */
LIST_API void list_reverse (struct list *list);

/* Stable natural merge sort, in place, without allocating. Sorted input costs
   one pass. */
LIST_API void list_sort (struct list *list, list_less_func *less, void *aux);

/* Inserts ELEM into LIST, which must be sorted by LESS, after every element
   that ELEM is not strictly less than. */
LIST_API void list_insert_ordered (struct list *list, struct list_elem *elem,
                                   list_less_func *less, void *aux);

/* Removes each element equal to the one kept before it (neither less than the
   other). Removed elements go to the back of DUPLICATES, in order, or are only
   unlinked when DUPLICATES is null. */
LIST_API void list_unique (struct list *list, struct list *duplicates,
                           list_less_func *less, void *aux);

/* The earliest of the greatest (least) elements; list_end when LIST is empty.
   LESS is needed only when LIST holds two elements or more. */
LIST_API struct list_elem *list_max (struct list *list, list_less_func *less,
                                     void *aux);
LIST_API struct list_elem *list_min (struct list *list, list_less_func *less,
                                     void *aux);

#ifdef __cplusplus
}
#endif

#endif
