#!/usr/bin/env python3
"""Fails when the build uses a library or header that scripts/install-deps.sh would not bring to a fresh Debian 12.

A developer's machine usually has more installed than the list, so a missing entry only shows on a
new machine, after every package was installed and configure or the build stops. This check finds
it here:

- what the build used: every library its link commands name (a path, or -lNAME found where the
  linker finds it), every header the compiler read as ninja recorded it for each object (all but
  the compiler's own), every pkg-config module the CMake files name, and every file CMake's cache
  records under /usr (find_package configs, find_library results);
- the package that owns each of them (dpkg);
- what installing the list brings to a fresh machine, one with only the essential and required
  packages and what they depend on: the listed packages and, recursively, what apt would pick for their dependencies
  (Depends and Pre-Depends, from apt's package lists): a dependency already met stays met, and
  one with alternatives takes the first (a virtual package its first provider), whatever this
  machine happens to have. That set is kept in the build folder until the list, the required
  packages or apt's lists change.

Usage: scripts/check-deps.py BUILD_DIR [INSTALL_SCRIPT]
Prints each package the list misses, with what the build used of it, and exits 1; silent and 0 otherwise.
"""
import collections
import glob
import hashlib
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APT_LISTS = "/var/lib/apt/lists"


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def bare_name(relation):
    """'libfoo:any (>= 1.2)' -> 'libfoo'."""
    return re.sub(r"[:(\[].*", "", relation).strip()


# ---- What the list brings --------------------------------------------------------


def listed_packages(install_script):
    return set(run("bash", install_script, "--list").split())


def text_listed(install_script):
    """The list as a plain reading of the script's text finds it: from `packages=(` to the first `)`.
    Tools that read the list without running bash see only this, so it must hold every package."""
    with open(install_script) as f:
        text = f.read()
    found = re.search(r"^packages=\(([^)]*)\)", text, re.M)
    if not found:
        return set()
    return {w for line in found.group(1).splitlines() for w in line.split("#")[0].split()}


def required_packages():
    """What a fresh machine has before anything is installed."""
    out = run("dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\n")
    base = set()
    for line in out.splitlines():
        name, status, essential, priority = (line.split("\t") + ["", "", ""])[:4]
        if status.startswith("ii") and (essential == "yes" or priority == "required"):
            base.add(name)
    return base


def apt_relations(roots):
    """name -> dependency groups, each a list of alternatives [name, virtual, providers], for the
    roots and everything they may pull in, as apt's lists have them."""
    # Without package lists apt knows none of them and says so on stderr: the caller names them.
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                          "--no-breaks", "--no-replaces", "--no-enhances", *sorted(roots)],
                         capture_output=True, text=True).stdout
    relations, package, group, last = {}, None, [], None
    for line in out.splitlines():
        if not line.startswith(" "):
            package = bare_name(line.strip("<>"))
            relations.setdefault(package, [])
            group, last = [], None
            continue
        m = re.match(r"^ (\|)?\s*(?:Pre)?Depends: (<)?([^>]+)>?$", line)
        if m:
            alternative, virtual, name = m.group(1), m.group(2), bare_name(m.group(3))
            last = [name, bool(virtual), []]
            group.append(last)
            if not alternative:
                relations[package].append(group)
                group = []
        elif line.startswith("    ") and last is not None:
            last[2].append(bare_name(line))
    return relations


def closure(roots, relations):
    """What apt installs for the roots. Dependencies with a single way to meet them are followed
    first, so that a choice counts what is already coming."""
    chosen = set()
    todo, choices = collections.deque(), []

    def add(name):
        if name not in chosen:
            chosen.add(name)
            todo.append(name)

    def met(group):
        return any(name in chosen or any(p in chosen for p in providers) for name, _, providers in group)

    def candidates(group):
        return [c for name, virtual, providers in group for c in (providers[:1] if virtual else [name])]

    for root in roots:
        add(root)
    while True:
        while todo:
            for group in relations.get(todo.popleft(), []):
                if met(group):
                    continue
                if len(candidates(group)) == 1:
                    add(candidates(group)[0])
                else:
                    choices.append(group)
        open_choices = [g for g in choices if not met(g) and candidates(g)]
        if not open_choices:
            return chosen
        add(candidates(open_choices[0])[0])


