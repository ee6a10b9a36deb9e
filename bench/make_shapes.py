#!/usr/bin/env python3
"""Writes Deflate streams of unusual shapes, each as a ZIP with one entry.

Each entry holds at least 64 MiB of compressed data, so that the program
decodes it on several cores, and has a shape no archiver's defaults make:
flushes at random intervals (sync flushes, which end each stretch with an
empty stored block, and full flushes, which also forget the window), a
stream made with the least memory (many small blocks), and one coded with
the fixed Huffman code alone. Each comes on text like the bench's documents
and on base64 text (literal-heavy). One more, false-stored, is made by hand:
stored blocks full of bytes that look like stored headers, each of which
fails after copying 64 KiB.

    bench/make_shapes.py [--out bench/work/shapes] [--only NAME,...]
"""
import argparse
import base64
import os
import random
import struct
import zlib

MiB = 1 << 20
TARGET = 66 * MiB  # compressed bytes per entry: past the 64 MiB threshold
FIXED_TIME = (1704067200, 1704067200)


def document_text(size, seed):
    # Lines of made-up words drawn with falling weights, as bench/run writes
    # its documents.
    rng = random.Random(seed)
    syllables = ["ka", "ro", "ten", "ma", "li", "sun", "de", "vo", "ri", "an", "el", "to"]
    words = sorted({"".join(rng.choices(syllables, k=rng.randint(1, 4))) for _ in range(6000)})
    cum = []
    total = 0.0
    for i in range(len(words)):
        total += 1.0 / (i + 1)
        cum.append(total)
    parts = []
    written = 0
    line = 0
    while written < size:
        chunk = []
        for _ in range(2000):
            n = rng.randint(6, 16)
            chunk.append(f"{line:08d} " + " ".join(rng.choices(words, cum_weights=cum, k=n)))
            line += 1
        data = ("\n".join(chunk) + "\n").encode()
        parts.append(data)
        written += len(data)
    return b"".join(parts)[:size]


def base64_text(size, seed):
    rng = random.Random(seed)
    return base64.b64encode(rng.randbytes(size * 3 // 4 + 3))[:size]


def source(kind):
    # 24 MiB of each, cycled: matches reach back 32 KiB at most, so the
    # repetition changes nothing the compressor can see.
    return document_text(24 * MiB, 7) if kind == "text" else base64_text(24 * MiB, 8)


def compress(data_source, flush, interval, mem_level, strategy, seed):
    """Raw Deflate of the source cycled until TARGET compressed bytes."""
    rng = random.Random(seed)
    comp = zlib.compressobj(6, zlib.DEFLATED, -15, mem_level, strategy)
    out = []
    out_size = 0
    crc = 0
    size = 0
    pos = 0
    while out_size < TARGET:
        n = rng.randint(*interval) if interval else 1 << 20
        piece = data_source[pos:pos + n]
        if len(piece) < n:
            piece += data_source[: n - len(piece)]
        pos = (pos + n) % len(data_source)
        crc = zlib.crc32(piece, crc)
        size += len(piece)
        produced = comp.compress(piece)
        if flush is not None:
            produced += comp.flush(flush)
        out.append(produced)
        out_size += len(produced)
    out.append(comp.flush(zlib.Z_FINISH))
    return b"".join(out), crc, size


def write_zip(path, name, data, crc, size):
    name_bytes = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x5821, crc,
                        len(data), size, len(name_bytes), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x5821,
                          crc, len(data), size, len(name_bytes), 0, 0, 0, 0, 0o644 << 16, 0)
    with open(path + ".tmp", "wb") as f:
        f.write(local + name_bytes)
        f.write(data)
        cd_offset = f.tell()
        f.write(central + name_bytes)
        cd_size = f.tell() - cd_offset
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, cd_size, cd_offset, 0))
    os.utime(path + ".tmp", FIXED_TIME)
    os.replace(path + ".tmp", path)


def false_stored_starts():
    """Stored blocks whose payload is one false stored header after another
    (00 | 00 FF | FF 00: a length of 65,280 that agrees with its
    complement), each leading 64 KiB on to the reserved block type 07:
    every start a worker finds there copies 64 KiB and fails."""
    payload = b"\x00\x00\xff\xff\x00\x07" * 10922 + b"\x07"
    n = len(payload)
    header = b"\x00" + n.to_bytes(2, "little") + (n ^ 0xFFFF).to_bytes(2, "little")
    count = TARGET // (n + 5) + 1
    data = b"".join([header + payload] * count) + b"\x01\x00\x00\xff\xff"
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(payload, crc)
    return data, crc, n * count


# name: (source, flush, interval in bytes, memLevel, strategy)
SHAPES = {}
for kind in ("text", "b64"):
    for flush_name, flush in (("sync", zlib.Z_SYNC_FLUSH), ("full", zlib.Z_FULL_FLUSH)):
        for label, interval in (("100B-200kB", (100, 200_000)), ("100B-1kB", (100, 1000)),
                                ("10-500kB", (10_000, 500_000))):
            SHAPES[f"{kind}-{flush_name}-{label}"] = (kind, flush, interval, 8, zlib.Z_DEFAULT_STRATEGY)
    SHAPES[f"{kind}-memlevel1"] = (kind, None, None, 1, zlib.Z_DEFAULT_STRATEGY)
SHAPES["text-fixed"] = ("text", None, None, 8, zlib.Z_FIXED)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "work", "shapes"))
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    wanted = [n for n in args.only.split(",") if n] or list(SHAPES) + ["false-stored"]
    os.makedirs(args.out, exist_ok=True)
    sources = {}
    for name in wanted:
        path = os.path.join(args.out, name + ".zip")
        if os.path.exists(path):
            continue
        if name == "false-stored":
            data, crc, size = false_stored_starts()
        else:
            kind, flush, interval, mem_level, strategy = SHAPES[name]
            if kind not in sources:
                sources[kind] = source(kind)
            data, crc, size = compress(sources[kind], flush, interval, mem_level, strategy,
                                       zlib.crc32(name.encode()))
        write_zip(path, "shape.txt", data, crc, size)
        print(f"{name}: {len(data) / MiB:.1f} MiB compressed, {size / MiB:.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
