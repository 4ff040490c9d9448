/* The sidecar's lines written and read. The plug-in formats one record into
   a buffer of its own for every line typed, so writing allocates nothing;
   the programs beside it read a whole sidecar against the history's bytes,
   a million records in one pass, and trust only what still matches: each
   record's bytes are hashed where it points, and an entry between two
   records costs one search for its newline. */
#include "context.h"

#include "entries.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>
/* Compiled in, and so hidden in the plug-in like the rest of this
   library. */
#define XXH_INLINE_ALL
#include <xxhash.h>

uint32_t
history_context_hash (const char *bytes, size_t length)
{
  return XXH32 (bytes, length, 0);
}

namespace
{

/* A line being formatted into a bounded buffer; FULL once something did
   not fit. */
struct line_out
{
  char *at;
  char *end;
  bool full;
};

void
put (line_out *o, const char *bytes, size_t length)
{
  if (o->full || (size_t) (o->end - o->at) < length)
    {
      o->full = true;
      return;
    }
  memcpy (o->at, bytes, length);
  o->at += length;
}

void
put_char (line_out *o, char c)
{
  put (o, &c, 1);
}

void
put_decimal (line_out *o, uint64_t number)
{
  char digits[20];
  size_t count = 0;
  do
    {
      digits[sizeof digits - ++count] = (char) ('0' + number % 10);
      number /= 10;
    }
  while (number != 0);
  put (o, digits + sizeof digits - count, count);
}

const char hex_digits[] = "0123456789abcdef";

void
put_hex (line_out *o, uint64_t number, int width)
{
  char digits[16];
  for (int i = width - 1; i >= 0; i--)
    {
      digits[i] = hex_digits[number & 15];
      number >>= 4;
    }
  put (o, digits, (size_t) width);
}

/* A host or a folder as one word: "-" when unknown, and "-" itself, a
   backslash, the bytes up to the space and DEL escaped. */
void
put_word (line_out *o, const char *text, size_t length)
{
  if (text == nullptr || length == 0)
    {
      put_char (o, '-');
      return;
    }
  if (length == 1 && text[0] == '-')
    {
      put (o, "\\x2d", 4);
      return;
    }
  for (size_t i = 0; i < length; i++)
    {
      unsigned char c = (unsigned char) text[i];
      if (c == '\\')
        put (o, "\\\\", 2);
      else if (c <= ' ' || c == 0x7f)
        {
          char escape[4]
              = { '\\', 'x', hex_digits[c >> 4], hex_digits[c & 15] };
          put (o, escape, sizeof escape);
        }
      else
        put_char (o, (char) c);
    }
}

size_t
finished (const line_out *o, char *start)
{
  return o->full ? 0 : (size_t) (o->at - start);
}

} // namespace

size_t
format_context_header (char *out, size_t room)
{
  line_out o = { out, out + room, false };
  put (&o, HISTORY_CONTEXT_HEADER, sizeof HISTORY_CONTEXT_HEADER - 1);
  return finished (&o, out);
}

size_t
format_context_origin (char *out, size_t room, uint64_t label,
                       const struct history_origin *origin)
{
  line_out o = { out, out + room, false };
  put (&o, "C ", 2);
  put_decimal (&o, label);
  put_char (&o, ' ');
  if (origin->session != 0)
    put_hex (&o, origin->session, 16);
  else
    put_char (&o, '-');
  put_char (&o, ' ');
  put_word (&o, origin->host, origin->host_length);
  put_char (&o, ' ');
  put_word (&o, origin->folder, origin->folder_length);
  put_char (&o, '\n');
  return finished (&o, out);
}

size_t
format_context_record (char *out, size_t room,
                       const struct history_record *record)
{
  if (record->time_ms < 0)
    return 0;
  line_out o = { out, out + room, false };
  put (&o, "E ", 2);
  put_decimal (&o, record->offset);
  put_char (&o, ' ');
  put_decimal (&o, record->length);
  put_char (&o, ' ');
  put_hex (&o, record->hash, 8);
  put_char (&o, ' ');
  put_decimal (&o, (uint64_t) record->time_ms);
  put_char (&o, ' ');
  if (record->label != HISTORY_NO_LABEL)
    put_decimal (&o, record->label);
  else
    put_char (&o, '-');
  put_char (&o, '\n');
  return finished (&o, out);
}

bool
history_context_name (const char *file_name, char *out, size_t room)
{
  size_t length = strlen (file_name);
  size_t whole = length + sizeof HISTORY_CONTEXT_SUFFIX - 1;
  if (whole >= room || whole > NAME_MAX)
    return false;
  memcpy (out, file_name, length);
  memcpy (out + length, HISTORY_CONTEXT_SUFFIX, sizeof HISTORY_CONTEXT_SUFFIX);
  return true;
}

