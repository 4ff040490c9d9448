/* PCRE2's calls, taken from the system's libpcre2-8.so.0 the first time a
   program asks for them rather than by the loader at every start: the
   plug-in needs them only once a user turns the secrets filter on, and a
   library mapped at start-up costs every shell that never does. */
#ifndef HISTORY_FILE_PCRE2_CALLS_H
#define HISTORY_FILE_PCRE2_CALLS_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

struct pcre2_calls
{
  decltype (&pcre2_compile_8) compile;
  decltype (&pcre2_jit_compile_8) jit_compile;
  decltype (&pcre2_code_free_8) code_free;
  decltype (&pcre2_match_data_create_from_pattern_8) match_data_create;
  decltype (&pcre2_match_data_free_8) match_data_free;
  decltype (&pcre2_match_context_create_8) match_context_create;
  decltype (&pcre2_jit_stack_create_8) jit_stack_create;
  decltype (&pcre2_jit_stack_assign_8) jit_stack_assign;
  decltype (&pcre2_match_8) match;
  decltype (&pcre2_jit_match_8) jit_match;
  decltype (&pcre2_get_ovector_pointer_8) ovector_pointer;
  decltype (&pcre2_get_error_message_8) error_message;
};

/* The calls, loaded on the first call by the library's soname, so that the
   loader looks only where the system keeps its libraries; null when it
   cannot be loaded, or lacks one of them, and on every later call too. */
const struct pcre2_calls *pcre2_calls (void);

#endif
