// The rules' verdicts in plain words. The history walk, the changes and
// check all say why a history is refused, and say it alike.
#ifndef TOOL_VERDICTS_H
#define TOOL_VERDICTS_H

#include "place.h"
#include "rules.h"

#include <sys/stat.h>

#include <string>

// What the rules' VERDICT for P means, in a few plain words, with the owner,
// mode, ACL entry or kind of file it rests on. ERROR is errno as the rules
// left it; the names in the words are quoted as for the descriptor FD they
// go to.
std::string verdict_words (const place &p, history_verdict verdict, int error,
                           int fd);

// "mode 0644", as the words give a mode; "0644" alone.
std::string mode_words (mode_t mode);
std::string octal_mode (mode_t mode);

// The name of the group GID, or "gid N" when it has none.
std::string group_name (gid_t gid);

// Who besides the user may read the history at P, and by which permission,
// its mode or an ACL entry, in a few plain words, its name quoted as for the
// descriptor FD they go to; "" when nobody may.
std::string readers_words (const place &p, int fd);

// Whether a history that is not there yet would be made at the first line
// typed; errno says why not.
bool would_make (const place &p, history_verdict verdict, int error);

#endif