namespace
{

/* A block that grows by doubling; NO_MEMORY once a growth failed, and then
   it holds nothing more. */
struct growing
{
  char *bytes;
  size_t used;
  size_t capacity;
  bool no_memory;
};

bool
make_room (growing *g, size_t more)
{
  if (g->no_memory)
    return false;
  if (g->capacity - g->used >= more)
    return true;
  size_t capacity = g->capacity > 0 ? g->capacity : 256;
  while (capacity - g->used < more)
    capacity *= 2;
  char *bigger = (char *) realloc (g->bytes, capacity);
  if (bigger == nullptr)
    {
      g->no_memory = true;
      return false;
    }
  g->bytes = bigger;
  g->capacity = capacity;
  return true;
}

/* A sidecar's line read a field at a time; a field ends at a space, a
   newline or END. */
struct fields
{
  const char *at;
  const char *end;
};

bool
at_field_end (const fields *f)
{
  return f->at == f->end || *f->at == ' ' || *f->at == '\n';
}

bool
take_space (fields *f)
{
  if (f->at == f->end || *f->at != ' ')
    return false;
  f->at++;
  return true;
}

bool
take_dash (fields *f)
{
  if (f->at == f->end || *f->at != '-')
    return false;
  f->at++;
  if (at_field_end (f))
    return true;
  f->at--;
  return false;
}

/* At most 19 digits, which cannot overflow. */
bool
take_decimal (fields *f, uint64_t *number)
{
  uint64_t n = 0;
  const char *start = f->at;
  const char *stop = f->end - f->at > 19 ? f->at + 19 : f->end;
  for (; f->at < stop && (unsigned char) (*f->at - '0') <= 9; f->at++)
    n = n * 10 + (unsigned) (*f->at - '0');
  *number = n;
  return f->at > start && at_field_end (f);
}

/* Each byte's value as a lower-case hex digit, or -1: a record's hash is
   eight of them, and a branch for each, letter or digit, would be
   mispredicted half the time. */
struct hex_table
{
  signed char value[256];
};

constexpr hex_table
make_hex_table ()
{
  hex_table t = {};
  for (int c = 0; c < 256; c++)
    t.value[c] = (signed char) (c >= '0' && c <= '9'   ? c - '0'
                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : -1);
  return t;
}

constexpr hex_table hex_values = make_hex_table ();

int
hex_value (char c)
{
  return hex_values.value[(unsigned char) c];
}

/* Exactly WIDTH lower-case hex digits. */
bool
take_hex (fields *f, int width, uint64_t *number)
{
  if (f->end - f->at < width)
    return false;
  uint64_t n = 0;
  int bad = 0;
  for (int i = 0; i < width; i++)
    {
      int value = hex_value (f->at[i]);
      bad |= value;
      n = n << 4 | (uint64_t) (value & 15);
    }
  if (bad < 0)
    return false;
  f->at += width;
  *number = n;
  return at_field_end (f);
}

/* A word up to the next space or END, the line's newline. */
void
take_word (fields *f, const char **word, size_t *length)
{
  const char *start = f->at;
  const char *space
      = (const char *) memchr (start, ' ', (size_t) (f->end - start));
  f->at = space != nullptr ? space : f->end;
  *word = start;
  *length = (size_t) (f->at - start);
}

/* An origin as it is read, before the strings it names have settled. */
struct read_origin
{
  uint64_t label;
  uint64_t session;
  size_t host; /* where in the strings, when HOST_KNOWN */
  size_t host_length;
  size_t folder;
  size_t folder_length;
  bool host_known;
  bool folder_known;
};

/* Decodes WORD into G: "-" is no word, and so is an empty one, which no
   writer writes; false for an escape that is not one, or a NUL. */
bool
decode_word (const char *word, size_t length, growing *g, size_t *at,
             size_t *decoded, bool *known)
{
  *known = length > 0 && !(length == 1 && word[0] == '-');
  if (!*known)
    return true;
  if (!make_room (g, length))
    return false;
  *at = g->used;
  char *out = g->bytes + g->used;
  for (size_t i = 0; i < length; i++)
    {
      char c = word[i];
      if (c == '\\' && i + 1 < length && word[i + 1] == '\\')
        i++;
      else if (c == '\\')
        {
          int high = i + 3 < length && word[i + 1] == 'x'
                         ? hex_value (word[i + 2])
                         : -1;
          int low = high >= 0 ? hex_value (word[i + 3]) : -1;
          if (low < 0)
            return false;
          c = (char) (high << 4 | low);
          i += 3;
        }
      if (c == '\0')
        return false;
      *out++ = c;
    }
  *decoded = (size_t) (out - (g->bytes + g->used));
  g->used += *decoded;
  return true;
}

/* Reading a sidecar against its history. */
struct reader
{
  const char *history;
  size_t length;
  struct history_contexts *contexts;
  /* A line start, the entry there, and how far past it no newline is. */
  size_t cursor;
  size_t cursor_entry;
  size_t clear_to;
  /* Every line's start, made only when a record points back before the
     cursor. */
  size_t *starts;
  read_origin *origins;
  size_t origin_count;
  size_t origin_capacity;
  bool labels_ascending;
  growing strings;
  bool no_memory;
};

bool
index_lines (reader *r)
{
  size_t entries = r->contexts->entries;
  r->starts
      = (size_t *) malloc ((entries > 0 ? entries : 1) * sizeof *r->starts);
  if (r->starts == nullptr)
    {
      r->no_memory = true;
      return false;
    }
  size_t at = 0;
  for (size_t i = 0; i < entries; i++)
    {
      r->starts[i] = at;
      const char *newline
          = (const char *) memchr (r->history + at, '\n', r->length - at);
      at = newline != nullptr ? (size_t) (newline - r->history) + 1
                              : r->length;
    }
  return true;
}

/* The entry that starts at OFFSET, which is before the history's end, or
   SIZE_MAX when none starts there. The cursor only goes forward. */
size_t
entry_at (reader *r, size_t offset)
{
  if (offset >= r->cursor)
    {
      while (r->cursor < offset)
        {
          size_t from = r->clear_to > r->cursor ? r->clear_to : r->cursor;
          if (from >= offset)
            return SIZE_MAX;
          const char *newline
              = (const char *) memchr (r->history + from, '\n', offset - from);
          if (newline == nullptr)
            {
              r->clear_to = offset;
              return SIZE_MAX;
            }
          r->cursor = r->clear_to = (size_t) (newline - r->history) + 1;
          r->cursor_entry++;
        }
      return r->cursor_entry;
    }
  if (r->starts == nullptr && !index_lines (r))
    return SIZE_MAX;
  size_t low = 0, high = r->contexts->entries;
  while (low < high)
    {
      size_t middle = low + (high - low) / 2;
      if (r->starts[middle] < offset)
        low = middle + 1;
      else
        high = middle;
    }
  return low < r->contexts->entries && r->starts[low] == offset ? low
                                                                : SIZE_MAX;
}

/* The index of the origin labelled LABEL, or HISTORY_NO_ORIGIN; the latest
   of that label when a hand edit made two. */
uint32_t
find_origin (const reader *r, uint64_t label)
{
  size_t count = r->origin_count;
  if (count == 0)
    return HISTORY_NO_ORIGIN;
  if (r->origins[count - 1].label == label)
    return (uint32_t) (count - 1);
  if (!r->labels_ascending)
    {
      for (size_t i = count; i-- > 0;)
        if (r->origins[i].label == label)
          return (uint32_t) i;
      return HISTORY_NO_ORIGIN;
    }
  size_t low = 0, high = count;
  while (low < high)
    {
      size_t middle = low + (high - low) / 2;
      if (r->origins[middle].label < label)
        low = middle + 1;
      else
        high = middle;
    }
  return low < count && r->origins[low].label == label ? (uint32_t) low
                                                       : HISTORY_NO_ORIGIN;
}

/* A C line whose fields start at F. A line that cannot be read names no
   origin. */
void
read_origin_line (reader *r, fields *f)
{
  read_origin o = {};
  const char *host, *folder;
  size_t host_length, folder_length;
  if (!take_decimal (f, &o.label) || !take_space (f)
      || !(take_dash (f) || take_hex (f, 16, &o.session)) || !take_space (f))
    return;
  take_word (f, &host, &host_length);
  if (!take_space (f))
    return;
  take_word (f, &folder, &folder_length);
  size_t strings_used = r->strings.used;
  if (!decode_word (host, host_length, &r->strings, &o.host, &o.host_length,
                    &o.host_known)
      || !decode_word (folder, folder_length, &r->strings, &o.folder,
                       &o.folder_length, &o.folder_known)
      || r->origin_count == HISTORY_NO_ORIGIN)
    {
      r->strings.used = strings_used;
      r->no_memory |= r->strings.no_memory;
      return;
    }
  if (r->origin_count == r->origin_capacity)
    {
      size_t capacity = r->origin_capacity > 0 ? 2 * r->origin_capacity : 16;
      read_origin *bigger
          = (read_origin *) realloc (r->origins, capacity * sizeof *bigger);
      if (bigger == nullptr)
        {
          r->no_memory = true;
          return;
        }
      r->origins = bigger;
      r->origin_capacity = capacity;
    }
  if (r->origin_count > 0 && r->origins[r->origin_count - 1].label >= o.label)
    r->labels_ascending = false;
  r->origins[r->origin_count++] = o;
}

/* A record, as its fields say; DURATION 0 when it gives none. */
struct read_record
{
  uint64_t offset, length, hash, time, label, duration;
  bool labelled;
};

bool
read_record_fields (fields *f, read_record *e)
{
  if (!take_decimal (f, &e->offset) || !take_space (f)
      || !take_decimal (f, &e->length) || !take_space (f)
      || !take_hex (f, 8, &e->hash) || !take_space (f)
      || !take_decimal (f, &e->time) || e->time > (uint64_t) INT64_MAX
      || !take_space (f))
    return false;
  e->labelled = !take_dash (f);
  if (e->labelled && !take_decimal (f, &e->label))
    return false;
  /* What follows a duration, or stands in its place, is a later
     version's. */
  fields after = *f;
  if (!take_space (&after) || !take_decimal (&after, &e->duration))
    e->duration = 0;
  return true;
}

/* Gives the record E's context to the entries it covers, when it matches
   the bytes it points at; false when it does not. */
bool
align_record (reader *r, const read_record *e)
{
  if (e->offset >= r->length || e->length > r->length - e->offset)
    return false;
  size_t offset = (size_t) e->offset, end = offset + (size_t) e->length;
  if (end < r->length && r->history[end] != '\n')
    return false;
  size_t entry = entry_at (r, offset);
  if (entry == SIZE_MAX)
    return false;
  const char *bytes = r->history + offset;
  if (history_context_hash (bytes, (size_t) e->length) != e->hash)
    return false;
  /* A line typed with a newline inside is one record and several
     entries. */
  size_t newlines = 0;
  for (const char *at = bytes, *stop = r->history + end;
       (at = (const char *) memchr (at, '\n', (size_t) (stop - at)))
       != nullptr;
       at++)
    newlines++;
  struct history_context *of = r->contexts->of;
  if (of[entry].time_ms != HISTORY_NO_TIME)
    return false;
  uint32_t origin
      = e->labelled ? find_origin (r, e->label) : HISTORY_NO_ORIGIN;
  if (e->duration > 0 && r->contexts->durations == nullptr)
    {
      size_t entries = r->contexts->entries;
      r->contexts->durations
          = (uint64_t *) calloc (entries, sizeof (uint64_t));
      if (r->contexts->durations == nullptr)
        {
          r->no_memory = true;
          return true;
        }
    }
  for (size_t i = entry; i <= entry + newlines; i++)
    {
      of[i] = { (int64_t) e->time, origin };
      if (e->duration > 0)
        r->contexts->durations[i] = e->duration;
    }
  r->contexts->with_context += newlines + 1;
  if (entry == r->cursor_entry && end < r->length)
    {
      r->cursor = r->clear_to = end + 1;
      r->cursor_entry = entry + newlines + 1;
    }
  return true;
}

/* What the first line says: this version, another one, or another format
   altogether. *BODY is set past it. */
enum history_context_kind
read_header (const char *meta, size_t length, const char **body)
{
  const char *newline = (const char *) memchr (meta, '\n', length);
  const char *end = newline != nullptr ? newline : meta + length;
  *body = newline != nullptr ? newline + 1 : end;
  const char name[] = "quorl-history-meta ";
  size_t name_length = sizeof name - 1;
  fields f = { meta + name_length, end };
  uint64_t version;
  if ((size_t) (end - meta) < name_length
      || memcmp (meta, name, name_length) != 0 || !take_decimal (&f, &version)
      || !at_field_end (&f))
    return HISTORY_CONTEXT_FOREIGN;
  return version == 1 ? HISTORY_CONTEXT_READ : HISTORY_CONTEXT_FOREIGN;
}

/* The E line whose fields start at LINE, before END; *NEXT is set to the
   next line. False when it is not trusted. A record is read without a
   search for its newline first, since a million of them are most of a
   sidecar. */
bool
read_record_line (reader *r, const char *line, const char *end,
                  const char **next)
{
  fields f = { line, end };
  read_record e;
  bool read = read_record_fields (&f, &e);
  const char *newline
      = read && f.at < end && *f.at == '\n'
            ? f.at
            : (const char *) memchr (f.at, '\n', (size_t) (end - f.at));
  *next = newline != nullptr ? newline + 1 : end;
  return read && newline != nullptr && align_record (r, &e);
}

/* Reads the sidecar's lines from BODY up to END. */
void
read_lines (reader *r, const char *body, const char *end)
{
  struct history_contexts *c = r->contexts;
  for (const char *line = body; line < end && !r->no_memory;)
    {
      bool tagged = end - line >= 2 && line[1] == ' ';
      if (tagged && line[0] == 'E')
        {
          c->records++;
          c->misaligned += !read_record_line (r, line + 2, end, &line);
          continue;
        }
      const char *newline
          = (const char *) memchr (line, '\n', (size_t) (end - line));
      fields f = { line + 2, newline };
      if (tagged && line[0] == 'C' && newline != nullptr)
        read_origin_line (r, &f);
      line = newline != nullptr ? newline + 1 : end;
    }
}

/* The origins as the caller sees them, pointing into the settled
   strings. */
bool
settle_origins (reader *r)
{
  struct history_contexts *c = r->contexts;
  c->strings = r->strings.bytes;
  r->strings.bytes = nullptr;
  if (r->origin_count == 0)
    return true;
  c->origins = (struct history_origin *) malloc (r->origin_count
                                                 * sizeof *c->origins);
  if (c->origins == nullptr)
    return false;
  for (size_t i = 0; i < r->origin_count; i++)
    {
      const read_origin &o = r->origins[i];
      c->origins[i]
          = { o.session, o.host_known ? c->strings + o.host : nullptr,
              o.host_known ? o.host_length : 0,
              o.folder_known ? c->strings + o.folder : nullptr,
              o.folder_known ? o.folder_length : 0 };
    }
  c->origin_count = r->origin_count;
  return true;
}

} // namespace

