// The rules' verdicts in plain words. The history walk, the changes and
// check all say why a history is refused, and say it alike.
#ifndef TOOL_VERDICTS_H
#define TOOL_VERDICTS_H

#include "place.h"
#include "rules.h"

#include <string>

// What the rules' VERDICT for P means, in a few plain words, with the owner,
// mode or kind of file it rests on. ERROR is errno as the rules left it.
std::string verdict_words (const place &p, history_verdict verdict, int error);

// Whether a history that is not there yet would be made at the first line
// typed; errno says why not.
bool would_make (const place &p, history_verdict verdict, int error);

// Who besides the user may read the history at P, by its mode or an ACL
// entry, in words; empty when nobody may. The plug-in uses such a history
// all the same: this is a warning, not a refusal.
std::string readers_words (const place &p);

#endif
