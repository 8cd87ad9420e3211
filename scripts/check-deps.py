#!/usr/bin/env python3
"""Fails when the build uses a library that scripts/install-deps.sh would not bring to a fresh Debian 12.

A developer's machine usually has more installed than the list, so a missing entry only shows on a
new machine, after every package was installed and configure stops. This check finds it here:

- the libraries the build found: every pkg-config module the CMake files name, and every file
  CMake's cache records under /usr (find_package configs, find_library results);
- the package that owns each of them (dpkg);
- what installing the list brings: the listed packages and, recursively, what they depend on
  (Depends and Pre-Depends, as dpkg records them on this machine, so no package index is needed).

Usage: scripts/check-deps.py BUILD_DIR [INSTALL_SCRIPT]
Prints each uncovered library with the package it comes from and exits 1; silent and 0 otherwise.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def listed_packages(install_script):
    out = subprocess.run(["bash", install_script, "--list"], check=True, capture_output=True, text=True).stdout
    return set(out.split())


def installed_packages():
    """name -> (depends groups, provides); only packages dpkg reports installed."""
    fmt = "${Package}\t${db:Status-Abbrev}\t${Provides}\t${Pre-Depends}, ${Depends}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f", fmt], check=True, capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        name, status, provides, depends = (line.split("\t") + ["", "", ""])[:4]
        if not status.startswith("ii"):
            continue
        groups = []
        for group in depends.split(","):
            alternatives = [bare_name(a) for a in group.split("|") if bare_name(a)]
            if alternatives:
                groups.append(alternatives)
        packages[name] = groups
        for p in provides.split(","):
            if bare_name(p):
                providers.setdefault(bare_name(p), []).append(name)
    return packages, providers


def bare_name(relation):
    """'libfoo:any (>= 1.2)' -> 'libfoo'."""
    return re.sub(r"[:(\[].*", "", relation).strip()


def closure(roots, packages, providers):
    """What apt installs for the roots: each dependency group is met by its first alternative
    that is installed here (a real package, or one that provides the name)."""
    seen, todo = set(), [r for r in roots]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in packages.get(name, []):
            for alternative in group:
                met = [alternative] if alternative in packages else providers.get(alternative, [])
                if met:
                    todo.extend(met[:1])
                    break
    return seen


def cmake_modules():
    names = set()
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                text = open(os.path.join(folder, f), encoding="utf-8").read()
                for call in re.findall(r"pkg_check_modules\s*\(([^)]*)\)", text):
                    words = call.split()[1:]
                    names.update(re.sub(r"[<>=].*", "", w) for w in words if not w.isupper())
    return sorted(n for n in names if n)


def found_files(build_dir):
    """(what, file) for each pkg-config module and each cache entry that points at a file under /usr."""
    rows = []
    for module in cmake_modules():
        pc = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True).stdout.strip()
        rows.append((f"pkg-config module {module}", pc or None))
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache, encoding="utf-8"):
            m = re.match(r"^([A-Za-z0-9_.+-]+):(PATH|FILEPATH)=(/usr/.+)$", line.strip())
            if not m:
                continue
            key, kind, value = m.groups()
            if kind == "FILEPATH" and os.path.isfile(value):
                rows.append((f"{key} ({value})", value))
            elif kind == "PATH" and key.endswith("_DIR") and os.path.isdir(value):
                configs = [f for f in sorted(os.listdir(value)) if re.search(r"[Cc]onfig\.cmake$", f)]
                if configs:
                    rows.append((f"find_package {key[:-4]}", os.path.join(value, configs[0])))
    return rows


def owners(paths):
    """path -> packages that own it, in one dpkg query (dpkg records a library under the name a
    package ships, which may be a symlink's target rather than the path CMake found)."""
    asked = {}
    for path in paths:
        for candidate in {path, os.path.realpath(path)}:
            asked.setdefault(candidate, set()).add(path)
    out = subprocess.run(["dpkg-query", "-S", *sorted(asked)], capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        who, _, owned = line.partition(": ")
        for path in asked.get(owned.strip(), ()):
            result.setdefault(path, set()).update(bare_name(p) for p in who.split(","))
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[-1])
    build_dir = sys.argv[1]
    install_script = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "scripts", "install-deps.sh")
    listed = listed_packages(install_script)
    packages, providers = installed_packages()
    brought = closure(listed, packages, providers)
    rows = found_files(build_dir)
    owned = owners(sorted({f for _, f in rows if f}))
    problems = []
    for what, path in rows:
        if path is None:
            problems.append(f"{what}: not installed on this machine")
        elif path not in owned:
            problems.append(f"{what}: {path} belongs to no package")
        elif not owned[path] & brought:
            problems.append(f"{what} comes from {', '.join(sorted(owned[path]))}, which the list does not bring")
    if problems:
        print(f"{os.path.relpath(install_script, ROOT)} misses what the build uses (a fresh Debian 12 would fail):")
        for p in problems:
            print("  " + p)
        sys.exit(1)


if __name__ == "__main__":
    main()
