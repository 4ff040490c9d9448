// The input is a history file. What the plug-in loads from it and lists must
// equal a plain model of the format: one entry per line, an entry ends at its
// first NUL, a carriage return is kept, and a last line without a newline
// counts. Then every loaded text is recorded again through the raw-line hook,
// and a fresh start must load the file's entries followed by those texts,
// byte for byte, with the file grown by exactly those lines.
//
// The plug-in's source is compiled into this program, so that its file-local
// state is in reach: init_plugin makes it new for each input, and the harness
// frees the entries that the plug-in keeps, by design, until exit.
#include "history.cpp"
#include "plugin_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

int captured_stdout = -1;

void
fail (const char *what, const std::string &expected, const std::string &actual)
{
  std::fprintf (stderr, "history_file_fuzzer: %s\n--- expected (%zu bytes)\n",
                what, expected.size ());
  std::fwrite (expected.data (), 1, expected.size (), stderr);
  std::fprintf (stderr, "\n--- actual (%zu bytes)\n", actual.size ());
  std::fwrite (actual.data (), 1, actual.size (), stderr);
  std::abort ();
}

void
expect_equal (const char *what, const std::string &expected,
              const std::string &actual)
{
  if (expected != actual)
    fail (what, expected, actual);
}

std::vector<std::string>
model_entries (const std::string &file)
{
  std::vector<std::string> entries = harness::split_lines (file);
  for (std::string &e : entries)
    e = e.substr (0, e.find ('\0'));
  return entries;
}

std::string
expected_start (size_t count)
{
  return harness::banner + harness::loaded (count);
}

std::string
read_whole (const char *path)
{
  std::string bytes;
  int fd = open (path, O_RDONLY);
  if (fd < 0)
    return bytes;
  char chunk[1 << 14];
  ssize_t got;
  while ((got = read (fd, chunk, sizeof chunk)) > 0)
    bytes.append (chunk, static_cast<size_t> (got));
  close (fd);
  return bytes;
}

void
write_whole (const char *path, const uint8_t *data, size_t size)
{
  int fd = open (path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write (fd, data, size) != static_cast<ssize_t> (size))
    std::abort ();
  close (fd);
}

// What the plug-in printed since the last call.
std::string
take_stdout ()
{
  std::fflush (stdout);
  std::string bytes;
  char chunk[1 << 14];
  ssize_t got;
  off_t at = 0;
  while ((got = pread (captured_stdout, chunk, sizeof chunk, at)) > 0)
    {
      bytes.append (chunk, static_cast<size_t> (got));
      at += got;
    }
  if (ftruncate (captured_stdout, 0) != 0)
    std::abort ();
  return bytes;
}

std::string
list_history ()
{
  char name[] = "history";
  char *argv[] = { name, nullptr };
  struct plugin_command cmd = { argv };
  if (!quorl_module.builtin_hook (&cmd))
    std::abort ();
  return take_stdout ();
}

std::string
start_plugin ()
{
  if (!quorl_module.init_hook (nullptr))
    std::abort ();
  return take_stdout ();
}

// Loaded entries share the block of records and the block of text that the
// load kept; recorded ones have a record and a text each.
void
free_entries ()
{
  struct list_elem *e = list_begin (&cmdlist);
  for (size_t i = 0; i < loaded.count; i++)
    e = list_next (e);
  if (loaded.text != nullptr)
    munmap (loaded.text, loaded.capacity);
  if (loaded.records != nullptr)
    munmap (loaded.records, loaded.records_size);
  while (e != list_end (&cmdlist))
    {
      struct history_entry *entry = list_entry (e, struct history_entry, elem);
      e = list_next (e);
      free (entry->command);
      free (entry);
    }
}

// The plug-in works in its own directory, entered for each input and left
// again, because libFuzzer's corpus and artifact paths are relative to ours.
std::string work_dir;
int home_dir = -1;

void
remove_work_dir ()
{
  std::string dir = work_dir;
  unlink ((dir + "/plugins/.history").c_str ());
  rmdir ((dir + "/plugins").c_str ());
  unlink ((dir + "/stdout").c_str ());
  rmdir (dir.c_str ());
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  char dir[] = "/tmp/history-file-fuzzer-XXXXXX";
  if (mkdtemp (dir) == nullptr)
    std::abort ();
  work_dir = dir;
  home_dir = open (".", O_RDONLY | O_DIRECTORY);
  if (home_dir < 0 || mkdir ((work_dir + "/plugins").c_str (), 0700) != 0)
    std::abort ();
  std::atexit (remove_work_dir);
  // Appending, so that writes land at offset 0 again after each truncation.
  captured_stdout = open ((work_dir + "/stdout").c_str (),
                          O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
  std::fflush (stdout);
  if (captured_stdout < 0 || dup2 (captured_stdout, STDOUT_FILENO) < 0)
    std::abort ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string file (reinterpret_cast<const char *> (data), size);
  std::vector<std::string> entries = model_entries (file);
  if (chdir (work_dir.c_str ()) != 0)
    std::abort ();
  write_whole (HISTORY_FILE, data, size);

  expect_equal ("start-up messages", expected_start (entries.size ()),
                start_plugin ());
  expect_equal ("listing of the loaded file", harness::listing (entries),
                list_history ());

  std::string grown = file;
  if (!grown.empty () && grown.back () != '\n')
    grown += '\n';
  for (size_t i = 0; i < entries.size (); i++)
    {
      // The shell hands lines over with their newline; one without must do too.
      std::string line = entries[i] + (i % 2 == 0 ? "\n" : "");
      char *raw = line.data ();
      if (quorl_module.raw_cmdline_hook (&raw))
        std::abort ();
      grown += entries[i] + "\n";
    }
  std::vector<std::string> twice = entries;
  twice.insert (twice.end (), entries.begin (), entries.end ());
  expect_equal ("listing after recording", harness::listing (twice),
                list_history ());
  expect_equal ("file after recording", grown, read_whole (HISTORY_FILE));
  free_entries ();

  expect_equal ("start-up messages after a restart",
                expected_start (twice.size ()), start_plugin ());
  expect_equal ("listing after a restart", harness::listing (twice),
                list_history ());
  free_entries ();
  if (fchdir (home_dir) != 0)
    std::abort ();
  return 0;
}
