#!/usr/bin/env python3
"""The Ctrl-R picker as a person at a terminal meets it: quorl on a fresh
pseudo-terminal, its output read through the pyte terminal emulator, keys
typed and the screen compared, row by row, with what it should show. Each
wait polls until the screen is as expected or a generous deadline passes.

    picker_terminal_test.py QUORL QUORL_HISTORY
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

try:
    import pyte
except ImportError:
    print("pyte (python3-pyte) is not installed: skipped")
    sys.exit(77)

QUORL, QUORL_HISTORY = (os.path.abspath(a) for a in sys.argv[1:3])
PATIENCE = 30
COLUMNS = 80

UP, DOWN, ESC = "\x1b[A", "\x1b[B", "\x1b"
CTRL = {c: chr(ord(c) - 96) for c in "cdgnprsuwz"}


class Terminal:
    """A program on a pseudo-terminal of ROWS x COLUMNS, seen through pyte."""

    def __init__(self, argv, cwd, env, rows=24, columns=COLUMNS):
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.resize(rows, columns)

    def resize(self, rows, columns):
        # The kernel sends SIGWINCH to the terminal's foreground group.
        self.screen.resize(rows, columns)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ,
                    struct.pack("HHHH", rows, columns, 0, 0))

    def pump(self, seconds):
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        self.stream.feed(data)
        return bool(data)

    def rows(self):
        return [line.rstrip() for line in self.screen.display]

    def type(self, keys):
        os.write(self.fd, keys.encode("utf-8", "surrogateescape"))

    def wait(self, check, what):
        deadline = time.monotonic() + PATIENCE
        while not check(self):
            if time.monotonic() > deadline or not self.pump(0.05):
                raise AssertionError("never showed %s; the screen:\n%s"
                                     % (what, "\n".join(self.rows())))

    def wait_rows(self, top, expected):
        """Waits until the rows from TOP on start with EXPECTED: each a row
        as it is, or a pattern (aged) that it matches."""
        def same(t):
            rows = t.rows()[top:top + len(expected)]
            return len(rows) == len(expected) and all(
                e.fullmatch(r) if isinstance(e, re.Pattern) else e == r
                for e, r in zip(expected, rows))
        self.wait(same, "\n" + "\n".join(str(e) for e in expected)
                  + "\n(from row %d)" % top)

    def wait_text(self, text):
        self.wait(lambda t: any(text in row for row in t.rows()), repr(text))

    def finish(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            self.pump(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return None


def xxh32(data, seed=0):
    """XXH32, which the sidecar's records hash their entries with."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    m = 0xffffffff
    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & m
    n, i = len(data), 0
    if n >= 16:
        v = [(seed + p1 + p2) & m, (seed + p2) & m, seed, (seed - p1) & m]
        while i + 16 <= n:
            for k in range(4):
                lane = int.from_bytes(data[i:i + 4], "little")
                v[k] = rotl((v[k] + lane * p2) & m, 13) * p1 & m
                i += 4
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & m
    else:
        h = (seed + p5) & m
    h = (h + n) & m
    while i + 4 <= n:
        h = rotl((h + int.from_bytes(data[i:i + 4], "little") * p3) & m, 17) * p4 & m
        i += 4
    while i < n:
        h = rotl((h + data[i] * p5) & m, 11) * p1 & m
        i += 1
    h ^= h >> 15
    h = h * p2 & m
    h ^= h >> 13
    h = h * p3 & m
    h ^= h >> 16
    return h