def brought_packages(listed, build_dir):
    base = required_packages()
    lists = sorted(glob.glob(os.path.join(APT_LISTS, "*_Packages*")))
    stamps = [(f, os.stat(f).st_size, os.stat(f).st_mtime_ns) for f in lists]
    key = hashlib.sha256(json.dumps([sorted(listed), sorted(base), stamps]).encode()).hexdigest()
    kept = os.path.join(build_dir, "check-deps-brought.json")
    try:
        with open(kept, encoding="utf-8") as f:
            saved = json.load(f)
        if saved.get("key") == key:
            return set(saved["packages"]), []
    except (OSError, ValueError):
        pass
    relations = apt_relations(listed | base)
    unknown = sorted(p for p in listed if p not in relations)
    if unknown:
        return set(), [f"apt knows no package {', '.join(unknown)} (run apt-get update, or mend the list)"]
    # What the machine holds first, then what the list adds to it.
    brought = closure(sorted(base) + sorted(listed), relations)
    try:
        with open(kept + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"key": key, "packages": sorted(brought)}, f)
        os.replace(kept + ".tmp", kept)
    except OSError:
        pass
    return brought, []


# ---- What the build used ---------------------------------------------------------


def cmake_cache(build_dir):
    cache = {}
    path = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(path):
        for line in open(path, encoding="utf-8"):
            m = re.match(r"^([A-Za-z0-9_.+-]+):([A-Z]+)=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = (m.group(2), m.group(3))
    return cache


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


def configured_files(cache):
    """(what, file) for each pkg-config module and each cache entry that points at a file under /usr."""
    rows = []
    for module in cmake_modules():
        pc = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True).stdout.strip()
        rows.append((f"pkg-config module {module}", pc or None))
    for key, (kind, value) in sorted(cache.items()):
        if not value.startswith("/usr/"):
            continue
        if kind == "FILEPATH" and os.path.isfile(value):
            rows.append((f"{key} ({value})", value))
        elif kind == "PATH" and key.endswith("_DIR") and os.path.isdir(value):
            configs = [f for f in sorted(os.listdir(value)) if re.search(r"[Cc]onfig\.cmake$", f)]
            if configs:
                rows.append((f"find_package {key[:-4]}", os.path.join(value, configs[0])))
    return rows


def ninja_variables(build_dir, names):
    """Every value of the named variables in the build's ninja files, split into words."""
    words = []
    for path in glob.glob(os.path.join(build_dir, "*.ninja")):
        for line in open(path, encoding="utf-8"):
            m = re.match(r"^\s+([A-Z_]+) = (.*)$", line)
            if m and m.group(1) in names:
                # Ninja writes a space inside a word as "$ " and a dollar as "$$".
                value = m.group(2).replace("$ ", "\x00").replace("$$", "$")
                words.extend(w.replace("\x00", " ") for w in value.split())
    return words


def linked_libraries(build_dir, trees, compiler):
    """(what, file) for each library outside the build that a link command names."""
    words = ninja_variables(build_dir, {"LINK_LIBRARIES", "LINK_FLAGS", "LINK_PATH"})
    search = [w[2:] for w in words if w.startswith("-L") and len(w) > 2]
    rows, seen = [], set()
    for w in words:
        if w in seen:
            continue
        seen.add(w)
        if w.startswith("-l") and len(w) > 2:
            name = w[2:]
            files = [name[1:]] if name.startswith(":") else [f"lib{name}.so", f"lib{name}.a"]
            rows.append((f"library {w}", find_library(files, search, compiler)))
        elif os.path.isabs(w) and re.search(r"\.(so(\.[0-9.]+)?|a)$", w) and not in_tree(w, trees):
            rows.append((f"library {w}", w if os.path.exists(w) else None))
    return rows


def find_library(files, search, compiler):
    """As the linker looks: the -L folders first, then the compiler's own list; a shared library
    before a static one."""
    for f in files:
        for folder in search:
            if os.path.exists(os.path.join(folder, f)):
                return os.path.normpath(os.path.join(folder, f))
        found = run(compiler, f"-print-file-name={f}").strip()
        if os.path.isabs(found) and os.path.exists(found):
            return os.path.normpath(found)
    return None


