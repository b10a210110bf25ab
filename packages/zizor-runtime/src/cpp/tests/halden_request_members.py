"""Every member name the worker's readers look up is one the request page's
member tables list: a reader called with a new name fails here until the
page names it (and the worker's member table, which a test of its own holds
to the page, reads it). A reader called with a name it was handed is
allowed only inside the wrappers listed below, whose own callers pass
names written out and are scanned in turn.

usage: halden_request_members.py SOURCE_DIR PAGE
"""
import os
import re
import sys
import unittest

# The functions that hand a reader a name of their caller's; their callers
# are scanned for the names written out.
WRAPPERS = {
    # the readers themselves and the shape checks of a member's value
    "json_string", "json_bool", "json_i64", "json_i32", "json_f64", "json_has", "json_array_body",
    "json_object_array", "json_i64_array", "json_f64_array", "json_string_array",
    "wrong_integer", "wrong_number", "wrong_bool", "wrong_string", "first_wrong_member",
    # halden's own helpers over them
    "member_i32", "tile_pixels", "i64_array",
}
READER = r"(?:dvproto::)?(json_string|json_bool|json_i64|json_i32|json_f64|json_has|json_array_body|json_object_array" \
         r"|json_i64_array|json_f64_array|json_string_array|member_i32|tile_pixels|i64_array)"
CALL = re.compile(READER + r"\(\s*(\w+)\s*,\s*(\"[^\"]*\"|[A-Za-z_][\w:.]*)")
LISTED = re.compile(r"first_wrong_member\(\s*\w+\s*,(.*?)\)\)?\s*[;.]", re.S)
# a loop over names written out: `for (const char * name : { "a", "b" })`
LOOP = re.compile(r"for \(const (?:char \*|std::string &) ?(\w+) : \{([^}]*)\}\)")
# a function's opening line: its name before the parameters, at the start of the line
DEFINITION = re.compile(r"^[A-Za-z_][\w:<>,\s\*&]*?\b(\w+)\(")


def page_leaves(page):
    """The member names the page's tables list, the last part of each path."""
    names, inside = set(), False
    with open(page, encoding="utf-8") as f:
        for line in f:
            if line.startswith("### Members of every request"):
                inside = True
                continue
            if inside and (line.startswith("## ") or line.startswith("### ")):
                break
            if inside and line.startswith('| "'):
                cell = line[2:line.index(" |", 2)]
                for path in re.findall(r'"([^"]+)"', cell):
                    names.add(re.split(r"\[\]\.|\.", path)[-1])
    return names


def sources(folder):
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "tests"]
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(root, name)


def scan(folder):
    """(names written out at reader calls, reader calls handed a name outside a wrapper)"""
    names, loose = {}, []
    for path in sources(folder):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if os.path.basename(path) == "dv_protocol_json.cpp":
            continue  # the readers' own bodies
        function, loops = "", {}
        for number, line in enumerate(text.splitlines(), 1):
            where = "%s:%d" % (os.path.relpath(path, folder), number)
            m = DEFINITION.match(line)
            if m and not line.startswith(("return", "if", "for", "while", "switch")):
                function, loops = m.group(1), {}
            for loop in LOOP.finditer(line):
                loops[loop.group(1)] = re.findall(r'"([^"]*)"', loop.group(2))
            for call in CALL.finditer(line):
                arg = call.group(3)
                if arg.startswith('"'):
                    names.setdefault(arg.strip('"'), where)
                elif arg in loops:
                    for name in loops[arg]:
                        names.setdefault(name, where)
                elif function not in WRAPPERS:
                    loose.append("%s:%d %s(..., %s) in %s" % (os.path.relpath(path, folder), number,
                                                              call.group(1), arg, function or "?"))
        for listed in LISTED.finditer(text):
            for name in re.findall(r'"([A-Za-z_]\w*)"', listed.group(1)):
                names.setdefault(name, os.path.relpath(path, folder))
    return names, loose


class RequestMembers(unittest.TestCase):
    def test_every_name_read_is_on_the_page(self):
        listed = page_leaves(PAGE)
        self.assertIn("negativePrompt", listed)  # the tables were found
        names, _ = scan(SOURCE_DIR)
        self.assertIn("sampleMethod", names)  # the readers were found
        missing = sorted("%s (%s)" % (n, where) for n, where in names.items() if n not in listed and n != "type")
        self.assertEqual(missing, [], "read by the worker, not listed under 'Members of every request' in " + PAGE)

    def test_names_handed_on_only_inside_the_wrappers(self):
        _, loose = scan(SOURCE_DIR)
        self.assertEqual(loose, [], "a reader handed a name its caller chose: add the function to WRAPPERS "
                                    "so that its callers are scanned")


if __name__ == "__main__":
    SOURCE_DIR, PAGE = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
