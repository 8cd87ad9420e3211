#!/usr/bin/env python3
"""Remembers which sources clang-tidy last found clean, so that a check of an
unchanged tree takes seconds rather than minutes.

A source is known clean under a key made of what clang-tidy would see: the
source as the compiler preprocesses it (every header it includes, in full),
its compile command, the check's configuration and clang-tidy's version. The
checkout's and the build's folders are taken out of the key, so a fresh clone
elsewhere finds what an earlier one checked. Only a whole clean pass is
remembered; a finding leaves nothing behind.

  tidy_cache.py pending BUILD_DIR ROOT CACHE_DIR SALT KEYS_OUT FILE...
      prints each FILE not known clean (as a pattern), and writes their keys to KEYS_OUT
  tidy_cache.py remember CACHE_DIR KEYS_FILE
      records the keys in KEYS_FILE as clean
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys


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
    return out + ["-E", "-P", "-w"]


def key_of(entry, root, build, salt):
    command = preprocess_command(entry)
    result = subprocess.run(command, cwd=entry["directory"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        return None  # checked every time
    digest = hashlib.sha256()
    digest.update(salt.replace(build, "<build>").replace(root, "<root>").encode() + b"\0")
    for text in (" ".join(shlex.split(entry["command"]) if "command" in entry else entry["arguments"]),
                 os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)):
        digest.update(text.replace(build, "<build>").replace(root, "<root>").encode() + b"\0")
    digest.update(result.stdout.replace(build.encode(), b"<build>").replace(root.encode(), b"<root>"))
    return digest.hexdigest()


def pending(build, root, cache, salt, keys_out, files):
    entries = {}
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        entries.setdefault(path, entry)
    build, root = os.path.realpath(build), os.path.realpath(root)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        keys = list(pool.map(lambda f: key_of(entries[f], root, build, salt) if f in entries else None, files))
    with open(keys_out, "w") as out:
        for f, key in zip(files, keys):
            if key and os.path.exists(os.path.join(cache, key[:2], key)):
                continue
            print("^" + re.escape(f) + "$")  # as the runner takes files: patterns
            if key:
                out.write(key + "\n")


def remember(cache, keys_file):
    for key in open(keys_file).read().split():
        os.makedirs(os.path.join(cache, key[:2]), exist_ok=True)
        open(os.path.join(cache, key[:2], key), "w").close()


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "pending":
        pending(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:])
    elif len(sys.argv) == 4 and sys.argv[1] == "remember":
        remember(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
