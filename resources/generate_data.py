#!/usr/bin/python3
"""Writes the program's built-in data into resources/data/.

    /usr/bin/python3 resources/generate_data.py

Run it with Debian's /usr/bin/python3, which has python3-pil; a python3 of
another installation may lack PIL. The output is committed, so the build
never runs this script. It is deterministic: running it again gives the same
bytes.

Files written:
    kv51_image.syx      the firmware image (IDR_IMAGE)
    instructions.htm    the instructions page (IDR_INSTRUCTIONS)
    bm_logo.gif         the maker's logo (IDR_LOGO_GIF)
    presetarrowup.gif   the two keys held at power-up (IDR_KEYS_GIF)
    runninglight.gif    the meter's running light (IDR_RUNLIGHT_GIF)
    reflash.ico         the program icon, 32 x 32 and 16 x 16 (IDR_MAINFRAME)
    reflash-32.png, reflash-16.png   the same two icon images
"""

import io
import os
import re
import struct
import sys

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "data")


# ---------------------------------------------------------------------------
# Names and the maker's site, from version.cmake (the one place they live).

def read_version_cmake():
    values = {}
    pattern = re.compile(r'^\s*set\((\w+)\s+(?:"([^"]*)"|(\S+))\)\s*$')
    with open(os.path.join(HERE, "version.cmake"), encoding="ascii") as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            raw = m.group(2) if m.group(2) is not None else m.group(3)
            values[m.group(1)] = re.sub(r"\$\{(\w+)\}",
                                        lambda v: values[v.group(1)], raw)
    return values


# ---------------------------------------------------------------------------
# Firmware image: complete SysEx messages back to back.
#
#   F0, manufacturer id (3), two fixed bytes, function, kind, body, F7
#
# opening  9 bytes   (function OPEN, fixed byte instead of a kind, no body)
# data     159 bytes (150 bytes of the device's software)
# spacer   49 bytes short (40 zero bytes), 2,401 long (2,392 zero bytes)
# closing  9 bytes
# Order: opening, short spacer, data, long spacer, 119 x (data, short
# spacer), closing, short spacer: 27,428 bytes in 244 messages.

MANUFACTURER_ID = (0x00, 0x3B, 0x51)  # made up; three-byte form
FIXED = (0x51, 0x01)                  # device family and image format
FUNC_OPEN = 0x40
FUNC_BODY = 0x41
OPEN_FIXED = 0x00
KIND_DATA = 0x01
KIND_SPACER = 0x02
KIND_CLOSING = 0x03

DATA_BYTES = 150
SHORT_SPACER_BYTES = 40
LONG_SPACER_BYTES = 2392
DATA_MESSAGES = 120


class SoftwareBytes:
    """Deterministic stand-in for the device's software: 7-bit bytes from a
    32-bit xorshift generator."""

    def __init__(self, seed=0x4B563531):
        self.state = seed

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return (x >> 24) & 0x7F


def message(function, kind, body):
    msg = bytes((0xF0,) + MANUFACTURER_ID + FIXED + (function, kind)) + bytes(body) + b"\xF7"
    assert all(b < 0x80 for b in msg[1:-1])
    return msg


def firmware_image():
    software = SoftwareBytes()

    def data():
        return message(FUNC_BODY, KIND_DATA, [software.next() for _ in range(DATA_BYTES)])

    def spacer(n):
        return message(FUNC_BODY, KIND_SPACER, bytes(n))

    msgs = [message(FUNC_OPEN, OPEN_FIXED, b""),
            spacer(SHORT_SPACER_BYTES),
            data(),
            spacer(LONG_SPACER_BYTES)]
    for _ in range(DATA_MESSAGES - 1):
        msgs += [data(), spacer(SHORT_SPACER_BYTES)]
    msgs += [message(FUNC_BODY, KIND_CLOSING, b""), spacer(SHORT_SPACER_BYTES)]
    image = b"".join(msgs)
    assert len(msgs) == 244 and len(image) == 27428, (len(msgs), len(image))
    return image


# ---------------------------------------------------------------------------
# Instructions page: plain ASCII, CR LF line ends.

