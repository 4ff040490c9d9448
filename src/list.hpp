/* The list library's face for C++: qlist::list<T, &T::link> holds records
   of type T linked through their qlist::hook member, with iterators and
   comparisons that are any callable. Header-only.

       struct task { int priority; qlist::hook link; };

       qlist::list<task, &task::link> tasks;
       tasks.push_back (some_task);
       tasks.sort ([] (const task &a, const task &b)
                   { return a.priority < b.priority; });
       tasks.erase (tasks.iterator_to (some_task));

   A qlist::hook is a list_elem that copying and assignment leave alone, so
   that std::swap, std::iter_swap, std::sort and plain assignment move the
   records' contents while their places in a list stay as they were. A list
   may also link a plain list_elem member, for records that C code shares;
   copying such a record copies its links, so no algorithm that copies or
   swaps records may touch them while they are linked.

   The edits are the C functions, or built from them, so a misuse aborts
   with the C library's own check. The iterators follow the links
   themselves, so that a walk costs what a hand-written loop costs; stepping
   one past either end still aborts, with a check of their own. A
   comparison may throw: the C function it runs under is let finish, with
   the list linked whole, before the exception goes on. Like the C struct,
   a list owns nothing: destroying one that still holds records leaves them
   as they are, and it never allocates.

   It needs C++17, g++ or clang on the Itanium C++ ABI, and glibc, whose
   assertion report the checks use; each is checked below. */
#ifndef SRC_LIST_HPP
#define SRC_LIST_HPP

#if __cplusplus < 201703L
#error "qlist/list.hpp needs C++17 or later"
#endif
#if !defined(__GNUC__)
#error "qlist/list.hpp needs g++ or clang"
#endif

#include "list.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>
#if __cplusplus >= 202002L
#include <ranges>
#endif

#if !defined(__GLIBC__)
#error "qlist/list.hpp reports failed checks through glibc's __assert_fail"
#endif

/* The C library's assertion report, declared here because <assert.h> hides it
   under NDEBUG, and these checks must stay in every build. */
extern "C" void __assert_fail (const char *assertion, const char *file,
                               unsigned int line,
                               const char *function) noexcept
    __attribute__ ((__noreturn__));

