/* Whom an object's permissions let in besides its user. The kernel grants
   an account that is not the owner what its named user entry allows, else
   what the entries of the groups it is in allow, else the bits for others;
   every entry but the owner's and the others' is cut by the mask, and the
   mode's group bits are that mask. So an object whose group bits do not
   allow a thing lets nobody but its owner and the others do it, whatever
   its ACL says, and the ACL is read only where they do: a shell that
   records line after line in an owner-only folder reads none. */
#include "permissions.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

/* The password database has one position for the whole process, which
   setpwent, getpwent and endpwent share, and the picker runs the rules on
   threads of its own: two walks at once would each skip the accounts the
   other read. getpwent_r shares the same position, and fgetpwent_r of
   /etc/passwd would not see the accounts that come from elsewhere (LDAP,
   sssd, systemd's), so the walks take turns. Constant-initialised, so that
   nothing runs at load. Each copy of these rules has its own lock:
   history.so keeps its copy hidden and walks only on the shell's thread, in
   a hook, while quorl's picker is closed, so that only a picker's reader
   that a hung file held up past the picker's close could walk beside it. */
static pthread_mutex_t accounts_walk = PTHREAD_MUTEX_INITIALIZER;

/* Whether an account other than USER has GID as its primary group. Each
   account is read once for the pair; a walk that fails partway counts as
   one that found such an account. */
static bool
primary_elsewhere (struct history_account_walk *walk, uid_t user, gid_t gid)
{
  if (walk->known && walk->user == user && walk->gid == gid)
    return walk->shared;
  int saved_errno = errno;
  bool shared = false;
  pthread_mutex_lock (&accounts_walk);
  setpwent ();
  errno = 0;
  for (struct passwd *account; !shared && (account = getpwent ()) != nullptr;
       errno = 0)
    shared = account->pw_gid == gid && account->pw_uid != user;
  if (errno != 0 && errno != ENOENT)
    shared = true;
  endpwent ();
  pthread_mutex_unlock (&accounts_walk);
  errno = saved_errno;
  *walk = { true, user, gid, shared };
  return shared;
}

/* A user private group, as Debian makes one for each account: the user's
   primary group, named as the user, that no other account is in, either as
   a member or as its own primary group. Where each user has one, a umask of
   002 makes group-writable folders that still nobody else may write. */
static bool
is_private_group (struct history_account_walk *walk, gid_t gid, uid_t user)
{
  char user_buffer[4096];
  char group_buffer[16384];
  struct passwd account, *found_account;
  struct group group, *found_group;
  if (getpwuid_r (user, &account, user_buffer, sizeof user_buffer,
                  &found_account)
          != 0
      || found_account == nullptr || account.pw_gid != gid)
    return false;
  if (getgrgid_r (gid, &group, group_buffer, sizeof group_buffer, &found_group)
          != 0
      || found_group == nullptr
      || strcmp (group.gr_name, account.pw_name) != 0)
    return false;
  for (char **member = group.gr_mem; *member != nullptr; member++)
    if (strcmp (*member, account.pw_name) != 0)
      return false;
  return !primary_elsewhere (walk, user, gid);
}

static bool
private_group_of (const struct history_object *o, uid_t user, gid_t gid,
                  struct history_group_answer *answer,
                  struct history_account_walk *walk)
{
  if (!answer->known || answer->dev != o->dev || answer->ino != o->ino
      || answer->gid != gid || answer->user != user)
    {
      bool is_private = is_private_group (walk, gid, user);
      *answer = { true, o->dev, o->ino, gid, user, is_private };
    }
  return answer->is_private;
}

/* The ACL of FD, or null: with *ERROR 0 when it has none beyond its mode
   (or its file system has no ACLs), else errno. A question of one system
   call comes first, since most objects that get here have none. */
static acl_t
access_acl (int fd, int *error)
{
  ssize_t size = fgetxattr (fd, "system.posix_acl_access", nullptr, 0);
  *error = size >= 0 || errno == ENODATA || errno == ENOTSUP ? 0 : errno;
  if (size < 0)
    return nullptr;
  acl_t acl = acl_get_fd (fd);
  *error = acl == nullptr ? errno : 0;
  return acl;
}

