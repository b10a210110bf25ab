#!/usr/bin/env python3
"""Python's zipfile as the independent side of the zip writer's tests.

    zip_archive_ref.py dump <zip> <outdir>
        reads every entry with zipfile (which checks each CRC-32 as it
        reads) into <outdir>/<index>.bin and prints JSON: per entry its
        name, size, CRC-32 from the directory, the CRC-32 of the data read
        and the compression method; "bad" is zipfile's testzip() answer.
    zip_archive_ref.py make <dir>
        writes archives made by zipfile: "good" (deflated and stored
        entries, an empty one, a folder, nested and UTF-8 names), its entry
        data as <dir>/expected/<index>.bin, and hostile archives; prints a
        JSON manifest.
"""

import json
import os
import stat
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_checkpoint_ref import patch_central  # noqa: E402


def dump(path, outdir):
    os.makedirs(outdir, exist_ok=True)
    out = []
    with zipfile.ZipFile(path) as zf:
        bad = zf.testzip()
        for i, info in enumerate(zf.infolist()):
            data = zf.read(info)
            with open(os.path.join(outdir, "%d.bin" % i), "wb") as f:
                f.write(data)
            out.append({"name": info.filename, "size": info.file_size, "crc": info.CRC,
                        "data_crc": zlib.crc32(data), "method": info.compress_type,
                        "is_dir": info.is_dir(), "file": os.path.join(outdir, "%d.bin" % i)})
    print(json.dumps({"entries": out, "bad": bad}))


def symlink_info(name, target_mode=0o777):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | target_mode) << 16
    return info


def absolute_info(path):
    # ZipInfo drops a leading "/" from the name it is given; set afterwards,
    # the name is written as it stands
    info = zipfile.ZipInfo("placeholder")
    info.filename = path
    return info


def make(d):
    os.makedirs(os.path.join(d, "expected"), exist_ok=True)
    text = b"the quick brown fox " * 900
    blob = bytes((i * 131 + 7) & 0xFF for i in range(70000))
    entries = [("top.txt", text, zipfile.ZIP_DEFLATED), ("sub/dir/nested.bin", blob, zipfile.ZIP_STORED),
               ("sub/empty", b"", zipfile.ZIP_STORED), ("folder/", b"", zipfile.ZIP_STORED),
               ("ünï/名前.txt", "grüße, 世界\n".encode(), zipfile.ZIP_DEFLATED),
               ("./dot/x.txt", b"dot", zipfile.ZIP_DEFLATED)]
    files = {}
    good = os.path.join(d, "good.zip")
    expected = []
    with zipfile.ZipFile(good, "w") as zf:
        for i, (name, data, method) in enumerate(entries):
            if name.endswith("/"):
                zf.writestr(zipfile.ZipInfo(name), b"")
            else:
                zf.writestr(name, data, compress_type=method)
            p = os.path.join(d, "expected", "%d.bin" % i)
            with open(p, "wb") as f:
                f.write(data)
            expected.append({"name": name, "file": p, "is_dir": name.endswith("/")})
    files["good"] = good

    def archive(key, members):
        path = os.path.join(d, key + ".zip")
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
            for m in members:
                zf.writestr(m[0], m[1])
        files[key] = path
        return path

    # each refused with the entry named; "first.txt" comes before the fault
    hostile = {
        "dotdot": ([("first.txt", b"1"), ("../escape.txt", b"out")], "../escape.txt"),
        "dotdot_deep": ([("first.txt", b"1"), ("a/../../escape.txt", b"out")], "a/../../escape.txt"),
        "absolute": ([("first.txt", b"1"), (absolute_info(os.path.join(d, "absolute_escape.txt")), b"out")],
                     os.path.join(d, "absolute_escape.txt")),
        "link_out": ([("first.txt", b"1"), (symlink_info("link"), b"../outside"), ("link/x.txt", b"out")], "link"),
        "link_abs": ([("first.txt", b"1"), (symlink_info("abs"), d.encode())], "abs"),
        "link_through": ([("first.txt", b"1"), ("real/keep.txt", b"k"), (symlink_info("inner"), b"real"),
                          ("inner/x.txt", b"through")], "inner/x.txt"),
    }
    cases = []
    for key, (members, culprit) in hostile.items():
        archive(key, members)
        cases.append({"key": key, "entry": culprit})
    # damaged data: a deflated entry declaring a longer size, a CRC that does
    # not match, and a directory whose last record is cut short
    base = archive("damaged_base", [("first.txt", b"1"), ("victim.txt", text)])
    with open(base, "rb") as f:
        raw = f.read()
    info = zipfile.ZipFile(base).getinfo("victim.txt")
    for key, patched in (("size_lies", patch_central(raw, "victim.txt", uncomp_size=len(text) + 100)),
                         ("crc_bad", patch_central(raw, "victim.txt", crc=info.CRC ^ 0x5A5A))):
        files[key] = os.path.join(d, key + ".zip")
        with open(files[key], "wb") as f:
            f.write(patched)
        cases.append({"key": key, "entry": "victim.txt"})
    end = raw.rfind(b"PK\x05\x06")
    cd_size, cd_off = struct.unpack_from("<II", raw, end + 12)
    cut = 10  # the count still fits; the second record's name does not
    truncated = raw[:cd_off + cd_size - cut] + raw[end:end + 12] + struct.pack("<II", cd_size - cut, cd_off) + \
        raw[end + 20:]
    files["truncated_cd"] = os.path.join(d, "truncated_cd.zip")
    with open(files["truncated_cd"], "wb") as f:
        f.write(truncated)
    cases.append({"key": "truncated_cd", "entry": "central directory record 2 of 2"})
    print(json.dumps({"files": files, "expected": expected, "hostile": cases}))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "dump":
        dump(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
