/* Faults preloaded into quorl-history, each asked for by a variable of its
   environment; every call it does not ask to fail is the C library's.
   QUORL_TEST_FAIL_RENAME: a rename onto that name fails with EIO, as on a
   disk that gave up between two renames. QUORL_TEST_NO_EXCHANGE: an
   exchange of two names fails as on a file system that has none.
   QUORL_TEST_CUT_MAPPED: a sidecar is cut to nothing just after it is
   mapped, as another program may cut it, so that reading it faults.
   QUORL_TEST_FAIL_FDOPENDIR: a listing of a folder fails, as when memory
   is short. QUORL_TEST_OPEN_FDS: the descriptors the tool opened and left
   open are said on standard error as it exits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

__attribute__ ((visibility ("default"))) int
renameat (int old_folder, const char *old_name, int new_folder,
          const char *new_name)
{
  const char *failing = getenv ("QUORL_TEST_FAIL_RENAME");
  if (failing != NULL && strcmp (new_name, failing) == 0)
    {
      errno = EIO;
      return -1;
    }
  int (*real) (int, const char *, int, const char *)
      = (int (*) (int, const char *, int, const char *)) dlsym (RTLD_NEXT,
                                                                "renameat");
  return real (old_folder, old_name, new_folder, new_name);
}

__attribute__ ((visibility ("default"))) int
renameat2 (int old_folder, const char *old_name, int new_folder,
           const char *new_name, unsigned flags)
{
  if ((flags & RENAME_EXCHANGE) != 0 && getenv ("QUORL_TEST_NO_EXCHANGE"))
    {
      errno = EINVAL;
      return -1;
    }
  int (*real) (int, const char *, int, const char *, unsigned)
      = (int (*) (int, const char *, int, const char *, unsigned)) dlsym (
          RTLD_NEXT, "renameat2");
  return real (old_folder, old_name, new_folder, new_name, flags);
}

/* Whether FD is open on a file whose name ends in ".meta", into PATH. */
static int
is_sidecar (int fd, char *path, size_t room)
{
  char link[64];
  snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink (link, path, room - 1);
  if (length < 5)
    return 0;
  path[length] = '\0';
  return strcmp (path + length - 5, ".meta") == 0;
}

__attribute__ ((visibility ("default"))) void *
mmap (void *at, size_t length, int protection, int flags, int fd, off_t offset)
{
  /* Found once, before the tool's SIGBUS handler maps zeros through it. */
  static void *(*real) (void *, size_t, int, int, int, off_t);
  if (real == NULL)
    real = (void *(*) (void *, size_t, int, int, int, off_t)) dlsym (RTLD_NEXT,
                                                                     "mmap");
  void *mapped = real (at, length, protection, flags, fd, offset);
  char path[4096];
  if (mapped != MAP_FAILED && fd >= 0 && getenv ("QUORL_TEST_CUT_MAPPED")
      && is_sidecar (fd, path, sizeof path))
    truncate (path, 0);
  return mapped;
}

__attribute__ ((visibility ("default"))) DIR *
fdopendir (int fd)
{
  if (getenv ("QUORL_TEST_FAIL_FDOPENDIR"))
    {
      errno = ENOMEM;
      return NULL;
    }
  DIR *(*real) (int) = (DIR * (*) (int) ) dlsym (RTLD_NEXT, "fdopendir");
  return real (fd);
}

/* The descriptors open before the tool ran, of the first 1024. */
static char open_at_start[1024];

static int
is_open (int fd)
{
  return fcntl (fd, F_GETFD) >= 0;
}

__attribute__ ((constructor)) static void
note_open (void)
{
  for (int fd = 0; fd < 1024; fd++)
    open_at_start[fd] = (char) is_open (fd);
}

__attribute__ ((destructor)) static void
say_left_open (void)
{
  if (!getenv ("QUORL_TEST_OPEN_FDS"))
    return;
  for (int fd = 0; fd < 1024; fd++)
    if (!open_at_start[fd] && is_open (fd))
      fprintf (stderr, "left open: %d\n", fd);
}
