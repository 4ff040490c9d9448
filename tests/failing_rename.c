/* Put in LD_PRELOAD of quorl-history: a rename onto the name that
   QUORL_TEST_FAIL_RENAME gives fails with EIO, as on a disk that gave up
   between two renames; with QUORL_TEST_NO_EXCHANGE set, an exchange of two
   names fails as on a file system that has none. Every other rename is
   the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
