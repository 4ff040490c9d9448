// A sync's files read and written whole through their descriptors.
#include "file_bytes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool
read_to_end (int fd, std::string &bytes)
{
  struct stat st;
  size_t at = bytes.size ();
  // One more byte than the size, so that the read which finds the end
  // needs no growth first.
  bytes.resize (at
                + (fstat (fd, &st) == 0 && st.st_size > 0
                       ? (size_t) st.st_size + 1
                       : 1 << 16));
  for (;;)
    {
      if (at == bytes.size ())
        bytes.resize (bytes.size () * 2);
      ssize_t got = read (fd, bytes.data () + at, bytes.size () - at);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        {
          bytes.resize (at);
          return got == 0;
        }
      at += (size_t) got;
    }
}

bool
read_exactly (int fd, void *into, size_t length, uint64_t offset)
{
  char *at = (char *) into;
  while (length > 0)
    {
      ssize_t got = pread (fd, at, length, (off_t) offset);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      at += got;
      length -= (size_t) got;
      offset += (uint64_t) got;
    }
  return true;
}

bool
write_whole (int fd, std::string_view bytes)
{
  while (!bytes.empty ())
    {
      ssize_t done = write (fd, bytes.data (), bytes.size ());
      if (done < 0 && errno == EINTR)
        continue;
      if (done <= 0)
        return false;
      bytes.remove_prefix ((size_t) done);
    }
  return true;
}
