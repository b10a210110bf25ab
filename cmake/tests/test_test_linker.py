#!/usr/bin/env python3
"""cmake/test-linker over small programs built here: the library's copy of
an inline function shared with the program's objects is the one kept (a
plain link keeps the program's), the test support archives' copies and
those of objects built for an instruction set of their own stay behind the
program's, exactly the archive members a plain link takes are
linked (a registration in a member no one needs stays out, one in a needed
member runs once), a member whose name its archive holds twice is left to
the archive, a second link that would take other members gives way to
the link as it was asked for, and a failing link fails with the linker's own
message. Each copy of the shared function says which it is: they are
compiled from one header with a different definition of COPY, so the
program prints the copy the link kept."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-linker")
CXX = os.environ.get("CXX") or shutil.which("c++")

HEADER = """\
    #pragma once
    // one function, three copies: which one a call reaches names its object
    inline __attribute__((noinline)) int which_copy() { return COPY; }
    int library_calls();
    int support_calls();
    """

SOURCES = {
    # the library (its own copy is 1)
    "lib/calls.cpp": """\
        #include "shared.h"
        int library_calls() { return which_copy(); }
        """,
    "lib/registers.cpp": """\
        #include <cstdio>
        // a static registration in a member that no one needs
        static int registered = std::printf("unneeded member registered\\n");
        int unneeded() { return registered; }
        """,
    "lib/needed.cpp": """\
        #include <cstdio>
        static int registered = std::printf("needed member registered\\n");
        int needed() { return registered; }
        """,
    # test support (its copy is 3)
    "support/calls.cpp": """\
        #include "shared.h"
        int support_calls() { return which_copy(); }
        """,
    # the program (its copy is 2)
    "main.cpp": """\
        #include <cstdio>
        #include "shared.h"
        int needed();
        int main() {
            std::printf("program %d library %d support %d\\n", which_copy(), library_calls(), support_calls());
            return needed() > 0 ? 0 : 1;
        }
        """,
}


def build_tree(root):
    for name, text in list(SOURCES.items()) + [("shared.h", HEADER)]:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))


def compile_cpp(root, source, obj, copy, optimise):
    out = os.path.join(root, obj)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([CXX, "-std=c++20", "-O2" if optimise else "-O0", "-DCOPY=%d" % copy, "-I", root,
                    "-c", os.path.join(root, source), "-o", out], check=True)
    return obj


def archive(root, name, objects):
    path = os.path.join(root, name)
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["ar", "qc", name] + objects, cwd=root, check=True)
    return name


def have_lld():
    if not CXX:
        return False
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "a.cpp")
        with open(src, "w") as f:
            f.write("int main() { return 0; }\n")
        return subprocess.run([CXX, "-fuse-ld=lld", src, "-o", os.path.join(tmp, "a")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(have_lld(), "the script reads lld's record of the members it took")
class TestLinker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        build_tree(self.root)
        self.lib_objects = [compile_cpp(self.root, "lib/calls.cpp", "objs/lib/calls.o", 1, True),
                            compile_cpp(self.root, "lib/registers.cpp", "objs/lib/registers.o", 1, True),
                            compile_cpp(self.root, "lib/needed.cpp", "objs/lib/needed.o", 1, True)]
        compile_cpp(self.root, "support/calls.cpp", "objs/support/calls.o", 3, False)
        compile_cpp(self.root, "main.cpp", "objs/main.o", 2, False)
        self.support = archive(self.root, "libsupport.a", ["objs/support/calls.o"])
        self.test_archives = os.path.join(self.root, "test_archives.txt")
        with open(self.test_archives, "w") as f:
            f.write(os.path.join(self.root, "libsupport.a") + "\n")
        self.isa_objects = os.path.join(self.root, "isa_objects.txt")
        with open(self.isa_objects, "w") as f:
            f.write("kernels_avx512.o\n")

    def tearDown(self):
        self.tmp.cleanup()

    def link(self, archives, through_script=True, program="program"):
        command = [CXX, "-fuse-ld=lld", "objs/main.o", "-o", program] + archives
        if through_script:
            command = [sys.executable, SCRIPT, "--test-archives", self.test_archives,
                       "--isa-objects", self.isa_objects, "--"] + command
        return subprocess.run(command, cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run_program(self, program="program"):
        run = subprocess.run([os.path.join(self.root, program)], stdout=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 0)
        return run.stdout

    def leftovers(self):
        return [name for name in os.listdir(self.root) if name.startswith("program.")]

    def test_the_library_copy_wins_and_the_same_members_are_linked(self):
        lib = archive(self.root, "liblib.a", self.lib_objects)
        plain = self.link([self.support, lib], through_script=False)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertEqual(self.run_program(), "needed member registered\nprogram 2 library 2 support 2\n")
        linked = self.link([self.support, lib])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.assertEqual(linked.stderr, "")
        # the support archive's copy stays behind the program's own
        self.assertEqual(self.run_program(), "needed member registered\nprogram 1 library 1 support 1\n")
        self.assertEqual(self.leftovers(), [])

    def test_a_support_copy_never_goes_ahead_of_the_program(self):
        # no library holds the function: the program's copy stays the one kept
        lib = archive(self.root, "liblib.a", self.lib_objects[1:])
        other = compile_cpp(self.root, "lib/calls.cpp", "objs/support/lib_calls.o", 3, False)
        support = archive(self.root, "libsupport.a", ["objs/support/calls.o", other])
        linked = self.link([support, lib])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.assertEqual(self.run_program(), "needed member registered\nprogram 2 library 2 support 2\n")

    def test_an_instruction_set_object_stays_behind_the_program(self):
        with open(self.isa_objects, "w") as f:
            f.write("kernels_avx512.o\ncalls.o\n")
        lib = archive(self.root, "liblib.a", self.lib_objects)
        linked = self.link([self.support, lib])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.assertEqual(linked.stderr, "")
        # the member still holds what it did: needed.o went ahead of it
        self.assertEqual(self.run_program(), "needed member registered\nprogram 2 library 2 support 2\n")
        self.assertEqual(self.leftovers(), [])

    def test_a_name_held_twice_stays_with_its_archive(self):
        # two members named calls.o: the library's one is needed, the other
        # (of the same name, holding nothing needed) is not
        twin = compile_cpp(self.root, "lib/registers.cpp", "objs/twin/calls.o", 1, True)
        lib = archive(self.root, "liblib.a", self.lib_objects + [twin])
        linked = self.link([self.support, lib])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.assertEqual(linked.stderr, "")
        # needed.o still goes ahead, so the members' registrations and the
        # library's calls reach what they did; calls.o came from the archive
        out = self.run_program()
        self.assertIn("needed member registered\n", out)
        self.assertNotIn("unneeded", out)
        self.assertIn("library 2", out)

    def test_a_second_link_taking_other_members_gives_the_plain_link(self):
        # The program only declares which_copy: the first link takes it from
        # the support archive's calls.o, whose name that archive holds twice
        # (so it stays there), and then takes the library's calls.o, whose
        # copy the second link reads first: that link would not take the
        # support member at all.
        with open(os.path.join(self.root, "uses.cpp"), "w") as f:
            f.write(textwrap.dedent("""\
                #include <cstdio>
                int which_copy();
                int library_calls();
                int needed();
                int main() {
                    std::printf("%d %d\\n", which_copy(), library_calls());
                    return needed() > 0 ? 0 : 1;
                }
                """))
        compile_cpp(self.root, "uses.cpp", "objs/main.o", 2, False)
        twin = compile_cpp(self.root, "lib/registers.cpp", "objs/twin/calls.o", 3, False)
        support = archive(self.root, "libsupport.a", ["objs/support/calls.o", twin])
        lib = archive(self.root, "liblib.a", self.lib_objects)
        plain = self.link([support, lib], through_script=False, program="plain")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        linked = self.link([support, lib])
        self.assertEqual(linked.returncode, 0, linked.stderr)
        self.assertIn("program: the second link took other archive members than the first "
                      "(libsupport.a(calls.o)); linking it as given", linked.stderr)
        with open(os.path.join(self.root, "plain"), "rb") as a, open(os.path.join(self.root, "program"), "rb") as b:
            self.assertTrue(a.read() == b.read())
        self.assertEqual(self.run_program(), "needed member registered\n3 3\n")
        self.assertEqual(self.leftovers(), [])

    def test_a_failing_link_fails_with_the_linker_message(self):
        lib = archive(self.root, "liblib.a", self.lib_objects[:2])
        linked = self.link([self.support, lib])
        self.assertNotEqual(linked.returncode, 0)
        self.assertIn("needed()", linked.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "program")))
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
