#!/usr/bin/env python3
"""Independent count of weighted transcript tokens per five-minute bucket.

Walks <projects> for *.jsonl (hidden names skipped), takes every assistant
line with a usage object and a zoned timestamp, counts each message id once
at its largest weighted usage in the bucket of its first line, and prints
"bucket value" lines. Weights come from the command line so that the caller
can pick exactly representable ones and compare without rounding.

usage: ledger_count.py PROJECTS INPUT CACHE_WRITE CACHE_READ OUTPUT
"""
import datetime
import json
import math
import os
import sys


def main():
    root = sys.argv[1]
    w_in, w_cw, w_cr, w_out = (float(x) for x in sys.argv[2:6])
    first = {}   # id -> (bucket, weighted)
    buckets = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.startswith(".") or not name.endswith(".jsonl"):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                for raw in f:
                    if b'"output_tokens"' not in raw or not raw.endswith(b"\n"):
                        continue
                    try:
                        line = json.loads(raw)
                    except ValueError:
                        continue
                    if not isinstance(line, dict) or line.get("type") != "assistant":
                        continue
                    msg = line.get("message")
                    if not isinstance(msg, dict) or not isinstance(msg.get("usage"), dict):
                        continue
                    usage = msg["usage"]
                    try:
                        ts = datetime.datetime.fromisoformat(line["timestamp"].replace("Z", "+00:00"))
                    except (KeyError, ValueError, AttributeError):
                        continue
                    if ts.tzinfo is None:
                        continue

                    def n(key):
                        v = usage.get(key, 0)
                        return float(v) if isinstance(v, (int, float)) else 0.0

                    weighted = (n("input_tokens") * w_in + n("cache_creation_input_tokens") * w_cw
                                + n("cache_read_input_tokens") * w_cr + n("output_tokens") * w_out)
                    bucket = math.floor(ts.timestamp() / 300)
                    mid = msg.get("id")
                    if isinstance(mid, str):
                        if mid in first:
                            b, seen = first[mid]
                            if weighted > seen:
                                buckets[b] = buckets.get(b, 0.0) + weighted - seen
                                first[mid] = (b, weighted)
                            continue
                        first[mid] = (bucket, max(weighted, 0.0))
                    if weighted > 0:
                        buckets[bucket] = buckets.get(bucket, 0.0) + weighted
    for b in sorted(buckets):
        print(b, repr(buckets[b]))


main()
