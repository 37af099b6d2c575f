#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/.

The seeds are made here, from fixed texts and a seeded generator, so the
same files come out on every run. Rerun after changing an input layout.
"""
import pathlib
import random
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def operands():
    texts = {
        "crc_plain": b"1234abcd",
        "crc_sign_upper": b"+FFFFFFFF",
        "crc_zeros": b"00000000001234abcd",
        "crc_overflow": b"ffffffff0g",
        "crc_prefix": b"0x1",
        "crc_lone_sign": b"+",
        "md5_plain": b"d41d8cd98f00b204e9800998ecf8427e",
        "md5_plus_pairs": b"+f+f+f+f+f+f+f+f+f+f+f+f+f+f+f+f",
        "md5_mixed": b"D41d8cD98f+0b204e9800998EcF8427e",
        "md5_non_ascii": b"d41d8cd98f00b204e9800998ecf842\xc3\xa9",
    }
    for name, text in texts.items():
        write("fuzz_operands", name, text)


def crc32(rng):
    # misalignment, CRC to continue (little-endian), split point, data
    for name, misalign, crc, size in [
        ("empty", 0, 0, 0),
        ("short_odd_start", 3, 0xDEADBEEF, 15),
        ("one_fold", 0, 0, 64),
        ("folds_and_rest", 9, 0x12345678, 200),
        ("long_unaligned", 63, 0xFFFFFFFF, 1500),
    ]:
        split = rng.randrange(size + 1)
        data = bytes(rng.randrange(256) for _ in range(size))
        write("fuzz_crc32", name, bytes([misalign]) + struct.pack("<I", crc)
              + bytes([split & 0xFF, split >> 8]) + data)


def md5_lanes(rng):
    # Read from the end by FuzzedDataProvider; random bytes of a few sizes
    # give a spread of lengths, first blocks and changes.
    for size in (24, 90, 300, 700, 1400):
        write("fuzz_md5_lanes", f"random_{size}", bytes(rng.randrange(256) for _ in range(size)))


def repair(rng):
    text = (b"item 0042  crate of bolts      qty   12  14.50\n"
            b"item 0043  hinge, brass       qty    4   3.20\n"
            b"item 0044  wood screws 4x40   qty  200   0.05\n"
            b"item 0045  wall plugs         qty  150   0.02\n"
            b"item 0046  door handle, steel qty    2  11.00\n"
            b"item 0047  cabinet catch      qty    6   0.90\n"
            b"total                                  215.30\n")
    files = [text[:2], text[:54], text[:120], text[:128], text[:182], text[:238], text[:300]]
    for mode in range(6):
        for body in (files[mode], files[(mode + 3) % len(files)]):
            md5 = bytes(rng.randrange(256) for _ in range(16))
            crc = struct.pack(">I", rng.getrandbits(32))
            pattern0, pattern1 = rng.getrandbits(16), rng.getrandbits(16)
            where0, where1 = rng.getrandbits(16), rng.getrandbits(16)
            spacing = rng.randrange(6)  # checkpoints every 1 + spacing blocks
            # FuzzedDataProvider takes integers from the end, last byte
            # first: the mode is the last byte.
            trailer = (bytes([spacing]) + md5 + crc
                       + struct.pack(">HHHH", pattern1, pattern0, where1, where0) + bytes([mode]))
            write("fuzz_repair", f"mode{mode}_len{len(body)}", body + trailer)


def sweep_record(rng):
    # Mode 2: each state the sweep showed, unchanged and with a few bytes
    # changed; mode 0: a body of one point and one lane; mode 1: a record
    # of random bytes.
    for index in range(8):
        write("fuzz_sweep_record", f"genuine_{index}", bytes([2, index]))
        edits = b"".join(struct.pack(">HB", rng.getrandbits(16), 1 << rng.randrange(8))
                         for _ in range(3))
        write("fuzz_sweep_record", f"genuine_{index}_changed", bytes([2, index]) + edits)
    point = struct.pack("<Q4II", 256, *(rng.getrandbits(32) for _ in range(5)))
    lane = struct.pack("<QI4I2B", 0, 0, *(rng.getrandbits(32) for _ in range(4)), 1, 2)
    write("fuzz_sweep_record", "one_point_one_lane",
          bytes([0]) + struct.pack("<Q", 1) + point + struct.pack("<Q", 1) + lane)
    write("fuzz_sweep_record", "random", bytes([1]) + bytes(rng.randrange(256) for _ in range(120)))


def par2(rng):
    # Mode 0 and an even split: the set par2cmdline made for the tests,
    # index and volume alone, and the two joined and split again a few
    # bytes into the volume's first recovery slice.
    data = ROOT.parent.parent / "tests" / "data" / "par2"
    index = (data / "set.par2").read_bytes()
    volume = (data / "set.vol0+2.par2").read_bytes()
    write("fuzz_par2", "index", bytes([0]) + index)
    write("fuzz_par2", "volume", bytes([0]) + volume)
    write("fuzz_par2", "index_and_volume", bytes([2 * round(128 * len(index) / (len(index) + len(volume)))])
          + index + volume)

    # Odd modes: records the harness seals. Kinds: 0 main, 1 description,
    # 2 slice checksums, 3 Unicode name, 4 recovery slice, 5 creator,
    # 6 raw bytes, 7 a main listing the descriptions so far; +8 the second
    # set, +16 the second file, +32 a spoiled MD5.
    def record(kind, body):
        return bytes([kind]) + struct.pack("<H", len(body)) + body

    def described(name, length, slice_size):
        file_id = bytes(rng.randrange(256) for _ in range(16))
        md5s = bytes(rng.randrange(256) for _ in range(32))
        slices = -(-length // slice_size)
        sums = file_id + bytes(rng.randrange(256) for _ in range(20 * slices))
        return (record(1, file_id + md5s + struct.pack("<Q", length) + name),
                record(2, sums), file_id)

    def recovery(exponent, slice_size):
        return record(4, struct.pack("<I", exponent) + bytes(slice_size))

    slice_size = 16
    desc_a, sums_a, id_a = described(b"short.txt", 9, slice_size)
    desc_b, sums_b, _ = described(b"dir\\padded.bin", 40, slice_size)
    main = record(7, struct.pack("<Q", slice_size))
    whole = desc_a + sums_a + desc_b + sums_b + main + recovery(0, slice_size) + recovery(3, slice_size)
    write("fuzz_par2", "sealed_set", bytes([1]) + whole)
    unicode = record(3, id_a + "\u00e9t\u00e9.txt".encode("utf-16-le"))
    write("fuzz_par2", "sealed_unicode", bytes([1]) + whole + unicode)
    spoiled = bytes([desc_a[0] | 32]) + desc_a[1:]
    write("fuzz_par2", "sealed_spoiled_and_whole",
          bytes([1]) + spoiled + bytes([16 | sums_a[0]]) + sums_a[1:] + whole)
    other = bytes([8 | desc_a[0]]) + desc_a[1:]
    write("fuzz_par2", "sealed_two_sets", bytes([1]) + whole + other)
    desc_e, sums_e, _ = described(b"empty", 0, slice_size)
    write("fuzz_par2", "sealed_empty_file", bytes([1]) + desc_e + sums_e + main)
    write("fuzz_par2", "raw_garbage", bytes([0]) + bytes(rng.randrange(256) for _ in range(200))
          + b"PAR2\0PKT" + struct.pack("<Q", 1 << 62) + bytes(48))


MD5 = "d41d8cd98f00b204e9800998ecf8427e"


def lists():
    # An md5sum list, a NUL byte, then an SFV: fuzz_lists joins the two.
    sfv = ("; Generated by cksfv v1.3.15\n;\nplain.bin 7CFBD748\n"
           "name with spaces.txt 68CD7D75\nsub\\inner.bin 7EDF4DDE\n")
    texts = {
        "gnu": f"{MD5}  plain.bin\n{MD5} *name with spaces.txt\n\\{MD5}  back\\\\sl\\nash\n",
        "tagged": f"MD5 (plain.bin) = {MD5}\n\\MD5 (new\\nline) = {MD5}\nMD5(x)= {MD5}\n",
        "windows": f"\ufeff# made on Windows\r\n{MD5.upper()} *disc 1\\a.bin\r\n\r\n",
        "faults": f"{MD5[1:]}  short\n{MD5}\n\\{MD5}  bad\\q\nMD5 (a = {MD5}\n",
        "twice": f"{MD5}  a\n{MD5}  b\n{MD5}  a\n",
    }
    for name, text in texts.items():
        write("fuzz_lists", name, text.encode() + b"\0" + sfv.encode())
    write("fuzz_lists", "sfv_faults", b"\0a.bin 1234abc\n12345678\n  1234abcd\na\0b 1234abcd\n")


def dat():
    # The test suite's DAT, and small documents of each construct the
    # reader takes or refuses.
    fixture = ROOT.parent.parent / "tests" / "data" / "lists" / "example.dat"
    write("fuzz_dat", "example_dat", fixture.read_bytes())
    rom = f'<rom name="a\\b.bin" size="12" crc="abc" md5="{MD5}"/>'
    docs = {
        "minimal": f'<datafile><game name="g">{rom}</game></datafile>',
        "machine_disk": f'<mame><machine name="m"><disk name="d" sha1="{"0" * 40}"/>{rom}</machine></mame>',
        "prolog": ('\ufeff<?xml version="1.0" encoding="utf-8" standalone="no"?>\r\n<!-- c -->'
                   '<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" '
                   f'"http://www.logiqx.com/Dats/datafile.dtd"><?pi x?><d><game name="g">{rom}</game></d>'),
        "references": ("<d><game name='&lt;&#65;&#x1F600;&amp;'><rom name=\"&quot;a\tb&#10;\" "
                       "sha256='" + "E" * 64 + "'/></game>&apos;<![CDATA[ ]] > ]]></d>"),
        "internal_subset": '<!DOCTYPE d [<!ENTITY e "x">]><d>&e;</d>',
        "external_entity": '<!DOCTYPE d SYSTEM "d.dtd"><d a="&e;">&e;</d>',
        "standalone_entity": '<?xml version="1.0" standalone="yes"?><!DOCTYPE d SYSTEM "d.dtd"><d>&e;</d>',
        "latin1": b'<?xml version="1.0" encoding="ISO-8859-1"?><d>\xe9</d>',
        "version": '<?xml version="1.1"?><d/>',
        "wide_names": '<caf\u00e9 \u00e9t\u00e9="1"><?\u00e9t\u00e9 ?></caf\u00e9>',
        "faulty_entries": (f'<d><game name="g"><rom name="a" size="-1"/><rom name="a"/></game>'
                           f'<game><rom name="b"/></game></d>'),
        "malformed": '<d a="1" a="2"><e></d><!-- -- --><?xml ?>&#0;]]>',
    }
    for name, doc in docs.items():
        write("fuzz_dat", name, doc if isinstance(doc, bytes) else doc.encode())


def main():
    rng = random.Random(20240601)
    operands()
    crc32(rng)
    md5_lanes(rng)
    repair(rng)
    sweep_record(rng)
    par2(rng)
    lists()
    dat()


if __name__ == "__main__":
    main()