bool
align_history_context (const char *meta, size_t meta_length,
                       const char *history, size_t history_length,
                       struct history_contexts *contexts)
{
  *contexts = {};
  contexts->entries = count_entries (history, history_length);
  contexts->of = (struct history_context *) malloc (
      (contexts->entries > 0 ? contexts->entries : 1) * sizeof *contexts->of);
  if (contexts->of == nullptr)
    {
      errno = ENOMEM;
      return false;
    }
  for (size_t i = 0; i < contexts->entries; i++)
    contexts->of[i] = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
  if (meta_length == 0)
    return true;
  const char *body;
  contexts->kind = read_header (meta, meta_length, &body);
  if (contexts->kind != HISTORY_CONTEXT_READ)
    return true;
  reader r = {};
  r.history = history;
  r.length = history_length;
  r.contexts = contexts;
  r.labels_ascending = true;
  read_lines (&r, body, meta + meta_length);
  bool settled = !r.no_memory && settle_origins (&r);
  free (r.starts);
  free (r.origins);
  free (r.strings.bytes);
  if (!settled)
    {
      free_history_contexts (contexts);
      errno = ENOMEM;
      return false;
    }
  return true;
}

namespace
{

/* An E line of a sidecar found by a look-up: where it starts and where the
   next line does, and the offset and length it gives, READ when they could
   be read; its other fields are read only for the record looked for. */
struct found_record
{
  size_t at, next;
  read_record e;
  bool read;
};

/* The E line of F, whose offset and length were read, read whole. */
bool
read_whole_record (const char *meta, found_record *f)
{
  fields whole = { meta + f->at + 2, meta + f->next - 1 };
  return read_record_fields (&whole, &f->e);
}

/* The first E line that starts at AT or after it, into *F (AT is any byte:
   a line that starts before it is passed over); false when there is none
   before LENGTH. A line without its newline is cut short, and not read. */
bool
next_record (const char *meta, size_t length, size_t body, size_t at,
             found_record *f)
{
  if (at > body && at < length && meta[at - 1] != '\n')
    {
      const char *newline
          = (const char *) memchr (meta + at, '\n', length - at);
      at = newline != nullptr ? (size_t) (newline - meta) + 1 : length;
    }
  while (at < length)
    {
      const char *line = meta + at;
      const char *newline = (const char *) memchr (line, '\n', length - at);
      size_t next
          = newline != nullptr ? (size_t) (newline - meta) + 1 : length;
      if (length - at >= 2 && line[0] == 'E' && line[1] == ' ')
        {
          fields fl
              = { line + 2, newline != nullptr ? newline : meta + length };
          *f = { at, next, {}, false };
          f->read = newline != nullptr && take_decimal (&fl, &f->e.offset)
                    && take_space (&fl) && take_decimal (&fl, &f->e.length);
          return true;
        }
      at = next;
    }
  return false;
}

/* As next_record, passing over the records that cannot be read, which give
   no entry context. */
bool
next_readable (const char *meta, size_t length, size_t body, size_t at,
               found_record *f)
{
  while (next_record (meta, length, body, at, f))
    {
      if (f->read)
        return true;
      at = f->next;
    }
  return false;
}

/* A look-up under way: the sidecar, the history, where the last one ended,
   the readable record before it, and the origins found so far. */
struct look_up
{
  const char *meta;
  size_t length, body;
  reader r;
  size_t at;
  found_record before;
  bool has_before;
  bool unordered; /* what was read is not as every writer leaves it */
};

/* The index among the origins of L of the C line labelled LABEL, which
   starts at that offset of the sidecar and before the record at RECORD, or
   HISTORY_NO_ORIGIN when no C line starts there; marks L unordered when
   the line there cannot be read or names another label. */
uint32_t
origin_at (look_up *l, uint64_t label, size_t record)
{
  for (size_t i = l->r.origin_count; i-- > 0;)
    if (l->r.origins[i].label == label)
      return (uint32_t) i;
  /* Not there, it was not stated, but by a hand edit. */
  size_t at = (size_t) label;
  if (label < l->body || at >= record || l->meta[at - 1] != '\n'
      || l->meta[at] != 'C' || l->meta[at + 1] != ' ')
    return HISTORY_NO_ORIGIN;
  const char *newline
      = (const char *) memchr (l->meta + at, '\n', record - at);
  fields f = { l->meta + at + 2, newline };
  size_t count = l->r.origin_count;
  read_origin_line (&l->r, &f);
  if (l->r.origin_count == count || l->r.origins[count].label != label)
    {
      l->unordered = true;
      return HISTORY_NO_ORIGIN;
    }
  return (uint32_t) count;
}

/* Reads L's records from AT on, at most LIMIT of them, up to the first
   whose offset is OFFSET or after it, into *F; true when there is one. The
   records passed over go before it; *AFTER is where the reading stopped. */
bool
scan_to (look_up *l, size_t at, uint64_t offset, size_t limit, found_record *f,
         size_t *after)
{
  for (size_t read = 0;
       read < limit && next_readable (l->meta, l->length, l->body, at, f);
       read++, at = f->next)
    {
      if (l->has_before && f->e.offset < l->before.e.offset)
        l->unordered = true;
      if (f->e.offset >= offset)
        {
          *after = f->at;
          return true;
        }
      l->before = *f;
      l->has_before = true;
    }
  *after = at < l->length && limit != SIZE_MAX ? at : l->length;
  return false;
}

/* Narrows the search for OFFSET from LOW, past a few records, to where its
   record is: a step that doubles until it is passed, then halves. */
size_t
narrow (look_up *l, size_t low, uint64_t offset)
{
  found_record f;
  size_t high = l->length;
  for (size_t step = 4096;; step *= 2)
    {
      if (low + step >= l->length
          || !next_readable (l->meta, l->length, l->body, low + step, &f))
        break;
      if (f.e.offset >= offset)
        {
          high = low + step;
          break;
        }
      l->before = f;
      l->has_before = true;
      low = f.next;
    }
  while (high - low > 4096)
    {
      size_t middle = low + (high - low) / 2;
      if (!next_readable (l->meta, l->length, l->body, middle, &f)
          || f.at >= high || f.e.offset >= offset)
        high = middle;
      else
        {
          l->before = f;
          l->has_before = true;
          low = f.next;
        }
    }
  return low;
}

/* The context of the entry at OFFSET, an entry's first byte, into *OF, and
   how long it ran into *DURATION: the record at that offset, found among
   the next few records after the last one looked up, as a search with many
   hits has them, or else by a search from there. */
void
look_up_entry (look_up *l, uint64_t offset, struct history_context *of,
               uint64_t *duration)
{
  *of = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
  *duration = 0;
  found_record f;
  size_t at = l->at;
  /* Records are about as long, byte for byte, as the lines they point at:
     a jump to a little short of where this one should be, by that ratio so
     far, passes over the records between without reading them. */
  if (l->has_before && l->before.e.offset + l->before.e.length + 1 < offset)
    {
      double ratio = (double) (l->before.next - l->body)
                     / (double) (l->before.e.offset + l->before.e.length + 1);
      size_t gap = (size_t) (0.75 * ratio
                             * (double) (offset - l->before.e.offset
                                         - l->before.e.length - 1));
      if (gap > 64 && at + gap < l->length
          && next_readable (l->meta, l->length, l->body, at + gap, &f)
          && f.e.offset < offset)
        at = f.at;
    }
  bool found = scan_to (l, at, offset, 32, &f, &at);
  if (!found && at < l->length)
    found = scan_to (l, narrow (l, at, offset), offset, SIZE_MAX, &f, &at);
  l->at = at;
  /* A record before that reaches this entry covers it, as a line typed
     with a newline inside does: align_history_context knows which of them
     counts. */
  if (l->has_before && l->before.e.offset + l->before.e.length >= offset)
    l->unordered = true;
  if (!found || f.e.offset != offset || l->unordered)
    return;
  found_record second;
  if (next_readable (l->meta, l->length, l->body, f.next, &second)
      && second.e.offset == offset)
    {
      l->unordered = true;
      return;
    }
  l->at = f.next;
  l->before = f;
  l->has_before = true;
  const char *history = l->r.history;
  size_t end = (size_t) (offset + f.e.length);
  if (!read_whole_record (l->meta, &f) || offset >= l->r.length
      || f.e.length > l->r.length - offset
      || (end < l->r.length && history[end] != '\n')
      || history_context_hash (history + offset, (size_t) f.e.length)
             != f.e.hash)
    return;
  uint32_t origin
      = f.e.labelled ? origin_at (l, f.e.label, f.at) : HISTORY_NO_ORIGIN;
  *of = { (int64_t) f.e.time, origin };
  *duration = f.e.duration;
}

} // namespace

