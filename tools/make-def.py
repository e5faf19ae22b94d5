#!/usr/bin/env python3
"""Writes the module-definition files of a Windows build of the library.

The exported names are the functions the public header declares with
FERROX_API, and the second names the library's sources declare with
FERROX_SECOND_NAME (each an alias of the function it names again).

Usage: make-def.py HEADER SOURCES_DIR WIDTH LIBRARY OUT_DEF OUT_LINK_DEF
  WIDTH 32 or 64; LIBRARY the DLL's base name (Ferrox, Ferrox64).
  OUT_DEF       the names as the DLL exports them, undecorated: what hosts
                and other linkers are given.
  OUT_LINK_DEF  the same names as the compiler decorates them in a 32-bit
                build (stdcall: name@bytes of arguments), for the linker
                (with --kill-at, which exports them undecorated) and for the
                import library; equal to OUT_DEF in a 64-bit build.
"""
import os
import re
import sys

DECL = re.compile(r'FERROX_API\s+(\w+)\s+FERROX_CALL\s+(OV_\w+)\s*\(([^)]*)\)\s*;', re.S)
SECOND = re.compile(r'FERROX_SECOND_NAME\(\s*\w+\s*,\s*(OV_\w+)\s*,\s*\([^)]*\)\s*,\s*(OV_\w+)\s*\)',
                    re.S)
# Bytes each argument takes on the i386 stack: every argument fills whole
# 4-byte slots; a record passed by value is copied there whole.
SCALARS = {"Integer": 4, "Cardinal": 4, "Byte": 4, "Word": 4, "Boolean": 4, "Single": 4,
           "ShortInt": 4, "SmallInt": 4, "Double": 8, "int64_t": 8}
RECORDS = {"TEccParams": 8, "THardwareConf": 8, "TExperimentInfos": 280}


def stack_bytes(params, name):
    params = " ".join(params.split())
    if params in ("", "void"):
        return 0
    total = 0
    for p in params.split(","):
        p = p.strip()
        words = p.replace("*", " * ").split()
        if "*" in words:
            total += 4
            continue
        type_ = [w for w in words[:-1] if w != "const"]
        if len(type_) != 1:
            sys.exit(f"make-def: cannot read argument '{p}' of {name}")
        t = type_[0]
        if t in SCALARS:
            total += SCALARS[t]
        elif t in RECORDS:
            total += RECORDS[t]
        elif re.match(r'^(P|p)[A-Za-z]', t) or t == "TArrayDouble":
            total += 4  # a pointer type
        else:
            sys.exit(f"make-def: unknown argument type '{t}' of {name}")
    return total


def main():
    header, sources, width, library, out_def, out_link = sys.argv[1:7]
    with open(header, encoding="utf-8") as f:
        decls = DECL.findall(f.read())
    sizes = {name: stack_bytes(params, name) for _, name, params in decls}
    seconds = {}
    for name in sorted(os.listdir(sources)):
        if name.endswith(".cpp"):
            with open(os.path.join(sources, name), encoding="utf-8") as f:
                for second, first in SECOND.findall(f.read()):
                    seconds[second] = first
    for second, first in seconds.items():
        if second not in sizes or first not in sizes:
            sys.exit(f"make-def: {second} or {first} is not declared in the header")
    exports = [name for _, name, _ in decls]

    def decorated(name):
        return f"{name}@{sizes[name]}" if width == "32" else name

    def write(path, decorate):
        lines = [f"LIBRARY {library}.dll", "EXPORTS"]
        for name in exports:
            shown = decorated(name) if decorate else name
            if name in seconds:
                target = decorated(seconds[name]) if decorate else seconds[name]
                lines.append(f"    {shown} = {target}")
            else:
                lines.append(f"    {shown}")
        text = "\n".join(lines) + "\n"
        # Rewritten only when it changes, so that the link is not redone.
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    return
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    write(out_def, False)
    write(out_link, True)


if __name__ == "__main__":
    main()
