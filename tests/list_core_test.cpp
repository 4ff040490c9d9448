// The list core: sentinels, traversal at the ends, editing, splicing and
// membership, on hand-built lists whose every link and canary is checked.
#include "list_contracts.h"
#include "list_records.h"

#include <gtest/gtest-spi.h>

#include <cstring>

namespace
{

// The sentinels live inside the list object, so an empty list is closed by pointing them at each
// other: head.next is the tail, tail.prev is the head, and the two outer links are null.
TEST (ListCore, NewListIsEmptyWithClosedSentinels)
{
  list l;
  // Filling the object with a nonzero pattern first makes list_init prove that it writes all four
  // links. On zeroed memory, a forgotten null link would go unnoticed.
  std::memset (&l, 0x5a, sizeof l);
  list_init (&l);
  EXPECT_EQ (l.head.prev, nullptr);
  EXPECT_EQ (l.head.next, &l.tail);
  EXPECT_EQ (l.tail.prev, &l.head);
  EXPECT_EQ (l.tail.next, nullptr);
  // begin equals end and rbegin equals rend here, which is why a forward or backward loop over an
  // empty list makes no turn.
  EXPECT_EQ (list_begin (&l), &l.tail);
  EXPECT_EQ (list_end (&l), &l.tail);
  EXPECT_EQ (list_tail (&l), &l.tail);
  EXPECT_EQ (list_rbegin (&l), &l.head);
  EXPECT_EQ (list_rend (&l), &l.head);
  EXPECT_EQ (list_head (&l), &l.head);
  EXPECT_EQ (list_next (list_head (&l)), list_end (&l));
  EXPECT_EQ (list_prev (list_tail (&l)), list_rend (&l));
  EXPECT_EQ (list_size (&l), 0u);
  EXPECT_TRUE (list_empty (&l));
  // A sentinel counts as in a list even when the list holds no element.
  EXPECT_TRUE (in_list (list_head (&l)));
}

TEST (ListCore, StepsAtTheEndsReachTheSentinels)
{
  test_list t ({ 1, 2, 3 });
  list &l = t.l;
  list_elem *first = list_begin (&l);
  list_elem *last = list_rbegin (&l);
  EXPECT_EQ (list_next (list_head (&l)), first);
  EXPECT_EQ (list_prev (list_tail (&l)), last);
  EXPECT_EQ (list_next (last), list_end (&l));
  EXPECT_EQ (list_prev (first), list_rend (&l));
  EXPECT_EQ (list_front (&l), first);
  EXPECT_EQ (list_back (&l), last);
  EXPECT_EQ (rec (first)->key, 1);
  EXPECT_EQ (rec (last)->key, 3);
  EXPECT_EQ (list_size (&l), 3u);
  EXPECT_FALSE (list_empty (&l));
}

// The pushes build 1, then 1 2, then 0 1 2. The pops take 2, 0 and 1 and must return the very
// elements pushed, not just equal keys.
TEST (ListCore, PushAndPopAtBothEnds)
{
  test_list t;
  list &l = t.l;
  record &a = t.rs.make (1), &b = t.rs.make (2), &c = t.rs.make (0);
  list_push_front (&l, &a.elem);
  list_push_back (&l, &b.elem);
  list_push_front (&l, &c.elem);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 0, 1, 2 }));
  EXPECT_EQ (list_pop_back (&l), &b.elem);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 0, 1 }));
  EXPECT_EQ (list_pop_front (&l), &c.elem);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 1 }));
  EXPECT_EQ (list_pop_front (&l), &a.elem);
  EXPECT_TRUE (list_empty (&l));
  // Walking the emptied list as well shows that the last pop closed the sentinels up again.
  EXPECT_EQ (keys (&l), std::vector<int>{});
}

