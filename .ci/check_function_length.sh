#!/usr/bin/env bash
# Keeps functions short: fails when a function of the product (a body in any .cpp/.h of the
# product folders, member functions and lambdas outside functions included) spans more than
# 80 lines from its opening brace to its closing one, printing file:line, name and length.
# Initialisers, enums, class bodies and namespaces are not functions and are not counted.
# Runs its own self-test first. Run from anywhere: bash .ci/check_function_length.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -eq 0 ]; then
  list=$(git ls-files --cached --others --exclude-standard \
    'platform/*.cpp' 'platform/*.h' 'can/*.cpp' 'can/*.h' 'image/*.cpp' 'image/*.h' \
    'report/*.cpp' 'report/*.h' 'flash/*.cpp' 'flash/*.h' 'sim/*.cpp' 'sim/*.h' \
    'app/*.cpp' 'app/*.h')
  [ -n "$list" ] || { echo "check_function_length.sh: no source files found" >&2; exit 1; }
  mapfile -t files <<<"$list"
  set -- "${files[@]}"
fi

exec python3 - "$@" <<'PY'
import re, sys, tempfile, os

LIMIT = 80
TOKEN = re.compile(r"""
    (?P<nl>\n)
  | (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<punct>::|->|.)
""", re.X | re.S)
DIRECTIVE = re.compile(r"[ \t]*#(?:[^\n\\]|\\.)*", re.S)
QUALIFIERS = {"mutable", "constexpr", "consteval", "noexcept", "->"}


def tokens(text):
    """(token, line) pairs without comments, literals' contents or preprocessor lines."""
    out, line, pos, at_line_start = [], 1, 0, True
    while pos < len(text):
        if at_line_start:
            d = DIRECTIVE.match(text, pos)
            if d:
                line += d.group().count("\n")
                pos = d.end()
        m = TOKEN.match(text, pos)
        kind, value = m.lastgroup, m.group()
        if kind in ("raw", "string", "char"):
            out.append(('""', line))
        elif kind in ("number", "word", "punct"):
            out.append((value, line))
        at_line_start = kind == "nl"
        line += value.count("\n")
        pos = m.end()
    return out


class Unbalanced(Exception):
    pass


def strip_template(head):
    """The head without a leading template<...> parameter list."""
    if not head or head[0] != "template":
        return head
    depth = 0
    for i, t in enumerate(head[1:], 1):
        depth += {"<": 1, ">": -1}.get(t, 0)
        if depth == 0:
            return strip_template(head[i + 1:])
    return head


def lambda_body(toks, i):
    """True when the brace at i opens a lambda's body: [..](..) mutable -> T {"""
    j = i - 1
    skipped = []
    while j >= 0 and (re.match(r"\w", toks[j][0]) or toks[j][0] in ("::", "*", "&", "->")):
        skipped.append(toks[j][0])
        j -= 1
    return j >= 0 and toks[j][0] in (")", "]") and (not skipped or skipped[-1] in QUALIFIERS)


def function_name(head):
    if "operator" in head:
        k = head.index("operator")
        return "".join(head[k:head.index("(", k + 2)])
    k = head.index("(")
    start = k - 1
    while start >= 2 and head[start - 1] == "::" or start >= 1 and head[start - 1] == "~":
        start -= 2 if head[start - 1] == "::" else 1
    return "".join(head[max(start, 0):k])


def classify(head, toks, i, paren, mode):
    """(kind, name): function, scope (namespace, class body) or other (data, enum body)."""
    lam = ("function", "lambda") if lambda_body(toks, i) else ("other", "")
    if mode == "other" or paren > 0:
        return lam
    head = strip_template([t for t in head if t not in ("public", "private", "protected")])
    while head and head[0] in (":", "typedef"):
        head = head[1:]
    first = head[0] if head else ""
    if "namespace" in head or head == ["extern", '""']:
        return ("scope", "")
    if first in ("struct", "class", "union") and "(" not in head:
        return ("scope", "")
    if "operator" in head:
        return ("function", function_name(head))
    depth = 0
    for t in head:
        depth += {"(": 1, ")": -1}.get(t, 0)
        if t == "=" and depth == 0:
            return lam
    if "(" not in head:
        return ("other", "")
    if ")" in head and ":" in head[head.index(")"):] and re.match(r"\w", toks[i - 1][0]):
        return ("other", "")  # a member's initialiser: Foo() : a_{a} {
    return ("function", function_name(head))


