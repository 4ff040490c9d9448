/* Whom a folder's or a file's permissions let in besides its user: the
   mode's bits, the POSIX ACL as the kernel applies it, and whether a group
   is the user's own private group. The rules refuse what another account
   may write; quorl-history also says what another account may read. */
#ifndef HISTORY_FILE_PERMISSIONS_H
#define HISTORY_FILE_PERMISSIONS_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a folder or file is, as fstat or statx saw it. */
struct history_object
{
  int fd;         /* the object itself: opened, or an O_PATH descriptor of
                     a folder */
  bool path_only; /* FD is an O_PATH descriptor, which takes no extended
                     attributes */
  mode_t mode;
  uid_t owner;
  gid_t group;
  dev_t dev;
  ino_t ino;
};

/* What lets another account in. */
enum history_grant_kind
{
  HISTORY_GRANT_NONE,
  HISTORY_GRANT_MODE,       /* the bits for others, or for a group that is
                               not the user's own, with no ACL beyond them */
  HISTORY_GRANT_ACL_USER,   /* an ACL entry user:NAME:, NAME not the user's
                               nor the owner's */
  HISTORY_GRANT_ACL_GROUP,  /* an ACL entry group:NAME:, NAME not the user's
                               private group */
  HISTORY_GRANT_ACL_OWNING, /* the ACL entry group:: of the object's own
                               group, which is not the user's private one */
  HISTORY_GRANT_ACL_UNKNOWN /* the ACL is there but cannot be read (errno
                               in id) */
};

struct history_grant
{
  enum history_grant_kind kind;
  unsigned id;   /* the entry's user or group; the object's group for the
                    mode and group:: */
  unsigned perm; /* the entry's own bits, 4 read, 2 write, 1 search, before
                    the mask cuts them */
};

/* Whether GID is the private group of USER, found for the object DEV and
   INO, and asked again only for another object, group or user: a shell
   asks the same of the same folder on every line it records. */
struct history_group_answer
{
  bool known;
  dev_t dev;
  ino_t ino;
  gid_t gid;
  uid_t user;
  bool is_private;
};

/* Whether an account other than USER has GID as its primary group: the
   whole password database walked once, for the one group that can be the
   user's own. */
struct history_account_walk
{
  bool known;
  uid_t user;
  gid_t gid;
  bool shared;
};

/* True when an account other than USER, and other than the object's owner,
   may do WANT (S_IWOTH for write, S_IROTH for read) to O, and then *GRANT
   says through what: the first entry that allows it, as the mask leaves it.
   An ACL is looked for only where the mode's group bits, which show its
   mask, allow WANT, so an owner-only object costs no system call; a file
   system without ACLs has none. An ACL that cannot be read counts as one
   that lets others in. GROUP and WALK are the caller's, zero at first,
   and outlive the call. */
bool others_may (const struct history_object *o, uid_t user, mode_t want,
                 struct history_group_answer *group,
                 struct history_account_walk *walk,
                 struct history_grant *grant);

#ifdef __cplusplus
}
#endif

#endif
