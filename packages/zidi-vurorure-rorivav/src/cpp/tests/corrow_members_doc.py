"""The members of corrow's requests three ways: the table of the page
(docs/corrow.md, "Members of every request"), the worker's own table of
what each request may carry (corrow_members.cpp, which refuses any other
member), and the member names the handlers' field readers look up in the
sources. All three must name the same members, so a member a handler
starts reading cannot go unlisted on the page, nor be refused by the
worker, and a listed member that nothing reads is caught.

The sources are read as text with the standard library; nothing of the
worker is imported.

usage: corrow_members_doc.py DOCS_CORROW_MD CORROW_SOURCE_DIR
"""

import glob
import os
import re
import sys
import unittest

DOC = SRC = None

# the members every request may carry, read by the request loop
COMMON = {"type", "seq"}


def quoted(cell):
    return re.findall(r'"([A-Za-z0-9_]+)"', cell)


def doc_pairs():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    start = text.index("### Members of every request")
    pairs, empty = set(), set()
    for line in text[start:].splitlines()[1:]:
        if line.startswith("#"):
            break
        if not line.startswith('| "'):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        requests, members = quoted(cells[0]), quoted(cells[1])
        if cells[1] == "none":
            empty.update(requests)
        for r in requests:
            for m in members:
                pairs.add((r, m))
    return pairs, empty


def table_pairs():
    with open(os.path.join(SRC, "corrow_members.cpp"), encoding="utf-8") as f:
        text = f.read()
    macros = {name: quoted(body) for name, body in
              re.findall(r'#define (CORROW_[A-Z_]+)\s+((?:"[^"]*",?\s*)+)', text)}
    body = text[text.index("static const std::vector<RequestMembers> table"):]
    pairs, empty = set(), set()
    for request, members in re.findall(r'\{\s*"([a-z_]+)",\s*\{([^{}]*)\}\s*\}', body):
        names = quoted(members)
        for macro, expansion in macros.items():
            if macro in members:
                names += expansion
        if not names:
            empty.add(request)
        for m in names:
            pairs.add((request, m))
    return pairs, empty


def read_in_sources():
    names = set()
    patterns = [
        r'json_[a-z0-9_]+\(\s*[A-Za-z_.]+\s*,\s*"([A-Za-z0-9_]+)"',
        r'read_paths\(\s*json\s*,\s*"([A-Za-z0-9_]+)"\s*,\s*"([A-Za-z0-9_]+)"',
        r'parse_i32_list\(\s*[A-Za-z_.]+\s*,\s*"([A-Za-z0-9_]+)"',
        r'find\("\\"([A-Za-z0-9_]+)\\""',
    ]
    for path in glob.glob(os.path.join(SRC, "corrow_*.cpp")):
        if os.path.basename(path) in ("corrow_members.cpp", "corrow_json.cpp"):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for p in patterns:
            for hit in re.findall(p, text):
                names.update(hit if isinstance(hit, tuple) else (hit,))
    return names


class Members(unittest.TestCase):
    def test_page_and_worker_table_agree(self):
        doc, doc_empty = doc_pairs()
        table, table_empty = table_pairs()
        self.assertGreater(len(table), 100)
        self.assertEqual(sorted(doc - table), [], "on the page, refused by the worker")
        self.assertEqual(sorted(table - doc), [], "taken by the worker, missing on the page")
        self.assertEqual(doc_empty, table_empty, "requests without members")

    def test_every_member_read_is_listed_and_every_listed_one_read(self):
        table, _ = table_pairs()
        listed = {m for _, m in table} | COMMON
        read = read_in_sources()
        self.assertEqual(sorted(read - listed), [], "read by a handler but in no request's list")
        self.assertEqual(sorted(listed - read), [], "listed but read by no handler")


if __name__ == "__main__":
    DOC, SRC = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
