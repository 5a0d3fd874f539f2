"""The benchmark's peer: the same resizes by Pillow's Image.resize, timed by itself.

Usage: pillow_resize.py PICTURE.raw WIDTH HEIGHT OUT_DIR|- FILTER:W:H ...
PICTURE.raw holds WIDTH x HEIGHT RGBA pixels. For each case it prints "FILTER W H SECONDS" (the
resize alone, the picture already in memory); with an OUT_DIR it also writes the result's RGBA
pixels to OUT_DIR/FILTER-WxH.raw.
"""
import os
import sys
import time

from PIL import Image

# Pillow's filters for ours; Pillow has no Mitchell cubic: its bicubic (Catmull-Rom) stands in.
FILTERS = {
    "box": Image.Resampling.BOX,
    "triangle": Image.Resampling.BILINEAR,
    "catmull-rom": Image.Resampling.BICUBIC,
    "mitchell": Image.Resampling.BICUBIC,
    "lanczos3": Image.Resampling.LANCZOS,
}


def main():
    path, width, height, out_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(path, "rb") as f:
        picture = Image.frombytes("RGBA", (width, height), f.read())
    for case in sys.argv[5:]:
        name, w, h = case.split(":")
        start = time.perf_counter()
        result = picture.resize((int(w), int(h)), FILTERS[name])
        seconds = time.perf_counter() - start
        print(f"{name} {w} {h} {seconds:.6f}", flush=True)
        if out_dir != "-":
            with open(os.path.join(out_dir, f"{name}-{w}x{h}.raw"), "wb") as f:
                f.write(result.tobytes())


if __name__ == "__main__":
    main()