bool
look_up_history_contexts (const char *meta, size_t meta_length,
                          const char *history, size_t history_length,
                          const uint64_t *offsets, size_t count,
                          struct history_contexts *found)
{
  *found = {};
  found->entries = count;
  found->of = (struct history_context *) malloc ((count > 0 ? count : 1)
                                                 * sizeof *found->of);
  found->durations
      = (uint64_t *) calloc (count > 0 ? count : 1, sizeof (uint64_t));
  if (found->of == nullptr || found->durations == nullptr)
    {
      free_history_contexts (found);
      errno = ENOMEM;
      return false;
    }
  for (size_t i = 0; i < count; i++)
    found->of[i] = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
  const char *body = meta;
  found->kind = meta_length == 0 ? HISTORY_CONTEXT_ABSENT
                                 : read_header (meta, meta_length, &body);
  if (found->kind != HISTORY_CONTEXT_READ)
    return true;
  look_up l = {};
  l.meta = meta;
  l.length = meta_length;
  l.body = l.at = (size_t) (body - meta);
  l.r.history = history;
  l.r.length = history_length;
  l.r.contexts = found;
  l.r.labels_ascending = true;
  for (size_t i = 0; i < count && !l.unordered && !l.r.no_memory; i++)
    {
      look_up_entry (&l, offsets[i], &found->of[i], &found->durations[i]);
      found->with_context += found->of[i].time_ms != HISTORY_NO_TIME;
    }
  bool settled = !l.unordered && !l.r.no_memory && settle_origins (&l.r);
  free (l.r.origins);
  free (l.r.strings.bytes);
  if (!settled)
    {
      free_history_contexts (found);
      errno = l.unordered ? EINVAL : ENOMEM;
      return false;
    }
  return true;
}

