// Bytes and libedit's characters, both ways, without a byte lost.
#include "typed_text.h"

#include <climits>
#include <cwchar>

namespace
{

// Where the bytes that start no character go: low surrogates, which
// mbrtowc never gives, as Python's surrogateescape and json's \udcXX have
// it.
constexpr wchar_t escaped_byte = 0xdc00;

bool
is_escaped_byte (wchar_t c)
{
  return c >= escaped_byte && c <= escaped_byte + 0xff;
}

} // namespace

size_t
take_character (const char *bytes, size_t length, bool more_may_come,
                wchar_t *c)
{
  std::mbstate_t state{};
  size_t taken = std::mbrtowc (c, bytes, length, &state);
  if (taken == static_cast<size_t> (-2) && more_may_come
      && length < MB_LEN_MAX)
    return 0;
  if (taken == static_cast<size_t> (-1) || taken == static_cast<size_t> (-2))
    {
      *c = escaped_byte + static_cast<unsigned char> (bytes[0]);
      return 1;
    }
  // A NUL byte is a character of one byte too.
  return taken == 0 ? 1 : taken;
}

std::wstring
wide_of (std::string_view bytes)
{
  std::wstring text;
  text.reserve (bytes.size ());
  for (size_t at = 0; at < bytes.size ();)
    {
      wchar_t c;
      at += take_character (bytes.data () + at, bytes.size () - at, false, &c);
      text += c;
    }
  return text;
}

std::string
bytes_of (std::wstring_view text)
{
  std::string bytes;
  bytes.reserve (text.size ());
  for (wchar_t c : text)
    {
      if (is_escaped_byte (c))
        {
          bytes += static_cast<char> (c - escaped_byte);
          continue;
        }
      char encoded[MB_LEN_MAX];
      std::mbstate_t state{};
      size_t length = std::wcrtomb (encoded, c, &state);
      // Every character came from bytes of this locale, which write it
      // back.
      if (length != static_cast<size_t> (-1))
        bytes.append (encoded, length);
    }
  return bytes;
}
