# The middle of the area drawn in one colour in an X window dump (XWD, as xwd or Xvfb's -fbdir
# writes it), as "X Y" in the dump's coordinates; fails when fewer than 10 rows show it. The
# program's buttons are flat areas of their own colours, wherever the form puts them.
#
#   python3 colour_area.py RRGGBB <DUMP
import struct, sys
dump = sys.stdin.buffer.read()
fields = struct.unpack(">25I", dump[:100])
header, width, height, byte_order, bits, stride = (fields[0], fields[4], fields[5], fields[7],
                                                   fields[11], fields[12])
masks, colours = fields[14:17], fields[19]
if bits != 32:
    sys.exit("not a 32-bit dump")
# The colour as the dump holds it: each channel shifted into its mask.
want = 0
for value, mask in zip(bytes.fromhex(sys.argv[1]), masks):
    shift = (mask & -mask).bit_length() - 1
    want |= value << shift
every = masks[0] | masks[1] | masks[2]
start = header + colours * 12
order = "<" if byte_order == 0 else ">"
xs, ys = [], []
for y in range(height):
    row = struct.unpack_from("%s%dI" % (order, width), dump, start + y * stride)
    hits = [x for x, pixel in enumerate(row) if pixel & every == want]
    if hits:
        xs += (hits[0], hits[-1])
        ys.append(y)
if len(ys) < 10:
    sys.exit(1)
print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
