/* The list library's face for C++: qlist::list<T, &T::member> holds records
   of type T linked through their list_elem member, with iterators and
   comparisons that are any callable. Header-only, C++17.

       struct task { int priority; list_elem elem; };

       qlist::list<task, &task::elem> tasks;
       tasks.push_back (some_task);
       tasks.sort ([] (const task &a, const task &b)
                   { return a.priority < b.priority; });
       for (task &t : tasks)
         ...

   Every operation is the C function underneath, so misuse aborts with the C
   library's own check. Only the iterators read the links themselves, so that
   a walk costs what a hand-written loop costs; stepping one past either end
   still aborts, with a check of their own. Like the C struct, a list owns
   nothing: destroying one that still holds records leaves them as they are,
   and it never allocates. */
#ifndef QLIST_LIST_HPP
#define QLIST_LIST_HPP

#include "list.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>
#if __cplusplus >= 202002L
#include <ranges>
#endif

/* The C library's assertion report, declared here because <assert.h> hides it
   under NDEBUG, and these checks must stay in every build. */
extern "C" void __assert_fail (const char *assertion, const char *file,
                               unsigned int line,
                               const char *function) noexcept
    __attribute__ ((__noreturn__));

#define QLIST_CHECK(condition)                                                \
  ((condition)                                                                \
       ? (void) 0                                                             \
       : __assert_fail (#condition, __FILE_NAME__, __LINE__, __func__))

namespace qlist
{
namespace detail
{
template <class Hook>
struct hook_traits
{
  static_assert (sizeof (Hook) == 0,
                 "a list hook is a pointer to a list_elem member, &T::member");
};

template <class T>
struct hook_traits<list_elem T::*>
{
  using record = T;
};

/* The Itanium C++ ABI, which g++ and clang use on Linux, represents a pointer
   to a data member as the member's offset in bytes: reading it needs neither
   an object of type T nor offsetof's standard-layout rule. */
template <auto Member>
inline std::ptrdiff_t
hook_offset () noexcept
{
  static_assert (sizeof Member == sizeof (std::ptrdiff_t),
                 "a data member pointer is not its offset on this ABI");
  auto member = Member;
  std::ptrdiff_t offset;
  std::memcpy (&offset, &member, sizeof offset);
  return offset;
}
}

/* The record of type T whose member is the list_elem ELEM, as list_entry
   gives it, but checked: qlist::entry<&task::elem> (e). */
template <auto Member>
inline typename detail::hook_traits<decltype (Member)>::record *
entry (list_elem *elem) noexcept
{
  using record = typename detail::hook_traits<decltype (Member)>::record;
  return reinterpret_cast<record *> (reinterpret_cast<char *> (elem)
                                     - detail::hook_offset<Member> ());
}

template <auto Member>
inline const typename detail::hook_traits<decltype (Member)>::record *
entry (const list_elem *elem) noexcept
{
  using record = typename detail::hook_traits<decltype (Member)>::record;
  return reinterpret_cast<const record *> (
      reinterpret_cast<const char *> (elem) - detail::hook_offset<Member> ());
}

template <class T, list_elem T::*Member>
class list
{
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

    reference operator* () const noexcept { return *entry<Member> (elem); }

    pointer operator->() const noexcept { return entry<Member> (elem); }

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
     it to the heap: it lives in the caller's frame for the whole call. A
     compare that throws ends the program rather than unwind the C frames. */
  template <class Compare>
  static bool trampoline (const list_elem *a, const list_elem *b,
                          void *aux) noexcept
  {
    return std::invoke (*static_cast<Compare *> (aux), *entry<Member> (a),
                        *entry<Member> (b));
  }

  template <class Compare>
  static constexpr void check_compare () noexcept
  {
    static_assert (
        std::is_invocable_r_v<bool, Compare &, const T &, const T &>,
        "compare must be callable as bool (const T &, const T &)");
  }

  static list_elem *hook (T &record) noexcept { return &(record.*Member); }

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

  list () noexcept { list_init (&c); }

  list (const list &) = delete;
  list &operator= (const list &) = delete;

  /* The records move over in constant time; OTHER is left empty. */
  list (list &&other) noexcept
  {
    list_init (&c);
    take (other);
  }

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
  struct ::list *c_list () noexcept { return &c; }

  iterator begin () noexcept { return iterator (c.head.next); }
  iterator end () noexcept { return iterator (&c.tail); }
  const_iterator begin () const noexcept { return cbegin (); }
  const_iterator end () const noexcept { return cend (); }
  const_iterator cbegin () const noexcept { return mutable_self ().begin (); }
  const_iterator cend () const noexcept { return mutable_self ().end (); }
  reverse_iterator rbegin () noexcept { return reverse_iterator (end ()); }
  reverse_iterator rend () noexcept { return reverse_iterator (begin ()); }
  const_reverse_iterator rbegin () const noexcept { return crbegin (); }
  const_reverse_iterator rend () const noexcept { return crend (); }
  const_reverse_iterator crbegin () const noexcept
  {
    return const_reverse_iterator (cend ());
  }
  const_reverse_iterator crend () const noexcept
  {
    return const_reverse_iterator (cbegin ());
  }

  void push_front (T &record) noexcept { list_push_front (&c, hook (record)); }
  void push_back (T &record) noexcept { list_push_back (&c, hook (record)); }

  /* Both abort on an empty list and return the record they unlinked. */
  T &pop_front () noexcept { return *entry<Member> (list_pop_front (&c)); }
  T &pop_back () noexcept { return *entry<Member> (list_pop_back (&c)); }

  /* Both abort on an empty list. */
  T &front () noexcept { return *entry<Member> (list_front (&c)); }
  T &back () noexcept { return *entry<Member> (list_back (&c)); }
  const T &front () const noexcept { return mutable_self ().front (); }
  const T &back () const noexcept { return mutable_self ().back (); }

  /* Links RECORD just before POS and returns its position. */
  iterator insert (const_iterator pos, T &record) noexcept
  {
    list_insert (pos.elem, hook (record));
    return iterator (hook (record));
  }

  /* Unlinks the record at POS, which must not be end (), and returns the
     position after it. */
  iterator erase (const_iterator pos) noexcept
  {
    return iterator (list_remove (pos.elem));
  }

  /* Moves FIRST up to but not including LAST, of this list or another, to
     just before POS, which must not lie inside that run. */
  void splice (const_iterator pos, const_iterator first,
               const_iterator last) noexcept
  {
    list_splice (pos.elem, first.elem, last.elem);
  }

  /* Counts by walking: linear time. */
  size_type size () const noexcept { return list_size (&mutable_self ().c); }
  bool empty () const noexcept { return list_empty (&mutable_self ().c); }

  void reverse () noexcept { list_reverse (&c); }

  /* Stable, in place, without allocating; COMPARE is true when its first
     argument orders strictly before its second. A COMPARE that is not a
     consistent strict order, such as <= for <, aborts the program. */
  template <class Compare>
  void sort (Compare compare)
  {
    check_compare<Compare> ();
    list_sort (&c, trampoline<Compare>, &compare);
  }

  /* Links RECORD after every record it does not order strictly before, in a
     list sorted by COMPARE, and returns its position. */
  template <class Compare>
  iterator insert_ordered (T &record, Compare compare)
  {
    check_compare<Compare> ();
    list_insert_ordered (&c, hook (record), trampoline<Compare>, &compare);
    return iterator (hook (record));
  }

  /* Unlinks each record equal to the one kept before it, neither ordering
     before the other, and leaves it be, or appends it to DUPLICATES. */
  template <class Compare>
  void unique (Compare compare)
  {
    check_compare<Compare> ();
    list_unique (&c, nullptr, trampoline<Compare>, &compare);
  }

  template <class Compare>
  void unique (Compare compare, list &duplicates)
  {
    check_compare<Compare> ();
    list_unique (&c, &duplicates.c, trampoline<Compare>, &compare);
  }

  /* The earliest of the greatest (least) records; end () when empty. */
  template <class Compare>
  iterator max (Compare compare)
  {
    check_compare<Compare> ();
    return iterator (list_max (&c, trampoline<Compare>, &compare));
  }

  template <class Compare>
  iterator min (Compare compare)
  {
    check_compare<Compare> ();
    return iterator (list_min (&c, trampoline<Compare>, &compare));
  }

  template <class Compare>
  const_iterator max (Compare compare) const
  {
    return mutable_self ().max (std::move (compare));
  }

  template <class Compare>
  const_iterator min (Compare compare) const
  {
    return mutable_self ().min (std::move (compare));
  }

private:
  /* The C functions take a non-const list even where they only read it. */
  list &mutable_self () const noexcept { return const_cast<list &> (*this); }

  void take (list &other) noexcept
  {
    list_splice (list_end (&c), list_begin (&other.c), list_end (&other.c));
  }

  struct ::list c;
};
}

#if __cplusplus >= 202002L
/* size () walks the list, so ranges must not take it for a constant-time
   size. */
namespace std::ranges
{
template <class T, list_elem T::*Member>
inline constexpr bool disable_sized_range<qlist::list<T, Member>> = true;
}
#endif

#undef QLIST_CHECK

#endif
