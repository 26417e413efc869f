#!/usr/bin/env python3
"""Compares two 8-bit PNG files pixel by pixel and prints the largest
difference of any channel, with the number of differing values.

    python3 tools/png_diff.py a.png b.png [--max-diff N]

Exits 1 when the sizes or channel counts differ or the largest difference is
above N (default 1). Standard library only: non-interlaced 8-bit grey,
grey-alpha, RGB and RGBA images, the kinds the engine writes.
"""
import struct
import sys
import zlib

CHANNELS = {0: 1, 4: 2, 2: 3, 6: 4}


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS or interlace != 0:
        raise ValueError(f"{path}: only non-interlaced 8-bit images are compared")
    bpp = CHANNELS[colour]
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
            elif kind != 0:
                raise ValueError(f"{path}: unknown row filter {kind}")
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, b"".join(rows)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    limit = 1
    if "--max-diff" in argv:
        limit = int(argv[argv.index("--max-diff") + 1])
        args.remove(str(limit))
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wa, ha, ca, pa = read_png(args[0])
    wb, hb, cb, pb = read_png(args[1])
    if (wa, ha, ca) != (wb, hb, cb):
        print(f"png: shapes differ: {wa}x{ha}x{ca} against {wb}x{hb}x{cb}")
        return 1
    diffs = [abs(x - y) for x, y in zip(pa, pb)]
    largest = max(diffs) if diffs else 0
    differing = sum(1 for d in diffs if d)
    print(f"png: {wa}x{ha}x{ca}, largest difference {largest}, {differing} of {len(diffs)} values differ")
    return 0 if largest <= limit else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
