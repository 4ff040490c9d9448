/* Preloaded into a program under test, this ends it with SIGKILL just
   before its Nth call that changes a file (a write, a truncation, a sync, a
   rename, a link or a removal), N from QUORL_TEST_KILL_AT, so that a test
   can walk every point at which a run may be killed, one run each. The
   variables are taken out of the environment, so that the programs it
   starts run as they would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long calls_left = -1;

__attribute__ ((constructor)) static void
read_count (void)
{
  const char *count = getenv ("QUORL_TEST_KILL_AT");
  if (count != NULL)
    calls_left = atol (count);
  unsetenv ("QUORL_TEST_KILL_AT");
  unsetenv ("LD_PRELOAD");
}

static void
one_more (void)
{
  if (calls_left > 0 && --calls_left == 0)
    raise (SIGKILL);
}

#define NEXT(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))
/* The build hides what it does not name. */
#define SEEN __attribute__ ((visibility ("default")))

SEEN ssize_t
write (int fd, const void *bytes, size_t length)
{
  one_more ();
  return NEXT (write) (fd, bytes, length);
}

SEEN ssize_t
writev (int fd, const struct iovec *parts, int count)
{
  one_more ();
  return NEXT (writev) (fd, parts, count);
}

SEEN ssize_t
pwrite (int fd, const void *bytes, size_t length, off_t offset)
{
  one_more ();
  return NEXT (pwrite) (fd, bytes, length, offset);
}

SEEN ssize_t
pwrite64 (int fd, const void *bytes, size_t length, off_t offset)
{
  one_more ();
  return NEXT (pwrite64) (fd, bytes, length, offset);
}

SEEN int
ftruncate (int fd, off_t length)
{
  one_more ();
  return NEXT (ftruncate) (fd, length);
}

SEEN int
fsync (int fd)
{
  one_more ();
  return NEXT (fsync) (fd);
}

SEEN int
rename (const char *from, const char *to)
{
  one_more ();
  return NEXT (rename) (from, to);
}

SEEN int
renameat (int from_folder, const char *from, int to_folder, const char *to)
{
  one_more ();
  return NEXT (renameat) (from_folder, from, to_folder, to);
}

SEEN int
linkat (int from_folder, const char *from, int to_folder, const char *to,
        int flags)
{
  one_more ();
  return NEXT (linkat) (from_folder, from, to_folder, to, flags);
}

SEEN int
unlinkat (int folder, const char *name, int flags)
{
  one_more ();
  return NEXT (unlinkat) (folder, name, flags);
}