TEST (ListCore, InsertLinksJustBeforeItsTarget)
{
  test_list t ({ 1, 3 });
  list &l = t.l;
  record &two = t.rs.make (2), &four = t.rs.make (4), &zero = t.rs.make (0);
  // The target here is 3, the last element, so 2 lands between 1 and 3 and not at the end.
  list_insert (list_rbegin (&l), &two.elem);
  // The tail is a valid target, and inserting before it appends.
  list_insert (list_end (&l), &four.elem);
  list_insert (list_begin (&l), &zero.elem);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 0, 1, 2, 3, 4 }));
}

TEST (ListCore, RemoveReturnsTheFollowerAndLeavesStaleLinks)
{
  test_list t ({ 1, 2, 3 });
  list &l = t.l;
  list_elem *first = list_begin (&l);
  list_elem *middle = list_next (first);
  list_elem *last = list_next (middle);

  EXPECT_EQ (list_remove (middle), last);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 1, 3 }));
  // Still looks interior, pointing at its former neighbours.
  EXPECT_EQ (middle->prev, first);
  EXPECT_EQ (middle->next, last);
  // Both links of the removed element are still non-null, so testing them for null cannot give
  // this answer. What tells is that the neighbours no longer point back: first->next is now last.
  EXPECT_FALSE (in_list (middle));
  EXPECT_TRUE (in_list (first));
  EXPECT_TRUE (in_list (last));

  // The follower of the last element is the tail sentinel, not null, so a caller can compare the
  // result with list_end.
  EXPECT_EQ (list_remove (last), list_end (&l));
  EXPECT_FALSE (in_list (last));
  EXPECT_EQ (keys (&l), (std::vector<int>{ 1 }));
}

TEST (ListCore, RemoveWhileWalking)
{
  test_list t ({ 1, 2, 3, 4, 5, 6 });
  list &l = t.l;
  // The loop header has no step because the body supplies it: list_remove hands back the follower,
  // so the walk never steps from an element it has just unlinked. Removing 6 returns the tail,
  // which ends the loop.
  for (list_elem *e = list_begin (&l); e != list_end (&l);)
    e = rec (e)->key % 2 == 0 ? list_remove (e) : list_next (e);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 1, 3, 5 }));
}

TEST (ListCore, InListNeverFollowsANullLink)
{
  record never_linked;
  EXPECT_FALSE (in_list (nullptr));
  EXPECT_FALSE (in_list (&never_linked.elem));
  list l;
  list_init (&l);
  // Each sentinel has one null link, the tail's next and the head's prev, so in_list has to give
  // its answer from the other side.
  EXPECT_TRUE (in_list (list_tail (&l)));
  EXPECT_TRUE (in_list (list_head (&l)));
}

TEST (ListCore, InListSeesARemovedElementComeBack)
{
  test_list t ({ 1, 2 });
  list &l = t.l;
  list_elem *e = list_pop_front (&l);
  EXPECT_FALSE (in_list (e));
  // The popped element still carries stale links. Pushing it needs no reset in between, since
  // insertion gives it new ones.
  list_push_back (&l, e);
  EXPECT_TRUE (in_list (e));
  EXPECT_EQ (keys (&l), (std::vector<int>{ 2, 1 }));
}

TEST (ListCore, SpliceOfAnEmptyRunChangesNothing)
{
  test_list t ({ 1, 2, 3 });
  list &l = t.l;
  // The copy only keeps the two outer addresses for comparison. It cannot serve as a list, because
  // the elements still point at the sentinels of l.
  list before_copy = l;
  record &loose = t.rs.make (9);
  // With first == last nothing past before's check is looked at, even a
  // record that was never linked, or null.
  for (list_elem *x : { list_begin (&l), list_head (&l), list_end (&l),
                        &loose.elem, static_cast<list_elem *> (nullptr) })
    list_splice (list_next (list_begin (&l)), x, x);
  EXPECT_EQ (l.head.next, before_copy.head.next);
  EXPECT_EQ (l.tail.prev, before_copy.tail.prev);
  EXPECT_EQ (keys (&l), (std::vector<int>{ 1, 2, 3 }));
  // The unlinked record was passed as both first and last, so null links here show that the empty
  // splice wrote nothing into it.
  EXPECT_EQ (loose.elem.prev, nullptr);
  EXPECT_EQ (loose.elem.next, nullptr);
}

