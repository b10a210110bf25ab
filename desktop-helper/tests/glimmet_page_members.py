"""The page's account of an "inspect" reply is the reply: the members it
names for the reply and for each element (docs/glimmet.md, "Attributes")
are exactly those glimmet answers with, run on the fake desktop.

Usage: glimmet_page_members.py <glimmet_fake> <desktop.json> <docs/glimmet.md>
"""
import json
import re
import subprocess
import sys
import unittest

FAKE = DESKTOP = PAGE = None


def page_members():
    """(the reply's members, an element's members) as the page names them."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Attributes\n"):]
    section = section[:section.index("\n## ", 1)]
    opening = section[section.index('"inspect" answers'):section.index("\n\n", section.index('"inspect" answers'))]
    reply = set(re.findall(r'"(\w+)":', opening))
    element = {m.group(1) for m in re.finditer(r'^\| "(\w+)" \|', section, re.M)}
    return reply, element


def inspected():
    with open(DESKTOP, encoding="utf-8") as f:
        doc = json.load(f)
    app = next(a for a in doc["apps"] if a.get("windows"))
    # the identity as glimmet_fingerprint.py forms it for the fake desktop
    identity = "%s:%r" % (app.get("bundle", "unknown"), float(app.get("launch", 0)))
    request = {"op": "inspect", "pid": app["pid"], "identity": identity}
    run = subprocess.run([FAKE, DESKTOP], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    return json.loads(run.stdout)


class PageMembers(unittest.TestCase):
    def test_the_page_names_what_inspect_answers(self):
        reply = inspected()
        self.assertTrue(reply.get("ok"), reply)
        self.assertTrue(reply["elements"])
        on_page, element_on_page = page_members()
        self.assertEqual(on_page, set(reply) | {"title", "bounds"}, "the reply's members")
        for e in reply["elements"]:
            self.assertEqual(element_on_page, set(e), "an element's members")


if __name__ == "__main__":
    FAKE, DESKTOP, PAGE = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
