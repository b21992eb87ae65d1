#!/usr/bin/env python3
"""Every country name of the service's realistic list can be drawn by a font that the package
brings: for each name, a font from a package that debian/control's Depends names has every
letter of it. Run with the fonts installed (scripts/setup)."""
import importlib.util
import os
import re
import subprocess
import sys
import unicodedata

SOURCE = os.environ["KORVANE_SOURCE_DIR"]


def realistic_names():
    spec = importlib.util.spec_from_file_location(
        "standin", os.path.join(SOURCE, "tools/standin/standin.py"))
    standin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(standin)
    return [name for _, name, _ in standin.REALISTIC_COUNTRIES]


def depended_packages():
    """The packages the program's package depends on, every alternative counted."""
    with open(os.path.join(SOURCE, "debian/control"), encoding="utf-8") as control:
        stanzas = control.read().split("\n\n")
    program = next(s for s in stanzas if re.search(r"^Package: korvane$", s, re.M))
    field = re.search(r"^Depends:(.*(?:\n[ \t].*)*)", program, re.M).group(1)
    names = set()
    for choice in re.split(r"[,|]", field):
        word = re.sub(r"\(.*?\)|\[.*?\]", "", choice).strip()
        if word and not word.startswith("$"):
            names.add(word.split(":")[0])
    return names


def font_packages():
    """Each installed font file and the package that installed it."""
    files = subprocess.run(["fc-list", "--format=%{file}\n"], check=True, capture_output=True,
                           text=True).stdout.split()
    owners = subprocess.run(["dpkg", "-S", *files], capture_output=True, text=True).stdout
    found = {}
    for line in owners.splitlines():
        package, _, path = line.partition(": ")
        for each in package.split(", "):
            found.setdefault(path, set()).add(each.split(":")[0])
    return found


def fonts_with(letters):
    charset = " ".join("%x" % ord(c) for c in sorted(set(letters)))
    return subprocess.run(["fc-list", ":charset=" + charset, "--format=%{file}\n"], check=True,
                          capture_output=True, text=True).stdout.split()


def main():
    depended = depended_packages()
    owners = font_packages()
    failures = []
    for name in realistic_names():
        letters = [c for c in name if unicodedata.category(c)[0] in "LMN"]
        packages = set().union(*[owners.get(f, set()) for f in fonts_with(letters)])
        if not packages & depended:
            failures.append("%s: drawn only by %s" % (name, sorted(packages) or "no font"))
    for failure in failures:
        print(failure)
    print("%d names, %d not drawn by a font the package depends on" %
          (len(realistic_names()), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
