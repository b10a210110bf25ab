"""Imports lm_forward.py and every family module its main() imports, for a
script server to import once before it forks its passes (tests/support/
rodiv_reference.cpp, corrow_kit.reference): a pass then finds them imported,
where each pass once imported some thirty modules of its own (8-15 ms of CPU
time a pass, measured; 4-16% of the Q8_0 conformance table's).

The modules are read from main()'s own import statements, so that a family
added there is imported here without a second list to keep."""

import ast
import importlib
import inspect

import lm_forward


def family_modules():
    """The names of the modules lm_forward.main imports, in its order."""
    tree = ast.parse(inspect.getsource(lm_forward.main))
    return [alias.name for node in ast.walk(tree) if isinstance(node, ast.Import) for alias in node.names]


for _name in family_modules():
    importlib.import_module(_name)
