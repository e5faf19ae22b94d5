#!/usr/bin/env python3
"""Reads back a screenshot of the X screen (a PNG) and checks what a window
of the tests put on it.

  shot_check.py gauge PNG FACE WAIT POSITION
      The progress window: FACE is the button face (RRGGBB) the program
      reported, WAIT 1 or 0, POSITION the bar's position. The window is found
      by its face colour, which nothing else on the screen has; its size,
      its place (centred), the bar's filled and empty parts and its text are
      checked.
  shot_check.py box PNG FACE LEFT TOP RIGHT BOTTOM
      The message box whose frame the program reported: the face colour
      fills most of it, with text drawn on it, and nowhere else.

Prints what it found, and each failed check; exits 0 when all pass.
"""
import subprocess
import sys

WIDTH = 394
BAR_X, BAR_Y, BAR_W, BAR_H = 8, 27, 379, 11
FILL = (0x20, 0x60, 0xC0)
WHITE = (0xFF, 0xFF, 0xFF)


def load(png):
    """The picture as (width, height, rows of RGB tuples), through
    ImageMagick's PPM."""
    ppm = subprocess.run(["convert", png, "ppm:-"], check=True, capture_output=True).stdout
    # P6, width, height, maximum, then the bytes; a comment runs from # to
    # the end of its line.
    fields = []
    pos = 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        if ppm[pos:pos + 1] == b"#":
            pos = ppm.index(b"\n", pos)
            continue
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    pos += 1
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    w, h = int(fields[1]), int(fields[2])
    data = ppm[pos:pos + 3 * w * h]
    rows = [[tuple(data[3 * (y * w + x):3 * (y * w + x) + 3]) for x in range(w)] for y in range(h)]
    return w, h, rows


def rgb(text):
    v = int(text, 16)
    return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF)


def bbox(rows, colour):
    xs, ys, count = [], [], 0
    for y, row in enumerate(rows):
        hit = [x for x, p in enumerate(row) if p == colour]
        if hit:
            xs += [hit[0], hit[-1]]
            ys.append(y)
            count += len(hit)
    if not ys:
        return None, 0
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1), count


def dark(p):
    return sum(p) < 3 * 96


class Checks:
    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what):
        if not ok:
            self.failed += 1
            print("check failed:", what)


def gauge(png, face_text, wait, position):
    check = Checks()
    sw, sh, rows = load(png)
    face = rgb(face_text)
    height = 65 if wait else 50
    box, count = bbox(rows, face)
    if box is None:
        print("no pixel of the face colour %s on the screen" % face_text)
        return 1
    x0, y0, x1, y1 = box
    print("window found at %d,%d, %dx%d (%d face pixels); screen %dx%d"
          % (x0, y0, x1 - x0, y1 - y0, count, sw, sh))
    check((x1 - x0, y1 - y0) == (WIDTH, height), "size %dx%d, not %dx%d"
          % (x1 - x0, y1 - y0, WIDTH, height))
    check((x0, y0) == ((sw - WIDTH) // 2, (sh - height) // 2), "not centred")
    check(count > WIDTH * height // 2, "face colour fills too little of the window")
    if check.failed:
        return 1

    def at(x, y):
        return rows[y0 + y][x0 + x]

    # Borderless: the face colour reaches all four corners.
    for x, y in ((0, 0), (WIDTH - 1, 0), (0, height - 1), (WIDTH - 1, height - 1)):
        check(at(x, y) == face, "corner (%d,%d) is %s" % (x, y, at(x, y)))
    filled = BAR_W * min(position, 100) // 100
    mid = BAR_Y + BAR_H // 2
    for x, y, want, what in (
            (BAR_X - 2, mid, face, "left of the bar"),
            (BAR_X + BAR_W + 1, mid, face, "right of the bar"),
            (BAR_X + 4, BAR_Y - 2, face, "above the bar"),
            (BAR_X + 4, BAR_Y + BAR_H + 1, face, "under the bar")):
        check(at(x, y) == want, "%s at (%d,%d) is %s" % (what, x, y, at(x, y)))
    # The whole bar's rectangle: blue up to the position, white after it.
    wrong = 0
    for y in range(BAR_Y, BAR_Y + BAR_H):
        for x in range(BAR_X, BAR_X + BAR_W):
            if at(x, y) != (FILL if x < BAR_X + filled else WHITE):
                wrong += 1
    check(wrong == 0, "%d pixels of the bar are not %d blue then white" % (wrong, filled))
    # Text: the title at the top left, the file name ending at 386, the wait
    # line (bold) under the bar when there is one; nothing dark elsewhere.
    def darks(xa, xb, ya, yb):
        return sum(1 for y in range(ya, min(yb, height)) for x in range(xa, xb) if dark(at(x, y)))
    title, name = darks(8, 120, 8, 22), darks(270, 387, 8, 22)
    gap = darks(387, WIDTH, 0, height) + darks(0, 8, 0, height)
    waitline = darks(74, 387, 41, height)
    print("dark pixels: title %d, file name %d, wait line %d, margins %d" % (title, name, waitline, gap))
    check(title > 20, "no title")
    check(name > 20, "no file name")
    check(gap == 0, "text in the margins")
    if wait:
        check(waitline > 100, "no wait line")
    return 1 if check.failed else 0


def box(png, face_text, left, top, right, bottom):
    check = Checks()
    sw, sh, rows = load(png)
    face = rgb(face_text)
    found, count = bbox(rows, face)
    if found is None:
        print("no pixel of the face colour %s on the screen" % face_text)
        return 1
    x0, y0, x1, y1 = found
    print("face colour spans %d,%d to %d,%d (%d pixels); the box reported %d,%d to %d,%d"
          % (x0, y0, x1, y1, count, left, top, right, bottom))
    check(0 <= left < right <= sw and 0 <= top < bottom <= sh, "the box is not on the screen")
    check(left <= x0 and top <= y0 and x1 <= right and y1 <= bottom,
          "face colour outside the box's frame")
    area = (right - left) * (bottom - top)
    check(count > area // 3, "face colour fills too little of the box")
    texts = sum(1 for y in range(y0, y1) for x in range(x0, x1) if dark(rows[y][x]))
    print("dark pixels in the box: %d" % texts)
    check(texts > 50, "no text in the box")
    return 1 if check.failed else 0


def main(argv):
    if len(argv) == 6 and argv[1] == "gauge":
        return gauge(argv[2], argv[3], argv[4] == "1", int(argv[5]))
    if len(argv) == 8 and argv[1] == "box":
        return box(argv[2], argv[3], *map(int, argv[4:8]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