def write_sidecar(history, times, host=b"host"):
    """plugins/.history.meta beside HISTORY: a record for each entry of
    TIMES (entry number from 0: ms since the epoch), from one session on
    HOST."""
    with open(history, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    header = b"quorl-history-meta 1\n"
    origin = b"C %d 9f2c41aa0b1c2d3e %s /work\n" % (len(header), host)
    records, offset = [], 0
    for number, line in enumerate(lines):
        if number in times:
            records.append(b"E %d %d %08x %d %d\n" % (
                offset, len(line), xxh32(line), times[number], len(header)))
        offset += len(line) + 1
    with open(history + ".meta", "wb") as f:
        f.write(header + origin + b"".join(records))
    os.chmod(history + ".meta", 0o600)


def aged(text, chosen=False):
    """The row of TEXT typed a few seconds ago, with its age."""
    return re.compile(("> " if chosen else "  ") + r" *[0-9]+s "
                      + re.escape(text))


def query_row(left, count, columns=COLUMNS):
    """The query line: LEFT, and COUNT at the right, within COLUMNS - 1."""
    return left + " " * (columns - 1 - len(left) - len(count)) + count


class Scenario:
    """A fresh working folder with plugins/.history holding LINES."""

    def __init__(self, lines=(), raw=None):
        self.root = tempfile.mkdtemp(prefix="picker-test-")
        self.work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(self.work, "plugins"), 0o700)
        self.history = os.path.join(self.work, "plugins", ".history")
        data = raw if raw is not None else "".join(l + "\n" for l in lines)
        with open(self.history, "wb") as f:
            f.write(data.encode("utf-8", "surrogateescape"))
        os.chmod(self.history, 0o600)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": self.root, "TERM": "xterm", "LANG": "C.UTF-8"}
        env.update(extra)
        return env

    def quorl(self, rows=24, **extra):
        t = Terminal([QUORL], self.work, self.env(**extra), rows)
        t.wait_text("quorl>")
        return t

    def recorded(self):
        with open(self.history, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")

    def close(self):
        shutil.rmtree(self.root)


HISTORY = ["echo one", "git status", "git push origin main", "make -j8",
           "git status", "Git Log --oneline"]
BANNER = ["Plugin 'history' initialized...", "Loaded 6 history entries"]

# Each case: the keys typed at the prompt, then the rows from the prompt's
# on. The list is newest first, each text once, the chosen row marked ">".
KEY_CASES = [
    ("Ctrl-R opens below the prompt", CTRL["r"],
     ["quorl>", query_row("folder> ", "5/5"), "> Git Log --oneline",
      "  git status", "  make -j8", "  git push origin main", "  echo one",
      ""]),
    ("the line typed is the first query", "push" + CTRL["r"],
     ["quorl> push", query_row("folder> push", "1/5"),
      "> git push origin main", ""]),
    ("typing filters, any case", CTRL["r"] + "git",
     ["quorl>", query_row("folder> git", "3/5"), "> Git Log --oneline",
      "  git status", "  git push origin main", ""]),
    ("words in any order", CTRL["r"] + "main push",
     ["quorl>", query_row("folder> main push", "1/5"),
      "> git push origin main", ""]),
    ("an upper-case letter makes it exact", CTRL["r"] + "G",
     ["quorl>", query_row("folder> G", "1/5"), "> Git Log --oneline", ""]),
    ("^ asks for the start", CTRL["r"] + "^m",
     ["quorl>", query_row("folder> ^m", "1/5"), "> make -j8", ""]),
    ("Down, Ctrl-N, Up, Ctrl-P move", CTRL["r"] + DOWN + DOWN + CTRL["n"]
     + UP + CTRL["p"] + DOWN,
     ["quorl>", query_row("folder> ", "5/5"), "  Git Log --oneline",
      "  git status", "> make -j8", "  git push origin main"]),
    ("Backspace and Ctrl-U widen it again", CTRL["r"] + "gitx\x7f"
     + " st",
     ["quorl>", query_row("folder> git st", "1/5"), "> git status", ""]),
    ("no match", CTRL["r"] + "zzz",
     ["quorl>", query_row("folder> zzz", "0/5"), ""]),
    ("Ctrl-Z at the shell's own prompt stops nothing", CTRL["r"] + "make"
     + CTRL["z"],
     ["quorl>", query_row("folder> make", "1/5"), "> make -j8", ""]),
]


def test_keys():
    for name, keys, expected in KEY_CASES:
        s = Scenario(HISTORY)
        t = s.quorl()
        try:
            t.type(keys)
            t.wait_rows(2, expected)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (name, e))
        t.type(CTRL["g"] + CTRL["u"] + CTRL["d"])
        assert t.finish() == 0, name + ": quorl did not end"
        s.close()


def test_matched_bytes_are_highlighted():
    s = Scenario(HISTORY)
    t = s.quorl()
    t.type(CTRL["r"] + "push")
    t.wait_rows(4, ["> git push origin main"])
    row = t.screen.buffer[4]
    bold = "".join(row[x].data for x in range(COLUMNS) if row[x].bold)
    assert bold == "push", "bold: %r" % bold
    assert all(row[x].reverse for x in range(len("> git push origin main")))
    t.type(ESC + CTRL["d"])
    t.finish()
    s.close()


def test_enter_runs_the_entry_as_typed():
    s = Scenario(HISTORY)
    t = s.quorl()
    t.type(CTRL["r"] + "echo" + "\r")
    t.wait_rows(2, ["quorl> echo one", "one", "quorl>", ""])
    t.type(CTRL["d"])
    assert t.finish() == 0
    assert s.recorded() == "".join(l + "\n" for l in HISTORY + ["echo one"])
    s.close()