PAGE = """\
<html>
<head>
<title>{device} Application Software Load Procedure</title>
</head>
<body bgcolor="#C0C0C0" text="#000000" link="#0000FF" vlink="#800080">
<table border="0" cellpadding="0" cellspacing="0" width="100%">
<tr>
<td colspan="2" bgcolor="#000000"><a href="{url}"><img src="bm_logo.gif" width="141" height="32" border="0" alt="{maker}"></a></td>
</tr>
<tr>
<td width="16" bgcolor="#6B7B9C">&nbsp;</td>
<td valign="top">
<h2 align="center">{device} Application Software Load Procedure</h2>
<p>To load new application software into your {device} you need a computer
with a standard MIDI interface.</p>
<p>Your presets should survive the update. Even so, we advise you to back
them up first, as described in the {device} user manual.</p>
<p><b>Important:</b> close every MIDI application on your computer before
you start.</p>
<ol>
<li>Connect the MIDI output of your computer to the MIDI input of the
{device}.</li>
<li>Hold down the PRESET and UP ARROW keys while you switch the {device} on.
This puts it into its update mode.<br>
<img src="presetarrowup.gif" width="117" height="70" alt="PRESET and UP ARROW keys"></li>
<li>The meter of the {device} now shows a running light.<br>
<img src="runninglight.gif" width="200" height="86" alt="Running light"></li>
<li>Click the {button} button in the {program} window. An LED on the
{device} lights up.</li>
<li><b>Important:</b> after the upload, wait for up to one minute until the
{device} restarts by itself.</li>
<li>The update is complete.</li>
</ol>
<h3>Trouble-shooting</h3>
<ul>
<li>The {device} does not restart after an otherwise successful load:
switch the {device} off and repeat the procedure.</li>
<li>The LED does not light after you click {button}: switch the {device}
off and repeat the procedure.</li>
</ul>
<p>If the error persists, disconnect the power cable of the {device} for
10 seconds, reconnect it and repeat the procedure.</p>
<p>For release notes see the <a href="{url}">{maker} web site</a>.</p>
</td>
</tr>
</table>
</body>
</html>
"""


def instructions_page(v):
    text = PAGE.format(device=v["REFLASH_DEVICE"], maker=v["REFLASH_MAKER"],
                       url=v["REFLASH_MAKER_URL"], program=v["REFLASH_PROGRAM_NAME"],
                       button="Update")
    page = text.replace("\n", "\r\n").encode("ascii")
    return page


# ---------------------------------------------------------------------------
# Pictures.

def gradient_palette(n, stops):
    """n RGB colours running through the given stops (list of RGB)."""
    out = []
    for i in range(n):
        t = i * (len(stops) - 1) / (n - 1)
        k = min(int(t), len(stops) - 2)
        f = t - k
        a, b = stops[k], stops[k + 1]
        out.append(tuple(round(a[c] + (b[c] - a[c]) * f) for c in range(3)))
    return out


def flat(palette):
    return [c for rgb in palette for c in rgb]


def gif_bytes(frames, **kw):
    buf = io.BytesIO()
    first = frames[0]
    first.info["version"] = b"89a"  # also for a picture without extensions
    first.save(buf, "GIF", save_all=len(frames) > 1, append_images=frames[1:],
               optimize=False, **kw)
    data = buf.getvalue()
    assert data.startswith(b"GIF89a")
    return data


# Glyphs for the few capital letters the pictures show, 5 x 7 cells.
GLYPHS = {
    "B": ["1111.", "1...1", "1...1", "1111.", "1...1", "1...1", "1111."],
    "R": ["1111.", "1...1", "1...1", "1111.", "1.1..", "1..1.", "1...1"],
    "E": ["11111", "1....", "1....", "1111.", "1....", "1....", "11111"],
    "N": ["1...1", "11..1", "1.1.1", "1..11", "1...1", "1...1", "1...1"],
    "M": ["1...1", "11.11", "1.1.1", "1.1.1", "1...1", "1...1", "1...1"],
    "A": [".111.", "1...1", "1...1", "11111", "1...1", "1...1", "1...1"],
    "K": ["1...1", "1..1.", "1.1..", "11...", "1.1..", "1..1.", "1...1"],
    "P": ["1111.", "1...1", "1...1", "1111.", "1....", "1....", "1...."],
    "S": [".1111", "1....", "1....", ".111.", "....1", "....1", "1111."],
    "T": ["11111", "..1..", "..1..", "..1..", "..1..", "..1..", "..1.."],
    " ": ["....."] * 7,
}