def compiler_own_folders(compiler):
    """The folders the compiler searches for headers of its own (its built-ins, its C++ library):
    all it searches but the system's shared ones."""
    err = subprocess.run([compiler, "-x", "c++", "-E", "-v", "/dev/null"], capture_output=True, text=True).stderr
    folders, inside = [], False
    for line in err.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            folders.append(os.path.normpath(line.strip()))
    arch = subprocess.run([compiler, "-print-multiarch"], capture_output=True, text=True).stdout.strip()
    shared = {"/usr/include", "/usr/local/include"} | ({f"/usr/include/{arch}"} if arch else set())
    return [f for f in folders if f not in shared]


def read_headers(build_dir, trees, compiler):
    """(what, file) for each header outside the tree that the compiler read for any object, as
    ninja recorded it."""
    out = run("ninja", "-C", build_dir, "-t", "deps")
    own = tuple(f + "/" for f in compiler_own_folders(compiler))
    read = {os.path.normpath(line.strip()) for line in out.splitlines() if line.startswith("    ")}
    headers = [h for h in read if os.path.isabs(h) and not h.startswith(own) and not in_tree(h, trees)]
    return [(f"header {h}", h) for h in sorted(headers)]


def in_tree(path, trees):
    path = os.path.realpath(path)
    return any(path == t or path.startswith(t + "/") for t in trees)


def owners(paths):
    """path -> packages that own it, in one dpkg query. The file by the name the build used is what
    a fresh machine must have (a -dev package's libfoo.so, not only the libfoo.so.1 it points at);
    where dpkg knows no file by that name, the one it names through symlinked folders, the merged
    /usr, or at last the link's target (a name the alternatives system made)."""
    def merged(p):
        return re.sub(r"^/usr/(lib|bin|sbin)/", r"/\1/", p) if p.startswith("/usr/") else "/usr" + p

    names = {}
    for path in paths:
        through = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        names[path] = [path, merged(path), through, merged(through), os.path.realpath(path)]
    asked = sorted({n for candidates in names.values() for n in candidates})
    out = subprocess.run(["dpkg-query", "-S", *asked], capture_output=True, text=True).stdout
    known = {}
    for line in out.splitlines():
        who, _, owned = line.partition(": ")
        known.setdefault(owned.strip(), set()).update(bare_name(p) for p in who.split(","))
    result = {}
    for path, candidates in names.items():
        found = next((known[n] for n in candidates if n in known), None)
        if found:
            result[path] = found
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[-1])
    build_dir = sys.argv[1]
    install_script = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "scripts", "install-deps.sh")
    listed = listed_packages(install_script)
    brought, problems = brought_packages(listed, build_dir)
    unread = listed - text_listed(install_script)
    if unread:
        problems.append("packages a plain reading of the list's text misses (a comment or a ')' inside it): " +
                        " ".join(sorted(unread)))
    cache = cmake_cache(build_dir)
    compiler = cache.get("CMAKE_CXX_COMPILER", ("", "c++"))[1]
    # The sources the build was made from and what it made: ours, not a package's.
    trees = {os.path.realpath(build_dir), os.path.realpath(cache.get("CMAKE_HOME_DIRECTORY", ("", ROOT))[1])}
    rows = (configured_files(cache) + linked_libraries(build_dir, trees, compiler) +
            read_headers(build_dir, trees, compiler))
    owned = owners(sorted({f for _, f in rows if f}))
    missing = {}
    for what, path in rows:
        if path is None:
            problems.append(f"{what}: not installed on this machine")
        elif path not in owned:
            problems.append(f"{what}: {path} belongs to no package")
        elif brought and not owned[path] & brought:
            missing.setdefault(", ".join(sorted(owned[path])), []).append(what)
    for package, uses in sorted(missing.items()):
        more = f" and {len(uses) - 3} more" if len(uses) > 3 else ""
        problems.append(f"{package}, which the list does not bring: {'; '.join(uses[:3])}{more}")
    if problems:
        shown = os.path.relpath(install_script, ROOT) if in_tree(install_script, {ROOT}) else install_script
        print(f"{shown} misses what the build uses (a fresh Debian 12 would fail):")
        for p in problems:
            print("  " + p)
        sys.exit(1)


if __name__ == "__main__":
    main()