def test_tab_puts_the_entry_on_the_line_to_edit():
    s = Scenario(HISTORY)
    t = s.quorl()
    t.type(CTRL["r"] + "echo\t")
    t.wait_rows(2, ["quorl> echo one", ""])
    t.type(" two\r")
    t.wait_rows(2, ["quorl> echo one two", "one two", "quorl>"])
    t.type(CTRL["d"])
    assert t.finish() == 0
    assert s.recorded().endswith("\necho one two\n")
    s.close()


def test_cancel_gives_back_the_screen_as_it_was():
    """Esc, Ctrl-G and Ctrl-C, with the prompt at the top and then at the
    bottom of the screen, where the picker scrolls to make room."""
    s = Scenario(HISTORY)
    t = s.quorl()
    for fill in ("", "seq 1 40\r"):
        if fill:
            t.type(fill)
            t.wait(lambda t: t.rows()[-2:] == ["40", "quorl>"], "seq's end")
        t.type("echo pending")
        t.wait_text("quorl> echo pending")
        for key in (ESC, CTRL["g"], CTRL["c"]):
            before = t.rows()
            cursor = (t.screen.cursor.x, t.screen.cursor.y)
            t.type(CTRL["r"])
            t.wait_text("folder> echo pending")
            t.type(key)
            if fill and key == ESC:
                # Scrolled up by the 8 rows the picker took: the same rows,
                # higher.
                before = before[8:] + [""] * 8
                cursor = (cursor[0], cursor[1] - 8)
            t.wait(lambda t: t.rows() == before and cursor
                   == (t.screen.cursor.x, t.screen.cursor.y),
                   "the screen as it was, the cursor at %s" % (cursor,))
        t.type(CTRL["u"])
    t.type(CTRL["d"])
    assert t.finish() == 0
    s.close()


def test_ages_come_from_the_sidecar():
    s = Scenario(["echo one", "git status", "make -j8", "ls -la"])
    now = int(time.time() * 1000)
    write_sidecar(s.history, {0: now - (2 * 86400 + 43200) * 1000,
                              2: now - (3 * 3600 + 1800) * 1000,
                              3: now - 330 * 1000})
    t = s.quorl()
    t.type(CTRL["r"])
    t.wait_rows(3, [query_row("folder> ", "4/4"), ">   5m ls -la",
                    "    3h make -j8", "       git status", "    2d echo one",
                    ""])
    t.type(ESC + CTRL["d"])
    assert t.finish() == 0
    s.close()


def test_control_bytes_are_shown_escaped():
    s = Scenario(raw="printf '\x1b[31mred\x07'\ttab\n")
    t = s.quorl()
    t.type(CTRL["r"])
    t.wait_rows(4, ["> printf '\\e[31mred\\x07'\\ttab"])
    row = t.screen.buffer[4]
    assert all(row[x].fg == "default" for x in range(COLUMNS))
    t.type(ESC + CTRL["d"])
    t.finish()
    s.close()


def test_scopes_cycle_with_ctrl_r():
    """Folder, machine (every history under HOME, the folder's first, each
    text once), everywhere (with no sync set up, the machine's entries under
    a note that says so), session (the lines this quorl's session typed),
    and back."""
    s = Scenario(HISTORY)
    other = os.path.join(s.root, "other", "plugins")
    os.makedirs(other, 0o700)
    with open(os.path.join(other, ".history"), "w") as f:
        f.write("echo elsewhere\ngit status\n")
    os.chmod(os.path.join(other, ".history"), 0o600)
    t = s.quorl()
    t.type("echo typed-here\r")
    t.wait_rows(3, ["typed-here", "quorl>"])
    newest = ["echo typed-here", "Git Log --oneline", "git status",
              "make -j8", "git push origin main", "echo one"]
    # The line typed here has its time in the sidecar, the others none.
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("folder> ", "6/6"), aged(newest[0], True)]
                + ["       " + e for e in newest[1:]])
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("machine> ", "7/7"), aged(newest[0], True)]
                + ["       " + e for e in newest[1:]]
                + ["       echo elsewhere"])
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("everywhere> ", "7/7"),
                    "  no sync is set up: this machine's entries alone (see "
                    "quorl-history sync)", aged(newest[0], True)]
                + ["       " + e for e in newest[1:]])
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("session> ", "1/1"), aged(newest[0], True), ""])
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("folder> ", "6/6")])
    t.type(ESC + CTRL["d"])
    assert t.finish() == 0, "quorl did not end:\n" + "\n".join(t.rows())
    s.close()
    s = Scenario(HISTORY)
    t = s.quorl(QUORL_PICKER_SCOPE="session")
    t.type(CTRL["r"])
    t.wait_rows(2, ["quorl>", query_row("session> ", "0/0"), ""])
    t.type(ESC + CTRL["d"])
    assert t.finish() == 0
    s.close()


