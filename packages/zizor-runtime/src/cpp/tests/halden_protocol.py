"""halden over its frames: the hello byte for byte, the probe switches,
--help and the refusal of any other argument;
"cancel", "unload" and "dispose" and every refusal of this build, serving
on after each; the frame limits and truncations, which end the worker with
status 0 and no reply; what code prints to standard output reaching
standard error; exceptions and a payload beyond memory answered with error
frames; concurrent event frames arriving whole; a closed channel; the
footprint fragment against /proc; and the frame client's command line.

References are literal frames and the frame layout as the shared frame
client builds it; the worker's code is not shared.

usage: halden_protocol.py HALDEN HALDEN_TEST
"""

import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = HALDEN_TEST = None

FAMILIES = '["varozi3-nano","fibo2-edit","flux2-klein","flux3-klein","idol","ltx-2.5","minimax-h3","qwen-image-2.1"]'
HELLO = ('{"type":"hello","runtimeClass":"zizor-native","backend":"cpu","compiledBackend":"metal",'
         '"gpuDeviceCount":0,"engineVersion":"1.0.0","engineCommit":"unknown","protocolVersion":6,'
         '"stageVerbs":true,"families":' + FAMILIES + '}')
NO_GPU_ENV = {"HALDEN_TEST_DEVICES": "", "ZORV_HALDEN_NO_GPU": ""}
STAGE_VERBS = ["load_stage", "unload_stage", "run_stage", "run_stages", "encode_prompt", "encode_stages",
               "vae_encode", "vae_decode", "avae_encode", "avae_decode", "latent_upscale", "stage_residency",
               "stage_schedule"]
GIB = 1 << 30


def error(message):
    return '{"type":"error","message":"%s"}' % message


def env_without_gpu_switch():
    env = dict(os.environ)
    env.pop("ZORV_HALDEN_NO_GPU", None)
    env.pop("HALDEN_TEST_DEVICES", None)
    return env