void
free_history_contexts (struct history_contexts *contexts)
{
  free (contexts->of);
  free (contexts->origins);
  free (contexts->strings);
  free (contexts->durations);
  *contexts = {};
}

namespace
{

/* Checks that OF and ORIGINS can be written for a history of ENTRIES
   entries. */
bool
writable (size_t history_entries, const struct history_context *of,
          size_t entries, size_t origin_count)
{
  if (history_entries != entries)
    return false;
  for (size_t i = 0; i < entries; i++)
    if (of[i].time_ms != HISTORY_NO_TIME
        && (of[i].time_ms < 0
            || (of[i].origin != HISTORY_NO_ORIGIN
                && of[i].origin >= origin_count)))
      return false;
  return true;
}

/* Appends to G one line that FORMAT writes in at most ROOM bytes. */
template <typename Format>
void
append_line (growing *g, size_t room, Format format)
{
  if (make_room (g, room))
    g->used += format (g->bytes + g->used, room);
}

/* Formats RECORD into the ROOM bytes at OUT, with DURATION after its
   label when it is known. */
size_t
format_record_lasting (char *out, size_t room,
                       const struct history_record *record, uint64_t duration)
{
  size_t length = format_context_record (out, room, record);
  if (length == 0 || duration == 0)
    return length;
  line_out o = { out + length - 1, out + room, false };
  put_char (&o, ' ');
  put_decimal (&o, duration);
  put_char (&o, '\n');
  return finished (&o, out);
}

} // namespace

