// The secrets command: the entries of one history, or of every history
// under a root, where the secrets' rules find a likely secret, each with
// its number, the rules' names and the entry with the secrets masked, so
// that the listing itself shows none of them.
#include "commands.h"
#include "histories.h"
#include "quoting.h"
#include "secret_lines.h"

#include <unistd.h>

namespace
{

// Lists the secrets of BYTES, each line after HOME and a tab when it is
// given; false when the rules cannot be run on a line. ANY tells whether
// one was listed.
bool
list_secrets (std::string_view bytes, const std::string &home, bool &any)
{
  return for_each_secret_line (bytes, "secrets", [&] (const secret_line &l) {
    any = true;
    if (!home.empty ())
      out (quoted_for (STDOUT_FILENO, home) + "\t");
    out_entry (l.number, rule_names (l), "\t");
    out (masked (l));
    out ("\n");
  });
}

// Every history under ROOT, in the order of their folders' names.
int
secrets_under (const std::string &given)
{
  std::string root;
  std::deque<found_history> keep;
  found_list histories;
  size_t missed;
  if (!histories_under (given, root, keep, histories, missed))
    return STATUS_NONE;
  bool any = false, sound = true, some = false;
  for (const found_history &f : histories)
    if (f.verdict == HISTORY_OPENED)
      {
        sound = list_secrets (f.history.view (), f.home, any) && sound;
        some = true;
      }
  if (!some)
    report (quoted_for (STDERR_FILENO, root), "no history under it");
  return some && sound && !any && missed == 0 ? STATUS_DONE : STATUS_NONE;
}

} // namespace

int
run_secrets (const arguments &args)
{
  walk_options w;
  for (const auto &[name, value] : args.options)
    walk_option (name, value, w);
  if (int status = walk_usage ("secrets", w, !args.operands.empty ());
      status != STATUS_DONE)
    return status;
  if (args.operands.size () > 1)
    return usage_error ("secrets", "one PATH at most");
  read_user_secret_rules ();
  if (w.all)
    return secrets_under (w.root);
  place p;
  block history;
  if (!locate (args.operands.empty () ? "." : args.operands[0], p)
      || !read_or_report (p, history))
    return STATUS_NONE;
  bool any = false;
  bool sound = list_secrets (history.view (), "", any);
  return sound && !any ? STATUS_DONE : STATUS_NONE;
}
