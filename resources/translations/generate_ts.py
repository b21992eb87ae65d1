#!/usr/bin/env python3
"""Writes one Qt translation source (.ts) per interface language from keys.tsv.

keys.tsv is the only place where texts are added or changed: one message a line, tab-separated
columns context, key, then the text in eng, rus, fra, ger and spa. A backslash followed by n stands
for a line break; lines starting with # are comments. The source text of every message is its key.

Usage: generate_ts.py keys.tsv OUTPUT_DIR
"""
import sys
from pathlib import Path
from xml.sax.saxutils import escape

LANGUAGES = [("eng", "en_US"), ("rus", "ru_RU"), ("fra", "fr_FR"), ("ger", "de_DE"), ("spa", "es_ES")]


def read_table(path):
    """Returns {context: [(key, {short name: text})]} in file order; stops on a malformed line."""
    contexts = {}
    seen = set()
    for number, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if len(cells) != 2 + len(LANGUAGES):
            sys.exit(f"{path}:{number}: expected {2 + len(LANGUAGES)} columns, found {len(cells)}")
        context, key = cells[0], cells[1]
        if (context, key) in seen:
            sys.exit(f"{path}:{number}: duplicate message {context} / {key}")
        seen.add((context, key))
        texts = {short: cell.replace("\\n", "\n") for (short, _), cell in zip(LANGUAGES, cells[2:])}
        contexts.setdefault(context, []).append((key, texts))
    return contexts


def ts_text(contexts, short, locale):
    out = ['<?xml version="1.0" encoding="utf-8"?>', "<!DOCTYPE TS>",
           f'<TS version="2.1" language="{locale}">']
    for context, messages in contexts.items():
        out.append("<context>")
        out.append(f"    <name>{escape(context)}</name>")
        for key, texts in messages:
            out.append("    <message>")
            out.append(f"        <source>{escape(key)}</source>")
            out.append(f"        <translation>{escape(texts[short])}</translation>")
            out.append("    </message>")
        out.append("</context>")
    out.append("</TS>")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    contexts = read_table(sys.argv[1])
    out_dir = Path(sys.argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    for short, locale in LANGUAGES:
        (out_dir / f"{short}.ts").write_text(ts_text(contexts, short, locale), encoding="utf-8")


if __name__ == "__main__":
    main()