def block_end(toks, i):
    """Index of the brace that closes the one at i."""
    depth = 0
    for j in range(i, len(toks)):
        depth += {"{": 1, "}": -1}.get(toks[j][0], 0)
        if depth == 0:
            return j
    raise Unbalanced(toks[i][1])


def scan(toks, i, mode, found, top):
    """Walks a scope or data block from i to its closing brace; returns the index after it."""
    head, paren = [], 0
    while i < len(toks):
        t = toks[i][0]
        if t == "}":
            if top:
                raise Unbalanced(toks[i][1])
            return i + 1
        if t == "{":
            kind, name = classify(head, toks, i, paren, mode)
            if kind == "function":
                end = block_end(toks, i)
                found.append((toks[i][1], name, toks[end][1] - toks[i][1] + 1))
                i, head = end + 1, []
            elif kind == "scope":
                i, head = scan(toks, i + 1, kind, found, False), []
            else:  # data within a declaration, which goes on after it
                i = scan(toks, i + 1, "other", found, False)
                head.append("{}")
            continue
        paren += {"(": 1, ")": -1}.get(t, 0)
        if t == ";" and paren == 0:
            head = []
        else:
            head.append(t)
        i += 1
    if not top:
        raise Unbalanced(toks[-1][1] if toks else 0)
    return i


def functions(path):
    with open(path, encoding="utf-8") as f:
        toks = tokens(f.read())
    found = []
    scan(toks, 0, "scope", found, True)
    return found


def too_long(paths):
    bad = []
    for path in paths:
        try:
            bad += [(path, line, name, n) for line, name, n in functions(path) if n > LIMIT]
        except Unbalanced as e:
            bad.append((path, e.args[0], "", 0))
    return bad


def self_test():
    def body(n):  # a body spanning n lines, braces included
        return "{\n" + "".join(f"  x += {k}; // }} {{\n" for k in range(n - 2)) + "}\n"
    cases = {
        "long81.cpp": ("namespace a::b {\nint f81(int x) " + body(81) + "}\n", ["f81"]),
        "long80.cpp": ("int f80(int x) " + body(80), []),
        "table.cpp": ("namespace {\nconst Row kRows[] = " + body(200) + ";\n"
                      "enum class E " + body(90) + "}\n", []),
        "member.h": ("class S {\n public:\n  struct In {\n    int v{1};\n    int get() const " +
                     body(81) + "  };\n};\n", ["get"]),
        "noise.cpp": ("#define OPEN {\nconst char* s = \"{{{\";\nconst char* r = R\"x(\"{)x\";\n"
                      "int n = 1'000; char c = '{';\n/* { */\n"
                      "int Foo::bar(int y = 2) " + body(81), ["Foo::bar"]),
        "ctor.cpp": ("Foo::Foo(int a) : a_(a), b_{a} " + body(81), ["Foo::Foo"]),
        "lambda.cpp": ("extern \"C\" {\nauto g = [](int x) -> int " + body(81) + ";\n"
                       "void h(std::vector<int> v = {1}) " + body(81) + "}\n", ["lambda", "h"]),
        "template.h": ("template <typename T = int, int N = 2>\nT t(T x) " + body(81), ["t"]),
        # two openings in #if branches: no reading of it is sure, so it fails
        "branches.cpp": ("int f() {\n#if A\n  if (x) {\n#else\n  if (y) {\n#endif\n  }\n}\n", [""]),
    }
    failed = False
    with tempfile.TemporaryDirectory() as d:
        for name, (text, expected) in cases.items():
            path = os.path.join(d, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            got = [fn for _, _, fn, _ in too_long([path])]
            if got != expected:
                print(f"self-test {name}: expected {expected}, found {got}")
                failed = True
    return not failed


if not self_test():
    sys.exit("check_function_length.sh: the self-test failed")
bad = too_long(sys.argv[1:])
for path, line, name, n in bad:
    print(f"{path}:{line}: " + (f"{name} is {n} lines long (limit {LIMIT})" if name else
                                "braces that do not match: cannot be checked"))
if bad:
    sys.exit(1)
print(f"{len(sys.argv) - 1} files, no function longer than {LIMIT} lines")
PY
