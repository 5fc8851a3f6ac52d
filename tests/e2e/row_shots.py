#!/usr/bin/python3
"""Reads the rows of a list in a shot of zuvo's window: the send screen's devices, Recent.

Rows are the bands between full-width hairlines.
  row_shots.py last < SHOT.ppm
      The row just above the lowest hairline: "ink X Y" when its name is drawn in ink (a listed
      device), "muted X Y" when in a lighter grey only (a remembered device that is not here),
      X Y a point inside it. Exits 1 when there is no such row.
  row_shots.py button < SHOT.ppm
      The first row with an ink label at its right end (Cancel on a waiting batch in Recent):
      "X Y", the label's centre. Exits 1 when no row has one.
"""
import sys

RULE = (0xDD, 0xDA, 0xD3)
INK_MAX = 0x60  # every channel at most this: ink, never the muted grey (0x6B)
TEXT_MAX = 0xB0  # darker than the background and the rules: text of any tone
GAP = 12  # wider than a space between words


def read_ppm(data):
    fields = data.split(maxsplit=4)
    if fields[0] != b"P6":
        raise SystemExit("not a binary PPM")
    return int(fields[1]), int(fields[2]), fields[4]


def main():
    width, height, pixels = read_ppm(sys.stdin.buffer.read())

    def pixel(x, y):
        i = (y * width + x) * 3
        return pixels[i], pixels[i + 1], pixels[i + 2]

    # Runs of rows in the rules' colour; a hairline is one or two rows, a disabled button more.
    runs = []
    for y in range(height):
        if sum(1 for x in range(0, width, 4) if pixel(x, y) == RULE) * 4 >= width * 0.8:
            if runs and runs[-1][1] == y - 1:
                runs[-1][1] = y
            else:
                runs.append([y, y])
    rules = [top for top, bottom in runs if bottom - top < 2]
    mode = sys.argv[1:2]
    if mode == ["last"]:
        if len(rules) < 2:
            return 1
        bottom = rules[-1]
        # A row is 12 px of margin, a title, a small line and 12 px again: about 64 px.
        top = max(rules[-2] + 1, bottom - 60)
        left, right = int(width * 0.06), int(width * 0.75)
        ink = text = False
        for y in range(top, bottom - 2):
            for x in range(left, right):
                p = max(pixel(x, y))
                ink = ink or p <= INK_MAX
                text = text or p <= TEXT_MAX
        if not text:
            return 1
        print("ink" if ink else "muted", width // 2, (top + bottom) // 2)
        return 0
    if mode == ["button"]:
        for top, bottom in zip(rules, rules[1:]):
            columns = sorted(x for x in range(int(width * 0.75), width)
                             if any(max(pixel(x, y)) <= INK_MAX for y in range(top + 2, bottom - 1)))
            if not columns:
                continue
            start = columns[-1]
            for x in reversed(columns):
                if start - x > GAP:
                    break
                start = x
            print((start + columns[-1]) // 2, (top + bottom) // 2)
            return 0
        return 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
