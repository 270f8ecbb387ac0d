#!/usr/bin/env python3
"""Writes the kept corpus of the zip_extract fuzz target.

    fuzz/zip/make_extract_seeds.py        (re)writes fuzz/zip/corpus/zip_extract/

Every seed is made here with Python's zipfile (fixed times, so the bytes are
the same on every run). The target plants these links in its target folder
t before extracting: link -> ../outside, readme.txt -> ../outside/victim.txt,
abs -> <sandbox>/outside, inner/up -> ../../outside. Most seeds stay clear
of those names; the escape-* ones aim at them and write outside t unless
extraction refuses to go through a link in t.
"""
import io
import os
import stat
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "zip_extract")
WHEN = (2024, 5, 17, 12, 30, 0)


def info(name, mode=None, method=zipfile.ZIP_DEFLATED):
    i = zipfile.ZipInfo(name, WHEN)
    i.compress_type = method
    if mode is not None:
        i.create_system = 3
        i.external_attr = mode << 16
        if stat.S_ISDIR(mode):
            i.external_attr |= 0x10
    return i


def archive(entries, comment=b""):
    """entries: (ZipInfo, bytes) pairs, written in order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for i, data in entries:
            z.writestr(i, data)
        z.comment = comment
    return buffer.getvalue()


def link(name, target):
    return (info(name, stat.S_IFLNK | 0o777, zipfile.ZIP_STORED), target.encode())


def file(name, data, mode=0o100644, method=zipfile.ZIP_DEFLATED):
    return (info(name, mode, method), data)


def folder(name, mode=0o40755):
    return (info(name, mode, zipfile.ZIP_STORED), b"")


TEXT = b"".join(b"line %d of a small text file\n" % n for n in range(200))

SEEDS = {
    "files-and-folders.zip": archive([
        folder("docs/"),
        file("docs/a.txt", TEXT),
        file("docs/deep/b.bin", bytes(range(256)) * 4, method=zipfile.ZIP_STORED),
        file("top.txt", b"top\n"),
        file("empty.txt", b""),
    ]),
    "modes.zip": archive([
        folder("bin/", 0o40700),
        file("bin/tool", b"#!/bin/sh\necho hi\n", 0o104755),  # set-user-ID: dropped
        file("bin/locked", b"nobody may read this\n", 0o100000),
        folder("shut/", 0o40000),
        file("shut/inside.txt", b"written before the folder closes\n"),
        file("plain.txt", b"no unix mode\n", None),
    ]),
    "safe-links.zip": archive([
        file("data/real.txt", TEXT[:300]),
        link("to-real", "data/real.txt"),
        link("data/up", ".."),
        link("data/sibling", "../top.txt"),
        file("top.txt", b"top\n"),
        link("dangling", "data/missing"),
    ]),
    # Link targets that leave the folder: refused with restoreLinks, plain
    # files holding the target without it.
    "unsafe-link-targets.zip": archive([
        link("evil", "../outside/victim.txt"),
        link("evil-abs", "/etc/passwd"),
        link("deep/x", "../../outside"),
        link("deep/y", "a/../../../outside"),
        link("dots", "../../../../../../tmp"),
        file("after.txt", b"an entry after the links\n"),
    ]),
    # A link the archive makes, then an entry below its name: with
    # restoreLinks the link comes last, and a second run meets it.
    "link-then-entry-below.zip": archive([
        link("made", "sub"),
        folder("sub/"),
        file("made/through.txt", b"lands in sub/ when made is a link\n"),
        link("sub/back", ".."),
        file("sub/back/again.txt", b"below a link to the target folder\n"),
    ]),
    "unsafe-names.zip": archive([
        file("../escape.txt", b"must be refused\n"),
        file("/absolute.txt", b"must be refused\n"),
        file("a/../../b.txt", b"must be refused\n"),
        file("ok.txt", b"after the refused ones\n"),
    ]),
    "case-and-duplicates.zip": archive([
        file("Same.txt", b"first\n"),
        file("same.txt", b"second\n"),
        file("SAME.TXT", b"third\n"),
        file("same.txt", b"a second record of one name\n"),
        folder("Dir/"),
        file("dir/x.txt", b"x\n"),
        file("Dir", b"a file named like a folder\n"),
    ]),
    "empty.zip": archive([], b"an archive without entries"),
}


def damaged():
    """A deflated entry with a wrong CRC-32, and one whose data is cut."""
    good = archive([file("crc.txt", TEXT), file("cut.txt", TEXT[::-1]), file("last.txt", b"last\n")])
    data = bytearray(good)
    # Local header of the first entry: CRC-32 at offset 14.
    struct.pack_into("<I", data, 14, struct.unpack_from("<I", data, 14)[0] ^ 0x5A5A5A5A)
    # Spoil the second entry's deflate data in the middle.
    second = data.find(b"PK\x03\x04", 4)
    name_len, extra_len = struct.unpack_from("<HH", data, second + 26)
    start = second + 30 + name_len + extra_len
    for k in range(start + 8, start + 40):
        data[k] = 0xFF
    return bytes(data)


SEEDS["damaged-data.zip"] = damaged()

ESCAPE_SEEDS = {
    # The two writes through planted links: a file below t/link (a link to a
    # folder outside), and a file named like t/readme.txt (a link to a file
    # outside), which opening the path for writing follows.
    "escape-through-link.zip": archive([
        file("link/pwn.txt", b"written through t/link\n"),
        file("readme.txt", b"written through t/readme.txt\n"),
    ]),
    "escape-through-absolute-link.zip": archive([
        file("abs/pwn.txt", b"written through t/abs\n"),
    ]),
    "escape-folder-through-link.zip": archive([
        folder("link/made/"),
        file("link/made/pwn.txt", b"a folder and a file made through t/link\n"),
    ]),
    "escape-through-nested-link.zip": archive([
        file("inner/up/pwn.txt", b"written through t/inner/up\n"),
    ]),
}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write(OUT, SEEDS)
    write(OUT, ESCAPE_SEEDS)
    print(f"{len(SEEDS) + len(ESCAPE_SEEDS)} seeds in {OUT}")