class Switches(unittest.TestCase):
    def run_switches(self, args):
        p = subprocess.run([HALDEN] + args, input=fc.frame({"type": "cancel"}), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env_without_gpu_switch(), timeout=60)
        return p.returncode, p.stdout

    def test_first_switch_decides(self):
        cases = [
            (["--hello"], HELLO + "\n"),
            (["--probe-backend"], "cpu\n"),
            (["--hello", "--probe-backend"], HELLO + "\n"),
            (["--probe-backend", "--hello"], "cpu\n"),
            (["--probe-backend", "--help"], "cpu\n"),
        ]
        for args, want in cases:
            status, out = self.run_switches(args)
            self.assertEqual(status, 0, args)
            # the line alone: no frame, the request on standard input unread
            self.assertEqual(out, want.encode(), args)

    def test_help_tells_how_to_drive_it_without_serving(self):
        for args in (["--help"], ["-h"], ["--help", "--hello"]):
            with self.subTest(args=args):
                # standard input stays open: a worker that read it would wait
                p = subprocess.Popen([HALDEN] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env_without_gpu_switch())
                try:
                    status = p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    self.fail("halden %s waited on standard input" % args)
                out, err = p.stdout.read().decode(), p.stderr.read().decode()
                p.stdin.close()
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(status, 0)
                self.assertEqual(err, "")
                self.assertTrue(out.startswith("usage: halden "), out)
                self.assertNotIn('"type":"hello"', out, "no hello")
                # what a newcomer needs: the frame layout, the first request
                # as a CPU machine must send it, a generation, the stage
                # verbs, the switches and the page
                for needed in ("12-byte header", "u32 JSON length", "u64 payload length", "little-endian",
                               '"type":"load"', '"diffusionModelPath"', '"requireGpu":false', '"type":"generate"',
                               "load_stage, unload_stage, run_stage, run_stages, encode_prompt, encode_stages, "
                               "vae_encode, vae_decode, avae_encode, avae_decode",
                               "--hello", "--probe-backend", "docs/halden.md"):
                    self.assertIn(needed, " ".join(out.split()))  # lines wrapped anywhere

    def test_the_help_example_is_json_a_cpu_machine_can_send(self):
        # a typo in the usage's example would stop whoever pastes it
        out = subprocess.run([HALDEN, "--help"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
        requests = re.findall(r"'(\{.*?\})'", out)
        self.assertEqual([json.loads(r)["type"] for r in requests], ["load", "generate", "dispose"])
        self.assertEqual(json.loads(requests[0])["requireGpu"], False)

    def test_anything_else_is_refused_before_serving(self):
        cases = [
            (["--hepl"], "halden: unknown option '--hepl' (did you mean '--help'?); see --help\n"),
            (["--HELLO", "--probe-backend"], "halden: unknown option '--HELLO' (did you mean '--hello'?); see --help\n"),
            (["--probe-backed"], "halden: unknown option '--probe-backed' (did you mean '--probe-backend'?); "
                                 "see --help\n"),
            (["--hello", "--verbose"], "halden: unknown option '--verbose'; see --help\n"),
            (["--x"], "halden: unknown option '--x'; see --help\n"),
            (["model.gguf"], "halden: unexpected argument 'model.gguf'; see --help\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p = subprocess.run([HALDEN] + args, input=fc.frame({"type": "cancel"}), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env_without_gpu_switch(), timeout=60)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, b"", "no hello, no frame")
                self.assertEqual(p.stderr.decode(), want)


class Serving(unittest.TestCase):
    def worker(self, program=None, stderr=None):
        w = fc.Worker([program or HALDEN], env=NO_GPU_ENV, stderr=stderr)
        self.addCleanup(w.close)
        return w

    def reply(self, w, req, payload=b""):
        answer = w.request(req, payload)
        self.assertIsNotNone(answer, "the worker ended on %r" % (req,))
        return answer

    def test_hello_is_the_first_frame_byte_for_byte(self):
        status, frames, _ = fc.run_frames_unread([HALDEN], b"", env=NO_GPU_ENV)
        self.assertEqual(status, 0)
        self.assertEqual(frames, [(HELLO, b"")])

    def test_answers_and_refusals_serving_on(self):
        no_gpu = ("load: no GPU device in the dade registry (compiled backend metal); "
                  "refusing a CPU-resident diffusion pipeline")
        cases = [
            ({"type": "cancel"}, '{"type":"cancelled"}'),
            ('{"type":"cancel","x":{"type":"other"}}', '{"type":"cancelled"}'),
            ({}, error("request has no type")),
            ({"type": ""}, error("request has no type")),
            ({"type": None}, error("request has no type")),
            ({"type": 7}, error("request has no type")),
            ('{"type":7,"later":{"type":"unload"}}', '{"type":"unloaded"}'),
            ('{"a":{"type":"cancel"},"type":"unload"}', '{"type":"cancelled"}'),
            ({"type": "Load"}, error("unknown request type: Load")),
            ({"type": "nope\n"}, error("unknown request type: nope\\n")),
            ({"type": "load"}, error("load: diffusionModelPath is required")),
            ({"type": "load", "diffusionModelPath": ""}, error("load: diffusionModelPath is required")),
            ({"type": "load", "diffusionModelPath": HALDEN}, error(no_gpu)),
            ({"type": "load", "diffusionModelPath": HALDEN, "requireGpu": True}, error(no_gpu)),
            ({"type": "load", "diffusionModelPath": HALDEN, "requireGpu": False},
             # the library refuses a file that holds no model; its reason follows
             re.compile(re.escape('{"type":"error","message":"load: ') + '.+"}')),
            ({"type": "load", "diffusionModelPath": "/m.gguf"},
             error("load: cannot open model file '/m.gguf': No such file or directory")),
            ({"type": "generate", "prompt": "a red fox", "width": 512}, error("generate: no pipeline loaded")),
            ({"type": "unload"}, '{"type":"unloaded"}'),
            ({"type": "generate"}, error("generate: no pipeline loaded")),
        ]
        cases.append(({"type": "load_stage", "stageId": "dit0", "version": "flux2-klein"},
                      error("load_stage: role must be te, vis, tr, tcv, tca, dit, up, vae, avae, oct, gsd or mat, "
                            "got ''")))
        cases.append(({"type": "unload_stage", "stageId": "dit0"}, error("unload_stage: stage 'dit0' is not loaded")))
        # a verb that is served looks its stage up first
        served = {"run_stage", "encode_prompt", "vae_encode", "vae_decode", "avae_encode", "avae_decode",
                  "latent_upscale"}
        chains = {"run_stages", "encode_stages"}  # a chain reads its "stages" first
        reports = {"stage_residency": re.compile(r'\{"type":"residency","stages":\[\],"totalWeightsBytes":0,'),
                   "stage_schedule": error("stage_schedule: steps out of range")}
        for verb in STAGE_VERBS[2:]:
            cases.append(({"type": verb, "stageId": "dit0", "version": "flux2-klein"},
                          reports[verb] if verb in reports else
                          error("stage 'dit0' is not loaded" if verb in served else
                                verb + ": stages lists no stage" if verb in chains else
                                verb + ": staged families are not available in this build")))
        w = self.worker()
        for req, want in cases:
            obj, payload = self.reply(w, req, b"\x01\x02" if isinstance(req, dict) and req.get("type") == "generate" else b"")
            if isinstance(want, str):
                self.assertEqual(obj["_text"], want, req)
            else:
                self.assertRegex(obj["_text"], want, req)
            self.assertEqual(payload, b"", req)
        self.assertEqual(self.reply(w, {"type": "dispose"})[0]["_text"], '{"type":"disposed"}')
        self.assertEqual(w.close(), (0, b""))

    def test_unload_as_the_first_request(self):
        w = self.worker()
        self.assertEqual(self.reply(w, {"type": "unload"})[0]["_text"], '{"type":"unloaded"}')

    def test_dispose_ends_without_reading_more(self):
        rest = fc.frame({"type": "cancel"}) + fc.frame({"type": "cancel"})
        data = fc.frame({"type": "cancel"}) + fc.frame({"type": "dispose"}) + rest
        status, frames, unread = fc.run_frames_unread([HALDEN], data, env=NO_GPU_ENV)
        self.assertEqual(status, 0)
        self.assertEqual([t for t, _ in frames], [HELLO, '{"type":"cancelled"}', '{"type":"disposed"}'])
        self.assertEqual(unread, rest)


class Limits(unittest.TestCase):
    def frames_for(self, data):
        status, frames, unread = fc.run_frames_unread([HALDEN], data, env=NO_GPU_ENV)
        self.assertEqual(status, 0)
        self.assertEqual(frames[0][0], HELLO)
        return [t for t, _ in frames[1:]], unread

    def test_each_bad_header_or_truncation_ends_quietly(self):
        cancel = fc.frame({"type": "cancel"})
        body = b'{"type":"cancel"}'
        cases = [
            ("JSON length 0", fc.frame(body, json_len=0)),
            ("JSON length 16 MiB + 1", struct.pack("<IQ", (16 << 20) + 1, 0) + body),
            ("payload 1 GiB + 1", struct.pack("<IQ", len(body), GIB + 1) + body),
            ("end inside a header", cancel[:5]),
            ("end inside a JSON text", cancel[:20]),
            ("end inside a payload", fc.frame(body, b"x" * 10, payload_len=11)),
        ]
        for name, tail in cases:
            replies, unread = self.frames_for(cancel + tail)
            self.assertEqual(replies, ['{"type":"cancelled"}'], name)
            if name == "payload 1 GiB + 1":
                # ended before its JSON text was read
                self.assertEqual(unread, body, name)

    def test_largest_json_is_answered(self):
        pad = (16 << 20) - len('{"type":"cancel","pad":""}')
        text = '{"type":"cancel","pad":"' + "p" * pad + '"}'
        self.assertEqual(len(text), 16 << 20)
        status, frames = fc.run_frames([HALDEN], fc.frame(text) + fc.frame({"type": "unload"}), env=NO_GPU_ENV)
        self.assertEqual(status, 0)
        self.assertEqual([t for t, _ in frames[1:]], ['{"type":"cancelled"}', '{"type":"unloaded"}'])

    def test_largest_payload_is_answered(self):
        w = fc.Worker([HALDEN], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        chunk = b"\xa5" * (16 << 20)
        head = fc.frame({"type": "cancel"}, payload_len=GIB)
        feeder = fc.Feeder(w.proc.stdin, [head] + [chunk] * (GIB // len(chunk)) + [fc.frame({"type": "unload"})],
                           close=False)
        feeder.start()
        self.assertEqual(w.read()[0]["_text"], '{"type":"cancelled"}')
        self.assertEqual(w.read()[0]["_text"], '{"type":"unloaded"}')
        feeder.join()


class Program(unittest.TestCase):
    def test_prints_reach_standard_error_only(self):
        p = subprocess.run([HALDEN_TEST], input=fc.frame({"type": "test_stdout"}) + fc.frame({"type": "cancel"}),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=NO_GPU_ENV, timeout=60)
        self.assertEqual(p.returncode, 0)
        frames = fc.parse_frames(p.stdout)  # raises on any stray byte between frames
        self.assertEqual([t for t, _ in frames[1:]], ['{"type":"test_stdout"}', '{"type":"cancelled"}'])
        for text in (b"printf reached the log\n", b"std::cout reached the log\n", b"write(1) reached the log\n"):
            self.assertIn(text, p.stderr)
            self.assertNotIn(text, p.stdout)

    def test_exceptions_are_answered_with_the_type(self):
        w = fc.Worker([HALDEN_TEST], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        cases = [
            ("std", error("test_throw: C++ exception: the handler broke")),
            ("alloc", error("test_throw: C++ exception: std::bad_alloc")),
            ("other", error("test_throw: unknown C++ exception")),
        ]
        for kind, want in cases:
            self.assertEqual(w.request({"type": "test_throw", "kind": kind})[0]["_text"], want)
            self.assertEqual(w.request({"type": "cancel"})[0]["_text"], '{"type":"cancelled"}')

    def test_payload_beyond_memory_is_answered(self):
        w = fc.Worker([HALDEN_TEST], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        fc.cap_address_space(w.proc.pid, 256 << 20)
        chunk = b"\0" * (16 << 20)
        feeder = fc.Feeder(w.proc.stdin, [fc.frame({"type": "cancel"}, payload_len=GIB)] +
                           [chunk] * (GIB // len(chunk)) + [fc.frame({"type": "unload"})], close=False)
        feeder.start()
        self.assertEqual(w.read()[0]["_text"], error("cancel: a payload of 1073741824 bytes does not fit in memory"))
        self.assertEqual(w.read()[0]["_text"], '{"type":"unloaded"}')
        feeder.join()

    def test_concurrent_event_frames_arrive_whole(self):
        w = fc.Worker([HALDEN_TEST], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        w.send({"type": "test_emit", "count": 300})
        steps = {0: [], 1: []}
        while True:
            obj, payload = w.read()
            if obj["type"] != "progress":
                break
            self.assertEqual(payload, bytes([obj["thread"]]) * 4096)
            steps[obj["thread"]].append(obj["step"])
        self.assertEqual(obj["_text"], '{"type":"emitted"}')
        self.assertEqual(steps, {0: list(range(300)), 1: list(range(300))})

    def test_closed_channel_ends_with_status_0(self):
        p = subprocess.Popen([HALDEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=NO_GPU_ENV)
        # the whole hello first: a hello that cannot be written is another end
        head = p.stdout.read(12)
        p.stdout.read(struct.unpack("<IQ", head)[0])
        p.stdout.close()
        try:
            p.stdin.write(fc.frame({"type": "cancel"}) * 4)
            p.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual(p.wait(timeout=60), 0)

    def test_hello_that_cannot_be_written_ends_with_status_1(self):
        # standard output a pipe whose reading end is closed before the
        # worker starts, SIGPIPE ignored: the hello write fails
        r, wfd = os.pipe()
        os.close(r)
        try:
            p = subprocess.run([HALDEN], stdin=subprocess.DEVNULL, stdout=wfd, stderr=subprocess.PIPE,
                               env=dict(os.environ, **NO_GPU_ENV), timeout=60,
                               preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        finally:
            os.close(wfd)
        self.assertEqual((p.returncode, p.stderr), (1, b""))

    def test_footprint_matches_proc_status(self):
        w = fc.Worker([HALDEN_TEST], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        obj = w.request({"type": "test_footprint"})[0]
        self.assertEqual(obj["hostFootprintSource"], "phys-footprint")
        with open("/proc/%d/status" % w.proc.pid) as f:
            status = f.read()
        kib = {k: int(v) * 1024 for k, v in re.findall(r"^(RssAnon|RssShmem|VmHWM):\s+(\d+) kB", status, re.M)}
        self.assertAlmostEqual(obj["hostFootprintBytes"], kib["RssAnon"] + kib["RssShmem"], delta=1 << 20)
        self.assertAlmostEqual(obj["hostPeakFootprintBytes"], kib["VmHWM"], delta=1 << 20)
        self.assertGreaterEqual(obj["hostPeakFootprintBytes"], obj["hostFootprintBytes"])


class CommandLine(unittest.TestCase):
    def test_prints_the_hello_and_each_reply(self):
        p = subprocess.run([sys.executable, fc.__file__, HALDEN, '{"type":"cancel"}', '{"type":"Load"}',
                            '{"type":"dispose"}', '{"type":"cancel"}'],
                           stdout=subprocess.PIPE, env=dict(os.environ, **NO_GPU_ENV), timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode().splitlines(),
                         [HELLO, '{"type":"cancelled"}', error("unknown request type: Load"), '{"type":"disposed"}'])


if __name__ == "__main__":
    HALDEN, HALDEN_TEST = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
