#!/usr/bin/env python3
"""python3-yaml as the reference for flattened YAML documents.

    yaml_reference.py gen SEED COUNT

prints COUNT lines, each a JSON object {"text": YAML text, "canon": the
flattened form}. The YAML is written by yaml.dump from random nested
mappings (shared sub-trees become anchors and aliases) and read back with
the BaseLoader, which leaves every scalar as its text. The canon lists
"S <key hex> <value hex>" for each scalar and "L <key hex> <item hex>,..."
for each list, sorted, one per line.
"""

import json
import random
import sys

import yaml


def flatten(node, prefix, scalars, lists):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "":
                continue
            flatten(v, prefix + "." + k, scalars, lists)
    elif isinstance(node, list):
        lists.setdefault(prefix, []).extend(node)
    else:
        scalars[prefix] = node


def canon(text):
    root = yaml.load(text, Loader=yaml.BaseLoader)
    scalars, lists = {}, {}
    for k, v in (root or {}).items():
        if k == "":
            continue
        flatten(v, k, scalars, lists)
    lines = ["S %s %s" % (k.encode().hex(), v.encode().hex()) for k, v in scalars.items()]
    lines += ["L %s %s" % (k.encode().hex(), ",".join(i.encode().hex() for i in v)) for k, v in lists.items()]
    return "\n".join(sorted(lines))


WORDS = ["a", "b", "rate", "x.y", "", "name", "日本", "z"]
SCALARS = ["1", "2.5", "true", "null", "~", "hello world", "α β", "", "yes", "-3", "a: b", "#x", "line\nbreak"]


def rand_tree(rng, depth, shared):
    out = {}
    for _ in range(rng.randint(1, 4)):
        k = rng.choice(WORDS) + (str(rng.randint(0, 3)) if rng.random() < 0.5 else "")
        r = rng.random()
        if depth < 4 and r < 0.3:
            if shared and rng.random() < 0.3:
                out[k] = rng.choice(shared)
            else:
                sub = rand_tree(rng, depth + 1, shared)
                shared.append(sub)
                out[k] = sub
        elif r < 0.5:
            out[k] = [rng.choice(SCALARS) for _ in range(rng.randint(0, 3))]
        else:
            out[k] = rng.choice(SCALARS)
    return out


def main():
    seed, count = int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for _ in range(count):
        tree = rand_tree(rng, 0, [])
        text = yaml.dump(tree, allow_unicode=rng.random() < 0.5,
                         default_flow_style=rng.choice([False, None, True]))
        print(json.dumps({"text": text, "canon": canon(text)}))


if __name__ == "__main__":
    main()