def test_a_resize_redraws_at_the_new_size():
    s = Scenario(["echo %d" % i for i in range(40)])
    t = s.quorl()
    t.type(CTRL["r"])
    t.wait_rows(10, ["  echo 33", ""])  # a third of 24 rows: 7 entries
    t.resize(36, COLUMNS)
    t.wait_rows(3, [query_row("folder> ", "40/40"), "> echo 39"])
    t.wait_rows(14, ["  echo 29", ""])  # a third of 36 rows: 11 entries
    t.resize(36, 60)
    t.wait_rows(3, [query_row("folder> ", "40/40", 60), "> echo 39"])
    t.type(ESC)
    t.wait_rows(2, ["quorl>", ""])
    t.type(CTRL["d"])
    assert t.finish() == 0
    s.close()


def test_pick_prints_the_choice_for_other_shells():
    """pick from quorl, as a program: its output into a pipe; nothing and
    status 1 when cancelled; Ctrl-Z stops it with its rows cleared, and fg
    brings it back. Each query starts with ^, so that the line that runs
    pick, which the history holds by then, is not among its matches."""
    s = Scenario(HISTORY)
    bin_dir = os.path.join(s.root, "bin")
    os.mkdir(bin_dir)
    os.symlink(QUORL_HISTORY, os.path.join(bin_dir, "qh"))
    t = s.quorl(PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    lines = ["sh -c 'qh pick --query \"^git pu\" | tr a-z A-Z'",
             "qh pick --scope session", "echo status-$?",
             "qh pick --query ^make", "fg"]
    t.type(lines[0] + "\r")
    t.wait_rows(3, [query_row("folder> ^git pu", "1/6"),
                    ">      git push origin main"])
    t.type("\r")
    t.wait_rows(3, ["GIT PUSH ORIGIN MAIN", "quorl>", ""])
    # The session's lines that the sidecar knows, by the id that quorl's
    # plug-in gave pick in its environment.
    t.type(lines[1] + "\r")
    t.wait_rows(5, [query_row("session> ", "2/2"), aged(lines[1], True),
                    aged(lines[0]), ""])
    t.type(ESC)
    t.wait_rows(5, ["quorl>", ""])
    t.type(lines[2] + "\r")
    t.wait_rows(5, ["quorl> echo status-$?", "status-1", "quorl>"])
    t.type(lines[3] + "\r")
    t.wait_rows(8, [query_row("folder> ^make", "1/9"), ">      make -j8", ""])
    t.type(CTRL["z"])
    t.wait(lambda t: "quorl: stopped: %s (fg resumes it)" % lines[3] in t.rows()
           and "folder>" not in "".join(t.rows()), "pick stopped, cleared")
    t.type(lines[4] + "\r")
    t.wait(lambda t: ">      make -j8" in t.rows(), "pick again, redrawn")
    t.type("\r")
    t.wait(lambda t: "make -j8" in t.rows()
           and t.rows()[t.rows().index("make -j8") + 1] == "quorl>"
           and "folder>" not in "".join(t.rows()),
           "the choice printed, the rows cleared, the prompt back")
    t.type(CTRL["d"])
    assert t.finish() == 0, "quorl did not end:\n" + "\n".join(t.rows())
    assert s.recorded() == "".join(l + "\n" for l in HISTORY + lines), \
        s.recorded()
    s.close()


def run_tool(argv, cwd, home):
    """quorl-history ARGV in CWD as the user whose HOME is HOME."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "LANG": "C.UTF-8"}
    r = subprocess.run([QUORL_HISTORY] + argv, cwd=cwd, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, "quorl-history %s: %s" % (argv, r.stderr)


def write_journal(path, records, mode=0o600):
    with open(path, "w") as f:
        f.write("".join(r + "\n" for r in records))
    os.chmod(path, mode)


def test_everywhere_reads_the_sync_folders():
    """Everywhere: this machine's entries, then those of the sync folder's
    journals, with their ages and, at the row's end, the hosts of other
    machines: a history that only another machine keeps, as its deletions
    and redactions leave it, and what a second machine typed since this one
    last synced; not an entry that this machine deleted since, which its
    journal still holds, nor a journal that another account could change.
    Then the same through pick, into a pipe."""
    s = Scenario(HISTORY)
    other = os.path.join(s.root, "other", "plugins", ".history")
    os.makedirs(os.path.dirname(other), 0o700)
    with open(other, "w") as f:
        f.write("echo on-laptop\n")
    os.chmod(other, 0o600)
    write_sidecar(other, {0: int(time.time() * 1000) - 7200 * 1000}, b"laptop")
    desk = tempfile.mkdtemp(prefix="picker-test-desk-")
    sync = os.path.realpath(os.path.join(s.root, "sync"))
    os.mkdir(sync, 0o700)
    run_tool(["sync", sync], s.work, s.root)
    os.makedirs(os.path.join(desk, "work", "plugins"), 0o700)
    with open(os.path.join(desk, "work", "plugins", ".history"), "w") as f:
        f.write("echo from-desk\n")
    os.chmod(os.path.join(desk, "work", "plugins", ".history"), 0o600)
    run_tool(["sync", sync], os.path.join(desk, "work"), desk)
    run_tool(["delete", "--match", "git push"], s.work, s.root)
    now = int(time.time() * 1000)
    proj = os.path.join(sync, "proj")
    os.mkdir(proj, 0o700)
    laptop = "aaaaaaaaaaaaaaaa"
    write_journal(os.path.join(proj, laptop + ".journal"), [
        "quorl-history journal 1 %s 0 laptop" % laptop, "H 0 laptop",
        "E 1 %d 0 - - make deploy" % (now - 3 * 3600 * 1000 - 60000),
        "E 2 %d 0 - - echo secret-one" % (now - 2 * 86400 * 1000),
        "X 3 %s:2" % laptop,
        "E 4 %d 0 - - mysql -p hunter2" % (now - 86400 * 1000 - 60000),
        "R 5 %s:4 - mysql -p ***" % laptop])
    refused = [os.path.join(proj, "bbbbbbbbbbbbbbbb.journal")]
    write_journal(refused[0], [
        "quorl-history journal 1 bbbbbbbbbbbbbbbb 0 shared",
        "E 1 - - - - echo shared-entry"], 0o666)
    if os.geteuid() == 0:
        refused.append(os.path.join(proj, "cccccccccccccccc.journal"))
        write_journal(refused[1], [
            "quorl-history journal 1 cccccccccccccccc 0 theirs",
            "E 1 - - - - echo their-entry"])
        os.chown(refused[1], 65534, 65534)
    note = ("a journal refused: " if len(refused) == 1 else
            "2 journals refused, the first ") + refused[0] \
        + " (quorl-history sync says why)"
    here = socket.gethostname()

    def row(age, text, host="", chosen=False):
        left = ("> " if chosen else "  ") + "%4s " % age + text
        return left + " " * (COLUMNS - 1 - len(left) - len(host)) + host \
            if host else left
    expected = [query_row("everywhere> ", "8/8"), ("  " + note)[:79],
                row("", "Git Log --oneline", chosen=True), row("", "git status"),
                row("", "make -j8"), row("", "echo one"),
                row("2h", "echo on-laptop", "laptop"),
                row("3h", "make deploy", "laptop"),
                row("1d", "mysql -p ***", "laptop"),
                row("", "echo from-desk", here), ""]
    bin_dir = os.path.join(s.root, "bin")
    os.mkdir(bin_dir)
    os.symlink(QUORL_HISTORY, os.path.join(bin_dir, "qh"))
    t = s.quorl(rows=36, QUORL_PICKER_SCOPE="everywhere",
                PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    t.type(CTRL["r"])
    t.wait_rows(3, expected)
    t.type(ESC)
    t.wait_rows(2, ["quorl>", ""])
    t.type("sh -c 'qh pick --scope everywhere --query ^mysql | tr a-z A-Z'\r")
    t.wait_text(query_row("everywhere> ^mysql", "1/9"))
    t.type("\r")
    t.wait(lambda t: "MYSQL -P ***" in t.rows() and t.rows()[
        t.rows().index("MYSQL -P ***") + 1] == "quorl>", "the choice printed")
    t.type(CTRL["d"])
    assert t.finish() == 0, "quorl did not end:\n" + "\n".join(t.rows())
    s.close()
    shutil.rmtree(desk)


def main():
    tests = [(n, f) for n, f in sorted(globals().items())
             if n.startswith("test_")]
    failed = 0
    for name, test in tests:
        try:
            test()
            print("ok", name)
        except AssertionError as e:
            failed += 1
            print("FAILED", name, e)
    print("%d passed, %d failed" % (len(tests) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