/* The ACL of O, as access_acl gives it. An O_PATH descriptor, which takes
   no extended attributes, is opened anew as "." of itself: the very folder
   it is, whatever is at its name by now. */
static acl_t
object_acl (const struct history_object *o, int *error)
{
  int fd = o->path_only
               ? openat (o->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
               : o->fd;
  *error = fd < 0 ? errno : 0;
  acl_t acl = fd >= 0 ? access_acl (fd, error) : nullptr;
  if (o->path_only && fd >= 0)
    close (fd);
  return acl;
}

static unsigned
perm_of (acl_entry_t entry)
{
  acl_permset_t set;
  if (acl_get_permset (entry, &set) != 0)
    return 0;
  return (acl_get_perm (set, ACL_READ) == 1 ? 4u : 0u)
         | (acl_get_perm (set, ACL_WRITE) == 1 ? 2u : 0u)
         | (acl_get_perm (set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

/* The user or group an entry names. */
static unsigned
qualifier_of (acl_entry_t entry)
{
  void *id = acl_get_qualifier (entry);
  unsigned value = id != nullptr ? *(const unsigned *) id : 0;
  acl_free (id);
  return value;
}

/* The first entry of ACL on O that lets an account other than USER and the
   owner do WANT, in *GRANT; false when there is none. The mask allows WANT,
   or the ACL would not have been read. */
static bool
acl_grant (acl_t acl, const struct history_object *o, uid_t user,
           unsigned want, struct history_group_answer *group,
           struct history_account_walk *walk, struct history_grant *grant)
{
  acl_entry_t entry;
  for (int more = acl_get_entry (acl, ACL_FIRST_ENTRY, &entry); more == 1;
       more = acl_get_entry (acl, ACL_NEXT_ENTRY, &entry))
    {
      acl_tag_t tag;
      unsigned perm = perm_of (entry);
      if (acl_get_tag_type (entry, &tag) != 0 || (perm & want) == 0)
        continue;
      unsigned id = tag == ACL_USER || tag == ACL_GROUP ? qualifier_of (entry)
                                                        : o->group;
      if (tag == ACL_USER && id != user && id != o->owner)
        *grant = { HISTORY_GRANT_ACL_USER, id, perm };
      else if (tag == ACL_GROUP
               && !private_group_of (o, user, id, group, walk))
        *grant = { HISTORY_GRANT_ACL_GROUP, id, perm };
      else if (tag == ACL_GROUP_OBJ
               && !private_group_of (o, user, id, group, walk))
        *grant = { HISTORY_GRANT_ACL_OWNING, id, perm };
      else
        continue;
      return true;
    }
  return false;
}

/* others_may for an object whose group bits allow WANT (BITS): its ACL,
   or without one, its group. */
static void
group_class_grant (const struct history_object *o, uid_t user, unsigned bits,
                   struct history_group_answer *group,
                   struct history_account_walk *walk,
                   struct history_grant *grant)
{
  int saved_errno = errno, error;
  acl_t acl = object_acl (o, &error);
  errno = saved_errno;
  if (acl != nullptr)
    {
      acl_grant (acl, o, user, bits, group, walk, grant);
      acl_free (acl);
    }
  else if (error != 0)
    *grant = { HISTORY_GRANT_ACL_UNKNOWN, (unsigned) error, 0 };
  else if (!private_group_of (o, user, o->group, group, walk))
    *grant = { HISTORY_GRANT_MODE, o->group, ((unsigned) o->mode >> 3) & 7 };
}

bool
others_may (const struct history_object *o, uid_t user, mode_t want,
            struct history_group_answer *group,
            struct history_account_walk *walk, struct history_grant *grant)
{
  *grant = { HISTORY_GRANT_NONE, 0, 0 };
  unsigned bits = (unsigned) want & 7;
  if ((o->mode & want) != 0)
    *grant = { HISTORY_GRANT_MODE, o->group, (unsigned) o->mode & 7 };
  else if ((((unsigned) o->mode >> 3) & bits) != 0)
    group_class_grant (o, user, bits, group, walk, grant);
  return grant->kind != HISTORY_GRANT_NONE;
}
