// The fair floor of a start-up that keeps every line: the history file's
// bytes read into fresh memory laid out as the plug-in lays it out, the text
// in one block and a record a line in another, each block from mmap on a
// 2 MiB boundary with huge pages asked for where they are filled, and every
// page touched. No line is found: that is the loader's own work, and what a
// start-up costs beyond this floor.
//
//   layout_floor DIR LINES   in DIR, plugins/.history of LINES lines
#include "list.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

// What the plug-in keeps for each line.
struct entry
{
  char *command;
  list_elem elem;
};

constexpr size_t huge_page = size_t{ 2 } << 20;

uintptr_t
huge_page_ceil (uintptr_t address)
{
  return (address + huge_page - 1) & ~uintptr_t{ huge_page - 1 };
}

// SIZE bytes from the kernel on a huge page boundary, huge pages asked for
// the whole ones among them, and the small pages after those made resident
// in one call where POPULATE_ALL is false (the read fills the huge pages
// itself), or the whole of it where it is true. Null when memory is short.
char *
fresh_block (size_t size, bool populate_all)
{
  size_t length = huge_page_ceil (size);
  void *area = mmap (nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    return nullptr;
  char *block = reinterpret_cast<char *> (huge_page_ceil ((uintptr_t) area));
  size_t whole = size & ~(huge_page - 1);
  if (whole > 0)
    madvise (block, whole, MADV_HUGEPAGE);
  size_t page = static_cast<size_t> (sysconf (_SC_PAGESIZE));
  size_t from = populate_all ? 0 : whole;
  size_t rest = (size - from + page - 1) & ~(page - 1);
  if (rest > 0)
    madvise (block + from, rest, MADV_POPULATE_WRITE);
  return block;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 3 || chdir (argv[1]) != 0)
    return 2;
  size_t lines = std::strtoull (argv[2], nullptr, 10);
  int fd = open ("plugins/.history", O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat (fd, &st) != 0)
    return 1;
  // As the plug-in sizes its text: the file and a byte to spare.
  size_t capacity = static_cast<size_t> (st.st_size) + 2;
  char *text = fresh_block (capacity, false);
  char *records = fresh_block (lines * sizeof (entry) + 1, true);
  if (text == nullptr || records == nullptr)
    return 1;
  // The plug-in's piece: small enough to stay in the cache.
  const size_t piece = size_t{ 1 } << 18;
  size_t used = 0;
  ssize_t got;
  while ((got = read (fd, text + used,
                      piece < capacity - used ? piece : capacity - used))
         > 0)
    used += static_cast<size_t> (got);
  close (fd);
  std::printf ("%zu bytes, %zu records\n", used, lines);
  return got == 0 ? 0 : 1;
}