bool
write_history_context (const char *history, size_t length,
                       const struct history_context *of, size_t entries,
                       const struct history_origin *origins,
                       size_t origin_count, char **bytes, size_t *bytes_length)
{
  return write_history_context_durations (history, length, of, nullptr,
                                          entries, origins, origin_count,
                                          bytes, bytes_length);
}

bool
write_history_context_durations (const char *history, size_t length,
                                 const struct history_context *of,
                                 const uint64_t *durations, size_t entries,
                                 const struct history_origin *origins,
                                 size_t origin_count, char **bytes,
                                 size_t *bytes_length)
{
  if (!writable (count_entries (history, length), of, entries, origin_count))
    {
      errno = EINVAL;
      return false;
    }
  uint64_t *labels = (uint64_t *) malloc ((origin_count > 0 ? origin_count : 1)
                                          * sizeof *labels);
  growing g = {};
  if (labels == nullptr)
    g.no_memory = true;
  for (size_t i = 0; i < origin_count && labels != nullptr; i++)
    labels[i] = HISTORY_NO_LABEL;
  append_line (&g, sizeof HISTORY_CONTEXT_HEADER, [] (char *out, size_t room) {
    return format_context_header (out, room);
  });
  const char *cursor = history, *end = history + length;
  struct history_line line;
  for (size_t i = 0; !g.no_memory && next_history_line (&cursor, end, &line);
       i++)
    {
      if (of[i].time_ms == HISTORY_NO_TIME)
        continue;
      uint64_t label = HISTORY_NO_LABEL;
      if (of[i].origin != HISTORY_NO_ORIGIN)
        {
          const struct history_origin *o = &origins[of[i].origin];
          if (labels[of[i].origin] == HISTORY_NO_LABEL)
            {
              labels[of[i].origin] = g.used;
              append_line (
                  &g,
                  HISTORY_ORIGIN_LINE_MAX (o->host_length, o->folder_length),
                  [&] (char *out, size_t room) {
                    return format_context_origin (out, room, g.used, o);
                  });
            }
          label = labels[of[i].origin];
        }
      struct history_record record
          = { (uint64_t) (line.text - history), line.length,
              history_context_hash (line.text, line.length), of[i].time_ms,
              label };
      uint64_t duration = durations != nullptr ? durations[i] : 0;
      append_line (&g, HISTORY_RECORD_LINE_MAX + HISTORY_DURATION_FIELD_MAX,
                   [&] (char *out, size_t room) {
                     return format_record_lasting (out, room, &record,
                                                   duration);
                   });
    }
  free (labels);
  if (g.no_memory)
    {
      free (g.bytes);
      errno = ENOMEM;
      return false;
    }
  *bytes = g.bytes;
  *bytes_length = g.used;
  return true;
}

