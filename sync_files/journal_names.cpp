// What a sync folder's files are called.
#include "journal_names.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

// Makes the names under which a sync folder is laid out and finds the journals in a history's
// folder. The same key must always give the same name, or the side that writes and the side that
// reads would look in different folders.
std::string
hex (uint64_t n)
{
  char digits[17];
  std::snprintf (digits, sizeof digits, "%016llx", (unsigned long long) n);
  return digits;
}

std::string
folder_name_of (const std::string &key)
{
  std::string name;
  for (size_t i = 0; i < key.size (); i++)
    {
      unsigned char c = (unsigned char) key[i];
      // Letters and digits of ASCII whatever the locale, which differs from
      // one machine to the next.
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                   || (c >= '0' && c <= '9')
                   || (c != '\0' && std::strchr ("-_,+=@~", c));
      // The percent sign is not among the plain ones, so it becomes %25 and cannot be mistaken for
      // an escape: a/b gives a%2Fb, .x gives %2Ex.
      if (plain || (c == '.' && i > 0))
        name += (char) c;
      else
        {
          char escaped[4];
          std::snprintf (escaped, sizeof escaped, "%%%02X", c);
          name += escaped;
        }
    }
  // A cut name has 160 + 3 + 16 = 179 bytes. The hash is of the whole key, so long keys with the
  // same beginning still differ.
  if (name.size () > 200)
    name = name.substr (0, 160) + "%23"
           + hex (XXH3_64bits (key.data (), key.size ()));
  return name;
}

namespace
{

// Lower case only, as hex writes it.
bool
is_hex_id (std::string_view text)
{
  return text.size () == 16
         && text.find_first_not_of ("0123456789abcdef") == std::string::npos;
}

} // namespace

std::vector<journal_name>
journals_in (int fd)
{
  std::vector<journal_name> found;
  // closedir closes the descriptor it was given, so it gets a copy and FD stays open for the
  // caller.
  DIR *listing = fdopendir (dup (fd));
  if (listing == nullptr)
    return found;
  // The copy shares its offset with FD, which a listing before left at
  // the end.
  rewinddir (listing);
  while (const dirent *entry = readdir (listing))
    {
      std::string name = entry->d_name, lower = name;
      for (char &c : lower)
        c = c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
      // 16 digits and the 8 bytes of .journal make 24.
      if (name.size () == 24 && name.ends_with (".journal")
          && is_hex_id (name.substr (0, 16)))
        found.push_back ({ name, name.substr (0, 16), false });
      else if (name.size () > 16 && is_hex_id (name.substr (0, 16))
               && lower.find ("conflict") != std::string::npos)
        found.push_back ({ name, "", true });
    }
  closedir (listing);
  // readdir gives names in no set order; sorting makes the result the same each time.
  std::sort (found.begin (), found.end (),
             [] (const journal_name &a, const journal_name &b) {
               return a.name < b.name;
             });
  return found;
}
