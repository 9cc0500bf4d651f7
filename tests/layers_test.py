#!/usr/bin/env python3
"""Each folder of src/ is one subsystem, and a subsystem may use only those
below it. Fails, naming the file and line, on an #include of a folder above
the including file's own, or of a header that doesn't exist."""
import os
import re
import sys

# Lowest first: a folder may include its own headers and those of the folders
# before it in this list.
LAYERS = ["core", "hook", "graph", "share", "view", "setup", "cli"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check(src):
    faults = []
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
                    target = m.group(1)
                    head = target.split("/")[0]
                    if head not in LAYERS:
                        continue  # a generated file or one beside it
                    if not os.path.exists(os.path.join(src, target)):
                        faults.append(f"{rel}:{number}: includes {target}, which doesn't exist")
                    elif LAYERS.index(head) > rank:
                        faults.append(f"{rel}:{number}: {top} includes {target} from {head}, a layer above it")
    return faults


if __name__ == "__main__":
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    faults = check(src)
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)
