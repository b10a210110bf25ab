"""halden's device probes on fake registries, one process per setting:
`ZORV_HALDEN_NO_GPU` unset, "", "0" (GPUs used) against "00" and "1"
(hidden); GPU, integrated GPU and accelerator devices; a first GPU in a
registry named "WebGPU", which gives no free-memory figure even when a
second GPU exists. Each setting is read through "--hello", "--probe-backend"
and, over frames, the hello and the test build's probe request.

The expected answers are computed here from the setting.

usage: halden_probes.py HALDEN HALDEN_TEST
"""

import json
import os
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = HALDEN_TEST = None

# (registry name, kind, free bytes) per fake device, in registration order
SCENARIOS = {
    "cpu only": [],
    "gpu": [("Fake", "gpu", 1000)],
    "integrated gpu": [("Fake", "igpu", 2000)],
    "accelerator": [("Fake", "accel", 3000)],
    "accelerator then gpu": [("Fake", "accel", 1), ("Fake2", "gpu", 77)],
    "WebGPU first": [("WebGPU", "gpu", 4000), ("Other", "gpu", 5000)],
    "WebGPU second": [("Other", "gpu", 5000), ("WebGPU", "gpu", 4000)],
    "webgpu in lower case is another name": [("webgpu", "gpu", 6000)],
}
# value of ZORV_HALDEN_NO_GPU (None: unset) -> GPUs hidden
SWITCHES = [(None, False), ("", False), ("0", False), ("00", True), ("1", True)]


def environment(devices, switch):
    env = dict(os.environ)
    env.pop("ZORV_HALDEN_NO_GPU", None)
    if switch is not None:
        env["ZORV_HALDEN_NO_GPU"] = switch
    env["HALDEN_TEST_DEVICES"] = ",".join("%s:%s:%d" % d for d in devices)
    return env


def expected(devices, hidden):
    usable = [not hidden and kind in ("gpu", "igpu") for _, kind, _ in devices]
    free = 0
    for (reg, _, f), ok in zip(devices, usable):
        if ok:
            free = 0 if reg == "WebGPU" else f
            break
    count = sum(usable)
    return {"backend": "metal" if count else "cpu", "gpuDeviceCount": count, "present": count > 0,
            "freeBytes": free, "usable": [False] + usable}


class Probes(unittest.TestCase):
    def test_every_setting(self):
        for name, devices in SCENARIOS.items():
            for switch, hidden in SWITCHES:
                with self.subTest(devices=name, switch=switch):
                    env = environment(devices, switch)
                    want = expected(devices, hidden)
                    hello_line = subprocess.run([HALDEN_TEST, "--hello"], stdout=subprocess.PIPE, env=env,
                                                timeout=60).stdout.decode()
                    hello = json.loads(hello_line)
                    self.assertEqual(hello["backend"], want["backend"])
                    self.assertEqual(hello["gpuDeviceCount"], want["gpuDeviceCount"])
                    self.assertEqual(hello["compiledBackend"], "metal")
                    backend = subprocess.run([HALDEN_TEST, "--probe-backend"], stdout=subprocess.PIPE, env=env,
                                             timeout=60).stdout.decode()
                    self.assertEqual(backend, want["backend"] + "\n")
                    status, frames = fc.run_frames([HALDEN_TEST], fc.frame({"type": "test_probe"}), env=env)
                    self.assertEqual(status, 0)
                    self.assertEqual(frames[0][0] + "\n", hello_line)
                    probe = json.loads(frames[1][0])
                    del probe["type"]
                    self.assertEqual(probe, want)

    def test_the_worker_without_fakes_reports_the_cpu(self):
        env = dict(os.environ)
        env.pop("ZORV_HALDEN_NO_GPU", None)
        out = subprocess.run([HALDEN, "--probe-backend"], stdout=subprocess.PIPE, env=env, timeout=60).stdout
        self.assertEqual(out, b"cpu\n")


if __name__ == "__main__":
    HALDEN, HALDEN_TEST = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
