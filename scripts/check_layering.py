#!/usr/bin/env python3
"""Compares each src/ folder's #include lines with the layering table of README.md.

A folder may include its own headers and those of every folder its table row reaches, directly
or through the rows it names. A row may name a room inside a component ("products/direct"): a file
belongs to the deepest row its path lies in, and an include reaches the deepest row its path names.
No two rows may include each other: a row that reaches itself through the rows it names is a cycle
in the table, and two folders whose files include each other's headers are a pair that runs both
ways, whatever the table says.
Exits 1 listing each include that breaks the table, each cycle, each pair of folders that include
each other, or each src/ folder the table lacks.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_table(readme: pathlib.Path) -> dict[str, set[str]]:
    rows: dict[str, set[str]] = {}
    in_section = False
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_section = line.strip() == "## Layering"
            continue
        if not in_section or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[0] in ("folder", "") or set(cells[0]) <= {"-"}:
            continue
        below = {n.strip() for n in cells[1].split(",")} - {"—", "-", ""}
        rows[cells[0]] = below
    return rows


def reach(rows: dict[str, set[str]], folder: str) -> set[str]:
    seen: set[str] = set()
    todo = [folder]
    while todo:
        for below in rows.get(todo.pop(), set()):
            if below not in seen:
                seen.add(below)
                todo.append(below)
    return seen


def row_of(rows: dict[str, set[str]], path: str) -> str | None:
    """The deepest row whose folder holds `path` (a path relative to src/)."""
    parts = path.split("/")[:-1]
    for depth in range(len(parts), 0, -1):
        name = "/".join(parts[:depth])
        if name in rows:
            return name
    return None


def main() -> int:
    rows = read_table(ROOT / "README.md")
    if not rows:
        print("README.md has no layering table")
        return 1
    problems = []
    for name in sorted(rows):
        if name in reach(rows, name):
            problems.append(f"README.md: the row {name} reaches itself through the rows it names")
    # (including folder, included folder) -> the first include line that makes the edge
    edges: dict[tuple[str, str], str] = {}
    src = ROOT / "src"
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rows:
            problems.append(f"src/{folder.name}: no row in the layering table")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".inc", ".in"):
                continue
            name = row_of(rows, path.relative_to(src).as_posix())
            allowed = reach(rows, name) | {name}
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = row_of(rows, match.group(1))
                if target is not None and target != name:
                    edges.setdefault((name, target), f"{path.relative_to(ROOT)}:{number}")
                if target is not None and target not in allowed:
                    problems.append(f"{path.relative_to(ROOT)}:{number}: {name} may not include {target}/")
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            problems.append(f"{a}/ and {b}/ include each other ({where} and {edges[(b, a)]})")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
