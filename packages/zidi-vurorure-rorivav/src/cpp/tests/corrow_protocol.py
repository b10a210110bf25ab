"""corrow's frame protocol without a model: the hello frame, the end of
input (malformed headers, a payload cut short, "dispose") behind queued
requests, dispatch of unknown types, every request without a stage, the
"seq" echo, and the init refusals that come before a model is loaded
(a model file that cannot be opened among them), and the reply pipe's
size. Started by hand, corrow
answers --help with text and refuses an argument it does not take, both
without a hello and without reading standard input. The frame client's
command line sends each request's payload (--i32) byte for byte, checked
against an echoing worker, and refuses its own mistakes.

The client is the shared standard-library frame client; expected texts are
the worker's messages.

usage: corrow_protocol.py CORROW TMPDIR
"""

import json
import os
import struct
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = None
TMP = None

HELLO = ('{"type":"hello","runtimeClass":"gguf-native-vulkan","backend":"cpu",'
         '"stageRuntimeVersion":"0.0.108","engramPrefetch":true}')


def error_of(text):
    return '{"type":"error","message":' + text + '}'


class Protocol(unittest.TestCase):
    def run_bytes(self, data, env=None):
        code, frames = fc.run_frames([CORROW], data, env=env)
        self.assertEqual(code, 0)
        self.assertEqual(frames[0], (HELLO, b""))
        return [t for t, _ in frames[1:]]

    def test_hello_and_probe_backend(self):
        self.assertEqual(self.run_bytes(b""), [])
        import subprocess
        out = subprocess.run([CORROW, "x", "--probe-backend"], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(out, b"cpu\n")
        # Without a GPU device the device probe says so and fails, before
        # any frame.
        probe = subprocess.run([CORROW, "--probe-device"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.assertEqual(probe.returncode, 3)
        self.assertEqual(probe.stdout, b'{"backend":"cpu","deviceOk":false,"devices":[],'
                                       b'"error":"no GPU device registered","type":"device_probe"}\n')

    def test_malformed_header_behind_queued_requests(self):
        queued = fc.frame({"type": "reset"}) + fc.frame({"type": "nope"}) + fc.frame({"type": "reset", "seq": 2})
        late = fc.frame({"type": "reset"})
        cases = {
            "json length 0": struct.pack("<IQ", 0, 0) + late,
            "json length 16777217": struct.pack("<IQ", 16777217, 0) + late,
            "payload above 8 GiB": struct.pack("<IQ", 2, 8589934593) + b"{}",
            "payload cut short": fc.frame({"type": "run"}, b"", payload_len=100) + b"x" * 10,
            "json cut short": struct.pack("<IQ", 50, 0) + b'{"type":',
        }
        for name, tail in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_bytes(queued + tail), [
                    '{"type":"reset_done"}',
                    error_of('"unknown request type: nope"'),
                    '{"seq":2,"type":"reset_done"}',
                ])

    def test_reply_pipe_holds_a_logits_row(self):
        # A reply pipe grows to 1 MiB where the system allows that much,
        # so that a 32,000-entry logits row goes out in one write; a reply
        # file is not a pipe and gets its frames as before.
        import fcntl
        with open("/proc/sys/fs/pipe-max-size") as f:
            limit = int(f.read())
        w = fc.Worker([CORROW])
        try:
            size = fcntl.fcntl(w.proc.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        finally:
            w.close()
        self.assertEqual(size, 1 << 20 if limit >= 1 << 20 else 65536)
        path = os.path.join(TMP, "replies.bin")
        with open(path, "wb") as out:
            code = subprocess.run([CORROW], stdout=out, stderr=subprocess.DEVNULL,
                                  input=fc.frame({"type": "reset"}), timeout=60).returncode
        self.assertEqual(code, 0)
        with open(path, "rb") as f:
            self.assertEqual(fc.parse_frames(f.read()), [(HELLO, b""), ('{"type":"reset_done"}', b"")])

    def test_dispose_ends_without_reply(self):
        data = fc.frame({"type": "reset"}) + fc.frame({"type": "dispose"}) + fc.frame({"type": "reset"})
        self.assertEqual(self.run_bytes(data), ['{"type":"reset_done"}'])

    def test_host_gone_ends_in_order(self):
        # The host closes its end of the reply pipe: the next reply write
        # fails and the worker ends with status 0 (not killed by SIGPIPE).
        import subprocess
        p = subprocess.Popen([CORROW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        head = p.stdout.read(12)
        jl, _ = struct.unpack("<IQ", head)
        p.stdout.read(jl)
        p.stdout.close()
        try:
            p.stdin.write(fc.frame({"type": "reset"}) * 3)
            p.stdin.flush()
        except BrokenPipeError:
            pass
        self.assertEqual(p.wait(timeout=30), 0)

    def test_payload_that_cannot_be_held_ends_input_in_order(self):
        # A frame announcing 1 GiB whose bytes outgrow a capped address
        # space: the reader stops there, the frames before it are answered
        # and the worker ends with status 0 instead of aborting.
        import subprocess
        p = subprocess.Popen([CORROW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(p.stdout.close)
        jl = struct.unpack("<IQ", p.stdout.read(12))[0]
        p.stdout.read(jl)
        fc.cap_address_space(p.pid, 96 << 20)
        head = fc.frame({"type": "reset"}) + fc.frame({"type": "reset", "seq": 1})
        big = fc.frame({"type": "run"}, b"", payload_len=1 << 30)
        feeder = fc.Feeder(p.stdin, [head, big] + [b"\0" * (8 << 20)] * 32)
        feeder.start()
        out = p.stdout.read()
        self.assertEqual(p.wait(timeout=60), 0)
        feeder.join(timeout=60)
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        self.assertEqual([t for t, _ in fc.parse_frames(out)],
                         ['{"type":"reset_done"}', '{"seq":1,"type":"reset_done"}'])

    def test_unknown_and_missing_type(self):
        data = fc.frame({"type": "nope", "seq": 4}) + fc.frame({"x": 1}) + fc.frame({"type": "probe_second_context"})
        self.assertEqual(self.run_bytes(data), [
            '{"seq":4,"type":"error","message":"unknown request type: nope"}',
            error_of('"unknown request type: "'),
            error_of('"unknown request type: probe_second_context"'),
        ])
        for value in ("", "0", "10"):
            out = self.run_bytes(fc.frame({"type": "probe_second_context"}), env={"CORROW_TEST_COMMANDS": value})
            self.assertEqual(out, [error_of('"unknown request type: probe_second_context"')])
        out = self.run_bytes(fc.frame({"type": "probe_second_context"}), env={"CORROW_TEST_COMMANDS": "1"})
        self.assertEqual(out, [error_of('"probe_second_context: stage not initialized"')])

    def test_requests_without_a_stage(self):
        cases = [
            ({"type": "run"}, '"run: stage not initialized"'),
            ({"type": "begin"}, '"begin: stage not initialized"'),
            ({"type": "rewind"}, '"rewind: stage not initialized"'),
            ({"type": "tokenize", "text": "a"}, '"tokenize: not ready"'),
            ({"type": "detokenize", "ids": [1]}, '"detokenize: not ready"'),
            ({"type": "logits_fetch", "topKToken": 1}, '"logits_fetch: stage not initialized"'),
            ({"type": "checkpoint_usage"},
             '"checkpoint_usage: {\\"status\\":1,\\"error\\":\\"recurrent_checkpoint_usage: context and outputs '
             'required\\"}","status":1,"reason":"recurrent_checkpoint_usage: context and outputs required"'),
        ]
        for name in ("state_save", "state_restore", "state_drop", "state_export", "state_import", "state_export_file",
                     "state_import_file"):
            cases.append(({"type": name}, '"%s: stage not initialized"' % name))
        for name in ("run_batch", "mtp_draft", "mtp_stop", "mtp_rejoin"):
            cases.append(({"type": name}, '"%s: stage not initialized"' % name))
        data = b"".join(fc.frame(req) for req, _ in cases) + fc.frame({"type": "reset"})
        want = [error_of(msg) for _, msg in cases] + ['{"type":"reset_done"}']
        self.assertEqual(self.run_bytes(data), want)

    def test_seq_echo(self):
        data = (fc.frame({"type": "reset", "seq": 7}) + fc.frame({"type": "reset", "seq": -1}) +
                fc.frame('{"type":"reset","seq":"3"}') + fc.frame({"type": "run_batch", "seq": 5}) +
                fc.frame({"type": "reset", "seq": 4294967296}))
        self.assertEqual(self.run_bytes(data), [
            '{"seq":7,"type":"reset_done"}',
            '{"type":"reset_done"}',
            '{"type":"reset_done"}',
            # "run_batch" reads "seqs", not "seq"
            error_of('"run_batch: unknown member \'seq\' (did you mean \'seqs\'?)"'),
            # beyond 32 bits: refused, and the reply names no seat
            error_of('"seq: seq 4294967296 is outside the range of a 32-bit integer"'),
        ])

    def test_init_refusals_before_loading(self):
        h = "sha256:" + "a" * 64
        cases = [
            ({"attentionProfileId": "model_default", "attentionProfileUrl": "u"},
             "stage_feature_unsupported:attention_profile: artifacts require an explicit profile identity"),
            ({"attentionProfilePath": "p"},
             "stage_feature_unsupported:attention_profile: artifacts require an explicit profile identity"),
            ({"attentionProfileId": "sha256:" + "A" * 64, "attentionProfilePath": "p",
              "attentionModelFingerprint": h, "attentionBundleFingerprint": h},
             "stage_feature_unsupported:attention_profile: complete pinned LSA artifacts are required"),
            ({"attentionProfileId": h, "attentionProfilePath": "p", "attentionModelFingerprint": h,
              "attentionBundleFingerprint": h, "mtpPath": "m"},
             "stage_feature_unsupported:attention_profile: LSA does not support expert windows, MTP or lookahead"),
            ({}, "init: modelPath is required"),
            ({"modelPath": "m", "warmupBatches": [1.5]}, "init: warmupBatches and warmupKeep must contain int32 values"),
            ({"modelPath": "m", "warmupBatches": [64, 1], "warmupKeep": [1]},
             "init: warmupKeep has 1 entries for 2 warmupBatches"),
            ({"modelPath": "m", "mergePaths": ["a"], "nMergePaths": 0},
             "init: mergePaths parsed 1 path(s) but nMergePaths says 0"),
            ({"modelPath": "m", "mergePaths": ["a", ""]}, "init: mergePaths contains an empty path"),
            ({"modelPath": "m", "tensorSplit": [1, "x"]}, "init: tensorSplit must contain finite numbers"),
            ({"modelPath": "m", "plePaths": ["a"], "nPlePaths": 2},
             "init: plePaths parsed 1 path(s) but nPlePaths says 2"),
            ({"modelPath": "m", "plePaths": [""]}, "init: plePaths contains an empty path"),
            ({"modelPath": "m", "nCpuMoe": 4096}, "init: nCpuMoe must be from 0 to 4095"),
            ({"modelPath": "m", "nCpuMoe": -1}, "init: nCpuMoe must be from 0 to 4095"),
            ({"modelPath": "m", "nCpuMoe": 2, "expertWindow": 1},
             "init: nCpuMoe > 0 cannot be combined with expertWindow > 0"),
            ({"modelPath": "m", "expertLookaheadK": 8},
             'init: expertLookaheadMode must be "measure" or "prefetch"'),
            ({"modelPath": "m", "expertLookaheadMode": "measure", "expertLookaheadK": 65},
             "init: expertLookaheadK must be from 1 to 64"),
            ({"modelPath": "m", "expertLookaheadMode": "prefetch", "expertLookaheadK": 2},
             "init: expertLookaheadK and expertLookaheadMode need expertWindow > 0"),
            ({"modelPath": "m", "nSeqMax": 65}, "init: nSeqMax must be from 1 to 64"),
            ({"modelPath": "m", "nSeqMax": 4294967297},
             "init: nSeqMax 4294967297 is outside the range of a 32-bit integer"),
            ({"modelPath": "m", "nSeqMax": 2, "nCpuMoe": 1},
             "init: nSeqMax > 1 cannot be combined with expertWindow, nCpuMoe or lookahead"),
            ({"modelPath": "m", "expertWindow": 2, "mtpPath": "s", "mtpDraftMax": 2},
             "init: expertWindow > 0 cannot be combined with mtpPath; the MTP drafter is a second context on the "
             "same slot tensors"),
            ({"modelPath": "m", "nSeqMax": 2, "nUbatch": -1}, "init: nUbatch must be >= 0"),
            ({"modelPath": "m", "expertWindow": -3}, "init: expertWindow and nUbatch must be >= 0"),
            ({"modelPath": os.path.join(TMP, "missing.gguf")},
             "init: cannot open model file '" + os.path.join(TMP, "missing.gguf") + "': No such file or directory"),
        ]
        data = b"".join(fc.frame(dict(req, type="init")) for req, _ in cases)
        got = self.run_bytes(data)
        self.assertEqual(len(got), len(cases))
        import json
        for (req, msg), text in zip(cases, got):
            self.assertEqual(json.loads(text), {"type": "error", "message": msg}, req)


def held_stdin(argv, timeout=30):
    """Runs argv with standard input open and never written: a read would
    hang until the timeout. (status, stdout bytes, stderr text)."""
    r, w = os.pipe()
    try:
        p = subprocess.run(argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    finally:
        os.close(r)
        os.close(w)
    return p.returncode, p.stdout, p.stderr.decode()


class CommandLine(unittest.TestCase):
    def test_help_is_text_and_reads_nothing(self):
        for args in (["--help"], ["-h"], ["--bogus", "-h"]):
            with self.subTest(args):
                code, out, err = held_stdin([CORROW] + args)
                self.assertEqual((code, err), (0, ""))
                text = out.decode("utf-8")  # text, not a frame's binary header
                self.assertTrue(text.startswith("usage: corrow "), text)
                for word in ("12-byte header", "u32 JSON length, u64 payload length", '"type":"init"',
                             '"modelPath"', '"requireGpu":false', '"type":"run"', "--probe-device",
                             "--probe-backend", "tests/reference/frame_client.py", "docs/corrow.md"):
                    self.assertIn(word, text)

    def test_an_argument_it_does_not_take_is_refused_before_the_hello(self):
        cases = [
            (["--probe-devise"], "corrow: unknown option '--probe-devise' (did you mean '--probe-device'?); "
                                 "see --help"),
            (["--hlep"], "corrow: unknown option '--hlep' (did you mean '--help'?); see --help"),
            (["--x"], "corrow: unknown option '--x'; see --help"),
            (["model.gguf"], "corrow: unexpected argument 'model.gguf' (corrow takes requests as frames on "
                             "standard input); see --help"),
        ]
        for args, said in cases:
            with self.subTest(args):
                self.assertEqual(held_stdin([CORROW] + args), (2, b"", said + "\n"))


ECHO = """import json, struct, sys
out = sys.stdout.buffer
def send(obj, payload=b""):
    text = json.dumps(obj).encode()
    out.write(struct.pack("<IQ", len(text), len(payload)) + text + payload)
send({"type": "hello"})
data = sys.stdin.buffer.read()
i = 0
while i < len(data):
    jl, pl = struct.unpack_from("<IQ", data, i)
    text, payload = data[i + 12:i + 12 + jl], data[i + 12 + jl:i + 12 + jl + pl]
    send({"type": "echo", "json": text.decode(), "payload": payload.hex()}, payload)
    i += 12 + jl + pl
out.flush()
"""


class FrameClientCommandLine(unittest.TestCase):
    CLIENT = os.path.join(os.path.dirname(os.path.abspath(fc.__file__)), "frame_client.py")

    def client(self, *args):
        return subprocess.run([sys.executable, self.CLIENT] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def echo_worker(self):
        path = os.path.join(TMP, "echo-worker")
        with open(path, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, ECHO))
        os.chmod(path, 0o755)
        return path

    def test_each_request_goes_with_its_payload(self):
        p = self.client(self.echo_worker(), '{"type":"run"}', "--i32", "1,-2,2147483647", '{"type":"dispose"}',
                        '{"type":"x"}', "--i32", "-2147483648")
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual(json.loads(lines[0]), {"type": "hello"})
        replies = [json.loads(l) for l in lines[1:] if not l.startswith("(payload")]
        self.assertEqual([(r["json"], bytes.fromhex(r["payload"])) for r in replies],
                         [('{"type":"run"}', struct.pack("<3i", 1, -2, 2147483647)), ('{"type":"dispose"}', b""),
                          ('{"type":"x"}', struct.pack("<i", -2147483648))])
        # a reply's payload is shown by its size, after its JSON
        self.assertEqual(lines[2], "(payload: 12 bytes)")
        self.assertEqual(lines[-1], "(payload: 4 bytes)")

    def test_mistakes_of_the_command_line(self):
        worker = self.echo_worker()
        cases = [
            (["--i32", "1"], "frame_client: --i32 comes after the request it is the payload of"),
            (['{"type":"run"}', "--i32"], "frame_client: --i32 needs a list of integers, e.g. --i32 1,2,3"),
            (['{"type":"run"}', "--i32", "1,x"],
             "frame_client: --i32: '1,x' is not a list of whole numbers separated by commas"),
            (['{"type":"run"}', "--i32", "2147483648"],
             "frame_client: --i32: '2147483648' holds a value outside the range of int32"),
            (['{"type":"run"}', "--i32", "1", "--i32", "2"], "frame_client: --i32 given twice for one request"),
            (['{"type":"run"}', "--f32", "1"], "frame_client: unknown option '--f32' (the options: --i32)"),
        ]
        for args, said in cases:
            with self.subTest(args):
                p = self.client(worker, *args)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", said + "\n"))
        p = self.client(os.path.join(TMP, "no-such-worker"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot start '%s': No such file or directory" % os.path.join(TMP, "no-such-worker"),
                      p.stderr)
        p = self.client("--help")
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stdout.startswith("usage: frame_client.py PROGRAM"), p.stdout)


if __name__ == "__main__":
    CORROW, TMP = sys.argv[1], sys.argv[2]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