TEST (ListCore, SpliceWholeListOntoAnother)
{
  test_list a ({ 1, 2, 3 }), b ({ 7, 8 });
  // The run is half-open: first is moved and last is not. Passing the tail of a as last therefore
  // takes every element and leaves the sentinel behind.
  list_splice (list_end (&b.l), list_begin (&a.l), list_end (&a.l));
  EXPECT_TRUE (list_empty (&a.l));
  EXPECT_EQ (keys (&a.l), std::vector<int>{});
  EXPECT_EQ (keys (&b.l), (std::vector<int>{ 7, 8, 1, 2, 3 }));
}

TEST (ListCore, SpliceRunsWithinOneList)
{
  struct splice_case
  {
    const char *what;
    // The run covers first up to but not including last, so 1, 3 moves the records 1 and 2.
    int before, first, last; // indices into the records; -1 is the tail
    std::vector<int> expected;
  };
  // before may equal last: with 3, 1, 3 the run 1 2 already stands just before 3, and the order
  // stays as it was. With 4, 1, 3 it moves past 3, giving 0 3 1 2 4 5.
  const std::vector<splice_case> cases = {
    { "one element to the front", 0, 3, 4, { 3, 0, 1, 2, 4, 5 } },
    { "a run to the back", -1, 1, 3, { 0, 3, 4, 5, 1, 2 } },
    { "the tail run to the front", 0, 4, -1, { 4, 5, 0, 1, 2, 3 } },
    { "a run to just before itself ends", 3, 1, 3, { 0, 1, 2, 3, 4, 5 } },
    { "a run to just after itself", 4, 1, 3, { 0, 3, 1, 2, 4, 5 } },
  };
  for (const splice_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      // Keys equal record indices, so the expected keys can be read as positions in the starting
      // list. Each case gets a fresh list.
      test_list t ({ 0, 1, 2, 3, 4, 5 });
      auto at = [&] (int i) { return i < 0 ? list_end (&t.l) : t.elem (i); };
      list_splice (at (c.before), at (c.first), at (c.last));
      EXPECT_EQ (keys (&t.l), c.expected);
    }
}

TEST (ListCore, InitOfAFullListLeavesItsElementsAlone)
{
  test_list t ({ 1, 2, 3 });
  list &l = t.l;
  list_elem *first = list_begin (&l);
  list_elem *second = list_next (first);
  list_init (&l);
  EXPECT_TRUE (list_empty (&l));
  EXPECT_EQ (keys (&l), std::vector<int>{});
  // list_init resets only the sentinels. The old elements keep pointing at the head and at each
  // other, though the list no longer reaches them.
  EXPECT_EQ (first->prev, &l.head);
  EXPECT_EQ (first->next, second);
  EXPECT_EQ (second->prev, first);
}

TEST (ListCore, EntryFindsTheEnclosingRecord)
{
  struct task
  {
    // The array keeps the link away from the start of the struct, so list_entry must subtract the
    // member's offset. A plain cast of the link pointer would give the wrong address.
    char name[13];
    list_elem link;
    int priority;
  } t{ "compile", {}, 7 };
  list l;
  list_init (&l);
  list_push_back (&l, &t.link);
  task *back = list_entry (list_front (&l), task, link);
  EXPECT_EQ (back, &t);
  EXPECT_EQ (back->priority, 7);
}

// The canaries prove themselves: a write just past either end of a link is
// reported by the walk that every list test reads its results through.
TEST (ListRecords, WalkCatchesAStrayWriteNextToALink)
{
  test_list t ({ 1, 2, 3 });
  // Elements are counted from 0, so this damages the record with key 2 and the message names
  // element 1.
  t.rs.all[1].canary_after = 0;
  EXPECT_NONFATAL_FAILURE (walk (&t.l), "canary after the link of element 1");
  // EXPECT_NONFATAL_FAILURE wants exactly one failure, so this canary must be restored before the
  // next one is damaged.
  t.rs.all[1].canary_after = canary_after_link;
  // A single flipped bit is enough to be reported.
  t.rs.all[2].canary_before ^= 1;
  EXPECT_NONFATAL_FAILURE (walk (&t.l), "canary before the link of element 2");
  t.rs.all[2].canary_before = canary_before_link;
  EXPECT_EQ (keys (&t.l), (std::vector<int>{ 1, 2, 3 }));
}

