// The built history.so as the shell and the dynamic loader see it: the exact
// set of names it exports, no library name of its own, the descriptor's
// place and bytes, and no code of its own that runs when it is loaded.
#include "plugin_descriptor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// An ELF file read whole into memory: its segments, and its sections by name.
struct elf_file
{
  // The pointers handed out by sections, section and section_name lead into this buffer, so they
  // are valid only while this object lives and bytes is unchanged. The methods segments, entries
  // and symbols return copies.
  std::string bytes;

  explicit elf_file (const char *path)
  {
    std::ifstream in (path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf ();
    bytes = all.str ();
  }
  // Reads the start of the buffer as a 64-bit header in the host's byte order, so the file must be
  // of that kind.
  const Elf64_Ehdr &header () const
  {
    return *reinterpret_cast<const Elf64_Ehdr *> (bytes.data ());
  }
  std::vector<const Elf64_Shdr *> sections () const
  {
    std::vector<const Elf64_Shdr *> all;
    // No section is skipped, not even the null one at index 0, so a position in the result equals
    // the file's own section index. Lookups through e_shstrndx, sh_link and st_shndx rely on that.
    for (int i = 0; i < header ().e_shnum; i++)
      all.push_back (reinterpret_cast<const Elf64_Shdr *> (
          bytes.data () + header ().e_shoff + i * header ().e_shentsize));
    return all;
  }
  std::vector<Elf64_Phdr> segments () const
  {
    const Elf64_Phdr *first = reinterpret_cast<const Elf64_Phdr *> (
        bytes.data () + header ().e_phoff);
    return std::vector<Elf64_Phdr> (first, first + header ().e_phnum);
  }
  const char *section_name (const Elf64_Shdr &s) const
  {
    // A section stores its name as an offset into a string table, which is itself the section
    // numbered e_shstrndx.
    return bytes.data () + sections ()[header ().e_shstrndx]->sh_offset
           + s.sh_name;
  }
  const Elf64_Shdr *section (const std::string &name) const
  {
    for (const Elf64_Shdr *s : sections ())
      if (name == section_name (*s))
        return s;
    return nullptr;
  }
  template <typename T>
  std::vector<T> entries (const Elf64_Shdr &s) const
  {
    // The count comes from the section's size: 72 bytes of 24-byte Elf64_Sym records give 3
    // entries.
    const T *first = reinterpret_cast<const T *> (bytes.data () + s.sh_offset);
    return std::vector<T> (first, first + s.sh_size / sizeof (T));
  }
  // The symbols of the table SECTION (".dynsym" or ".symtab") with their names.
  std::vector<std::pair<std::string, Elf64_Sym>>
  symbols (const std::string &section_name) const
  {
    std::vector<std::pair<std::string, Elf64_Sym>> named;
    const Elf64_Shdr *table = section (section_name);
    if (table == nullptr)
      return named;
    // The sh_link of a symbol table is the index of the string table its st_name offsets refer to,
    // which differs between .dynsym and .symtab.
    const char *names = bytes.data () + sections ()[table->sh_link]->sh_offset;
    for (const Elf64_Sym &sym : entries<Elf64_Sym> (*table))
      named.emplace_back (names + sym.st_name, sym);
    return named;
  }
};

// Compared as a whole set with the real exports, so adding or dropping an exported function means
// changing this list and the count checked below.
const std::set<std::string> list_functions = {
  "list_init",      "list_begin",   "list_next",      "list_end",
  "list_rbegin",    "list_prev",    "list_rend",      "list_head",
  "list_tail",      "list_insert",  "list_splice",    "list_push_front",
  "list_push_back", "list_remove",  "list_pop_front", "list_pop_back",
  "list_front",     "list_back",    "list_size",      "list_empty",
  "in_list",        "list_reverse", "list_sort",      "list_insert_ordered",
  "list_unique",    "list_max",     "list_min",
};

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer marks every instrumented global with an exported indicator.
bool
added_by_instrumentation (const std::string &name)
{
  return name.rfind ("__odr_asan.", 0) == 0;
}
#else
bool
added_by_instrumentation (const std::string &)
{
  return false;
}
#endif

TEST (SharedObject, ExportsExactlyTheDescriptorAndTheListFunctions)
{
  elf_file so (HISTORY_SO);
  std::set<std::string> exported;
  // Symbols with section SHN_UNDEF are imports that the object needs from elsewhere, not exports.
  for (const auto &[name, sym] : so.symbols (".dynsym"))
    if (sym.st_shndx != SHN_UNDEF && !name.empty ()
        && !added_by_instrumentation (name))
      exported.insert (name);
  std::set<std::string> expected = list_functions;
  expected.insert (PLUGIN_DESCRIPTOR_SYMBOL);
  // A name listed twice would collapse in the set and leave the count short of 27.
  EXPECT_EQ (list_functions.size (), 27u);
  EXPECT_EQ (exported, expected);
}

TEST (SharedObject, HasNoLibraryNameOfItsOwn)
{
  elf_file so (HISTORY_SO);
  const Elf64_Shdr *dynamic = so.section (".dynamic");
  ASSERT_NE (dynamic, nullptr);
  for (const Elf64_Dyn &d : so.entries<Elf64_Dyn> (*dynamic))
    EXPECT_NE (d.d_tag, DT_SONAME);
}

TEST (SharedObject, DescriptorIsAnExportedWritableObjectOf80Bytes)
{
  elf_file so (HISTORY_SO);
  // Counted because the checks in the loop would pass unnoticed if no symbol had the name.
  int found = 0;
  for (const auto &[name, sym] : so.symbols (".dynsym"))
    {
      if (name != PLUGIN_DESCRIPTOR_SYMBOL)
        continue;
      found++;
      EXPECT_EQ (ELF64_ST_TYPE (sym.st_info), STT_OBJECT);
      EXPECT_EQ (ELF64_ST_BIND (sym.st_info), STB_GLOBAL);
      EXPECT_EQ (ELF64_ST_VISIBILITY (sym.st_other), STV_DEFAULT);
      EXPECT_EQ (sym.st_size, 80u);
      // Reserved indices such as SHN_ABS lie far above the real section count, so this must stop
      // the test before the index is used.
      ASSERT_LT (sym.st_shndx, so.sections ().size ());
      const Elf64_Shdr &home = *so.sections ()[sym.st_shndx];
      // SHT_PROGBITS means the bytes are stored in the file; a zero-filled .bss object would be
      // SHT_NOBITS.
      EXPECT_EQ (home.sh_type, SHT_PROGBITS) << so.section_name (home);
      EXPECT_TRUE (home.sh_flags & SHF_WRITE) << so.section_name (home);
      EXPECT_STRNE (so.section_name (home), ".rodata");
      // Writable in the file but made read-only once relocated is not writable.
      for (const Elf64_Phdr &segment : so.segments ())
        if (segment.p_type == PT_GNU_RELRO)
          {
            // The range is half-open: for a segment at 0x3000 of size 0x1000, address 0x3fff is
            // inside and 0x4000 is not.
            EXPECT_FALSE (sym.st_value >= segment.p_vaddr
                          && sym.st_value < segment.p_vaddr + segment.p_memsz)
                << "in the part made read-only after relocation";
          }
    }
  EXPECT_EQ (found, 1);
}

// The address that slot ADDRESS of a constructor table holds once relocated.
Elf64_Addr
relocated_slot (const elf_file &so, Elf64_Addr address)
{
  // The load address is unknown at link time, so a relative relocation carries the target as an
  // offset from the base. If the entry for slot 0x3df8 has addend 0x1120, the result is 0x1120,
  // directly comparable with a symbol's st_value. Zero means no such entry was found.
  for (const char *name : { ".rela.dyn", ".rela.plt" })
    {
      const Elf64_Shdr *rela = so.section (name);
      if (rela == nullptr)
        continue;
      for (const Elf64_Rela &r : so.entries<Elf64_Rela> (*rela))
        if (r.r_offset == address
            && ELF64_R_TYPE (r.r_info) == R_X86_64_RELATIVE)
          return static_cast<Elf64_Addr> (r.r_addend);
    }
  return 0;
}

// The toolchain's own entries in the constructor and destructor tables.
bool
toolchain_entry (const std::string &name)
{
  if (name == "frame_dummy" || name == "__do_global_dtors_aux")
    return true;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's registration of instrumented globals, at its own priority.
  if (name.rfind ("_sub_I_00099_", 0) == 0
      || name.rfind ("_sub_D_00099_", 0) == 0)
    return true;
#endif
  return false;
}

TEST (SharedObject, LoadingRunsNoCodeOfTheProject)
{
  elf_file so (HISTORY_SO);
  // Constructors are usually local functions, which .dynsym leaves out, so the full table is
  // needed; a stripped object stops here.
  auto symbols = so.symbols (".symtab");
  ASSERT_FALSE (symbols.empty ())
      << "no symbol table to name the constructors by";
  int entries = 0;
  for (const char *table :
       { ".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors" })
    {
      const Elf64_Shdr *s = so.section (table);
      if (s == nullptr)
        continue;
      // Each slot is one 8-byte pointer, so a 16-byte table is checked as two entries.
      for (Elf64_Addr slot = s->sh_addr; slot < s->sh_addr + s->sh_size;
           slot += 8)
        {
          entries++;
          Elf64_Addr target = relocated_slot (so, slot);
          // This placeholder stays if no function starts at the target, and toolchain_entry
          // rejects it, so an unidentifiable entry fails too.
          std::string name = "(unnamed)";
          for (const auto &[n, sym] : symbols)
            if (ELF64_ST_TYPE (sym.st_info) == STT_FUNC
                && sym.st_value == target)
              name = n;
          EXPECT_TRUE (toolchain_entry (name)) << table << " runs " << name;
        }
    }
  EXPECT_GT (entries, 0)
      << "the toolchain's own entries were not found: is the check blind?";
}

// The .symtab name of the function at OFFSET from the object's base.
std::string
local_function_at (const elf_file &so, uintptr_t offset)
{
  // Searches .symtab so that hooks which are not exported can still be named. The empty result for
  // no match contains no hook name, so the caller's check fails.
  for (const auto &[name, sym] : so.symbols (".symtab"))
    if (ELF64_ST_TYPE (sym.st_info) == STT_FUNC && sym.st_value == offset)
      return name;
  return "";
}

TEST (SharedObject, LoadedDescriptorBytes)
{
  // RTLD_NOW resolves every function reference at once, so an unresolved one fails here and not at
  // a later call.
  void *handle = dlopen (HISTORY_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE (handle, nullptr) << dlerror ();
  void *module = dlsym (handle, PLUGIN_DESCRIPTOR_SYMBOL);
  ASSERT_NE (module, nullptr);
  unsigned char bytes[80];
  std::memcpy (bytes, module, sizeof bytes);
  auto word = [&] (size_t offset) {
    uint64_t w;
    std::memcpy (&w, bytes + offset, sizeof w);
    return w;
  };
  // These six words, the one at 16 and the three hooks at 24, 32 and 48 together cover all 80
  // bytes.
  for (size_t offset : { 0, 8, 40, 56, 64, 72 })
    EXPECT_EQ (word (offset), 0u) << "at " << offset;
  const unsigned char host_value[8] = { 10, 0, 0, 0, 0, 0, 0, 0 };
  EXPECT_EQ (std::memcmp (bytes + 16, host_value, 8), 0);

  Dl_info self;
  ASSERT_NE (dladdr (module, &self), 0);
  elf_file so (HISTORY_SO);
  const std::pair<size_t, const char *> hooks[]
      = { { 24, "init_plugin" },
          { 32, "process_raw_cmdline" },
          { 48, "history_builtin" } };
  for (const auto &[offset, hook] : hooks)
    {
      SCOPED_TRACE (hook);
      ASSERT_NE (word (offset), 0u);
      Dl_info where;
      ASSERT_NE (dladdr (reinterpret_cast<void *> (word (offset)), &where), 0);
      EXPECT_EQ (where.dli_fbase, self.dli_fbase)
          << "hook outside the plug-in";
      // Subtracting the load base turns a run-time address into a file symbol value: base
      // 0x7f0000000000 and hook 0x7f0000001140 give 0x1140.
      uintptr_t in_object
          = word (offset) - reinterpret_cast<uintptr_t> (self.dli_fbase);
      // A substring is enough because a C++ symbol may be mangled, as in _ZL11init_pluginv.
      EXPECT_NE (local_function_at (so, in_object).find (hook),
                 std::string::npos);
    }
  dlclose (handle);
}

} // namespace
