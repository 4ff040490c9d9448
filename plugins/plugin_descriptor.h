/* The record through which the quorl shell finds a plug-in's hooks.

   The shell reads it by layout, so the layout is the interface: 80 bytes of
   ten 8-byte slots on x86-64, pinned below. A plug-in exports one writable
   object of this type under the name quorl_module. */
#ifndef PLUGINS_PLUGIN_DESCRIPTOR_H
#define PLUGINS_PLUGIN_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shell's record of one command. A plug-in reads only the argument
   vector: null-terminated, argv[0] the command's name. */
struct plugin_command
{
  char **argv;
};

/* ARG is the shell's and may be anything. Returns true. */
typedef bool plugin_init_hook (void *arg);

/* LINE points at the shell's pointer to the raw line. True means the plug-in
   consumed the line and the shell must not run it. */
typedef bool plugin_raw_cmdline_hook (char **line);

/* True when the plug-in recognised and ran the command. */
typedef bool plugin_builtin_hook (struct plugin_command *cmd);

/* The name under which a plug-in exports its descriptor, for dlsym. */
#define PLUGIN_DESCRIPTOR_SYMBOL "quorl_module"

struct plugin_descriptor
{
  struct list_elem link; /* The shell's; a plug-in leaves it null. */
  int64_t host_value;    /* The shell's; a plug-in sets it to 10. */
  plugin_init_hook *init_hook;
  plugin_raw_cmdline_hook *raw_cmdline_hook;
  void *reserved_40; /* Zero. */
  plugin_builtin_hook *builtin_hook;
  void *reserved_56[3]; /* Zero. */
};

#ifdef __cplusplus
#define PLUGIN_DESCRIPTOR_ASSERT static_assert
#else
#define PLUGIN_DESCRIPTOR_ASSERT _Static_assert
#endif
PLUGIN_DESCRIPTOR_ASSERT (sizeof (struct plugin_descriptor) == 80, "size");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, link) == 0,
                          "link");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, host_value)
                              == 16,
                          "host_value");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, init_hook) == 24,
                          "init_hook");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, raw_cmdline_hook)
                              == 32,
                          "raw_cmdline_hook");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, reserved_40)
                              == 40,
                          "reserved_40");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, builtin_hook)
                              == 48,
                          "builtin_hook");
PLUGIN_DESCRIPTOR_ASSERT (offsetof (struct plugin_descriptor, reserved_56)
                              == 56,
                          "reserved_56");
#undef PLUGIN_DESCRIPTOR_ASSERT

#ifdef __cplusplus
}
#endif

#endif
