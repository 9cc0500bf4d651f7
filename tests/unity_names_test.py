#!/usr/bin/env python3
"""Each library of src/ is compiled as a few combined sources (a unity build),
so the functions a file keeps to itself (in an anonymous namespace, or
`static` at namespace scope) share one scope with those of the files beside
it. Two such functions of one name but different parameters would then
overload each other in silence, and a call could reach the other file's
(types, aliases and variables of one name are refused by the compiler).
Fails, naming both files, when one function name is file-local in two files of
one library and namespace."""
import os
import re
import sys

LAYERS = ["core", "hook", "graph", "share", "view", "setup", "cli"]

# Comments, literals (raw strings first) and preprocessor lines, blanked.
NOISE = re.compile(
    r'R"([^(\s]*)\((?:.|\n)*?\)\1"'
    r"|//[^\n]*|/\*(?:.|\n)*?\*/"
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'"
    r"|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*",
    re.M,
)
TYPE = re.compile(r"^(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
WORD = re.compile(r"[A-Za-z_]\w*")


def without_templates(text):
    """`text` without a leading `template <...>` (nested brackets kept whole)."""
    while text.startswith("template"):
        start = text.find("<")
        depth = 0
        for i in range(start, len(text)):
            depth += {"<": 1, ">": -1}.get(text[i], 0)
            if depth == 0:
                text = text[i + 1 :].lstrip()
                break
        else:
            return text
    return text


def declared(statement):
    """The function a namespace-scope declaration declares, or None."""
    s = without_templates(" ".join(statement.split()))
    if not s or s.startswith(("namespace", "using namespace", "extern", "friend")):
        return None
    if TYPE.match(s) or s.startswith("using"):
        return None
    if "operator" in s:
        return None
    # A function: the last word before a first bracket that opens its
    # parameters, outside template arguments.
    depth = 0
    for i, c in enumerate(s):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth <= 0 and c in "(={[;":
            words = WORD.findall(s[:i])
            return words[-1] if c == "(" and words else None
    return None


def local_names(text):
    """The names `text` (a source file) keeps to itself, with their lines."""
    text = NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    names = {}
    scopes = []  # "anon", "block" or a named namespace's name
    statement_start = 0
    i = 0
    while i < len(text):
        c = text[i]
        at_namespace = "block" not in scopes
        if c in "{;}":
            statement = text[statement_start:i]
            if c == "{" and at_namespace:
                head = " ".join(statement.split())
                if re.fullmatch(r"(?:inline\s+)?namespace", head):
                    scopes.append("anon")
                elif m := re.fullmatch(r"(?:inline\s+)?namespace\s+([\w:]+)", head):
                    scopes.append(m.group(1))
                elif head == "extern":
                    scopes.append("")
                else:
                    scopes.append("block")
            elif c == "{":
                scopes.append("block")
            elif c == "}":
                if scopes:
                    scopes.pop()
            if at_namespace and c != "}":
                head = " ".join(statement.split())
                local = "anon" in scopes[:-1] if c == "{" else "anon" in scopes
                local = local or re.match(r"^(?:template\s*<.*?>\s*)?static\b", head) is not None
                if local and not head.startswith("namespace"):
                    name = declared(statement)
                    if name:
                        within = scopes[:-1] if c == "{" else scopes
                        name = "::".join([s for s in within if s not in ("anon", "")] + [name])
                        line = text.count("\n", 0, statement_start + len(statement) - len(statement.lstrip())) + 1
                        names.setdefault(name, line)
            statement_start = i + 1
        i += 1
    return names


def check(src):
    faults = []
    for layer in LAYERS:
        seen = {}  # name -> (file, line)
        for folder, _, files in sorted(os.walk(os.path.join(src, layer))):
            for name in sorted(files):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, src)
                with open(path, encoding="utf-8") as f:
                    for local, line in sorted(local_names(f.read()).items()):
                        if local in seen:
                            other, other_line = seen[local]
                            faults.append(
                                f"{rel}:{line}: {local} is kept to this file and to {other}:{other_line}, "
                                f"which are compiled together; rename one or share one")
                        else:
                            seen[local] = (rel, line)
    return faults


def self_test():
    sample = '''
namespace a {
namespace {
constexpr int limit = 3;
struct Case { int x; };
template <typename T, typename U = std::pair<int, T>>
std::string helper(const T& t) { if (t) { int inner = 1; } return "x;{"; }
using Alias = int;
}  // namespace
static void lone(int);
int shown(int y) { int not_local = y; return not_local; }
}  // namespace a
'''
    got = set(local_names(sample))
    want = {"a::helper", "a::lone"}
    if got != want:
        print(f"the scanner found {sorted(got)}, not {sorted(want)}")
        return False
    return True


if __name__ == "__main__":
    if not self_test():
        sys.exit(1)
    problems = check(sys.argv[1] if len(sys.argv) > 1 else "src")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
