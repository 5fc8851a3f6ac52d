#!/usr/bin/python3
"""Finds the text buttons in the footer of a shot of zuvo's home screen.

  footer_buttons.py [nearby] < SHOT.ppm
      Prints one line "X Y" per button, left to right: the centre of its text, in the shot's
      pixels. The footer is what lies below the lowest full-width hairline; a button's text is
      drawn in ink, the hint beside it in a lighter grey, so only the buttons have ink pixels.
      With "nearby": the buttons of the first 80 pixels below the highest full-width hairline
      (under "Nearby", when no device is listed).
"""
import sys

RULE = (0xDD, 0xDA, 0xD3)
INK_MAX = 0x60  # every channel at most this: ink, never the muted grey (0x6B)
GAP = 12  # wider than a space between words, narrower than the padding between two buttons


def read_ppm(data):
    # P6, with no comments: "P6\nW H\n255\n" then the pixels.
    fields = data.split(maxsplit=4)
    if fields[0] != b"P6":
        raise SystemExit("not a binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    return width, height, pixels


def main():
    width, height, pixels = read_ppm(sys.stdin.buffer.read())

    def pixel(x, y):
        i = (y * width + x) * 3
        return pixels[i], pixels[i + 1], pixels[i + 2]

    nearby = sys.argv[1:] == ["nearby"]
    hairline = None
    for y in range(height):
        if sum(1 for x in range(0, width, 4) if pixel(x, y) == RULE) * 4 >= width * 0.8:
            hairline = y
            if nearby:
                break
    if hairline is None:
        return 1
    columns = {}
    for y in range(hairline + 1, min(height, hairline + 81) if nearby else height):
        for x in range(width):
            if max(pixel(x, y)) <= INK_MAX:
                top, bottom = columns.get(x, (y, y))
                columns[x] = (min(top, y), max(bottom, y))
    clusters = []
    for x in sorted(columns):
        if clusters and x - clusters[-1][1] <= GAP:
            clusters[-1][1] = x
            clusters[-1][2] = min(clusters[-1][2], columns[x][0])
            clusters[-1][3] = max(clusters[-1][3], columns[x][1])
        else:
            clusters.append([x, x, columns[x][0], columns[x][1]])
    for left, right, top, bottom in clusters:
        print((left + right) // 2, (top + bottom) // 2)
    return 0 if clusters else 1


if __name__ == "__main__":
    sys.exit(main())