#define QLIST_CHECK(condition)                                                \
  ((condition) ? (void) 0                                                     \
               : __assert_fail (#condition, "list.hpp", __LINE__, __func__))

namespace qlist
{
/* The link to embed in a record: a list_elem, so the C functions take its
   address, whose links are null when made and which copying and assignment
   leave alone (a copy starts unlinked; the assigned-to keeps its place). */
struct hook : list_elem
{
  constexpr hook () noexcept : list_elem{ nullptr, nullptr } {}
  constexpr hook (const hook &) noexcept : hook () {}
  constexpr hook &operator= (const hook &) noexcept { return *this; }
};

static_assert (sizeof (hook) == sizeof (list_elem)
                   && std::is_standard_layout_v<hook>,
               "a hook must be laid out as a list_elem");

namespace detail
{
template <class Member>
struct member_traits
{
  static_assert (sizeof (Member) == 0,
                 "a list's member is &T::member, a qlist::hook or list_elem");
};

template <class C, class Link>
struct member_traits<Link C::*>
{
  static_assert (std::is_same_v<Link, hook> || std::is_same_v<Link, list_elem>,
                 "a list's member is &T::member, a qlist::hook or list_elem");
  using record = C;
  using link = Link;
};

/* The Itanium C++ ABI, which g++ and clang use on Linux, represents a pointer
   to a data member as the member's offset in bytes: reading it needs neither
   an object of type T nor offsetof's standard-layout rule. */
template <class C, class Link>
inline std::ptrdiff_t
member_offset (Link C::*member) noexcept
{
  static_assert (sizeof member == sizeof (std::ptrdiff_t),
                 "a data member pointer is not its offset on this ABI");
  std::ptrdiff_t offset;
  std::memcpy (&offset, &member, sizeof offset);
  return offset;
}

template <class T, class Link>
inline T *
record_at (const list_elem *elem, Link T::*member) noexcept
{
  return reinterpret_cast<T *> (
      const_cast<char *> (reinterpret_cast<const char *> (elem))
      - member_offset (member));
}

/* Nothing to put back after a comparison has thrown. */
struct no_undo
{
  void operator() () const noexcept {}
};

/* The answer a trampoline gives once its comparison has thrown, out of line
   and cold, so that the sort's hot path pays one untaken branch for it: a
   taken one there, in the cheapest comparisons, costs a tenth of the sort. */
template <bool Neutral>
__attribute__ ((cold, noinline)) bool
neutral_answer () noexcept
{
  return Neutral;
}
}

/* The record whose member is the link ELEM, as list_entry gives it, but
   checked: qlist::entry<&task::link> (e). */
template <auto Member>
inline typename detail::member_traits<decltype (Member)>::record *
entry (list_elem *elem) noexcept
{
  return detail::record_at (elem, Member);
}

template <auto Member>
inline const typename detail::member_traits<decltype (Member)>::record *
entry (const list_elem *elem) noexcept
{
  return detail::record_at (elem, Member);
}

template <class T, auto Member>
class list
{
  using traits = detail::member_traits<decltype (Member)>;
  static_assert (std::is_base_of_v<typename traits::record, T>,
                 "the member must be T's own or one of its base classes'");

  /* The member as one of T itself: a hook in a base class lies at the
     base's offset in T plus its own. */
  static constexpr typename traits::link T::*member = Member;

  static T *to_record (const list_elem *elem) noexcept
  {
    return detail::record_at (elem, member);
  }

  static list_elem *link_of (const T &r) noexcept
  {
    return const_cast<list_elem *> (
        static_cast<const list_elem *> (&(r.*member)));
  }

  /* An iterator holds an interior element or the tail sentinel, never the
     head: end () is the tail, and stepping back from the first element is
     refused. */
  template <class V>
  class basic_iterator
  {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V *;
    using reference = V &;

    basic_iterator () = default;

    /* An iterator turns into a const_iterator, not the other way round. */
    template <class U,
              class = std::enable_if_t<
                  std::is_same_v<const U, V> && !std::is_same_v<U, V>>>
    basic_iterator (const basic_iterator<U> &other) noexcept
      : elem (other.elem)
    {
    }

    reference operator* () const noexcept { return *to_record (elem); }

    pointer operator->() const noexcept { return to_record (elem); }

    basic_iterator &operator++ () noexcept
    {
      QLIST_CHECK (elem != nullptr && elem->next != nullptr);
      elem = elem->next;
      return *this;
    }

    basic_iterator operator++ (int) noexcept
    {
      basic_iterator before = *this;
      ++*this;
      return before;
    }

    basic_iterator &operator-- () noexcept
    {
      QLIST_CHECK (elem != nullptr && elem->prev != nullptr
                   && elem->prev->prev != nullptr);
      elem = elem->prev;
      return *this;
    }

    basic_iterator operator-- (int) noexcept
    {
      basic_iterator before = *this;
      --*this;
      return before;
    }

    friend bool operator== (const basic_iterator &a,
                            const basic_iterator &b) noexcept
    {
      return a.elem == b.elem;
    }

    friend bool operator!= (const basic_iterator &a,
                            const basic_iterator &b) noexcept
    {
      return a.elem != b.elem;
    }

  private:
    friend class list;
    template <class>
    friend class basic_iterator;

    explicit basic_iterator (list_elem *elem) noexcept : elem (elem) {}

    list_elem *elem = nullptr;
  };

  /* Hands a callable to the C functions through their aux, without copying
     it to the heap: it lives in the caller's frame for the whole call. */
  template <class Compare>
  static bool trampoline (const list_elem *a, const list_elem *b,
                          void *aux) noexcept
  {
    return std::invoke (*static_cast<Compare *> (aux), *to_record (a),
                        *to_record (b));
  }

#if __cpp_exceptions
  /* An exception must not unwind through the C frames: the first one is
     held here until the C function returns, and from then on every question
     gets NEUTRAL, an answer that lets that function finish with its checks
     met and the list linked whole. */
  template <class Compare>
  struct guarded
  {
    Compare &compare;
    std::exception_ptr thrown;
  };

  template <class Compare, bool Neutral>
  static bool guarded_trampoline (const list_elem *a, const list_elem *b,
                                  void *aux) noexcept
  {
    auto &g = *static_cast<guarded<Compare> *> (aux);
    if (g.thrown)
      return detail::neutral_answer<Neutral> ();
    try
      {
        return std::invoke (g.compare, *to_record (a), *to_record (b));
      }
    catch (...)
      {
        g.thrown = std::current_exception ();
        return Neutral;
      }
  }
#endif

  /* Runs CALL (less, aux), LESS asking COMPARE; a comparison that cannot
     throw goes straight through. What COMPARE threw is thrown again once
     CALL has returned, after UNDO. Each member picks its NEUTRAL: false
     where it lets a walk run on unchanged (sort: no run ends, no merge
     moves, every check holds; max and min), true where it ends a walk at
     once or keeps every record (insert_ordered, unique_by_order). */
  template <bool Neutral, class Compare, class Call,
            class Undo = detail::no_undo>
  static void with_less (Compare &compare, Call call,
                         [[maybe_unused]] Undo undo = {})
  {
#if __cpp_exceptions
    if constexpr (!std::is_nothrow_invocable_v<Compare &, const T &,
                                               const T &>)
      {
        guarded<Compare> g{ compare, nullptr };
        call (guarded_trampoline<Compare, Neutral>, &g);
        if (g.thrown)
          {
            undo ();
            std::rethrow_exception (g.thrown);
          }
      }
    else
#endif
      call (trampoline<Compare>, &compare);
  }

  template <class Compare>
  static constexpr void check_compare () noexcept
  {
    static_assert (
        std::is_invocable_r_v<bool, Compare &, const T &, const T &>,
        "compare must be callable as bool (const T &, const T &)");
  }

public:
  using value_type = T;
  using reference = T &;
  using const_reference = const T &;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using iterator = basic_iterator<T>;
  using const_iterator = basic_iterator<const T>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  /* Every member takes constant time unless it says otherwise, and checks
     what the C functions it calls check. */

  /* Empty, as list_init leaves a list, and constexpr, so that a constinit
     list in static storage is ready before any code runs. */
  constexpr list () noexcept : c{ { nullptr, &c.tail }, { &c.head, nullptr } }
  {
  }

  list (const list &) = delete;
  list &operator= (const list &) = delete;

  /* The records move over in constant time; OTHER is left empty. */
  list (list &&other) noexcept : list () { take (other); }

  /* Takes OTHER's records and drops its own, leaving them as they are. */
  list &operator= (list &&other) noexcept
  {
    if (this != &other)
      {
        list_init (&c);
        take (other);
      }
    return *this;
  }

  ~list () = default;

  /* The C list underneath, for the C functions. */
  [[nodiscard]] struct ::list *c_list () noexcept { return &c; }

  [[nodiscard]] iterator begin () noexcept { return iterator (c.head.next); }
  [[nodiscard]] iterator end () noexcept { return iterator (&c.tail); }
  [[nodiscard]] const_iterator begin () const noexcept { return cbegin (); }
  [[nodiscard]] const_iterator end () const noexcept { return cend (); }
  [[nodiscard]] const_iterator cbegin () const noexcept
  {
    return mutable_self ().begin ();
  }
  [[nodiscard]] const_iterator cend () const noexcept
  {
    return mutable_self ().end ();
  }
  [[nodiscard]] reverse_iterator rbegin () noexcept
  {
    return reverse_iterator (end ());
  }
  [[nodiscard]] reverse_iterator rend () noexcept
  {
    return reverse_iterator (begin ());
  }
  [[nodiscard]] const_reverse_iterator rbegin () const noexcept
  {
    return crbegin ();
  }
  [[nodiscard]] const_reverse_iterator rend () const noexcept
  {
    return crend ();
  }
  [[nodiscard]] const_reverse_iterator crbegin () const noexcept
  {
    return const_reverse_iterator (cend ());
  }
  [[nodiscard]] const_reverse_iterator crend () const noexcept
  {
    return const_reverse_iterator (cbegin ());
  }

  /* The position of R, a record that must be in this list, without a
     check: the member given the position checks it, as erase does.
     s_iterator_to needs no list at all. */
  [[nodiscard]] iterator iterator_to (T &r) noexcept
  {
    return s_iterator_to (r);
  }
  [[nodiscard]] const_iterator iterator_to (const T &r) const noexcept
  {
    return s_iterator_to (r);
  }
  [[nodiscard]] static iterator s_iterator_to (T &r) noexcept
  {
    return iterator (link_of (r));
  }
  [[nodiscard]] static const_iterator s_iterator_to (const T &r) noexcept
  {
    return const_iterator (link_of (r));
  }

  void push_front (T &r) noexcept { list_push_front (&c, link_of (r)); }
  void push_back (T &r) noexcept { list_push_back (&c, link_of (r)); }

  /* Both abort on an empty list and return the record they unlinked. */
  T &pop_front () noexcept { return *to_record (list_pop_front (&c)); }
  T &pop_back () noexcept { return *to_record (list_pop_back (&c)); }

  /* Both abort on an empty list. */
  T &front () noexcept { return *to_record (list_front (&c)); }
  T &back () noexcept { return *to_record (list_back (&c)); }
  const T &front () const noexcept { return mutable_self ().front (); }
  const T &back () const noexcept { return mutable_self ().back (); }

  /* Links R just before POS and returns its position. */
  iterator insert (const_iterator pos, T &r) noexcept
  {
    list_insert (pos.elem, link_of (r));
    return iterator (link_of (r));
  }

  /* Unlinks the record at POS, which must not be end (), and returns the
     position after it; the record keeps its old links, as list_remove
     leaves them. */
  iterator erase (const_iterator pos) noexcept
  {
    return iterator (list_remove (pos.elem));
  }

  /* Unlinks FIRST up to but not including LAST, one list_remove each, and
     returns LAST: linear in their distance. A LAST that does not follow
     FIRST runs into the tail, whose removal aborts. */
  iterator erase (const_iterator first, const_iterator last) noexcept
  {
    for (list_elem *e = first.elem; e != last.elem;)
      e = list_remove (e);
    return iterator (last.elem);
  }

  /* Unlinks every record, leaving each with null links as if never linked,
     one list_remove each: linear time. */
  void clear () noexcept
  {
    for (list_elem *e = c.head.next; e != &c.tail;)
      {
        list_elem *removed = e;
        e = list_remove (removed);
        *removed = list_elem{ nullptr, nullptr };
      }
  }

  /* Unlinks each record that PRED holds for, as erase does, and returns how
     many: one walk and one call of PRED a record. */
  template <class Predicate>
  size_type remove_if (Predicate pred)
  {
    static_assert (std::is_invocable_r_v<bool, Predicate &, T &>,
                   "pred must be callable as bool (T &)");
    size_type removed = 0;
    for (iterator it = begin (); it != end ();)
      if (std::invoke (pred, *it))
        {
          it = erase (it);
          removed++;
        }
      else
        ++it;
    return removed;
  }

  /* The splices move records in constant time, with list_splice's checks,
     to just before POS. This one moves FIRST up to but not including LAST,
     of this list or another, which must not hold POS. */
  void splice (const_iterator pos, const_iterator first,
               const_iterator last) noexcept
  {
    list_splice (pos.elem, first.elem, last.elem);
  }

  /* The same, OTHER naming the list that holds the run. */
  void splice (const_iterator pos, list &, const_iterator first,
               const_iterator last) noexcept
  {
    splice (pos, first, last);
  }

  /* All of OTHER, which must be another list; it is left empty. */
  void splice (const_iterator pos, list &other) noexcept
  {
    QLIST_CHECK (&other != this);
    list_splice (pos.elem, other.c.head.next, &other.c.tail);
  }

  /* The record at IT, of OTHER or this list; IT == POS changes nothing, and
     IT == end () aborts in list_next. */
  void splice (const_iterator pos, list &, const_iterator it) noexcept
  {
    list_elem *next = list_next (it.elem);
    if (pos.elem != it.elem && pos.elem != next)
      list_splice (pos.elem, it.elem, next);
  }

  /* Exchanges the two lists' records in constant time, three splices. */
  void swap (list &other) noexcept
  {
    if (this == &other)
      return;
    list held;
    held.take (*this);
    take (other);
    other.take (held);
  }

  friend void swap (list &a, list &b) noexcept { a.swap (b); }

  /* Counts by walking: linear time. */
  [[nodiscard]] size_type size () const noexcept
  {
    return list_size (&mutable_self ().c);
  }
  [[nodiscard]] bool empty () const noexcept { return c.head.next == &c.tail; }

  void reverse () noexcept { list_reverse (&c); }

  /* The comparisons below are any callable, COMPARE (a, b) true when A
     orders strictly before B, std::less<> (the records' <) when not given.
     A COMPARE that throws leaves every record linked, in some order, and
     the exception reaches the caller. */

  /* Stable, in place, without allocating: list_sort, O(n log n). A COMPARE
     that is not a consistent strict order, such as <= for <, aborts the
     program. */
  template <class Compare = std::less<>>
  void sort (Compare compare = {})
  {
    check_compare<Compare> ();
    with_less<false> (compare, [this] (list_less_func *less, void *aux) {
      list_sort (&c, less, aux);
    });
  }

  /* Links R after every record it does not order strictly before, in a
     list sorted by COMPARE, and returns its position: list_insert_ordered,
     one walk. A COMPARE that throws leaves R out of the list. */
  template <class Compare = std::less<>>
  iterator insert_ordered (T &r, Compare compare = {})
  {
    check_compare<Compare> ();
    list_elem *elem = link_of (r);
    with_less<true> (
        compare,
        [this, elem] (list_less_func *less, void *aux) {
          list_insert_ordered (&c, elem, less, aux);
        },
        [elem] { list_remove (elem); });
    return iterator (elem);
  }

  /* Moves OTHER's records into this list, both sorted by COMPARE, so that
     it is sorted, OTHER's after this list's equal ones, as
     std::list::merge does; OTHER is left empty, and merging a list with
     itself changes nothing. One walk of both, at most one comparison a
     record, each run of OTHER's records moved by one list_splice. That
     both are sorted is not checked. */
  template <class Compare = std::less<>>
  void merge (list &other, Compare compare = {})
  {
    check_compare<Compare> ();
    if (&other == this)
      return;
    for (iterator a = begin (); a != end () && !other.empty (); ++a)
      {
        iterator first = other.begin (), last = first;
        while (last != other.end ()
               && std::invoke (compare, std::as_const (*last),
                               std::as_const (*a)))
          ++last;
        splice (a, first, last);
      }
    splice (end (), other);
  }

  /* Unlinks each record that EQUAL, std::equal_to<> (the records' ==) when
     not given, finds equal to the record kept before it, as
     std::list::unique does, and returns how many: one walk, one call of
     EQUAL (kept, next) a neighbouring pair. The unlinked records keep their
     old links, or go, in order, to the back of DUPLICATES, which must not
     be this list. */
  template <class Equal = std::equal_to<>>
  size_type unique (Equal equal = {})
  {
    check_compare<Equal> ();
    return unique_into (equal, nullptr);
  }

  template <class Equal>
  size_type unique (Equal equal, list &duplicates)
  {
    check_compare<Equal> ();
    QLIST_CHECK (&duplicates != this);
    return unique_into (equal, &duplicates.c);
  }

  /* list_unique itself: a record is equal to the one kept before it when
     neither orders strictly before the other by COMPARE, at most two calls
     a neighbouring pair. */
  template <class Compare = std::less<>>
  void unique_by_order (Compare compare = {})
  {
    unique_by_order_into (compare, nullptr);
  }

  template <class Compare>
  void unique_by_order (Compare compare, list &duplicates)
  {
    unique_by_order_into (compare, &duplicates.c);
  }

  /* The earliest of the greatest (least) records by COMPARE, end () when
     empty: list_max (list_min), one walk. */
  template <class Compare = std::less<>>
  [[nodiscard]] iterator max (Compare compare = {})
  {
    check_compare<Compare> ();
    list_elem *found;
    with_less<false> (compare,
                      [this, &found] (list_less_func *less, void *aux) {
                        found = list_max (&c, less, aux);
                      });
    return iterator (found);
  }

  template <class Compare = std::less<>>
  [[nodiscard]] iterator min (Compare compare = {})
  {
    check_compare<Compare> ();
    list_elem *found;
    with_less<false> (compare,
                      [this, &found] (list_less_func *less, void *aux) {
                        found = list_min (&c, less, aux);
                      });
    return iterator (found);
  }

  template <class Compare = std::less<>>
  [[nodiscard]] const_iterator max (Compare compare = {}) const
  {
    return mutable_self ().max (std::move (compare));
  }

  template <class Compare = std::less<>>
  [[nodiscard]] const_iterator min (Compare compare = {}) const
  {
    return mutable_self ().min (std::move (compare));
  }

private:
  /* The C functions take a non-const list even where they only read it. */
  list &mutable_self () const noexcept { return const_cast<list &> (*this); }

  void take (list &other) noexcept
  {
    list_splice (&c.tail, other.c.head.next, &other.c.tail);
  }

  template <class Equal>
  size_type unique_into (Equal &equal, struct ::list *duplicates)
  {
    size_type removed = 0;
    if (empty ())
      return removed;
    for (iterator kept = begin (), next; (next = std::next (kept)) != end ();)
      if (std::invoke (equal, std::as_const (*kept), std::as_const (*next)))
        {
          list_remove (next.elem);
          if (duplicates != nullptr)
            list_push_back (duplicates, next.elem);
          removed++;
        }
      else
        kept = next;
    return removed;
  }

  template <class Compare>
  void unique_by_order_into (Compare &compare, struct ::list *duplicates)
  {
    check_compare<Compare> ();
    with_less<true> (compare,
                     [this, duplicates] (list_less_func *less, void *aux) {
                       list_unique (&c, duplicates, less, aux);
                     });
  }

  struct ::list c;
};
}

#if __cplusplus >= 202002L
/* size () walks the list, so ranges must not take it for a constant-time
   size. */
namespace std::ranges
{
template <class T, auto Member>
inline constexpr bool disable_sized_range<qlist::list<T, Member>> = true;
}
#endif

#undef QLIST_CHECK

#endif
