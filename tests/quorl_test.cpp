// The stand-in shell as a user meets it: the built quorl, with the built
// history.so beside it, run in a fresh working directory with its commands
// on standard input through a pipe, checked on its exact output and status.
#include "plugin_harness.h"

#include <link.h>

#include <algorithm>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::quorl_result;
using harness::read_file;
using harness::run_quorl;
using harness::scenario;
using harness::write_file;

namespace {

TEST(Quorl, WithoutInputPrintsTheBannerOnly) {
  scenario s;
  quorl_result r = run_quorl(s, "");
  EXPECT_EQ(r.out, banner);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(harness::exists(s.history_path()));
}

TEST(Quorl, RunsProgramsAndListsTheHistoryEndingWithItsOwnLine) {
  scenario s;
  quorl_result r = run_quorl(s, "echo hi\n\nhistory\n");
  EXPECT_EQ(r.out, banner + "hi\n" + listing({"echo hi", "", "history"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(s.history_path()), "echo hi\n\nhistory\n");
}

TEST(Quorl, QuotesGroupWords) {
  scenario s;
  quorl_result r = run_quorl(s, "printf '[%s]' \"a b\" 'c  d' e \"\" '\"'\n");
  EXPECT_EQ(r.out, banner + "[a b][c  d][e][][\"]");
  EXPECT_EQ(r.err, "");
}

TEST(Quorl, LongLinesArriveWhole) {
  std::string words;  // many words, since one word has a length limit at exec
  for (int i = 0; i < 40000; i++) words += " w" + std::to_string(i % 10);
  scenario s;
  quorl_result r = run_quorl(s, "echo" + words + "\n");
  EXPECT_TRUE(r.out == banner + words.substr(1) + "\n") << r.out.size() << " bytes out";
  EXPECT_TRUE(read_file(s.history_path()) == "echo" + words + "\n");
  EXPECT_EQ(r.err, "");
}

struct status_case {
  std::string input;
  int status;
  std::string out, err;  // after the banner
};

TEST(Quorl, ExitStatusIsThatOfTheLastCommand) {
  const status_case cases[] = {
      {"exit 3\necho not run\n", 3, "", ""},
      {"false\n", 1, "", ""},
      {"false\ntrue\n", 0, "", ""},
      {"sh -c 'exit 7'\n", 7, "", ""},
      {"false\nexit\n", 1, "", ""},
      {"no-such-command-here\n", 127, "", "quorl: no-such-command-here: command not found\n"},
      {"no-such-command-here\necho on\n", 0, "on\n",
       "quorl: no-such-command-here: command not found\n"},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.input);
    scenario s;
    quorl_result r = run_quorl(s, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, banner + c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Quorl, HistoryFileFollowsCd) {
  scenario s;
  std::string sub = s.work() + "/sub";
  mkdir(sub.c_str(), 0700);
  mkdir((sub + "/plugins").c_str(), 0700);
  quorl_result r = run_quorl(s, "cd sub\necho x\nhistory\n");
  EXPECT_EQ(r.out, banner + "x\n" + listing({"cd sub", "echo x", "history"}));
  EXPECT_EQ(read_file(s.history_path()), "cd sub\n");
  EXPECT_EQ(read_file(sub + "/plugins/.history"), "echo x\nhistory\n");
}

TEST(Quorl, SecondStartContinuesTheListing) {
  scenario s;
  run_quorl(s, "echo a\nexit\n");
  quorl_result r = run_quorl(s, "history\n");
  EXPECT_EQ(r.out, banner + loaded(2) + listing({"echo a", "exit", "history"}));
  EXPECT_EQ(r.status, 0);
}

// Where the dynamic loader found the C maths library: a shared object that
// is not a plug-in.
std::string libm_path() {
  void *handle = dlopen("libm.so.6", RTLD_NOW);
  link_map *map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return "";
  return map->l_name;
}

struct bad_plugin_case {
  const char *name;
  std::vector<std::string> args;
  std::string err_start;  // the whole line, or its start when the reason is the loader's
  bool whole_line;
};

TEST(Quorl, BadPluginIsOneLineOnStderrAndStatus1) {
  const std::string libm = libm_path();
  ASSERT_FALSE(libm.empty());
  const bad_plugin_case cases[] = {
      {"missing file", {"missing.so"}, "quorl: missing.so: No such file or directory\n", true},
      {"text file", {"notes.so"}, "quorl: notes.so: not a loadable plug-in: ", false},
      {"shared object without quorl_module", {libm}, "quorl: " + libm + ": no quorl_module in it\n",
       true},
      {"good one first, bad one after", {HISTORY_SO, "missing.so"},
       "quorl: missing.so: No such file or directory\n", true},
  };
  for (const bad_plugin_case &c : cases) {
    SCOPED_TRACE(c.name);
    scenario s;
    write_file(s.work() + "/notes.so", "not a plug-in at all, only text\n");
    quorl_result r = run_quorl(s, "echo never\n", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no plug-in initialised, no command run";
    if (c.whole_line) {
      EXPECT_EQ(r.err, c.err_start);
    } else {
      EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), c.err_start.size() + 1) << "a reason follows";
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    }
  }
}

}  // namespace
