#!/usr/bin/env python3
"""scripts/pemrik-pack on the fixture tool's MarbleNet and Silero model
directories, with the programs of this build: the package is checked by the
Python GGUF reader (keys, offsets, sizes) and its tensors' bytes and
sidecars compared with the directory's files read by the Python
safetensors reader; a Silero directory needs --no-sidecars, an output
already there is refused without --overwrite, and an output folder that
is not there is refused, not made. Then pemrik-host runs each package as
it runs the folder it came from: the same report and the same segments
file, byte for byte, offline and (Silero) streaming, found with and
without --family, and with the weight id the folder lists.

usage: test_pemrik_pack_script.py SCRIPT BUILD_DIR VAD_FIXTURE
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "reference"))
import gguf_reader  # noqa: E402
import safetensors_ref  # noqa: E402

SCRIPT = BUILD = FIXTURE = None


def pack(*args):
    env = dict(os.environ, BUILD_DIR=BUILD, PEMRIK_PACK_SKIP_BUILD="1")
    return subprocess.run([SCRIPT, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class PemrikPack(unittest.TestCase):
    def package_matches(self, model, package):
        lines = gguf_reader.check_package(package)
        with open(package, "rb") as f:
            data = f.read()
        weights = [n for n in os.listdir(model) if n.endswith(".safetensors")]
        self.assertEqual(len(weights), 1)
        _, _, entries = safetensors_ref.read_file(os.path.join(model, weights[0]))
        tensors = [(k.decode(), v[0], v[1], bytes(v[4])) for k, v in entries.items()]
        stored = {}
        for line in lines:
            f = line.split("\t")
            if f[0] == "tensor":
                stored[f[1]] = (f[3], data[int(f[4]):int(f[4]) + int(f[5])])
        self.assertEqual(sorted(stored), sorted(t[0] for t in tensors))
        for name, _dtype, shape, raw in tensors:
            self.assertEqual(stored[name][0], ",".join(str(d) for d in shape), name)
            self.assertEqual(stored[name][1], raw, name)
        pairs = {k: v for k, _, v in gguf_reader.read_file(package)[0]}
        names = pairs.get("pemrik.embedded_files.names", (8, []))[1]
        others = sorted(n for n in os.listdir(model) if n not in weights)
        self.assertEqual(names, others)
        if names:
            offsets = pairs["pemrik.embedded_files.offsets"][1]
            blob = bytes(pairs["pemrik.embedded_files.data"][1])
            for i, n in enumerate(names):
                with open(os.path.join(model, n), "rb") as f:
                    self.assertEqual(blob[offsets[i]:offsets[i + 1]], f.read(), n)

    def test_marblenet_and_silero(self):
        with tempfile.TemporaryDirectory() as work:
            marblenet, silero = os.path.join(work, "marblenet"), os.path.join(work, "silero")
            subprocess.run([FIXTURE, "marblenet", marblenet], check=True)
            subprocess.run([FIXTURE, "silero", silero], check=True)
            out = os.path.join(work, "packages", "marblenet.gguf")
            r = pack(marblenet, out)
            self.assertEqual(r.returncode, 2, r.stderr.decode())
            self.assertEqual(r.stderr.decode(), f"pemrik-pack: no output folder '{os.path.dirname(out)}' for "
                                                f"'{out}'; make it first\n")
            self.assertFalse(os.path.exists(os.path.dirname(out)))
            os.mkdir(os.path.dirname(out))
            r = pack(marblenet, out)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(r.stdout + r.stderr, b"")
            self.package_matches(marblenet, out)

            r = pack(marblenet, out)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"GGUF output already exists: ", r.stderr)
            self.assertEqual(pack("--overwrite", "--weight-type", "f16", marblenet, out).returncode, 0)
            self.assertIn("pemrik.weight_type\tstr\t'f16'", subprocess.run(
                [sys.executable, gguf_reader.__file__, "kv", out], stdout=subprocess.PIPE, text=True).stdout)

            s_out = os.path.join(work, "silero.gguf")
            r = pack(silero, s_out)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"pass --no-sidecars", r.stderr)
            self.assertFalse(os.path.exists(s_out))
            self.assertEqual(pack("--no-sidecars", silero, s_out).returncode, 0)
            self.package_matches(silero, s_out)

            r = pack(os.path.join(work, "nowhere"), s_out)
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"nowhere", r.stderr)


    def test_package_runs_as_its_folder(self):
        host = os.path.join(BUILD, "audio", "pemrik-host")
        with tempfile.TemporaryDirectory() as work:
            folders = {"marblenet": os.path.join(work, "marblenet"), "silero": os.path.join(work, "silero")}
            subprocess.run([FIXTURE, "marblenet", folders["marblenet"]], check=True)
            subprocess.run([FIXTURE, "silero", folders["silero"], "energy"], check=True)
            wav = os.path.join(work, "burst.wav")
            subprocess.run([FIXTURE, "burst-wav", wav, "16000", "1", "1", "1.5", "1"], check=True)
            packages = {
                "marblenet": os.path.join(work, "packs", "marblenet.gguf"),
                "silero": os.path.join(work, "packs", "silero.gguf"),
            }
            os.mkdir(os.path.join(work, "packs"))
            self.assertEqual(pack(folders["marblenet"], packages["marblenet"]).returncode, 0)
            self.assertEqual(pack("--no-sidecars", folders["silero"], packages["silero"]).returncode, 0)

            def run(model, *args):
                segments = os.path.join(work, "segments.json")
                r = subprocess.run([host, "--task", "vad", "--model", model, "--audio", wav,
                                    "--segments-out", segments, *args], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 0, f"{model}: {r.stderr.decode()}")
                with open(segments, "rb") as f:
                    written = f.read()
                os.remove(segments)
                return r.stdout, r.stderr, written

            cases = [
                ("marblenet", ()),
                ("marblenet", ("--family", "marblenet_vad")),
                ("silero", ()),
                ("silero", ("--family", "silero_vad")),
                ("silero", ("--mode", "streaming")),
                # the weight ids the folder lists name the package's weights
                ("marblenet", ("--weight", "marblenet_vad")),
                ("silero", ("--weight", "silero_vad_16k")),
            ]
            for family, args in cases:
                with self.subTest(family=family, args=args):
                    from_folder = run(folders[family], *args)
                    from_package = run(packages[family], *args)
                    self.assertEqual(from_package, from_folder)
                    self.assertIn(b"segments_out=", from_folder[0])
                    self.assertGreater(len(from_folder[2]), 2)  # some speech, not "[]"


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__.split("usage: ")[1])
        sys.exit(2)
    SCRIPT, BUILD, FIXTURE = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]])
