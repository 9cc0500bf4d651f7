#!/usr/bin/env python3
"""Each folder of src/ is one subsystem, and a subsystem may use only those
below it. Fails, naming the file and line, on an #include of a folder above
the including file's own (in any form: "graph/graph.hpp", <graph/graph.hpp>
or "../graph/graph.hpp"), or of a header that doesn't exist; and, naming the
library, when a library's links in CMakeLists.txt don't follow what its files
include: each folder it includes from must be among the libraries it links
(or theirs), and it links directly only folders it includes from."""
import os
import re
import sys
import tempfile

# Lowest first: a folder may include its own headers and those of the folders
# before it in this list.
LAYERS = ["core", "hook", "graph", "share", "view", "setup", "cli"]

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
LIBRARY = re.compile(r"^\s*kestrune_layer\((\w+)([^)]*)\)", re.M)


def resolve(src, folder, quoted, target):
    """The path under `src` that the include names, as the compiler finds it:
    beside the including file first (for a quoted name only), then under src.
    None when neither exists."""
    places = [os.path.join(folder, target)] if quoted else []
    places.append(os.path.join(src, target))
    for place in places:
        if os.path.exists(place):
            return os.path.relpath(os.path.normpath(place), src)
    return None


def check_includes(src):
    """The faults of the includes, and each layer's set of other layers it
    includes from."""
    faults = []
    uses = {layer: set() for layer in LAYERS}
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            top = rel.split(os.sep)[0]
            if top == name:  # the entry point, above every layer
                rank = len(LAYERS)
            elif top in LAYERS:
                rank = LAYERS.index(top)
            else:
                faults.append(f"{rel}: the folder {top} is not one of the layers {', '.join(LAYERS)}")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted = m.group(1) is not None
                    target = m.group(1) if quoted else m.group(2)
                    found = resolve(src, folder, quoted, target)
                    if found is None:
                        if target.split("/")[0] in LAYERS:
                            faults.append(f"{rel}:{number}: includes {target}, which doesn't exist")
                        continue  # a system, library or generated header
                    head = found.split(os.sep)[0]
                    if head == os.pardir:
                        faults.append(f"{rel}:{number}: includes {target}, which is outside src")
                        continue
                    if head not in LAYERS:
                        continue  # the entry point's folder holds no headers
                    if LAYERS.index(head) > rank:
                        faults.append(f"{rel}:{number}: {top} includes {target} from {head}, a layer above it")
                    elif top in LAYERS and head != top:
                        uses[top].add(head)
    return faults, uses


def check_links(cmake, uses):
    """The faults of the libraries' links in the CMakeLists.txt text `cmake`."""
    links = {}
    for m in LIBRARY.finditer(cmake):
        links[m.group(1)] = {dep[len("kestrune_"):] for dep in m.group(2).split() if dep.startswith("kestrune_")}
    faults = []
    for layer in LAYERS:
        if layer not in links:
            faults.append(f"CMakeLists.txt: no kestrune_layer({layer} ...)")
            continue
        reach, todo = set(), list(links[layer])
        while todo:
            lib = todo.pop()
            if lib not in reach:
                reach.add(lib)
                todo.extend(links.get(lib, ()))
        for missing in sorted(uses[layer] - reach):
            faults.append(f"CMakeLists.txt: kestrune_{layer} includes from {missing} but doesn't link it")
        for unused in sorted(links[layer] - uses[layer]):
            faults.append(f"CMakeLists.txt: kestrune_{layer} links kestrune_{unused} but includes nothing from it")
    return faults


def check(src):
    faults, uses = check_includes(src)
    cmake = os.path.join(src, os.pardir, "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            faults += check_links(f.read(), uses)
    return faults


def planted_includes_fail():
    """Faults of the check itself: an upward include in each form must fail,
    one to a folder below must not, and links must follow the includes."""
    faults = []
    forms = ['#include "graph/graph.hpp"', "#include <graph/graph.hpp>", '#include "../graph/graph.hpp"',
             '#include "../graph/../graph/graph.hpp"', '#  include  <graph/graph.hpp>']
    with tempfile.TemporaryDirectory() as src:
        for layer in ("core", "graph"):
            os.makedirs(os.path.join(src, layer))
        with open(os.path.join(src, "graph", "graph.hpp"), "w") as f:
            f.write("#pragma once\n")
        for form in forms:
            with open(os.path.join(src, "core", "planted.cpp"), "w") as f:
                f.write(form + "\n")
            found = check_includes(src)[0]
            if not any("a layer above it" in fault for fault in found):
                faults.append(f"the check lets `{form}` from core through")
        with open(os.path.join(src, "core", "planted.cpp"), "w") as f:
            f.write("#include <vector>\n")
        with open(os.path.join(src, "graph", "graph.cpp"), "w") as f:
            f.write('#include "../core/planted.hpp"\n#include <core/planted.hpp>\n')
        with open(os.path.join(src, "core", "planted.hpp"), "w") as f:
            f.write("#pragma once\n")
        found, uses = check_includes(src)
        if found or uses["graph"] != {"core"}:
            faults.append(f"the check refuses includes from below: {found}")
    uses = {layer: set() for layer in LAYERS}
    uses.update(hook={"core"}, setup={"core"}, cli={"setup", "core"})
    cmake = "\n".join(f"kestrune_layer({layer}{' kestrune_core' if layer == 'hook' else ''})" for layer in LAYERS)
    cmake = cmake.replace("kestrune_layer(setup)", "kestrune_layer(setup kestrune_hook kestrune_view)")
    cmake = cmake.replace("kestrune_layer(cli)", "kestrune_layer(cli kestrune_view)")
    found = check_links(cmake, uses)
    expected = ["CMakeLists.txt: kestrune_setup links kestrune_hook but includes nothing from it",
                "CMakeLists.txt: kestrune_setup links kestrune_view but includes nothing from it",
                "CMakeLists.txt: kestrune_cli includes from core but doesn't link it",
                "CMakeLists.txt: kestrune_cli includes from setup but doesn't link it",
                "CMakeLists.txt: kestrune_cli links kestrune_view but includes nothing from it"]
    if sorted(found) != sorted(expected):
        faults.append(f"the check of the links found {found}")
    return faults


if __name__ == "__main__":
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    faults = planted_includes_fail() + check(src)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)
