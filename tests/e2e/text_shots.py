#!/usr/bin/python3
"""Reads a shot of zuvo's text offer or text view: its buttons and its text box.

  text_shots.py < SHOT.ppm
      Prints, in the shot's pixels:
        filled X Y     the centre of the lowest button filled with ink (Accept, Copy)
        outlined X Y   the centre of an ink label beside it, on the same band (Reject, Open),
                       one line per label, left to right
        box N          how many ink pixels the white text box holds (0: no box, or empty)
      Exits 1 when no filled button is found.
"""
import sys

INK = (0x1A, 0x1A, 0x1A)
WHITE = (0xFF, 0xFF, 0xFF)
INK_MAX = 0x60  # a label drawn in ink, antialiased; never the muted grey (0x6B)
MIN_RUN = 60  # narrower runs of pure ink or white are glyphs, not a button or a box
GAP = 12  # wider than a space between letters, narrower than between two buttons


def read_ppm(data):
    fields = data.split(maxsplit=4)
    if fields[0] != b"P6":
        raise SystemExit("not a binary PPM")
    return int(fields[1]), int(fields[2]), fields[4]


def runs(row, colour, width):
    """[left, right] of each run of COLOUR in a row of pixels at least MIN_RUN long."""
    found, start = [], None
    for x in range(width + 1):
        if x < width and row(x) == colour:
            if start is None:
                start = x
        elif start is not None:
            if x - start >= MIN_RUN:
                found.append((start, x - 1))
            start = None
    return found


def main():
    width, height, pixels = read_ppm(sys.stdin.buffer.read())

    def pixel(x, y):
        i = (y * width + x) * 3
        return pixels[i], pixels[i + 1], pixels[i + 2]

    def is_ink(x, y):
        return max(pixel(x, y)) <= INK_MAX

    # The lowest filled button: the lowest band of rows with a long run of pure ink.
    bottom = top = None
    span = None
    for y in range(height - 1, -1, -1):
        r = runs(lambda x: pixel(x, y), INK, width)
        if r:
            if bottom is None:
                bottom = y
            top = y
            widest = max(r, key=lambda s: s[1] - s[0])
            if span is None or widest[1] - widest[0] > span[1] - span[0]:
                span = widest
        elif bottom is not None:
            break
    if span is None:
        print("box 0")
        return 1
    print("filled", (span[0] + span[1]) // 2, (top + bottom) // 2)

    # Labels beside it: ink on the same band, outside the filled button.
    columns = sorted(x for x in range(width) if not span[0] - 4 <= x <= span[1] + 4
                     and any(is_ink(x, y) for y in range(top, bottom + 1)))
    clusters = []
    for x in columns:
        if clusters and x - clusters[-1][1] <= GAP:
            clusters[-1][1] = x
        else:
            clusters.append([x, x])
    for left, right in clusters:
        print("outlined", (left + right) // 2, (top + bottom) // 2)

    # The text box: the rows above the button holding a long run of white, and the ink inside.
    box_rows, box_span = [], None
    for y in range(top):
        r = runs(lambda x: pixel(x, y), WHITE, width)
        if r:
            widest = max(r, key=lambda s: s[1] - s[0])
            box_rows.append(y)
            box_span = widest if box_span is None else (min(box_span[0], widest[0]), max(box_span[1], widest[1]))
    ink = 0
    if box_rows:
        for y in range(box_rows[0], box_rows[-1] + 1):
            ink += sum(1 for x in range(box_span[0], box_span[1] + 1) if is_ink(x, y))
    print("box", ink)
    return 0


if __name__ == "__main__":
    sys.exit(main())
