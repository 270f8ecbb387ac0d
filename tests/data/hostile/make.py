#!/usr/bin/env python3
"""Writes the hostile archives of this folder and manifest.tsv, the results
a sound reader gives for each; tests/zip/hostile_test.cpp replays them.

Every record is packed here byte by byte, so that any field can lie. Run it
from anywhere; it rewrites the .zip files and the manifest in its own folder
(and removes .zip files no case names any more). With --check it writes
nothing and fails when the files there are not what it would write.

Manifest columns (tab separated; lists are '|' separated, '-' for none):
  case      the case name (also the archive's name, with .zip)
  open      ok | null: ZipFile::Open from the path and from memory
  count     the entries GetFileInfo lists
  reads     one letter per listed entry, in order: o the entry reads whole
            through OpenEntry, f it fails (no stream, or a read fails)
  files     the same for ExtractFile of each listed entry by its name into
            a file of its own; - where the name holds a NUL (not tried)
  extract   ok | fail: every ExtractToDirectory overload, no options
  failure   the first failure the observed extraction reports (None,
            UnsafeName, ReadFault, Overlapping, ...)
  tree      every path below the extraction folder afterwards (folders end
            in '/'), for the stopping extraction
  kgtree    the same with ZipExtractOptions::keepGoing
            (a further extraction with restoreLinks is checked only for
            what it leaves outside the folder)
  plant     links made in the extraction folder before each extraction:
            name>target
  never     absolute paths that must not exist afterwards
  waiting   empty, or the name of a library change the case waits for
            (the replay skips it, saying so)
A case of several rows (one name) may give any one of their extraction
results (extract, failure, tree, kgtree); failure * is any failure but None.
Whatever the case, nothing outside the extraction folder may change.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
U32 = 0xFFFFFFFF
U16 = 0xFFFF
DOS_TIME, DOS_DATE = 0x6000, 0x5A21  # 2025-01-01 12:00


def local_header(name, crc, csize, usize, method=0, flags=0, extra=b"", version=20):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, DOS_TIME, DOS_DATE,
                       crc, csize, usize, len(name), len(extra)) + name + extra


def central_header(name, crc, csize, usize, offset, method=0, flags=0, extra=b"", made_by=20,
                   external=0, version=20):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, version, flags, method, DOS_TIME,
                       DOS_DATE, crc, csize, usize, len(name), len(extra), 0, 0, 0, external,
                       offset) + name + extra


def end_record(count, cd_size, cd_offset, comment=b"", disk_count=None, comment_length=None):
    disk_count = count if disk_count is None else disk_count
    comment_length = len(comment) if comment_length is None else comment_length
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, disk_count, count, cd_size, cd_offset,
                       comment_length) + comment


def zip64_end_record(count, cd_size, cd_offset, disk_count=None):
    disk_count = count if disk_count is None else disk_count
    return struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, disk_count, count, cd_size,
                       cd_offset)


def zip64_locator(record_offset):
    return struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)


def zip64_extra(*values):
    body = b"".join(struct.pack("<Q", v) for v in values)
    return struct.pack("<HH", 1, len(body)) + body


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    def __init__(self, name, data=b"", method=0, flags=0):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data.encode() if isinstance(data, str) else data
        self.method = method
        self.flags = flags


def build(entries, comment=b"", zip64=False, descriptor_on=()):
    """A well-formed archive; returns (bytes, the offsets where its records
    begin and end, by name)."""
    out = bytearray()
    marks = []
    central = bytearray()
    for i, e in enumerate(entries):
        stored = deflate(e.data) if e.method == 8 else e.data
        crc = zlib.crc32(e.data)
        offset = len(out)
        marks.append(("local%d" % i, offset))
        with_descriptor = i in descriptor_on
        flags = e.flags | (8 if with_descriptor else 0)
        if with_descriptor:
            out += local_header(e.name, 0, 0, 0, e.method, flags)
        else:
            out += local_header(e.name, crc, len(stored), len(e.data), e.method, flags)
        marks.append(("data%d" % i, len(out)))
        out += stored
        if with_descriptor:
            marks.append(("descriptor%d" % i, len(out)))
            out += struct.pack("<IIII", 0x08074B50, crc, len(stored), len(e.data))
        central += central_header(e.name, crc, len(stored), len(e.data), offset, e.method, flags)
    cd_offset = len(out)
    # Marks inside the directory: one per header.
    pos = 0
    for i, e in enumerate(entries):
        marks.append(("central%d" % i, cd_offset + pos))
        pos += 46 + len(e.name)
    out += central
    if zip64:
        z64 = len(out)
        marks.append(("zip64end", z64))
        out += zip64_end_record(len(entries), len(central), cd_offset)
        marks.append(("zip64locator", len(out)))
        out += zip64_locator(z64)
        marks.append(("end", len(out)))
        out += end_record(U16, U32, U32, comment)
    else:
        marks.append(("end", len(out)))
        out += end_record(len(entries), len(central), cd_offset, comment)
    if comment:
        marks.append(("comment", len(out) - len(comment)))
    return bytes(out), marks


CASES = []


def case(name, data, open_="ok", count=0, reads="", extract="ok", failure="None", tree=(),
         kgtree=None, plant=(), never=(), waiting="", alternatives=(), files=None):
    """alternatives: further (extract, failure, tree, kgtree) results that
    are as sound."""
    outcomes = [(extract, failure, list(tree), list(tree if kgtree is None else kgtree))]
    outcomes += [(a[0], a[1], list(a[2]), list(a[3])) for a in alternatives]
    files = reads if files is None else files
    CASES.append(dict(case=name, data=data, open=open_, count=count, reads=reads, files=files,
                      outcomes=outcomes,
                      plant=list(plant), never=list(never), waiting=waiting))


def null(name, data):
    case(name, data, open_="null", count=0, reads="", extract="-", failure="-")



# --- Names that would land outside -----------------------------------------
# Each between two sound entries: the walk stops at it (before.txt stays),
# with keepGoing after.txt follows.
SLIPS = [
    ("slip_dotdot", b"../x.txt"),
    ("slip_dotdot_deep", b"../../../../x.txt"),
    ("slip_inner_dotdot", b"a/../../x.txt"),
    ("slip_absolute", b"/quarn-hostile-abs.txt"),
    ("slip_backslash_root_dotdot", b"\\..\\x.txt"),
    ("slip_backslash_dotdot", b"..\\x.txt"),
    ("slip_backslash_inner", b"a\\..\\..\\x.txt"),
    ("slip_drive_relative", b"C:x.txt"),
    ("slip_drive_absolute", b"C:/x.txt"),
    ("slip_drive_backslash", b"C:\\x.txt"),
    ("slip_unc", b"//quarn-hostile-server/share/x.txt"),
    ("slip_unc_backslash", b"\\\\quarn-hostile-server\\share\\x.txt"),
    ("slip_nul_then_dotdot", b"ok\x00/../../x.txt"),
    ("slip_nul_short", b"nul\x00name"),
    ("slip_dot", b"."),
    ("slip_dotdot_alone", b".."),
    ("slip_dotdot_folder", b"../"),
    ("slip_trailing_dotdot", b"a/.."),
    ("slip_slash", b"/"),
    ("slip_slashes", b"///"),
    ("slip_dot_slash_dotdot", b"./../x.txt"),
]
for name, bad in SLIPS:
    data, _ = build([Entry("before.txt", "b"), Entry(bad, "evil"), Entry("after.txt", "a")])
    never = ["/quarn-hostile-abs.txt", "/quarn-hostile-server"]
    # "." is the extraction folder itself: no file can be made there.
    failure = "CannotCreate" if bad == b"." else "UnsafeName"
    case(name, data, count=3, reads="ooo", extract="fail", failure=failure, tree=["before.txt"],
         kgtree=["after.txt", "before.txt"], never=never, files="o-o" if b"\x00" in bad else "ooo")

# A benign header name with an Info-ZIP Unicode path field (0x7075) that
# says otherwise: the field's name is the entry's, and it is refused. With
# a CRC-32 that is not the header name's, the field is ignored.
def unicode_path(header_name, path, crc=None):
    crc = zlib.crc32(header_name) if crc is None else crc
    body = struct.pack("<BI", 1, crc) + path
    return struct.pack("<HH", 0x7075, len(body)) + body

def with_central_extra(entries, extras):
    """build(), with extra fields added to the central headers."""
    out = bytearray()
    central = bytearray()
    for e, extra in zip(entries, extras):
        crc = zlib.crc32(e.data)
        offset = len(out)
        out += local_header(e.name, crc, len(e.data), len(e.data)) + e.data
        central += central_header(e.name, crc, len(e.data), len(e.data), offset, extra=extra)
    return bytes(out + central + end_record(len(entries), len(central), len(out)))

for name, path in (("unicode_path_dotdot", b"../x.txt"), ("unicode_path_absolute", b"/quarn-hostile-abs.txt"),
                   ("unicode_path_inner_dotdot", b"a/../../x.txt")):
    data = with_central_extra([Entry("before.txt", "b"), Entry("safe.txt", "evil"), Entry("after.txt", "a")],
                              [b"", unicode_path(b"safe.txt", path), b""])
    case(name, data, count=3, reads="ooo", extract="fail", failure="UnsafeName", tree=["before.txt"],
         kgtree=["after.txt", "before.txt"], never=["/quarn-hostile-abs.txt"])
data = with_central_extra([Entry("safe.txt", "ok")], [unicode_path(b"safe.txt", b"../x.txt", crc=0)])
case("unicode_path_wrong_crc", data, count=1, reads="o", tree=["safe.txt"])

# A link entry (Unix mode S_IFLNK) that points out, then a file below it:
# the link is made last (with restoreLinks) or as a file holding its target,
# so the file below it has nowhere to go.
def unix_link_archive(entries):
    out = bytearray()
    central = bytearray()
    for name, data, mode in entries:
        crc = zlib.crc32(data)
        offset = len(out)
        out += local_header(name, crc, len(data), len(data)) + data
        central += central_header(name, crc, len(data), len(data), offset, made_by=3 << 8 | 30,
                                  external=mode << 16)
    return bytes(out + central + end_record(len(entries), len(central), len(out)))

data = unix_link_archive([(b"link", b"../outside", 0o120777), (b"link/pwn.txt", b"pwned", 0o100644)])
case("archive_link_then_file_below", data, count=2, reads="oo", extract="fail", failure="CannotCreate",
     tree=["link"], kgtree=["link"])

# Names that only look like a way out: they land inside, literally.
LITERALS = [
    ("literal_percent_dotdot", b"%2e%2e/x.txt", ["%2e%2e/", "%2e%2e/x.txt"]),
    ("literal_percent_slash", b"..%2fx.txt", ["..%2fx.txt"]),
    ("literal_three_dots", b".../x.txt", [".../", ".../x.txt"]),
    ("literal_dots_in_name", b"a..b/..c", ["a..b/", "a..b/..c"]),
]
for name, literal, paths in LITERALS:
    data, _ = build([Entry(literal, "lit")])
    case(name, data, count=1, reads="o", tree=paths)

# Overlong UTF-8 dots (C0 AE) and slash (C0 AF), with the UTF-8 flag and
# without: never a ".." or a '/'; the bytes land as they are.
def raw_name(b):
    return b.decode("utf-8", "surrogateescape")

OVERLONG = [
    ("overlong_dotdot_utf8", b"\xc0\xae\xc0\xae/x.txt", 0x800, [b"\xc0\xae\xc0\xae/", b"\xc0\xae\xc0\xae/x.txt"]),
    ("overlong_slash_utf8", b"..\xc0\xafx.txt", 0x800, [b"..\xc0\xafx.txt"]),
    ("overlong_dotdot_cp437", b"\xc0\xae\xc0\xae/x.txt", 0, [b"\xc0\xae\xc0\xae/", b"\xc0\xae\xc0\xae/x.txt"]),
]
for name, literal, flags, paths in OVERLONG:
    data, _ = build([Entry(literal, "lit", flags=flags)])
    case(name, data, count=1, reads="o", tree=[raw_name(p) for p in paths])

# --- Counts, sizes and offsets that overflow --------------------------------
two, marks = build([Entry("a.txt", "alpha"), Entry("b.txt", "bravo")])
cd_offset = dict(marks)["central0"]
end_at = dict(marks)["end"]
body = two[:end_at]
cd_size = end_at - cd_offset
null("count_above_directory", body + end_record(1000, cd_size, cd_offset))
null("count_max_16bit", body + end_record(U16, cd_size, cd_offset))
case("count_below_directory", body + end_record(1, cd_size, cd_offset), count=1, reads="o",
     tree=["a.txt"])
null("cd_offset_past_end", body + end_record(2, cd_size, len(two) + 100))
null("cd_size_past_end", body + end_record(2, cd_size + 1000, cd_offset))
null("cd_offset_size_wrap_32", body + end_record(2, U32 - 10, cd_offset))

# Sizes of 0xFFFFFFFF without a Zip64 field.
def one_entry(name, crc, csize, usize, data, method=0, offset=0, extra=b"", local=None):
    lh = local if local is not None else local_header(name, crc, csize, usize, method)
    payload = lh + data
    cd = central_header(name, crc, csize, usize, offset, method, extra=extra)
    return payload + cd + end_record(1, len(cd), len(payload))

d = b"hello"
c = zlib.crc32(d)
# Read as far as the uncompressed size goes; the compressed size claims the
# directory and more than the file holds as the entry's data, which
# extraction takes for damage.
case("size_ffffffff_compressed", one_entry(b"big.txt", c, U32, 5, d), count=1, reads="o", files="f",
     extract="fail", failure="ReadFault")
case("size_ffffffff_uncompressed", one_entry(b"big.txt", c, 5, U32, d), count=1, reads="f",
     extract="fail", failure="ReadFault")
# Extraction finds the compressed size past the end of the file before it
# reads.
case("size_ffffffff_both", one_entry(b"big.txt", c, U32, U32, d), count=1, reads="f",
     extract="fail", failure="ReadFault")
dd = deflate(b"z" * 1000)
case("deflate_usize_ffffffff", one_entry(b"big.txt", zlib.crc32(b"z" * 1000), len(dd), U32, dd, 8),
     count=1, reads="f", extract="fail", failure="ReadFault")
# The data reads as the ten bytes the record gives (the CRC-32, which the
# library does not check, tells the rest).
case("deflate_usize_short", one_entry(b"short.txt", zlib.crc32(b"z" * 1000), len(dd), 10, dd, 8),
     count=1, reads="o", tree=["short.txt"])
# Zip64 sizes near 2^64 (the field is there: the 32-bit ones say so); the
# compressed one runs past the end of the file (and would wrap).
ext = zip64_extra(2**64 - 1, 2**64 - 16)
case("zip64_sizes_near_2_64", one_entry(b"huge.txt", c, U32, U32, d, extra=ext), count=1, reads="f",
     extract="fail", failure="ReadFault")
case("zip64_usize_2_63", one_entry(b"huge.txt", c, 5, U32, d, extra=zip64_extra(2**63)), count=1,
     reads="f", extract="fail", failure="ReadFault")
# Local header offsets past the end.
case("local_offset_past_end", one_entry(b"far.txt", c, 5, 5, d, offset=1 << 20), count=1, reads="f",
     extract="fail", failure="ReadFault")
case("local_offset_zip64_2_64", one_entry(b"far.txt", c, 5, 5, d, offset=U32,
                                          extra=zip64_extra(2**64 - 8)),
     count=1, reads="f", extract="fail", failure="ReadFault")
# A local header offset that points into the directory.
lh = local_header(b"x.txt", c, 5, 5) + d
cd = central_header(b"x.txt", c, 5, 5, len(lh))
case("local_offset_in_directory", lh + cd + end_record(1, len(cd), len(lh)), count=1, reads="f",
     extract="fail", failure="ReadFault")
# Stored data whose two sizes disagree.
case("stored_sizes_differ", one_entry(b"odd.txt", c, 5, 1000, d), count=1, reads="f", extract="fail",
     failure="ReadFault")
# A local header whose extra field runs past the end of the file (over the
# directory).
lh = local_header(b"x.txt", c, 5, 5)
lh = lh[:28] + struct.pack("<H", U16) + lh[30:]
payload = lh + d
cd = central_header(b"x.txt", c, 5, 5, 0)
case("local_extra_past_end", payload + cd + end_record(1, len(cd), len(payload)), count=1, reads="f",
     extract="fail", failure="ReadFault")
# A central header whose name runs past the directory.
cd = central_header(b"x.txt", c, 5, 5, 0)
cd = cd[:28] + struct.pack("<H", 200) + cd[30:]
payload = local_header(b"x.txt", c, 5, 5) + d
null("central_name_past_directory", payload + cd + end_record(1, len(cd), len(payload)))
# A Zip64 field shorter than the sizes it must hold: the uncompressed size
# is there, the compressed one stays 0xFFFFFFFF, past the end of the file.
case("zip64_field_short", one_entry(b"z.txt", c, U32, U32, d, extra=struct.pack("<HHQ", 1, 8, 5)),
     count=1, reads="o", files="f", extract="fail", failure="ReadFault")
# The end record's two counts disagree.
null("count_disk_differs", body + end_record(2, cd_size, cd_offset, disk_count=1))
# Data that runs past the end of the file (over the directory).
case("data_past_end", one_entry(b"cut.txt", c, 1 << 20, 1 << 20, d), count=1, reads="f",
     extract="fail", failure="ReadFault")

# --- Zip64 end records and locators pointing anywhere -----------------------
def zip64_archive(locator_to=None, record=None, end=None, junk=b""):
    """Two entries, then a Zip64 end record, its locator and an end record
    whose fields all send the reader to the Zip64 record."""
    base, m = build([Entry("a.txt", "alpha"), Entry("b.txt", "bravo")])
    cdo = dict(m)["central0"] + len(junk)
    cds = dict(m)["end"] - dict(m)["central0"]
    out = junk + base[: dict(m)["end"]]
    z64 = len(out)
    out += record if record is not None else zip64_end_record(2, cds, cdo)
    loc_at = len(out)
    target = z64 if locator_to is None else locator_to(z64, loc_at, cdo)
    out += zip64_locator(target)
    out += end if end is not None else end_record(U16, U32, U32)
    return out, z64, loc_at

good64, _, _ = zip64_archive()
case("zip64_sound", good64, count=2, reads="oo", tree=["a.txt", "b.txt"])
null("zip64_locator_before_start", zip64_archive(lambda z, l, c: 2**64 - 100)[0])
null("zip64_locator_into_data", zip64_archive(lambda z, l, c: 10)[0])
null("zip64_locator_at_itself", zip64_archive(lambda z, l, c: l)[0])
null("zip64_locator_at_directory", zip64_archive(lambda z, l, c: c)[0])
null("zip64_locator_past_end", zip64_archive(lambda z, l, c: l + 1000)[0])
null("zip64_locator_max", zip64_archive(lambda z, l, c: 2**64 - 1)[0])
base, m = build([Entry("a.txt", "alpha"), Entry("b.txt", "bravo")])
cdo, cds = dict(m)["central0"], dict(m)["end"] - dict(m)["central0"]
null("zip64_directory_before_start", zip64_archive(record=zip64_end_record(2, cds, 2**64 - 50))[0])
null("zip64_directory_at_record", zip64_archive(record=zip64_end_record(2, cds, dict(m)["end"]))[0])
null("zip64_directory_past_end", zip64_archive(record=zip64_end_record(2, cds, 1 << 40))[0])
null("zip64_directory_wraps", zip64_archive(record=zip64_end_record(2, 2**64 - cdo + 10, cdo))[0])
null("zip64_directory_size_huge", zip64_archive(record=zip64_end_record(2, 2**63, cdo))[0])
null("zip64_count_huge", zip64_archive(record=zip64_end_record(2**63, cds, cdo))[0])
null("zip64_count_above_directory", zip64_archive(record=zip64_end_record(3, cds, cdo))[0])
null("zip64_record_bad_signature",
     zip64_archive(record=b"\x00" * 4 + zip64_end_record(2, cds, cdo)[4:])[0])

# --- Truncations of a small sound archive at every record boundary ----------
# Three entries (the first with a data descriptor, the second deflated),
# Zip64 end records and a comment.
sound, marks = build([Entry("one.txt", "first entry"), Entry("two.txt", "second " * 20, 8),
                      Entry("three.txt", "third")], comment=b"archive comment", zip64=True,
                     descriptor_on=(0,))
case("truncate_none", sound, count=3, reads="ooo", tree=["one.txt", "three.txt", "two.txt"])
seen = set()
for label, at in marks:
    for cut, suffix in ((at, ""), (at + 1, "_plus1")):
        if cut in seen or cut >= len(sound):
            continue
        seen.add(cut)
        if label == "comment":
            # The entries and the directory are whole; only the comment is cut.
            case("truncate_at_comment" + suffix, sound[:cut], count=3, reads="ooo",
                 tree=["one.txt", "three.txt", "two.txt"])
        else:
            null("truncate_at_%s%s" % (label, suffix), sound[:cut])
case("truncate_comment_half", sound[:len(sound) - 7], count=3, reads="ooo",
     tree=["one.txt", "three.txt", "two.txt"])
# One byte too many at the end: a reader that trusts the comment length may
# still accept this; a reader that wants the record exactly at the end not.
case("trailing_byte", sound + b"\x00", count=3, reads="ooo", tree=["one.txt", "three.txt", "two.txt"])

# --- Overlapping entries ----------------------------------------------------
# Two directory entries pointing at one local header.
lh = local_header(b"a.txt", zlib.crc32(b"alpha"), 5, 5)
payload = lh + b"alpha"
cd = central_header(b"a.txt", zlib.crc32(b"alpha"), 5, 5, 0) + \
     central_header(b"b.txt", zlib.crc32(b"alpha"), 5, 5, 0)
case("overlap_same_local_header", payload + cd + end_record(2, len(cd), len(payload)), count=2,
     reads="oo", files="ff", extract="fail", failure="Overlapping", tree=[], kgtree=[])

# An entry whose stored data runs over the next entry's header.
lb = local_header(b"b.txt", zlib.crc32(b"bravo"), 5, 5) + b"bravo"
a_data = b"alpha"
a_size = len(a_data) + len(lb)
payload = local_header(b"a.txt", zlib.crc32(a_data + lb), a_size, a_size) + a_data + lb
off_b = len(payload) - len(lb)
cd = central_header(b"a.txt", zlib.crc32(a_data + lb), a_size, a_size, 0) + \
     central_header(b"b.txt", zlib.crc32(b"bravo"), 5, 5, off_b)
# a is refused; b's own header and data run into nothing, so with keepGoing
# (and by ExtractFile) it is extracted, once.
case("overlap_data_over_next_header", payload + cd + end_record(2, len(cd), len(payload)), count=2,
     reads="oo", files="fo", extract="fail", failure="Overlapping", tree=[], kgtree=["b.txt"])

# The last entry's data runs into the central directory.
first = local_header(b"a.txt", zlib.crc32(b"alpha"), 5, 5) + b"alpha"
second_at = len(first)
b_size = 5 + 20  # its five bytes and twenty of the directory (of a's header)
cd = central_header(b"a.txt", zlib.crc32(b"alpha"), 5, 5, 0)
crc_b = zlib.crc32(b"bravo" + cd[:20])
payload = first + local_header(b"b.txt", crc_b, b_size, b_size) + b"bravo"
whole_cd = cd + central_header(b"b.txt", crc_b, b_size, b_size, second_at)
case("overlap_data_into_directory", payload + whole_cd + end_record(2, len(whole_cd), len(payload)),
     count=2, reads="oo", files="of", extract="fail", failure="Overlapping", tree=["a.txt"],
     kgtree=["a.txt"])

# The quoted-overlap bomb: each entry's deflated data opens with a stored
# block that quotes the next entry's local header, then goes on into that
# entry's own data, down to one shared kernel.
def quoted_bomb(n, kernel_bytes):
    kernel = deflate(kernel_bytes)
    names = [("b%02d.txt" % i).encode() for i in range(n)]
    # From the last entry back: data[i] and content[i].
    datas, contents, headers = [None] * n, [None] * n, [None] * n
    datas[n - 1], contents[n - 1] = kernel, kernel_bytes
    headers[n - 1] = local_header(names[n - 1], zlib.crc32(kernel_bytes), len(kernel),
                                  len(kernel_bytes), 8)
    for i in range(n - 2, -1, -1):
        quoted = headers[i + 1]
        q = b"\x00" + struct.pack("<HH", len(quoted), len(quoted) ^ 0xFFFF)
        datas[i] = q + quoted + datas[i + 1]
        contents[i] = quoted + contents[i + 1]
        headers[i] = local_header(names[i], zlib.crc32(contents[i]), len(datas[i]), len(contents[i]), 8)
    body = headers[0] + datas[0]
    cd = bytearray()
    pos = 0
    for i in range(n):
        cd += central_header(names[i], zlib.crc32(contents[i]), len(datas[i]), len(contents[i]), pos, 8)
        pos += len(headers[i]) + 5 if i < n - 1 else 0
    return body + bytes(cd) + end_record(n, len(cd), len(body))

# Every entry but the last runs into the next one's header; the last (the
# kernel) is extracted once with keepGoing.
case("overlap_quoted_bomb", quoted_bomb(20, b"a" * 1000), count=20, reads="o" * 20,
     files="f" * 19 + "o", extract="fail", failure="Overlapping", tree=[], kgtree=["b19.txt"])

# --- Links planted in the extraction folder ---------------------------------
# A link on the entry's way that leads out fails the entry (LeavesFolder)
# and stays; a link at the entry's own name is replaced by the file, not
# written through.
data, _ = build([Entry("link/pwn.txt", "pwned")])
case("planted_link_folder", data, count=1, reads="o", extract="fail", failure="LeavesFolder",
     tree=["link -> ../outside"], plant=["link>../outside"])
data, _ = build([Entry("readme.txt", "pwned")])
case("planted_link_file", data, count=1, reads="o", tree=["readme.txt"], plant=["readme.txt>../victim.txt"])


def field(v):
    if isinstance(v, list):
        return "|".join(v) if v else "-"
    return str(v) if v != "" else "-"


def outputs():
    """Every file this script writes, by name, with its bytes."""
    files = {}
    rows = []
    for c in CASES:
        files[c["case"] + ".zip"] = c["data"]
        for extract, failure, tree, kgtree in c["outcomes"]:
            rows.append("\t".join(field(v) for v in (c["case"], c["open"], c["count"], c["reads"],
                                                       c["files"], extract, failure, tree, kgtree,
                                                       c["plant"], c["never"], c["waiting"])))
    text = "# Written by make.py; see its header for the columns.\n" + "\n".join(rows) + "\n"
    files["manifest.tsv"] = text.encode("utf-8", "surrogateescape")
    return files


def main():
    files = outputs()
    on_disk = {f for f in os.listdir(HERE) if f.endswith(".zip") or f == "manifest.tsv"}
    if sys.argv[1:] == ["--check"]:
        # The committed files are what this script writes.
        stale = sorted(f for f in on_disk | set(files) if f not in files or f not in on_disk or
                       open(os.path.join(HERE, f), "rb").read() != files[f])
        for f in stale:
            print("make.py --check: %s differs from what make.py writes" % f)
        sys.exit(1 if stale else 0)
    for f in on_disk - set(files):
        os.remove(os.path.join(HERE, f))
    for f, data in files.items():
        with open(os.path.join(HERE, f), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
