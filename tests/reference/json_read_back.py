"""Reads a JSON array of strings with Python's strict json.loads (raw
control characters inside a string are refused) and writes each string back
as UTF-8, each preceded by its byte length as u32 little-endian.

usage: json_read_back.py IN.json OUT.bin
"""

import json
import struct
import sys

with open(sys.argv[1], "rb") as f:
    texts = json.loads(f.read().decode("utf-8"))
with open(sys.argv[2], "wb") as f:
    for t in texts:
        b = t.encode("utf-8")
        f.write(struct.pack("<I", len(b)) + b)
