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
import select
import shutil
import signal
import struct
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
        """Waits until the rows from TOP on start with EXPECTED."""
        self.wait(lambda t: t.rows()[top:top + len(expected)] == expected,
                  "\n" + "\n".join(expected) + "\n(from row %d)" % top)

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
    s = Scenario(HISTORY)
    t = s.quorl()
    t.type("echo typed-here\r")
    t.wait_rows(3, ["typed-here", "quorl>"])
    t.type(CTRL["r"] + "typed")
    t.wait_rows(5, [query_row("folder> typed", "1/6"), "> echo typed-here"])
    t.type(CTRL["r"])
    t.wait_rows(5, [query_row("machine> typed", "1/6")])
    t.type(CTRL["r"] + "\x15")
    t.wait_rows(5, [query_row("session> ", "1/1"), "> echo typed-here", ""])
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