// Every contract check of the core, each with the function that reports it.
constexpr const char *null_list = "list != ((void *)0)";
// The head may be stepped from but the tail may not; prev_ok is the mirror image. These strings
// must match the reported condition text exactly.
constexpr const char *next_ok = "is_head (elem) || is_interior (elem)";
constexpr const char *prev_ok = "is_interior (elem) || is_tail (elem)";
// The tail is allowed as a target, for appending. The head is not, since nothing may stand before
// it.
constexpr const char *before_ok = "is_interior (before) || is_tail (before)";
constexpr const char *null_elem = "elem != ((void *)0)";
constexpr const char *not_empty = "!list_empty (list)";

// The function named is the one whose check fires, which need not be the one called:
// list_push_back with a null element is reported by list_insert. The lambdas capture nothing
// because provoke is a plain function pointer, so each builds its own lists.
const contract_case core_contracts[] = {
  { "init_null", "list_init", null_list, [] { list_init (nullptr); } },
  { "begin_null", "list_begin", null_list, [] { list_begin (nullptr); } },
  { "end_null", "list_end", null_list, [] { list_end (nullptr); } },
  { "rbegin_null", "list_rbegin", null_list, [] { list_rbegin (nullptr); } },
  { "rend_null", "list_rend", null_list, [] { list_rend (nullptr); } },
  { "head_null", "list_head", null_list, [] { list_head (nullptr); } },
  { "tail_null", "list_tail", null_list, [] { list_tail (nullptr); } },
  { "next_null", "list_next", next_ok, [] { list_next (nullptr); } },
  { "next_of_tail", "list_next", next_ok,
    [] {
      list l;
      list_init (&l);
      list_next (list_end (&l));
    } },
  { "next_of_unlinked", "list_next", next_ok,
    [] {
      // Value-initialisation makes both links null, so the element passes neither as a head nor as
      // interior.
      list_elem e{};
      list_next (&e);
    } },
  { "prev_null", "list_prev", prev_ok, [] { list_prev (nullptr); } },
  { "prev_of_head", "list_prev", prev_ok,
    [] {
      list l;
      list_init (&l);
      list_prev (list_rend (&l));
    } },
  { "insert_before_head", "list_insert", before_ok,
    [] {
      list l;
      list_init (&l);
      list_elem e{};
      list_insert (list_head (&l), &e);
    } },
  { "insert_before_null", "list_insert", before_ok,
    [] { list_insert (nullptr, nullptr); } },
  { "insert_null", "list_insert", null_elem,
    [] {
      list l;
      list_init (&l);
      list_insert (list_end (&l), nullptr);
    } },
  { "push_back_null", "list_insert", null_elem,
    [] {
      list l;
      list_init (&l);
      list_push_back (&l, nullptr);
    } },
  { "push_front_null", "list_insert", null_elem,
    [] {
      list l;
      list_init (&l);
      list_push_front (&l, nullptr);
    } },
  { "push_back_null_list", "list_end", null_list,
    [] {
      // The list is looked up before anything is inserted, so list_end reports the null list and
      // list_insert is never reached.
      list_elem e{};
      list_push_back (nullptr, &e);
    } },
  { "push_front_null_list", "list_begin", null_list,
    [] {
      list_elem e{};
      list_push_front (nullptr, &e);
    } },
  // The target is checked even when the run is empty.
  { "splice_before_head", "list_splice", before_ok,
    [] {
      list l;
      list_init (&l);
      list_splice (list_head (&l), list_end (&l), list_end (&l));
    } },
  { "splice_before_checked_before_last", "list_splice", before_ok,
    [] {
      list a;
      list_init (&a);
      list_elem x{};
      list_push_back (&a, &x);
      // Both the target and last are bad here, and the report must name the target.
      list_splice (list_head (&a), &x, list_head (&a));
    } },
  { "splice_last_is_head", "list_prev", prev_ok,
    [] {
      list a, b;
      list_init (&a);
      list_init (&b);
      list_elem x{};
      list_push_back (&a, &x);
      // The report comes from list_prev because list_splice steps back from the exclusive last to
      // find the final element of the run, and a head has nothing before it.
      list_splice (list_end (&b), &x, list_head (&a));
    } },
  { "splice_first_is_head", "list_splice", "is_interior (first)",
    [] {
      list a, b;
      list_init (&a);
      list_init (&b);
      list_elem x{};
      list_push_back (&a, &x);
      list_splice (list_end (&b), list_head (&a), list_end (&a));
    } },
  { "splice_first_checked_before_last", "list_splice", "is_interior (first)",
    [] {
      list a, b;
      list_init (&a);
      list_init (&b);
      list_elem x{};
      list_push_back (&a, &x);
      list_splice (list_end (&b), list_head (&a), list_begin (&a));
    } },
  { "splice_last_before_first", "list_splice", "is_interior (last)",
    [] {
      list a, b;
      list_init (&a);
      list_init (&b);
      list_elem x{}, y{};
      list_push_back (&a, &x);
      list_push_back (&a, &y);
      // With the order x, y, the run is given as y up to x. Stepping back from x reaches the head,
      // which is not interior, so the reversed run is refused.
      list_splice (list_end (&b), &y, &x);
    } },
  // The integrity checks, after the ones above: each catches in constant
  // time an edit that would otherwise leave a cyclic or torn list.
  { "insert_before_itself", "list_insert", "elem != before",
    [] {
      test_list t ({ 1, 2 });
      list_insert (t.elem (1), t.elem (1));
    } },
  { "push_front_of_the_first", "list_insert", "elem != before",
    [] {
      test_list t ({ 1, 2 });
      list_push_front (&t.l, t.elem (0));
    } },
  { "insert_after_itself", "list_insert", "elem != before->prev",
    [] {
      test_list t ({ 1, 2 });
      // Element 0 already stands just before element 1. Linking it there again would take
      // before->prev, which is the element itself, as its own prev and make a cycle.
      list_insert (t.elem (1), t.elem (0));
    } },
  { "push_back_of_the_last", "list_insert", "elem != before->prev",
    [] {
      test_list t ({ 1, 2 });
      // The target is the tail and the last element is already tail.prev, so this is the same
      // mistake as insert_after_itself.
      list_push_back (&t.l, t.elem (1));
    } },
  { "insert_before_a_removed_element", "list_insert",
    "before->prev->next == before",
    [] {
      test_list t ({ 1, 2, 3 });
      list_remove (t.elem (1));
      // The removed element still points at element 0, but element 0 now points at element 2.
      // Linking beside it would tie the new record to a place outside the list.
      list_insert (t.elem (1), &t.rs.make (9).elem);
    } },
  { "splice_before_its_first", "list_splice", "before != first",
    [] {
      test_list t ({ 1, 2, 3 });
      list_splice (t.elem (0), t.elem (0), t.elem (2));
    } },
  { "splice_one_before_itself", "list_splice", "before != first",
    [] {
      test_list t ({ 1, 2, 3 });
      // In a run of one, the target is both the first and the final element. The check against
      // first comes earlier and reports.
      list_splice (t.elem (1), t.elem (1), t.elem (2));
    } },
  { "splice_before_its_final", "list_splice", "before != last",
    [] {
      test_list t ({ 1, 2, 3 });
      // In the condition, last is already the final element of the run: stepping back from element
      // 2 gives element 1, which is the target.
      list_splice (t.elem (1), t.elem (0), t.elem (2));
    } },
  { "splice_a_removed_first", "list_splice", "first->prev->next == first",
    [] {
      test_list t ({ 1, 2, 3 }), other;
      list_remove (t.elem (1));
      // Element 2's prev is now element 0, so the run would start at the removed element and
      // finish before it. The check on first catches this, as element 0's next is element 2.
      list_splice (list_end (&other.l), t.elem (1), t.elem (2));
    } },
  { "splice_after_a_stray_write", "list_splice", "last->next->prev == last",
    [] {
      test_list t ({ 1, 2, 3 }), other;
      t.elem (1)->next = t.elem (0); // the link of 2 overwritten
      // The final element is element 1, found through element 2's intact prev. Its overwritten
      // next leads to element 0, whose prev is the head and not element 1.
      list_splice (list_end (&other.l), t.elem (0), t.elem (2));
    } },
  { "splice_before_a_removed_element", "list_splice",
    "before->prev->next == before",
    [] {
      test_list t ({ 1, 2, 3 }), other ({ 7 });
      list_remove (t.elem (1));
      list_splice (t.elem (1), list_begin (&other.l), list_end (&other.l));
    } },
  { "remove_twice", "list_remove", "elem->prev->next == elem",
    [] {
      test_list t ({ 1, 2, 3 });
      list_remove (t.elem (1));
      // After the first removal element 0 points at element 2, so the stale prev link no longer
      // leads back here.
      list_remove (t.elem (1));
    } },
  { "pop_front_then_remove", "list_remove", "elem->prev->next == elem",
    [] {
      test_list t ({ 1, 2 });
      list_remove (list_pop_front (&t.l));
    } },
  { "remove_after_a_stray_write", "list_remove", "elem->next->prev == elem",
    [] {
      test_list t ({ 1, 2, 3 });
      t.elem (2)->prev = t.elem (0); // the link of 3 overwritten
      // The check on the prev side passes, since element 0 still points at element 1. Only the
      // next side shows the damage.
      list_remove (t.elem (1));
    } },
  { "front_of_a_copied_list", "list_front",
    "list->head.next->prev == &list->head",
    [] {
      test_list t ({ 1, 2 });
      list copy = t.l;
      // The copied head points at the first element, but that element's prev is still the head of
      // t.l. Popping through the copy would leave the original list's head pointing at an unlinked
      // element.
      list_pop_front (&copy);
    } },
  { "back_of_a_copied_list", "list_back",
    "list->tail.prev->next == &list->tail",
    [] {
      test_list t ({ 1, 2 });
      list copy = t.l;
      list_pop_back (&copy);
    } },
  { "remove_head", "list_remove", "is_interior (elem)",
    [] {
      list l;
      list_init (&l);
      list_remove (list_head (&l));
    } },
  { "remove_tail", "list_remove", "is_interior (elem)",
    [] {
      list l;
      list_init (&l);
      list_remove (list_tail (&l));
    } },
  { "remove_null", "list_remove", "is_interior (elem)",
    [] { list_remove (nullptr); } },
  { "front_empty", "list_front", not_empty,
    [] {
      list l;
      list_init (&l);
      list_front (&l);
    } },
  { "back_empty", "list_back", not_empty,
    [] {
      list l;
      list_init (&l);
      list_back (&l);
    } },
  { "pop_front_empty", "list_front", not_empty,
    [] {
      list l;
      list_init (&l);
      // list_pop_front gets its element through list_front, so the emptiness check there reports;
      // list_pop_back relies on list_back in the same way.
      list_pop_front (&l);
    } },
  { "pop_back_empty", "list_back", not_empty,
    [] {
      list l;
      list_init (&l);
      list_pop_back (&l);
    } },
  { "front_null", "list_begin", null_list, [] { list_front (nullptr); } },
  { "back_null", "list_begin", null_list, [] { list_back (nullptr); } },
  { "pop_front_null", "list_begin", null_list,
    [] { list_pop_front (nullptr); } },
  { "size_null", "list_begin", null_list, [] { list_size (nullptr); } },
  { "empty_null", "list_begin", null_list, [] { list_empty (nullptr); } },
};

// The entries' name fields become the test names, so they must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (ListCore, ContractTest,
                          testing::ValuesIn (core_contracts),
                          contract_case_name);

} // namespace
