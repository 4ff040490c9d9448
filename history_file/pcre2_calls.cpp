/* PCRE2 loaded on first use, by soname. A program that links PCRE2 itself
   gets the very library it already has. */
#include "pcre2_calls.h"

#include <dlfcn.h>

// One table for the whole process, filled by load and handed out by address; after a failed load
// it may be partly filled, and loaded keeps it from callers.
static struct pcre2_calls calls;
static bool tried;
static bool loaded;

// The slot's own type, taken from PCRE2's header, sets the cast.
template <typename call>
static bool
take (void *library, const char *name, call *slot)
{
  *slot = (call) dlsym (library, name);
  return *slot != nullptr;
}

static bool
load (void)
{
  void *library = dlopen ("libpcre2-8.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    return false;
  struct pcre2_calls *c = &calls;
  // The chain stops at the first name not found, leaving the later slots null.
  bool all
      = take (library, "pcre2_compile_8", &c->compile)
        && take (library, "pcre2_jit_compile_8", &c->jit_compile)
        && take (library, "pcre2_code_free_8", &c->code_free)
        && take (library, "pcre2_match_data_create_from_pattern_8",
                 &c->match_data_create)
        && take (library, "pcre2_match_data_free_8", &c->match_data_free)
        && take (library, "pcre2_match_context_create_8",
                 &c->match_context_create)
        && take (library, "pcre2_jit_stack_create_8", &c->jit_stack_create)
        && take (library, "pcre2_jit_stack_assign_8", &c->jit_stack_assign)
        && take (library, "pcre2_match_8", &c->match)
        && take (library, "pcre2_jit_match_8", &c->jit_match)
        && take (library, "pcre2_get_ovector_pointer_8", &c->ovector_pointer)
        && take (library, "pcre2_get_error_message_8", &c->error_message);
  // On success the handle stays open, since the table points into the library.
  if (!all)
    dlclose (library);
  return all;
}

const struct pcre2_calls *
pcre2_calls (void)
{
  if (!tried)
    {
      // Set whatever load returns, so a failure is not tried again.
      tried = true;
      loaded = load ();
    }
  return loaded ? &calls : nullptr;
}