/* Holds the file at WHERE for a read, as a merge's side when INPUT. */
static enum history_verdict
hold_for_read (const struct history_place *where, bool input, int lock,
               struct history_hold *hold)
{
  const struct history_request request = { *where, O_RDONLY, lock, false };
  return input ? hold_history_input (where, hold)
               : hold_history_file (&request, hold);
}

enum history_verdict
read_history_and_context (const struct history_place *where, bool input,
                          char **history, size_t *history_length, char **meta,
                          size_t *meta_length,
                          enum history_verdict *meta_verdict, int *meta_error)
{
  struct history_hold hold;
  enum history_verdict verdict = hold_for_read (where, input, LOCK_SH, &hold);
  if (verdict != HISTORY_OPENED)
    return verdict;
  if (!read_whole_file (hold.fd, history, history_length))
    {
      int saved = errno;
      release_history_file (&hold);
      errno = saved;
      return HISTORY_NO_FILE;
    }
  *meta = nullptr;
  *meta_length = 0;
  *meta_error = 0;
  char name[NAME_MAX + 1];
  struct history_place beside = *where;
  beside.file_name = name;
  struct history_hold sidecar;
  if (hold.linked)
    {
      *meta_verdict = HISTORY_NO_FILE;
      *meta_error = ENOENT;
    }
  else if (!history_context_name (
               where->file_name != nullptr ? where->file_name : HISTORY_NAME,
               name, sizeof name))
    {
      *meta_verdict = HISTORY_NO_FILE;
      *meta_error = ENAMETOOLONG;
    }
  else if ((*meta_verdict = hold_for_read (&beside, input, 0, &sidecar))
           != HISTORY_OPENED)
    *meta_error = errno;
  else
    {
      if (!read_whole_file (sidecar.fd, meta, meta_length))
        {
          *meta_verdict = HISTORY_NO_FILE;
          *meta_error = errno;
        }
      release_history_file (&sidecar);
    }
  release_history_file (&hold);
  return HISTORY_OPENED;
}