def draw_text(draw, x, y, text, sx, sy, colour):
    """Capitals of sx x sy pixel cells, one blank column between letters."""
    for ch in text:
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    draw.rectangle([x + col * sx, y + row * sy,
                                    x + (col + 1) * sx - 1, y + (row + 1) * sy - 1],
                                   fill=colour)
        x += 6 * sx


def logo_gif():
    # 141 x 32, 16 colours: the maker's name in a silver ramp on black.
    w, h = 141, 32
    palette = gradient_palette(16, [(0, 0, 0), (40, 60, 110), (230, 235, 245)])
    im = Image.new("P", (w, h), 0)
    im.putpalette(flat(palette))
    d = ImageDraw.Draw(im)
    for x in range(w):  # a thin rule in every shade under the name
        d.point((x, 27), fill=1 + x * 15 // w)
    # the name, centred, each pixel row of it one shade darker
    text = Image.new("1", (w, h), 0)
    draw_text(ImageDraw.Draw(text), 23, 3, "BRENMARK", 2, 3, 1)
    for y in range(h):
        for x in range(w):
            if text.getpixel((x, y)):
                im.putpixel((x, y), 15 - (y - 3) * 6 // 21)
    return gif_bytes([im])


def keys_gif():
    # 117 x 70, 256 colours: the PRESET key and the UP ARROW key.
    w, h = 117, 70
    palette = gradient_palette(256, [(20, 20, 24), (90, 92, 100), (200, 202, 210), (255, 255, 255)])
    im = Image.new("P", (w, h))
    im.putpalette(flat(palette))
    d = ImageDraw.Draw(im)
    for y in range(h):  # the panel: a vertical ramp through all shades
        for x in range(w):
            im.putpixel((x, y), (y * 256 // h + x // 40) % 256 // 2)

    def key(x0, y0, x1, y1):
        for y in range(y0, y1 + 1):
            shade = 250 - (y - y0) * 80 // (y1 - y0)
            d.line([(x0, y), (x1, y)], fill=shade)
        d.rectangle([x0, y0, x1, y1], outline=40)

    key(8, 22, 52, 58)
    key(64, 22, 108, 58)
    draw_text(d, 12, 8, "PRESET", 1, 1, 255)
    # the up arrow on the second key
    d.polygon([(86, 28), (76, 42), (82, 42), (82, 52), (90, 52), (90, 42), (96, 42)], fill=30)
    # colours the ramps may not reach yet, in a hidden corner row
    for i in range(256):
        im.putpixel((i % w, h - 1 - i // w), i)
    return gif_bytes([im])


def runlight_gifs():
    # 200 x 86, 128 colours, three frames: the meter's segments light in turn.
    w, h = 200, 86
    dark = gradient_palette(64, [(10, 10, 10), (60, 60, 64), (170, 170, 176)])
    lit = gradient_palette(64, [(60, 0, 0), (255, 40, 0), (255, 230, 120)])
    palette = dark + lit
    frames = []
    segments = 12
    for f in range(3):
        im = Image.new("P", (w, h), 0)
        im.putpalette(flat(palette))
        d = ImageDraw.Draw(im)
        for y in range(h):  # the device's front panel
            d.line([(0, y), (w - 1, y)], fill=y * 63 // (h - 1))
        d.rectangle([10, 20, 189, 65], fill=2, outline=50)
        for s in range(segments):
            x0 = 16 + s * 14
            on = s // 4 == f
            for y in range(28, 58):
                base = 64 if on else 8
                d.line([(x0, y), (x0 + 9, y)], fill=base + (y - 28) * 63 // 30 if on else base + (y - 28) // 3)
        for i in range(128):  # every colour of the palette, in the bottom row
            im.putpixel((36 + i, h - 1), i)
        frames.append(im)
    return gif_bytes(frames, duration=[500, 500, 1000], loop=0, disposal=1)


# ---------------------------------------------------------------------------
# Program icon: 16 colours (the standard VGA palette), 32 x 32 and 16 x 16.

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, SILVER, GREY, RED, YELLOW, WHITE = 0, 4, 7, 8, 9, 11, 15


def icon_pixels(size):
    """Index image and transparency mask: a grey device with a red LED and a
    yellow arrow pointing down into it."""
    s = size / 32
    im = Image.new("P", (size, size), 0)
    im.putpalette(flat(VGA))
    mask = Image.new("1", (size, size), 1)  # 1 = transparent
    d = ImageDraw.Draw(im)
    m = ImageDraw.Draw(mask)

    def box(x0, y0, x1, y1, fill, outline=None):
        r = [round(x0 * s), round(y0 * s), round(x1 * s) - 1, round(y1 * s) - 1]
        d.rectangle(r, fill=fill, outline=outline)
        m.rectangle(r, fill=0)

    box(2, 19, 30, 30, SILVER, BLACK)           # device
    box(5, 22, 19, 27, GREY)                     # display
    box(23, 22, 27, 26, RED)                     # LED
    arrow = [(16, 17), (7, 8), (12, 8), (12, 1), (20, 1), (20, 8), (25, 8)]
    pts = [(round(x * s), round(y * s)) for x, y in arrow]
    d.polygon(pts, fill=YELLOW, outline=NAVY)
    m.polygon(pts, fill=0)
    return im, mask


def icon_png(size):
    im, mask = icon_pixels(size)
    # A 4-bit palette PNG; a palette slot that no visible pixel uses stands
    # for transparency.
    pal = im.copy()
    buf = io.BytesIO()
    pal.save(buf, "PNG", bits=4, transparency=_transparent_index(im, mask, pal), optimize=False)
    return buf.getvalue()


def _transparent_index(im, mask, pal):
    # Transparent pixels take an index that no visible pixel uses.
    used = {im.getpixel((x, y)) for y in range(im.height) for x in range(im.width)
            if not mask.getpixel((x, y))}
    free = next(i for i in range(16) if i not in used)
    for y in range(im.height):
        for x in range(im.width):
            if mask.getpixel((x, y)):
                pal.putpixel((x, y), free)
    return free


def dib_icon(size):
    """One icon image as the classic 4-bit DIB: header, 16-colour palette,
    colour bits bottom-up, AND mask bottom-up, rows padded to 4 bytes."""
    im, mask = icon_pixels(size)
    xor_row = (size * 4 + 31) // 32 * 4
    and_row = (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         (xor_row + and_row) * size, 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in VGA)
    xor = bytearray()
    andm = bytearray()
    for y in reversed(range(size)):
        row = bytearray(xor_row)
        bits = bytearray(and_row)
        for x in range(size):
            clear = mask.getpixel((x, y))
            idx = 0 if clear else im.getpixel((x, y))
            row[x // 2] |= idx << (4 if x % 2 == 0 else 0)
            if clear:
                bits[x // 8] |= 0x80 >> (x % 8)
        xor += row
        andm += bits
    return header + palette + bytes(xor) + bytes(andm)


def icon_file():
    images = [dib_icon(32), dib_icon(16)]
    assert [len(i) for i in images] == [744, 296]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, img in zip((32, 16), images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


# ---------------------------------------------------------------------------

def main():
    v = read_version_cmake()
    os.makedirs(OUT, exist_ok=True)
    files = {
        "kv51_image.syx": firmware_image(),
        "instructions.htm": instructions_page(v),
        "bm_logo.gif": logo_gif(),
        "presetarrowup.gif": keys_gif(),
        "runninglight.gif": runlight_gifs(),
        "reflash.ico": icon_file(),
        "reflash-32.png": icon_png(32),
        "reflash-16.png": icon_png(16),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print(f"{name:20} {len(data):6} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
