// Finding, loading and calling plug-ins: the shell's side of the descriptor.
#include "shell.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// dlopen searches the library path for a name without a slash; a plug-in
// named on the command line is a file.
std::string
as_file_path (const std::string &path)
{
  return path.find ('/') == std::string::npos ? "./" + path : path;
}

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

} // namespace

// What `quorl` with no plug-in loads: history.so beside this program, as in
// the build tree, or else the one in the installed plug-in folder. When
// neither is there, says which paths were tried.
std::optional<std::string>
default_plugin_path ()
{
  std::string self (4096, '\0');
  ssize_t n = readlink ("/proc/self/exe", self.data (), self.size ());
  if (n <= 0)
    return "history.so";
  self.resize (static_cast<size_t> (n));
  std::string folder = self.substr (0, self.rfind ('/') + 1);
  std::string beside = folder + "history.so";
  std::string installed = folder + PLUGIN_DIR_FROM_BIN "/history.so";
  if (is_file (beside))
    return beside;
  if (is_file (installed))
    return installed;
  std::fprintf (stderr,
                "quorl: no plug-in given, and the default one is missing: "
                "tried %s and %s\n",
                beside.c_str (), installed.c_str ());
  return std::nullopt;
}

std::optional<plugin>
load_plugin (const std::string &path)
{
  std::string file = as_file_path (path);
  if (!is_file (file))
    {
      std::fprintf (stderr, "quorl: %s: %s\n", path.c_str (),
                    std::strerror (errno));
      return std::nullopt;
    }
  void *handle = dlopen (file.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    {
      std::fprintf (stderr, "quorl: %s: not a loadable plug-in: %s\n",
                    path.c_str (), loader_reason (file).c_str ());
      return std::nullopt;
    }
  auto *descriptor = static_cast<plugin_descriptor *> (
      dlsym (handle, PLUGIN_DESCRIPTOR_SYMBOL));
  if (descriptor == nullptr)
    {
      std::fprintf (stderr, "quorl: %s: no quorl_module in it\n",
                    path.c_str ());
      return std::nullopt;
    }
  return plugin{ path, descriptor };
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
