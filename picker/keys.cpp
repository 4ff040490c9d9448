// Keys from the bytes a terminal sends: escape sequences by their syntax,
// named by what the terminal database says each key sends; control bytes by
// the picker's own bindings.
#include "terminal.h"

namespace
{

// The length of the escape sequence at the start of BYTES by its syntax
// (ESC [ parameters final, ESC O byte), 1 for an escape that starts none,
// or 0 while it is not complete.
size_t
sequence_length (std::string_view bytes)
{
  if (bytes.size () < 2)
    return 0;
  if (bytes[1] == 'O')
    return bytes.size () >= 3 ? 3 : 0;
  if (bytes[1] != '[')
    return 1;
  for (size_t i = 2; i < bytes.size (); i++)
    {
      unsigned char c = static_cast<unsigned char> (bytes[i]);
      if (c >= 0x40 && c <= 0x7e)
        return i + 1;
      if (c < 0x20 || c > 0x3f)
        return i; // not a sequence after all: take what came before
    }
  return 0;
}

key
control_key (unsigned char c)
{
  switch (c)
    {
    case '\r':
    case '\n':
      return key::enter;
    case '\t':
      return key::tab;
    case 0x03: // Ctrl-C
    case 0x07: // Ctrl-G
      return key::cancel;
    case 0x08:
    case 0x7f:
      return key::backspace;
    case 0x0e: // Ctrl-N
      return key::down;
    case 0x10: // Ctrl-P
      return key::up;
    case 0x12: // Ctrl-R
      return key::scope;
    case 0x15: // Ctrl-U
      return key::erase_query;
    case 0x17: // Ctrl-W
      return key::erase_word;
    case 0x1a: // Ctrl-Z
      return key::suspend;
    default:
      return key::none;
    }
}

} // namespace

key
decode_key (const terminal_caps &caps, std::string_view pending, bool alone,
            size_t &used)
{
  used = 0;
  if (pending.empty ())
    return key::none;
  unsigned char first = static_cast<unsigned char> (pending[0]);
  if (first != 0x1b)
    {
      used = 1;
      for (const auto &[sent, k] : caps.keys)
        if (sent.size () == 1 && sent[0] == pending[0])
          return static_cast<key> (k);
      return first >= 0x20 && first != 0x7f ? key::text : control_key (first);
    }
  size_t length = sequence_length (pending);
  if (length == 0)
    {
      if (!alone)
        return key::incomplete;
      used = pending.size () == 1 ? 1 : pending.size ();
      return pending.size () == 1 ? key::cancel : key::none;
    }
  used = length;
  if (length == 1)
    return key::cancel; // Esc, and then another key
  std::string_view sequence = pending.substr (0, length);
  for (const auto &[sent, k] : caps.keys)
    if (sequence == sent)
      return static_cast<key> (k);
  return key::none;
}
