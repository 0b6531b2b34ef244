#!/usr/bin/env python3
"""Reads the pixels of an 8-bit RGB or RGBA PNG (what a browser's screenshot is) and tells
what a test needs to know of them, one fact a line:

    png_pixels.py FILE [--compare OTHER] [--count RRGGBB]...

    size WIDTH HEIGHT
    colours N            how many distinct colours the picture holds (1: blank)
    differing N          pixels that differ from OTHER's (-1 when the sizes differ)
    count RRGGBB N       pixels of exactly that colour, alpha aside

Status 2 and one line on standard error for a file that is not such a PNG.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {2: 3, 6: 4}  # colour type: RGB, RGBA


def chunks(data):
    at = len(SIGNATURE)
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, step):
    """The rows of pixel bytes, each row's filter undone against the one above it."""
    stride = width * step
    rows, above, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + above[i]) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + above[i]) >> 1)) & 0xFF
            elif kind == 4:
                corner = above[i - step] if i >= step else 0
                line[i] = (line[i] + paeth(left, above[i], corner)) & 0xFF
        rows.append(bytes(line))
        above = line
    return rows


def pixels(path):
    """(width, height, list of pixels as RGB byte triples) of the PNG at path."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        raise ValueError("not a PNG")
    header, idat = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS or interlace != 0:
        raise ValueError(f"depth {depth}, colour type {colour}, interlace {interlace}: not 8-bit RGB(A)")
    step = CHANNELS[colour]
    rows = unfilter(zlib.decompress(idat), width, height, step)
    return width, height, [row[i:i + 3] for row in rows for i in range(0, len(row), step)]


def main(argv):
    if len(argv) < 2 or len(argv) % 2 != 0:
        print(__doc__, file=sys.stderr)
        return 2
    path, other, counts = argv[1], None, []
    for option, value in zip(argv[2::2], argv[3::2]):
        if option == "--compare":
            other = value
        elif option == "--count":
            counts.append(value.lower())
    try:
        width, height, picture = pixels(path)
        print(f"size {width} {height}")
        print(f"colours {len(set(picture))}")
        if other is not None:
            other_width, other_height, other_picture = pixels(other)
            same_size = (width, height) == (other_width, other_height)
            print(f"differing {sum(a != b for a, b in zip(picture, other_picture)) if same_size else -1}")
        for colour in counts:
            wanted = bytes.fromhex(colour)
            print(f"count {colour} {sum(p == wanted for p in picture)}")
    except (OSError, ValueError, zlib.error, struct.error, IndexError) as e:
        print(f"png_pixels: {path}: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
