// Finding, loading and calling plug-ins: the shell's side of the descriptor.
#include "shell.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace
{

// The text of dlerror() without the file name it usually starts with.
std::string
loader_reason (const std::string &path)
{
  std::string reason = dlerror ();
  std::string prefix = path + ": ";
  if (reason.compare (0, prefix.size (), prefix) == 0)
    reason.erase (0, prefix.size ());
  return reason;
}

bool
is_file (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0;
}

// The folder quorl was started from, ending in '/', learnt from the kernel
// and never from the working folder, where anyone may have put a plug-in.
// Empty where /proc is missing, with the reason in WHY.
std::string
own_folder (std::string &why)
{
  std::error_code error;
  std::string self
      = std::filesystem::read_symlink ("/proc/self/exe", error).string ();
  if (error)
    {
      why = "quorl's own folder is unknown (/proc/self/exe: "
            + error.message () + ")";
      return "";
    }
  return self.substr (0, self.rfind ('/') + 1);
}

// A plug-in named without a slash, in FOLDER (quorl's own): beside quorl, as
// in the build tree, or else in the installed plug-in folder. Empty, with
// the paths tried in TRIED, when it is in neither.
std::string
find_plugin (const std::string &folder, const std::string &name,
             std::string &tried)
{
  std::string beside = folder + name;
  std::string installed = folder + PLUGIN_DIR_FROM_BIN "/" + name;
  if (is_file (beside))
    return beside;
  if (is_file (installed))
    return installed;
  tried = "tried " + beside + " and " + installed;
  return "";
}

} // namespace

// Where quorl cannot learn its own folder it starts without the default
// plug-in rather than look for one anywhere else.
bool
add_default_plugin (std::vector<std::string> &paths)
{
  std::string why;
  std::string folder = own_folder (why);
  if (folder.empty ())
    {
      std::fprintf (stderr,
                    "quorl: no plug-in given, and %s: starting without one\n",
                    why.c_str ());
      return true;
    }
  std::string path = find_plugin (folder, "history.so", why);
  if (path.empty ())
    {
      std::fprintf (stderr,
                    "quorl: no plug-in given, and the default one is missing: "
                    "%s\n",
                    why.c_str ());
      return false;
    }
  paths.push_back (path);
  return true;
}

std::optional<plugin>
load_plugin (const std::string &path)
{
  std::string file = path;
  std::string why;
  // dlopen would search the library path for a name without a slash, and the
  // working folder may hold anyone's code: such a name is one of quorl's own.
  if (path.find ('/') == std::string::npos)
    {
      std::string folder = own_folder (why);
      file = folder.empty () ? "" : find_plugin (folder, path, why);
    }
  if (file.empty ())
    {
      std::fprintf (stderr, "quorl: %s: no such plug-in: %s\n", path.c_str (),
                    why.c_str ());
      return std::nullopt;
    }
  if (!is_file (file))
    {
      std::fprintf (stderr, "quorl: %s: %s\n", file.c_str (),
                    std::strerror (errno));
      return std::nullopt;
    }
  void *handle = dlopen (file.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    {
      std::fprintf (stderr, "quorl: %s: not a loadable plug-in: %s\n",
                    file.c_str (), loader_reason (file).c_str ());
      return std::nullopt;
    }
  auto *descriptor = static_cast<plugin_descriptor *> (
      dlsym (handle, PLUGIN_DESCRIPTOR_SYMBOL));
  if (descriptor == nullptr)
    {
      std::fprintf (stderr, "quorl: %s: no quorl_module in it\n",
                    file.c_str ());
      return std::nullopt;
    }
  return plugin{ file, descriptor };
}

// Each plug-in gets its own copy of the shell's pointer, so none can move
// the line that the next one sees.
bool
consumed_by_plugin (const std::vector<plugin> &plugins, char *line)
{
  for (const plugin &p : plugins)
    {
      char *raw = line;
      if (p.descriptor->raw_cmdline_hook != nullptr
          && p.descriptor->raw_cmdline_hook (&raw))
        return true;
    }
  return false;
}

bool
handled_by_plugin (const std::vector<plugin> &plugins,
                   std::vector<char *> &argv)
{
  plugin_command command{ argv.data () };
  for (const plugin &p : plugins)
    if (p.descriptor->builtin_hook != nullptr
        && p.descriptor->builtin_hook (&command))
      return true;
  return false;
}
