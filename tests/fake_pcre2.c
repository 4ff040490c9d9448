/* A library by PCRE2's soname without PCRE2's calls in it, put first on
   LD_LIBRARY_PATH: the plug-in then cannot run the secrets' rules, and must
   keep out of its file a line they would have to check. */
int
fake_pcre2 (void)
{
  return 0;
}
