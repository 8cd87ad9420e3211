#!/usr/bin/env python3
"""Remembers which sources clang-tidy last found clean, so that a check of an
unchanged tree takes seconds rather than minutes.

A source is known clean under a key made of what clang-tidy would see: the
source as the compiler preprocesses it (every header it includes, in full,
with every comment kept, NOLINT markers among them, and every line where it
was), its compile command, the .clang-tidy files that apply to it and to the
headers of ours it includes, the check's configuration and clang-tidy's
version. The checkout's and the build's folders are taken out of the key, so a
fresh clone elsewhere finds what an earlier one checked. Only a whole clean
pass is remembered; a finding leaves nothing behind.

  tidy_cache.py pending BUILD_DIR ROOT CACHE_DIR SALT KEYS_OUT FILE...
      prints each FILE not known clean (as a pattern), and writes their keys to KEYS_OUT
  tidy_cache.py remember CACHE_DIR KEYS_FILE
      records the keys in KEYS_FILE as clean
  tidy_cache.py selftest [COMPILER]
      checks, on a small tree of its own, that what changes clang-tidy's verdict
      (a NOLINT removed or moved, a .clang-tidy added or changed in a subfolder)
      makes a file pending again and that nothing else does
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile


def preprocess_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    # -H names every header read, on standard error.
    return out + ["-E", "-P", "-w", "-H"]


INCLUDED = re.compile(rb"^\.+ (.+)$", re.M)


def tidy_configs(paths, root, seen):
    """The .clang-tidy files from each folder of `paths` up to `root`, as
    (path relative to root, contents); `seen` caches folders already read."""
    found = {}
    for path in paths:
        folder = os.path.dirname(path)
        while folder.startswith(root) and folder not in seen:
            config = os.path.join(folder, ".clang-tidy")
            try:
                with open(config, "rb") as f:
                    seen[folder] = (os.path.relpath(config, root), f.read())
            except OSError:
                seen[folder] = None
            if folder == root:
                break
            folder = os.path.dirname(folder)
        folder = os.path.dirname(path)
        while folder.startswith(root):
            if seen.get(folder):
                found[seen[folder][0]] = seen[folder][1]
            if folder == root:
                break
            folder = os.path.dirname(folder)
    return sorted(found.items())


def key_of(entry, root, build, salt, raw):
    command = preprocess_command(entry)
    result = subprocess.run(command, cwd=entry["directory"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        return None  # checked every time
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    ours = {source}
    for m in INCLUDED.finditer(result.stderr):
        name = os.path.normpath(os.path.join(entry["directory"], os.fsdecode(m.group(1))))
        if name.startswith(root + os.sep) or name.startswith(build + os.sep):
            ours.add(name)
    digest = hashlib.sha256()
    digest.update(salt.replace(build, "<build>").replace(root, "<root>").encode() + b"\0")
    for text in (" ".join(shlex.split(entry["command"]) if "command" in entry else entry["arguments"]),
                 os.path.relpath(source, root)):
        digest.update(text.replace(build, "<build>").replace(root, "<root>").encode() + b"\0")
    # The preprocessed text has no comments and no line numbers; clang-tidy
    # reads both in our own files (NOLINT, NOLINTNEXTLINE), so those go in as
    # they are on disk.
    for name in sorted(ours):
        if name not in raw:
            try:
                with open(name, "rb") as f:
                    raw[name] = hashlib.sha256(f.read()).digest()
            except OSError:
                raw[name] = b"unreadable"
        label = name.replace(build, "<build>").replace(root, "<root>")
        digest.update(label.encode() + b"\0" + raw[name])
    for name, contents in tidy_configs(sorted(ours), root, {}):
        digest.update(name.encode() + b"\0" + contents + b"\0")
    digest.update(result.stdout.replace(build.encode(), b"<build>").replace(root.encode(), b"<root>"))
    return digest.hexdigest()


def pending(build, root, cache, salt, keys_out, files):
    """The files of `files` not known clean; their keys go to `keys_out`."""
    entries = {}
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        entries.setdefault(path, entry)
    build, root = os.path.realpath(build), os.path.realpath(root)
    raw = {}  # digests of our files, each read once
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        keys = list(pool.map(lambda f: key_of(entries[f], root, build, salt, raw) if f in entries else None, files))
    out = []
    with open(keys_out, "w") as written:
        for f, key in zip(files, keys):
            if key and os.path.exists(os.path.join(cache, key[:2], key)):
                continue
            out.append(f)
            if key:
                written.write(key + "\n")
    return out


def remember(cache, keys_file):
    for key in open(keys_file).read().split():
        os.makedirs(os.path.join(cache, key[:2]), exist_ok=True)
        open(os.path.join(cache, key[:2], key), "w").close()


def selftest(compiler):
    """Exit status 0 when the key follows what clang-tidy's verdict depends on."""
    with tempfile.TemporaryDirectory() as top:
        root = os.path.realpath(os.path.join(top, "src"))
        build = os.path.realpath(os.path.join(top, "build"))
        cache = os.path.join(top, "cache")
        os.makedirs(os.path.join(root, "lib", "part"))
        os.makedirs(build)
        source = os.path.join(root, "lib", "part", "unit.cpp")
        header = os.path.join(root, "lib", "shared.h")

        def put(path, text):
            with open(path, "w") as f:
                f.write(text)

        base_header = "#define TWICE(x) ((x) + (x))  // NOLINT(bugprone-macro-parentheses)\nint shared();  // NOLINT\n"
        base_source = ('#include "../shared.h"\n'
                       "// NOLINTNEXTLINE(readability-magic-numbers)\n"
                       "int unit() { return TWICE(21) + shared(); }  // NOLINT\n")
        put(header, base_header)
        put(source, base_source)
        put(os.path.join(build, "compile_commands.json"), json.dumps([{
            "directory": build, "file": source,
            "command": "%s -std=c++20 -I%s -o unit.o -c %s" % (compiler, root, source)}]))

        keys = os.path.join(top, "keys")

        def is_pending():
            return bool(pending(build, root, cache, "salt", keys, [source]))

        def remember_now():
            is_pending()
            remember(cache, keys)

        failures = []

        def expect(pending_wanted, what):
            if is_pending() != pending_wanted:
                failures.append(("pending again" if pending_wanted else "still known clean") + " expected: " + what)

        expect(True, "a source never checked")
        remember_now()
        expect(False, "nothing changed")
        for path, text, what in [
                (source, base_source.replace("  // NOLINT\n", "\n"), "a NOLINT removed from the source"),
                (source, base_source.replace("// NOLINTNEXTLINE", "// NOLINTNEXTLINE\n"),
                 "a blank line between a NOLINTNEXTLINE and its line"),
                (header, base_header.replace("int shared();  // NOLINT", "int shared();"),
                 "a NOLINT removed from an included header"),
                (header, base_header.replace("  // NOLINT(bugprone-macro-parentheses)", ""),
                 "a NOLINT removed from a macro's definition"),
        ]:
            put(path, text)
            expect(True, what)
            put(source, base_source)
            put(header, base_header)
            expect(False, "the change undone")
        for config, what in [(os.path.join(root, "lib", "part", ".clang-tidy"), "the source's own folder"),
                             (os.path.join(root, "lib", ".clang-tidy"), "a folder above it"),
                             (os.path.join(root, ".clang-tidy"), "the checkout's top")]:
            put(config, "Checks: '-*,bugprone-*'\n")
            expect(True, "a .clang-tidy added in " + what)
            remember_now()
            put(config, "Checks: '-*,readability-*'\n")
            expect(True, "a .clang-tidy changed in " + what)
            os.remove(config)
            expect(False, "that .clang-tidy gone again")
        put(os.path.join(root, "elsewhere.txt"), "not read by the compiler\n")
        expect(False, "a file the source does not include")
        for failure in failures:
            print("tidy cache: " + failure, file=sys.stderr)
        return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "pending":
        for name in pending(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:]):
            print("^" + re.escape(name) + "$")  # as the runner takes files: patterns
    elif len(sys.argv) == 4 and sys.argv[1] == "remember":
        remember(sys.argv[2], sys.argv[3])
    elif len(sys.argv) in (2, 3) and sys.argv[1] == "selftest":
        sys.exit(selftest(sys.argv[2] if len(sys.argv) == 3 else "c++"))
    else:
        sys.exit(__doc__)
