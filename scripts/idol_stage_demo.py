#!/usr/bin/env python3
"""The host side of scripts/idol-stage-demo: writes the tiny "idol" set of
all seven stages (durora-vodizodaz.ara/tests/reference/idol_picture_set.py,
seeded random weights written by the numpy references' writers) into a
temporary folder, loads it into halden on the CPU, runs
frame_client.idol_picture_to_gaussians on the picture (the matte, the
picture over it, the vision and encoder stages, the refiner, two
transformer steps, the octree levels, the Gaussian decoder) and writes
OUT_DIR/matte.png (8-bit grey) and OUT_DIR/object.ply. Prints "<path>
<bytes>" for each, then "outputs in DIR"; an error reply ends it with the
worker's message on standard error and status 1. Each request is told on
standard error as it is sent.
"""
import os
import sys
import tempfile

import halden_demo  # scripts/: puts scripts/lib and tests/reference on the path

import demo_cli  # noqa: E402
import frame_client as fc  # noqa: E402
import python_env  # noqa: E402
import png_reader  # noqa: E402
import png_writer  # noqa: E402

sys.path.append(os.path.normpath(os.path.join(halden_demo.HERE, "..", "durora-vodizodaz.ara", "tests", "reference")))
NAME = "idol-stage-demo"
SIDE = 32  # the tiny matte network's patch 2, three mergings and the half-size run


def parser():
    p = demo_cli.DemoParser(
        "scripts/" + NAME,
        # the picture is required: checked() names it when it is missing
        usage="scripts/%s PICTURE.png [OUT_DIR] [--out DIR] [--seed N]" % NAME,
        description="IDOL's road from a picture to 3-D Gaussians end to end: writes a tiny\n"
                    "\"idol\" set of all seven stages (matte, vision tower, encoder, condition\n"
                    "refiner, transformer, octree and Gaussian decoders), drives halden's stage verbs\n"
                    "as a host does and writes the picture's matte and the object's Gaussians.\n"
                    "The weights are tiny and random: the outputs show the road, not a trained model.",
        epilog="example:\n  scripts/idol-stage-demo chair.png --out chair\n\n"
               + halden_demo.ENVIRONMENT.format(skip="IDOL_DEMO_SKIP_BUILD"),
        allow_abbrev=False)
    p.hidden("--check", action="store_true")
    p.hidden("--build")
    p.hidden("--into")
    p.hidden("--halden")
    p.add_argument("picture", nargs="?", metavar="PICTURE.png",
                   help="the picture: a PNG whose sides are multiples of %d (8-bit grey or colour)" % SIDE)
    p.add_argument("out", nargs="?", metavar="OUT_DIR", help="the output folder, as --out gives it")
    p.add_argument("--out", dest="out_dir", metavar="DIR",
                   help="the folder matte.png and object.ply are written into (default: a new folder %s-out, "
                        "%s-out-2, ... in the current directory)" % (NAME, NAME))
    p.add_argument("--seed", type=int, default=1613, metavar="N", help="the object latent's seed (default: 1613)")
    return p


def checked(p, a):
    if a.out and a.out_dir:
        p.fail("the output is given twice: '%s' and --out '%s'" % (a.out, a.out_dir))
    if a.picture is None:
        p.fail("needs PICTURE.png, the picture to turn into Gaussians; see --help")
    folder = a.out_dir or a.out or ""
    if folder:
        demo_cli.check_out_dir(NAME, folder)
    try:
        w, h, _, _ = png_reader.read(a.picture)
    except OSError as e:
        p.fail("cannot read the picture '%s': %s" % (a.picture, e.strerror))
    except png_reader.PNGError as e:
        p.fail("'%s' is not a picture this demo reads: %s" % (a.picture, e))
    if w % SIDE or h % SIDE:
        p.fail("'%s' is %d x %d; its sides must be multiples of %d" % (a.picture, w, h, SIDE))
    return folder


def matte_png(path, alpha, width, height):
    grey = bytes(max(0, min(255, int(v * 255.0 + 0.5))) for v in alpha)
    return png_writer.write(path, width, height, 1, grey)


def main(argv):
    p = parser()
    a = p.parse_args(argv)
    folder = checked(p, a)
    if a.check:
        print(folder)
        print("halden")
        return 0
    if a.into is None or (a.build is None and a.halden is None):
        p.fail("run this demo through its wrapper under scripts/ (--into and --build are missing)")
    demo_cli.check_out_dir(NAME, a.into)
    python_env.require(["numpy"], NAME)  # (the set's writer is numpy's)
    import idol_picture_set as ps
    halden = a.halden or os.path.join(a.build, halden_demo.HALDEN)
    with tempfile.TemporaryDirectory(prefix=NAME + "-set-") as scratch:
        demo_cli.progress(NAME, "writing the tiny idol set")
        ps.write(scratch)
        worker = halden_demo.AnnouncingWorker([halden], NAME, env={"ZORV_HALDEN_NO_GPU": ""})
        try:
            fc.load_stages(worker, scratch, "idol", ps.STAGES)
            ply = os.path.join(a.into, "object.ply")
            out = fc.idol_picture_to_gaussians(worker, a.picture, "mat", ["vis0", "vis1"], "vae", "tr",
                                               ["dit0", "dit1"], "oct", "gsd", ps.D.cin, 4, 4, a.seed, ps.SIGMAS,
                                               ps.LEVELS, ps.SPLIT, ply)
        except fc.StageError as e:
            sys.stderr.write("%s: %s\n" % (NAME, e))
            return 1
        finally:
            worker.close()
    matte = os.path.join(a.into, "matte.png")
    n = matte_png(matte, out["alpha"], out["width"], out["height"])
    print("%s %d" % (matte, n))
    print("%s %d" % (ply, len(out["ply"])))
    print("outputs in %s" % a.into)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
