# gdb's view of the qlist intrusive list: `print l` shows a list's size and
# its elements instead of two sentinels and their raw links. A
# qlist::list<T, &T::m> names its record type and member, so its elements
# print as the records around them; a C struct list does not, so its
# elements print as links, and the command
#
#     qlist-print LIST TYPE MEMBER
#
# prints them as the TYPE records whose MEMBER they are, for example
# `qlist-print cmdlist 'struct history_entry' elem`.
#
# Installed as the auto-load script of libqlist.so, gdb reads it whenever a
# program loads that library; `source` reads it into any other session.
import re

import gdb
import gdb.printing

# Links followed at most, so that a list whose links run in a circle cannot
# hang the debugger.
MOST_ELEMENTS = 1 << 20

QLIST_TYPE = re.compile(r"^qlist::list<(.*), &(.*)>$")


def c_list_type(t):
    """Whether T is the library's struct list: two list_elem sentinels."""
    names = [f.name for f in t.fields()]
    return (t.tag == "list" and names == ["head", "tail"]
            and t["head"].type.strip_typedefs().tag == "list_elem")


class Walk:
    """The links of the struct list LST from the first element to the last,
    as integers, and why the walk stopped short, if it did."""

    def __init__(self, lst):
        self.links = []
        self.trouble = None
        head = lst["head"]
        tail = int(lst["tail"].address)
        if int(head["next"]) == 0 and int(lst["tail"]["prev"]) == 0:
            self.trouble = "not initialised: all its links are null"
            return
        before = int(head.address)
        e = head["next"]
        while int(e) != tail:
            if int(e) == 0:
                self.trouble = "a null link after element %d" % len(self.links)
                return
            try:
                back = int(e["prev"])
            except gdb.MemoryError:
                self.trouble = ("an unreadable link after element %d"
                                % len(self.links))
                return
            if back != before:
                self.trouble = ("element %d does not link back to the one "
                                "before it" % len(self.links))
                return
            if len(self.links) == MOST_ELEMENTS:
                self.trouble = "more than %d elements" % MOST_ELEMENTS
                return
            self.links.append(int(e))
            before = int(e)
            e = e["next"]

    def describe(self, what):
        if self.trouble and not self.links:
            return "%s, %s" % (what, self.trouble)
        text = "%s with %d element%s" % (what, len(self.links),
                                         "" if len(self.links) == 1 else "s")
        if self.trouble:
            text += ", then %s" % self.trouble
        return text


def member_offset(record_type, member):
    """The offset of MEMBER, a field of RECORD_TYPE or of one of its bases,
    or a path through nested ones, in bytes."""
    record = gdb.Value(0).cast(record_type.pointer()).dereference()
    for name in member.split("."):
        record = record[name]
    return int(record.address)


def records(walk, record_type, offset):
    pointer = record_type.pointer()
    for link in walk.links:
        yield gdb.Value(link - offset).cast(pointer).dereference()


class CListPrinter:
    """A C struct list: its size, and its elements as list_elem pointers."""

    def __init__(self, val):
        self.walk = Walk(val)
        self.elem = val["head"].type.pointer()

    def to_string(self):
        return self.walk.describe("struct list")

    def children(self):
        for i, link in enumerate(self.walk.links):
            yield "[%d]" % i, gdb.Value(link).cast(self.elem)

    def display_hint(self):
        return "array"


class QListPrinter:
    """A qlist::list<T, &T::m>: its size, and its elements as records."""

    def __init__(self, val, record_type, member):
        self.walk = Walk(val["c"])
        self.record_type = record_type
        self.offset = member_offset(record_type, member)

    def to_string(self):
        return self.walk.describe("qlist::list")

    def children(self):
        for i, r in enumerate(records(self.walk, self.record_type,
                                      self.offset)):
            yield "[%d]" % i, r

    def display_hint(self):
        return "array"


class HookPrinter:
    """A qlist::hook: its two links, as the list_elem it is."""

    def __init__(self, val):
        self.val = val

    def children(self):
        yield "prev", self.val["prev"]
        yield "next", self.val["next"]


class QListPrinters(gdb.printing.PrettyPrinter):
    """The printers, under one name for `info pretty-printer` and `disable
    pretty-printer`."""

    def __init__(self):
        super().__init__("qlist")

    def __call__(self, val):
        t = val.type.strip_typedefs()
        if t.code != gdb.TYPE_CODE_STRUCT or not t.tag:
            return None
        if c_list_type(t):
            return CListPrinter(val)
        if t.tag == "qlist::hook":
            return HookPrinter(val)
        match = QLIST_TYPE.match(t.tag)
        if match:
            # The member is named as its class has it, maybe a base of T.
            member = match.group(2).rsplit("::", 1)[-1]
            return QListPrinter(val, t.template_argument(0), member)
        return None


class QListPrint(gdb.Command):
    """Print each element of a C struct list as the record around it.

Usage: qlist-print LIST TYPE MEMBER
LIST is an expression giving a struct list or a pointer to one; each of its
elements is the MEMBER of a record of type TYPE, as list_entry (elem, TYPE,
MEMBER) would have it. Quote a TYPE of two words: 'struct history_entry'."""

    def __init__(self):
        super().__init__("qlist-print", gdb.COMMAND_DATA, gdb.COMPLETE_SYMBOL)

    def invoke(self, argument, from_tty):
        argv = gdb.string_to_argv(argument)
        if len(argv) != 3:
            raise gdb.GdbError("usage: qlist-print LIST TYPE MEMBER")
        lst = gdb.parse_and_eval(argv[0])
        if lst.type.strip_typedefs().code == gdb.TYPE_CODE_PTR:
            lst = lst.dereference()
        if not c_list_type(lst.type.strip_typedefs()):
            raise gdb.GdbError("qlist-print: %s is not a struct list"
                               % argv[0])
        record_type = gdb.parse_and_eval("(%s *) 0" % argv[1]).type.target()
        walk = Walk(lst)
        gdb.write(walk.describe("struct list") + (":\n" if walk.links
                                                  else "\n"))
        offset = member_offset(record_type, argv[2])
        for i, r in enumerate(records(walk, record_type, offset)):
            gdb.write("[%d] = %s\n" % (i, r.format_string()))


gdb.printing.register_pretty_printer(gdb.current_objfile(), QListPrinters(),
                                     replace=True)
QListPrint()
