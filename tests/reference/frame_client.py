"""Frame client of the workers' channel, in Python's standard library only.

A frame is a 12-byte header (JSON length u32, payload length u64, both
little-endian), the JSON text and the payload. `Worker` starts a worker
program, writes request frames to its standard input and reads reply frames
from its standard output; `frame()` builds raw frames (also malformed ones)
for tests that write bytes themselves.

From the command line it drives a worker once: the program, then JSON
requests (each sent as written, "--i32 1,2,3" after one giving it a payload
of int32 values); it prints the hello frame and each reply, one JSON text
per line, with a line giving the size of any payload:

    python3 frame_client.py build/.../halden '{"type":"cancel"}' '{"type":"dispose"}'

`flux2_stage_picture` is a host's staged Flux.2 loop over loaded stages:
the prompt encoded, a seeded latent moved by one transformer step per
sigma of the "flux2" schedule, the result decoded into a picture;
`varozi3_stage_clip` is Varozi3-Nano's: the prompt through a chain of text
stages, a video and a sound latent moved together by one chain of
generation stages per sigma of the family's UniPC schedule, the video
decoded in frames and the sound into a stereo waveform;
`ltx_stage_clip` is LTX-2.5's: the prompt through a chain of Gemma
stages and the two connectors, a video and a sound latent moved together
by one chain of transformer stages per sigma of LTX-2's schedule, each
reply checked against its request, the video decoded in temporal tiles
and the sound into a stereo waveform;
`minimax_h3_stage_clip` is MiniMax-H3's (minimax_h3_client): the prompt
through the text stages and the token refiner, a video and a sound latent
moved together by one chain of transformer stages per sigma of the flow
schedule, the video decoded in frames and the sound into 32 kHz stereo;
`idol_stage_objects` is IDOL's: condition features refined, the object
latent moved by one chain of transformer stages per host sigma, the octree
refined level by level and the finest cells decoded into Gaussians, written
as a binary PLY.

Shares no code with the workers it drives.
"""

import json
import os
import struct
import subprocess
import sys
import threading


def frame(obj_or_text, payload=b"", json_len=None, payload_len=None):
    """The bytes of one frame. obj_or_text: a dict (serialised compactly) or
    the JSON text itself; json_len / payload_len override the header."""
    if isinstance(obj_or_text, (bytes, bytearray)):
        text = bytes(obj_or_text)
    elif isinstance(obj_or_text, str):
        text = obj_or_text.encode("utf-8")
    else:
        text = json.dumps(obj_or_text, separators=(",", ":")).encode("utf-8")
    jl = len(text) if json_len is None else json_len
    pl = len(payload) if payload_len is None else payload_len
    return struct.pack("<IQ", jl, pl) + text + bytes(payload)


def parse_frames(data):
    """Splits a byte string into (json text, payload) pairs; raises on a
    truncated frame."""
    out = []
    i = 0
    while i < len(data):
        if len(data) - i < 12:
            raise ValueError("truncated header at %d" % i)
        jl, pl = struct.unpack_from("<IQ", data, i)
        i += 12
        if len(data) - i < jl + pl:
            raise ValueError("truncated frame at %d" % i)
        text = data[i:i + jl].decode("utf-8", "surrogateescape")
        i += jl
        out.append((text, data[i:i + pl]))
        i += pl
    return out


def floats(payload):
    return list(struct.unpack("<%df" % (len(payload) // 4), payload))


def ints(payload):
    return list(struct.unpack("<%di" % (len(payload) // 4), payload))


def _count(shape):
    n = 1
    for e in shape:
        n *= e
    return n


def stage_result(obj, payload):
    """The tensors of a "stage_result" reply as {name: (dtype, shape,
    values)}: the main tensor (binary32 from offset 0) under the reply's
    "name", then each "extras" entry at its "byteOffset" ("f16": binary16,
    else binary32). Raises when a tensor runs past the payload or the
    tensors do not cover it exactly."""
    shape = obj["shape"]
    n = _count(shape) if shape else 0  # "[]": the empty tensor
    out = {obj["name"]: ("f32", shape, list(struct.unpack_from("<%df" % n, payload, 0)))}
    end = 4 * n
    for e in obj.get("extras", []):
        count = _count(e["shape"])
        code, size = ("e", 2) if e["dtype"] == "f16" else ("f", 4)
        if e["byteOffset"] + count * size > len(payload):
            raise ValueError("extra %r runs past the payload" % e["name"])
        out[e["name"]] = (e["dtype"], e["shape"], list(struct.unpack_from("<%d%s" % (count, code), payload,
                                                                           e["byteOffset"])))
        end = max(end, e["byteOffset"] + count * size)
    if end != len(payload):
        raise ValueError("the tensors cover %d of %d payload bytes" % (end, len(payload)))
    return out


def pack_i32(values):
    return struct.pack("<%di" % len(values), *values)


def pack_f32(values):
    return struct.pack("<%df" % len(values), *values)


def stage_inputs(inputs):
    """(name, numpy array) pairs -> (run_stage input descriptors, payload):
    each array as little-endian float32, extents innermost first, one after
    another. numpy is imported here alone, so the other users need none."""
    import numpy as np
    descs, payload = [], b""
    for name, a in inputs:
        a = np.ascontiguousarray(a, dtype="<f4")
        descs.append({"name": name, "shape": list(reversed(a.shape)), "byteOffset": len(payload)})
        payload += a.tobytes()
    return descs, payload


class Worker:
    """A running worker. request() sends one frame and returns the parsed
    JSON reply (a dict whose "_text" is the raw text) and its payload."""

    def __init__(self, argv, env=None, stderr=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr if stderr is not None else subprocess.DEVNULL,
                                     env=full_env)
        self.hello = self.read()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj, payload=b""):
        self.send_raw(frame(obj, payload))

    def _read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.proc.stdout.read(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _read_into(self, buf, n):
        view = memoryview(buf)[:n]
        got = 0
        while got < n:
            k = self.proc.stdout.readinto(view[got:])
            if not k:
                return None
            got += k
        return view

    def read(self, into=None):
        """The next reply as (dict, payload), or None at the end of output.
        into: a bytearray that a payload it can hold is read into, the
        payload then a memoryview of it (valid until the next read into it):
        a test reading hundreds of megabytes of rows reuses its pages instead
        of faulting in fresh ones for every reply."""
        head = self._read_exact(12)
        if head is None:
            return None
        jl, pl = struct.unpack("<IQ", head)
        # A reply may carry bytes that are not UTF-8 (a token's piece of a
        # character); they survive as surrogate escapes.
        text = self._read_exact(jl).decode("utf-8", "surrogateescape")
        if not pl:
            payload = b""
        elif into is not None and pl <= len(into):
            payload = self._read_into(into, pl)
        else:
            payload = self._read_exact(pl)
        obj = json.loads(text)
        obj["_text"] = text
        return obj, payload

    def request(self, obj, payload=b"", into=None):
        self.send(obj, payload)
        return self.read(into)

    def call(self, obj, payload=b""):
        """Sends one frame and reads through its reply: (the progress frames
        before the reply, the reply dict, its payload)."""
        self.send(obj, payload)
        progress = []
        while True:
            reply, data = self.read()
            if reply["type"] != "progress":
                return progress, reply, data
            progress.append(reply)

    def close(self, timeout=30):
        """Closes standard input and waits; returns (exit status, the
        remaining output bytes). A second call returns the status again."""
        if self.proc.stdout.closed:
            return self.proc.wait(timeout=timeout), b""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        return self.proc.wait(timeout=timeout), rest


def cap_address_space(pid, extra):
    """Caps the address space of process pid at what it maps now plus extra
    bytes (RLIMIT_AS); returns the cap."""
    import resource
    with open("/proc/%d/status" % pid) as f:
        vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]
    cap = vm + extra
    resource.prlimit(pid, resource.RLIMIT_AS, (cap, cap))
    return cap


def usable_cpus():
    """The processors this process may run: its affinity, at most the CPU
    quota of its control group and the groups above it (cpu_quota.py)."""
    import cpu_quota  # beside this module
    return cpu_quota.usable_cpus(os.sched_getaffinity(0))


def run_frames(argv, data, env=None, timeout=60):
    """Runs a worker on the given input bytes at once; returns (exit status,
    list of (json text, payload)) with the hello frame first."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=full_env, timeout=timeout)
    return p.returncode, parse_frames(p.stdout)


def run_frames_unread(argv, data, env=None, timeout=60):
    """Runs a worker whose standard input is a pipe holding data (at most a
    pipe's capacity) and then closed; returns (exit status, list of (json
    text, payload), the input bytes the worker left unread)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    r, w = os.pipe()
    try:
        os.write(w, data)
        os.close(w)
        w = -1
        p = subprocess.run(argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           env=full_env, timeout=timeout)
        os.set_blocking(r, False)
        rest = b""
        while True:
            try:
                chunk = os.read(r, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            rest += chunk
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)
    return p.returncode, parse_frames(p.stdout), rest


class Feeder(threading.Thread):
    """Writes bytes to a worker's standard input from another thread, so a
    test can read replies while a large frame is still being written."""

    def __init__(self, stream, chunks, close=True):
        super().__init__(daemon=True)
        self.stream, self.chunks, self.close_after = stream, chunks, close

    def run(self):
        try:
            for c in self.chunks:
                self.stream.write(c)
                self.stream.flush()
            if self.close_after:
                self.stream.close()
        except (BrokenPipeError, ValueError):
            pass


# -- the host's staged Flux.2 road --

class StageError(RuntimeError):
    """An error reply of a stage verb; the message is the worker's."""


def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def flux2_sigmas(steps, tokens):
    """The "flux2" schedule: steps + 1 sigmas from 1 down to 0 for a latent
    of the given token count, each operation rounded to single precision."""
    L = _f32(tokens)
    m200 = _f32(_f32(_f32(0.00016927) * L) + _f32(0.45666666))
    if tokens >= 4301:
        mu = m200
    else:
        m10 = _f32(_f32(_f32(0.000087380955) * L) + _f32(1.8983333))
        a = _f32(_f32(m200 - m10) / _f32(190.0))
        mu = _f32(_f32(_f32(steps) * a) + _f32(m200 - _f32(_f32(200.0) * a)))
    if steps == 0:
        return [1.0]
    import math
    e = _f32(math.exp(mu))
    out = []
    for i in range(steps + 1):
        t = _f32(1.0 - _f32(_f32(i) / _f32(steps)))
        if t <= 0:
            out.append(0.0)
        elif t >= 1:
            out.append(1.0)
        else:
            out.append(_f32(e / _f32(_f32(_f32(1.0 / t) - 1.0) + e)))
    out[steps] = 0.0
    return out


def standard_normal(seed, count):
    """count seeded standard-normal floats (Python's Mersenne Twister and
    its Gaussian), rounded to single precision."""
    import random
    rng = random.Random(seed)
    return [_f32(rng.gauss(0.0, 1.0)) for _ in range(count)]


def fixture_set(writer, name, scratch):
    """The folder holding the fixture writer's set `name`: the one a CTest
    fixture wrote once for the tests that share it, named by the variable
    <NAME>_DIR ("varozi3-nano": VAROZI3_NANO_DIR), or else scratch, which
    the writer fills now. The tests only read the set."""
    shared = os.environ.get(name.upper().replace("-", "_") + "_DIR")
    if shared:
        return shared
    subprocess.run([writer, name, scratch], check=True, stdout=subprocess.DEVNULL)
    return scratch


def load_stages(worker, stage_dir, version, stages):
    """Loads each (stage id, role, file in stage_dir, extra request members)
    of a family on the CPU; the "stage_ready" replies in stage order. An
    error reply raises StageError with its message."""
    ready = []
    for sid, role, name, extra in stages:
        req = {"type": "load_stage", "stageId": sid, "role": role, "version": version, "requireGpu": False,
               "modelPath": os.path.join(stage_dir, name)}
        req.update(extra)
        obj, _ = worker.request(req)
        if obj["type"] != "stage_ready":
            raise StageError(obj.get("message", obj["_text"]))
        ready.append(obj)
    return ready


def stage_call(worker, req, payload=b"", on_frame=None):
    """Sends one stage request and reads through its reply: (reply dict,
    payload). Every frame read goes to on_frame; an error reply raises
    StageError with the worker's message, as does a worker that ends
    before it answers."""
    worker.send(req, payload)
    while True:
        got = worker.read()
        if got is None:
            raise StageError("the worker ended before answering %s" % req["type"])
        obj, data = got
        if on_frame:
            on_frame(obj)
        if obj["type"] == "progress":
            continue
        if obj["type"] == "error":
            raise StageError(obj["message"])
        return obj, data


def flux2_stage_picture(worker, te, dit, vae, prompt, latent_w, latent_h, seed, steps=4, on_frame=None):
    """Generates a picture with loaded stages as the host does: encodes the
    prompt on stage te, starts from a seeded standard-normal latent
    [latent_w, latent_h, 128, 1], and for each sigma of a steps-step "flux2"
    schedule runs one "run_stage" on stage dit (timestep the sigma) and
    moves the latent by (next sigma - sigma) times the velocity; then
    "vae_decode" on stage vae. Every frame read, the progress frames
    before each reply and the reply, goes to on_frame. Returns {"width", "height", "channels", "pixels" (bytes),
    "latent" (the start), "context" (values, tokens), "velocities",
    "sigmas"}; an error reply raises StageError with its message."""
    x = standard_normal(seed, latent_w * latent_h * 128)
    return _stage_picture(worker, te, dit, vae, prompt, latent_w, latent_h, x, flux2_sigmas(steps, latent_w * latent_h),
                          False, on_frame)


def flux3_sigmas(steps, shift=6.93):
    """FLUX.3's discrete flow schedule: steps + 1 sigmas shift s / ((shift -
    1) s + 1) for s = 1 - i / steps, each operation in single precision."""
    k = _f32(shift)
    out = []
    for i in range(steps + 1):
        s = _f32(1.0 - _f32(_f32(i) / _f32(steps)))
        out.append(_f32(_f32(k * s) / _f32(_f32(_f32(k - 1.0) * s) + 1.0)))
    return out


def flux3_stage_picture(worker, te, dit, vae, prompt, latent_w, latent_h, start, steps=4, on_frame=None):
    """The host loop of flux2_stage_picture for "flux3-klein": the latent
    starts from `start` (latent_w * latent_h * 128 values), the sigmas are
    FLUX.3's (flux3_sigmas) and every step carries the next sigma as its
    "targetTimestep". dit is one stage id, or a list of stage ids that one
    "run_stages" request chains each step (the first given x and the
    context). Returns what flux2_stage_picture returns."""
    return _stage_picture(worker, te, dit, vae, prompt, latent_w, latent_h, [_f32(v) for v in start],
                          flux3_sigmas(steps), True, on_frame)


def _stage_picture(worker, te, dit, vae, prompt, latent_w, latent_h, x, sigmas, targets, on_frame):
    def call(req, payload=b""):
        return stage_call(worker, req, payload, on_frame)

    steps = len(sigmas) - 1
    obj, data = call({"type": "encode_prompt", "stageId": te, "prompt": prompt, "width": 16 * latent_w,
                      "height": 16 * latent_h})
    context = floats(data)
    n_txt = obj["shape"][1]
    channels = 128
    n = latent_w * latent_h * channels
    start = list(x)
    velocities = []
    for i in range(steps):
        inputs = [{"name": "x", "shape": [latent_w, latent_h, channels, 1], "byteOffset": 0},
                  {"name": "context", "shape": obj["shape"], "byteOffset": 4 * n}]
        req = {"type": "run_stage", "stageId": dit, "latentW": latent_w, "latentH": latent_h, "nTxt": n_txt,
               "timestep": sigmas[i], "step": i, "steps": steps, "inputs": inputs}
        if isinstance(dit, (list, tuple)):
            del req["stageId"], req["inputs"]
            req["type"] = "run_stages"
            req["stages"] = [{"stageId": dit[0], "inputs": inputs}] + [{"stageId": d} for d in dit[1:]]
        if targets:
            req["targetTimestep"] = sigmas[i + 1]
        out, payload = call(req, pack_f32(x) + pack_f32(context))
        v = floats(payload)
        if len(v) != n:
            raise StageError("run_stage answered %d values for a latent of %d" % (len(v), n))
        velocities.append(v)
        d = sigmas[i + 1] - sigmas[i]
        x = [_f32(a + d * b) for a, b in zip(x, v)]
    pic, pixels = call({"type": "vae_decode", "stageId": vae, "shape": [latent_w, latent_h, channels, 1]},
                       pack_f32(x))
    return {"width": pic["width"], "height": pic["height"], "channels": pic["channels"], "pixels": pixels,
            "latent": start, "context": (context, n_txt), "velocities": velocities, "sigmas": sigmas}


# -- the host's staged Varozi3-Nano road --

def varozi3_schedule(steps):
    """The family's UniPC flow schedule: steps + 1 sigmas (single
    precision, the last 0) falling along a seventh-power curve of
    sigma / (1 - sigma) from 200 to 0.147, and each step's model timestep,
    sigma * 1000 truncated."""
    sigmas, timesteps = [], []
    for i in range(steps):
        x = 0.0 if steps == 1 else 1.0 if i == steps - 1 else i * (1.0 / (steps - 1))
        d = (x * -1.371257469307587 + 2.1316631165338418) ** 7
        sigma = d / (d + 1.0)
        sigmas.append(_f32(sigma))
        timesteps.append(float(int(sigma * 1000.0)))
    return sigmas + [0.0], timesteps


def varozi3_stage_clip(worker, text_stages, dit_stages, vae, avae, prompt, latent_w, latent_h, latent_t, seed,
                       steps=2, fps=24, on_frame=None):
    """Generates a clip with its sound on loaded Varozi3-Nano stages as the
    host does. "encode_stages" over text_stages (stage ids, the first
    holding the embedding) encodes the prompt for 1 + 4 (latent_t - 1)
    frames of 16 latent_w x 16 latent_h pixels; a seeded standard-normal
    video latent [latent_w, latent_h, latent_t, 48] (seed) and sound latent
    [latent_t, 64] (seed + 1) are moved, for each sigma of the family's
    schedule, by one "run_stages" over dit_stages ((stage id, first layer,
    end layer) in order; the first step sends each stage its layers' keys
    and values, as the text chain answered them in half precision, and
    later steps find them resident) and an Euler step on each latent;
    "vae_decode" streams the video's frames and "avae_decode" decodes the
    sound. Every frame read goes to on_frame; an error reply raises
    StageError with the worker's message. Returns {"width", "height",
    "channels", "frames" (one bytes object per frame, rows from the top),
    "sampleRate", "waveform" (one list of floats per channel), "latent" and
    "sound" (the starts), "sigmas", "timesteps", "tokenIds", "nTxt"}."""
    def call(req, payload=b""):
        return stage_call(worker, req, payload, on_frame)

    width, height, frames = 16 * latent_w, 16 * latent_h, 1 + 4 * (latent_t - 1)
    obj, data = call({"type": "encode_stages", "prompt": prompt, "numFrames": frames, "fps": fps, "width": width,
                      "height": height, "stages": [{"stageId": s} for s in text_stages]})
    n_txt = obj["nTxt"]
    kv = {}
    for e in obj.get("extras", []):
        size = _count(e["shape"]) * (2 if e["dtype"] == "f16" else 4)
        kv[e["name"]] = (e["dtype"], e["shape"], data[e["byteOffset"]:e["byteOffset"] + size])
    n_video, n_sound = latent_w * latent_h * latent_t * 48, latent_t * 64
    x = standard_normal(seed, n_video)
    snd = standard_normal(seed + 1, n_sound)
    start, sound_start = list(x), list(snd)
    sigmas, timesteps = varozi3_schedule(steps)
    video_shape, sound_shape = [latent_w, latent_h, latent_t, 48], [latent_t, 64]
    for i in range(steps):
        payload = pack_f32(x) + pack_f32(snd)
        links = []
        for j, (sid, first, end) in enumerate(dit_stages):
            inputs = []
            if j == 0:
                inputs = [{"name": "x", "shape": video_shape, "byteOffset": 0},
                          {"name": "sound", "shape": sound_shape, "byteOffset": 4 * n_video}]
            if i == 0:
                for layer in range(first, end):
                    for part in "kv":
                        name = "kv.%d.%s" % (layer, part)
                        dtype, shape, raw = kv[name]
                        inputs.append({"name": name, "shape": shape, "dtype": dtype, "byteOffset": len(payload)})
                        payload += raw
            links.append({"stageId": sid, "inputs": inputs})
        out, got = call({"type": "run_stages", "stages": links, "latentW": latent_w, "latentH": latent_h,
                         "latentT": latent_t, "condFrames": 0, "nSound": latent_t, "nTxt": n_txt, "fps": fps,
                         "timestep": timesteps[i], "kvKey": "clip", "step": i, "steps": steps}, payload)
        tensors = stage_result(out, got)
        v = tensors.get("velocity", (None, None, []))[2]
        vs = tensors.get("velocitySound", (None, None, []))[2]
        if len(v) != n_video or len(vs) != n_sound:
            raise StageError("run_stages answered %d and %d values for latents of %d and %d" %
                             (len(v), len(vs), n_video, n_sound))
        d = sigmas[i + 1] - sigmas[i]
        x = [_f32(a + d * b) for a, b in zip(x, v)]
        snd = [_f32(a + d * b) for a, b in zip(snd, vs)]
    clip, pixels = call({"type": "vae_decode", "stageId": vae, "shape": video_shape, "latentT": latent_t,
                         "vaeTiling": False}, pack_f32(x))
    frame_bytes = clip["width"] * clip["height"] * clip["channels"]
    if clip.get("frames", 0) < 1 or len(pixels) != clip["frames"] * frame_bytes:
        raise StageError("vae_decode answered %d bytes for %s frames" % (len(pixels), clip.get("frames")))
    wave, samples = call({"type": "avae_decode", "stageId": avae, "shape": sound_shape}, pack_f32(snd))
    values = floats(samples)
    per = len(values) // 2
    return {"width": clip["width"], "height": clip["height"], "channels": clip["channels"],
            "frames": [pixels[k * frame_bytes:(k + 1) * frame_bytes] for k in range(clip["frames"])],
            "sampleRate": wave["sampleRate"], "waveform": [values[:per], values[per:]], "latent": start,
            "sound": sound_start, "sigmas": sigmas, "timesteps": timesteps, "tokenIds": obj.get("tokenIds", []),
            "nTxt": n_txt}


# -- the host's staged LTX-2.5 road --

def ltx_sigmas(steps, tokens, terminal=0.1):
    """LTX-2's schedule for a latent of `tokens` tokens: steps + 1 sigmas
    from 1 to 0, each operation rounded to single precision. The shift
    grows linearly in the token count (0.95 at 1024, 2.05 at 4096), and
    for two steps or more the schedule is stretched so that its last
    sigma before 0 is `terminal`."""
    import math
    k = _f32(_f32(_f32(2.05) - _f32(0.95)) / _f32(3072.0))
    shift = _f32(_f32(_f32(tokens) * k) + _f32(_f32(_f32(-1024.0) * k) + _f32(0.95)))
    e = _f32(math.exp(shift))
    end = _f32(min(max(terminal, 0.0), 0.99))
    out = []
    for i in range(steps + 1):
        s = _f32(1.0 - _f32(_f32(i) / _f32(steps))) if steps else 1.0
        if s != 0:
            s = _f32(e / _f32(_f32(_f32(1.0 / s) - 1.0) + e))
        out.append(s)
    if steps >= 2:
        q = _f32(_f32(1.0 - out[steps - 1]) / _f32(1.0 - end))
        if q > 1e-8:
            for i in range(steps):
                out[i] = _f32(1.0 - _f32(_f32(1.0 - out[i]) / q))
    out[steps] = 0.0
    return out


def ltx_sound_frames(frames, fps):
    """The sound latent's frame count for a clip: 25 a second of video,
    rounded up (single precision)."""
    import math
    return int(math.ceil(_f32(_f32(_f32(frames) / _f32(fps)) * _f32(25.0))))


def _shaped(verb, obj, data, name, shape):
    """The named tensor of a "stage_result" reply (its values), after
    checking that the reply names it with the shape the request implies;
    StageError naming the verb otherwise. shape entries None take any
    extent."""
    if obj.get("type") != "stage_result":
        raise StageError("%s answered %s, not a stage_result" % (verb, obj.get("type")))
    try:
        tensors = stage_result(obj, data)
    except (KeyError, TypeError, ValueError, struct.error) as e:
        raise StageError("%s answered a payload its reply does not describe: %s" % (verb, e))
    if name not in tensors:
        raise StageError("%s answered no %r (got %s)" % (verb, name, ", ".join(sorted(tensors))))
    got = tensors[name][1]
    if len(got) != len(shape) or any(w is not None and w != g for g, w in zip(got, shape)):
        raise StageError("%s answered %r of shape %s for %s" % (verb, name, got, shape))
    return tensors[name][2], got


def recording_call(worker, replies, on_frame=None):
    """stage_call for a host loop that keeps its replies: each call appends
    (verb, the progress frames before its reply, the reply) to replies and
    hands every frame read to on_frame."""
    def call(req, payload=b""):
        progress = []

        def seen(obj):
            if obj["type"] == "progress":
                progress.append(obj)
            if on_frame:
                on_frame(obj)
        obj, data = stage_call(worker, req, payload, seen)
        replies.append((req["type"], progress, obj))
        return obj, data
    return call


def ltx_stage_clip(worker, gemma_stages, connectors, dit_stages, vae, avae, prompt, width, height, frames, seed,
                   video_width, steps=3, fps=24.0, tile_frames=1, on_frame=None):
    """Generates a clip with its sound on loaded LTX-2.5 stages as the host
    does. "encode_stages" runs the prompt through the Gemma stages (ids in
    layer order) into one context [video_width + audio width, tokens]; each
    of connectors (the video and the audio connector's stage ids) turns its
    share of the features into its context [width, 1024] by an
    "encode_stages" of its own. A seeded standard-normal video latent
    [width / 32, height / 32, 1 + (frames - 1) / 8, 128] (seed) and sound
    latent [16, T, 8] (seed + 1; T from ltx_sound_frames) are moved, for
    each sigma of LTX-2's schedule for the clip's latent tokens (the
    timestep of a step its sigma), by one "run_stages" over dit_stages and
    an Euler step on each latent.
    "vae_decode" streams the video in temporal tiles of tile_frames latent
    frames (0: the clip in one graph) and "avae_decode" decodes the sound. Every reply is checked
    against its request (names, shapes, payload) before it is used, and
    every frame read goes to on_frame; an error reply or a reply that does
    not fit raises StageError naming the verb. Returns {"width", "height",
    "channels", "frames" (one bytes object per frame, rows from the top),
    "sampleRate", "waveform" (one list of floats per channel), "latent" and
    "sound" (the starts), "sigmas", "timesteps", "replies" (each verb's
    progress frames and reply, in order)}."""
    replies = []
    call = recording_call(worker, replies, on_frame)
    latent_w, latent_h, latent_t = width // 32, height // 32, 1 + (frames - 1) // 8
    n_sound = ltx_sound_frames(frames, fps)
    obj, data = call({"type": "encode_stages", "prompt": prompt, "stages": [{"stageId": s} for s in gemma_stages]})
    context, (features, tokens) = _shaped("encode_stages", obj, data, obj.get("name"), [None, None])
    if features <= video_width:
        raise StageError("encode_stages answered %d features, and the video context alone takes %d" %
                         (features, video_width))
    contexts = []
    for sid, (lo, hi) in zip(connectors, ((0, video_width), (video_width, features))):
        part = [v for t in range(tokens) for v in context[t * features + lo:t * features + hi]]
        got, data = call({"type": "encode_stages", "prompt": prompt, "stages": [
            {"stageId": sid, "inputs": [{"name": "hidden", "shape": [hi - lo, tokens], "byteOffset": 0}]}]},
            pack_f32(part))
        values, shape = _shaped("encode_stages", got, data, "context", [hi - lo, None])
        contexts.append((values, shape))
    if contexts[0][1][1] != contexts[1][1][1]:
        raise StageError("encode_stages answered contexts of %d and %d tokens" % (contexts[0][1][1],
                                                                                 contexts[1][1][1]))
    n_txt = contexts[0][1][1]

    # the family's row: the host sends the checkpoint's sigmas, and each
    # step's timestep is its sigma (a flux flow denoiser)
    sigmas = ltx_sigmas(steps, latent_w * latent_h * latent_t)
    timesteps = sigmas[:steps]

    video_shape, sound_shape = [latent_w, latent_h, latent_t, 128], [16, n_sound, 8]
    n_video, n_audio = _count(video_shape), _count(sound_shape)
    x = standard_normal(seed, n_video)
    snd = standard_normal(seed + 1, n_audio)
    start, sound_start = list(x), list(snd)
    for i in range(steps):
        ctx_offset = 4 * (n_video + n_audio)
        payload = pack_f32(x) + pack_f32(snd) + pack_f32(contexts[0][0]) + pack_f32(contexts[1][0])
        ctx = [{"name": "context", "shape": contexts[0][1], "byteOffset": ctx_offset},
               {"name": "audioContext", "shape": contexts[1][1],
                "byteOffset": ctx_offset + 4 * len(contexts[0][0])}]
        links = [{"stageId": sid, "inputs": ctx} for sid in dit_stages]
        links[0]["inputs"] = [{"name": "x", "shape": video_shape, "byteOffset": 0},
                              {"name": "sound", "shape": sound_shape, "byteOffset": 4 * n_video}] + ctx
        out, got = call({"type": "run_stages", "stages": links, "latentW": latent_w, "latentH": latent_h,
                         "latentT": latent_t, "nSound": n_sound, "nTxt": n_txt, "fps": fps,
                         "timestep": timesteps[i], "kvKey": "clip", "step": i, "steps": steps}, payload)
        reports = out.get("stageResults")
        if not isinstance(reports, list) or [r.get("stageId") for r in reports] != list(dit_stages):
            raise StageError("run_stages answered stageResults %s for the links %s" % (reports, list(dit_stages)))
        v, _ = _shaped("run_stages", out, got, "velocity", video_shape)
        vs, _ = _shaped("run_stages", out, got, "velocitySound", sound_shape)
        d = sigmas[i + 1] - sigmas[i]
        x = [_f32(a + d * b) for a, b in zip(x, v)]
        snd = [_f32(a + d * b) for a, b in zip(snd, vs)]

    decode = {"type": "vae_decode", "stageId": vae, "shape": video_shape, "latentT": latent_t, "vaeTiling": False}
    if tile_frames > 0:
        decode["vaeTemporalTileFrames"] = tile_frames
    clip, pixels = call(decode, pack_f32(x))
    want = (width, height, 3, frames)
    if clip.get("type") != "stage_result" or tuple(clip.get(k) for k in ("width", "height", "channels",
                                                                          "frames")) != want:
        raise StageError("vae_decode answered %s for %d frames of %d x %d" % (clip.get("_text"), frames, width,
                                                                            height))
    frame_bytes = width * height * 3
    if len(pixels) != frames * frame_bytes:
        raise StageError("vae_decode answered %d bytes for %d frames of %d" % (len(pixels), frames, frame_bytes))
    wave, samples = call({"type": "avae_decode", "stageId": avae, "shape": sound_shape}, pack_f32(snd))
    values, (per, channels) = _shaped("avae_decode", wave, samples, "waveform", [None, 2])
    if not isinstance(wave.get("sampleRate"), int) or wave["sampleRate"] < 1 or per < 1:
        raise StageError("avae_decode answered %d samples at %s Hz" % (per, wave.get("sampleRate")))
    return {"width": width, "height": height, "channels": 3,
            "frames": [pixels[k * frame_bytes:(k + 1) * frame_bytes] for k in range(frames)],
            "sampleRate": wave["sampleRate"], "waveform": [values[c * per:(c + 1) * per] for c in range(channels)],
            "latent": start, "sound": sound_start, "sigmas": sigmas, "timesteps": timesteps, "replies": replies}


def _octree_children(centres, res):
    """The eight children of each cell of resolution res in the cube
    [-0.5, 0.5]^3: child k moves by a quarter of the cell along x (bit 0), y
    (bit 1) and z (bit 2), to the plus side when the bit is set."""
    q = 0.25 / res
    out = []
    for c in centres:
        for k in range(8):
            out.append(tuple(_f32(c[a] + (q if (k >> a) & 1 else -q)) for a in range(3)))
    return out


def write_gaussian_ply(path, anchors, features, per_anchor):
    """A binary little-endian PLY of one vertex per Gaussian: its anchor (x,
    y, z) and the decoder's 15 values (f_0 .. f_14), anchor by anchor."""
    header = ["ply", "format binary_little_endian 1.0", "element vertex %d" % (len(anchors) * per_anchor),
              "property float x", "property float y", "property float z"]
    header += ["property float f_%d" % k for k in range(15)]
    header.append("end_header")
    body = bytearray()
    width = 15 * per_anchor
    for i, a in enumerate(anchors):
        for g in range(per_anchor):
            body += struct.pack("<3f", *a)
            body += struct.pack("<15f", *features[i * width + 15 * g:i * width + 15 * (g + 1)])
    data = ("\n".join(header) + "\n").encode("ascii") + bytes(body)
    with open(path, "wb") as f:
        f.write(data)
    return data


def idol_stage_objects(worker, tr, dit_stages, octree, gaussian, features, latent_w, latent_h, channels, seed,
                       sigmas, levels, max_split, ply_path, on_frame=None):
    """Decodes one object on loaded IDOL stages as the host does. "tr"
    refines the condition features ([cond + cond2, n] as (n, cond + cond2)
    rows, a flat list) into the context; a seeded standard-normal latent of
    latent_w x latent_h object tokens and the camera token ([channels,
    tokens + 1]) is moved, for each step of the host's sigmas (the family
    takes request sigmas; the timestep is the sigma), by one "run_stages"
    over dit_stages (stage ids in block order) and an Euler step. The object
    tokens are the decoders' condition. "oct" then scores the cells of each
    level from the root cell of the cube [-0.5, 0.5]^3: the cells whose best
    child logit is positive, at most max_split of them by that logit, are
    split into their eight children, for at most `levels` levels; "gsd"
    decodes the finest level's centres, and the Gaussians go to ply_path.
    Returns {"latent" (the start), "object" (the object tokens), "centres",
    "features", "extras", "ply" (the file's bytes)}; an error reply raises
    StageError. features is (flat values, n)."""
    def call(req, payload=b""):
        return stage_call(worker, req, payload, on_frame)

    def result(req, named):
        descs, payload = stage_inputs_flat(named)
        obj, data = call(dict(req, inputs=descs), payload)
        return obj, stage_result(obj, data)

    feats, n = features
    obj, got = result({"type": "encode_prompt", "stageId": tr}, [("hidden", [len(feats) // n, n], feats)])
    context = got[obj["name"]]
    tokens = latent_w * latent_h
    x = standard_normal(seed, channels * (tokens + 1))
    start = list(x)
    keys = {"latentW": latent_w, "latentH": latent_h, "nTxt": n + 1, "kvKey": "object"}
    for i in range(len(sigmas) - 1):
        descs, payload = stage_inputs_flat([("x", [channels, tokens + 1], x), ("context", context[1], context[2])])
        links = [{"stageId": dit_stages[0], "inputs": descs}] + [{"stageId": sid} for sid in dit_stages[1:]]
        out, data = call(dict(keys, type="run_stages", stages=links, timestep=sigmas[i], step=i,
                              steps=len(sigmas) - 1), payload)
        v = stage_result(out, data).get("velocity", (None, None, []))[2]
        if len(v) != len(x):
            raise StageError("run_stages answered %d values for a latent of %d" % (len(v), len(x)))
        d = sigmas[i + 1] - sigmas[i]
        x = [_f32(a + d * b) for a, b in zip(x, v)]
    cond = ("cond", [channels, tokens], x[:channels * tokens])
    centres, res = [(0.0, 0.0, 0.0)], 1
    for _ in range(levels):
        flat = [c for p in centres for c in p]
        obj, got = result({"type": "encode_prompt", "stageId": octree},
                          [("centres", [3, len(centres)], flat), ("level", [1], [float(res)]), cond])
        logits = got[obj["name"]][2]
        best = [(max(logits[8 * i:8 * i + 8]), i) for i in range(len(centres))]
        split = sorted([b for b in best if b[0] > 0], key=lambda b: (-b[0], b[1]))[:max_split]
        if not split:
            break
        centres = _octree_children([centres[i] for _, i in sorted(split, key=lambda b: b[1])], res)
        res *= 2
    flat = [c for p in centres for c in p]
    obj, got = result({"type": "encode_prompt", "stageId": gaussian}, [("points", [3, len(centres)], flat), cond])
    feats_out = got[obj["name"]][2]
    per_anchor = obj["shape"][0] // 15
    extras = {k: v[2] for k, v in got.items() if k != obj["name"]}
    ply = write_gaussian_ply(ply_path, centres, feats_out, per_anchor)
    return {"latent": start, "object": x[:channels * tokens], "centres": centres, "features": feats_out,
            "extras": extras, "ply": ply}


def idol_picture_to_gaussians(*args, **kwargs):
    """IDOL's road from a PNG to Gaussians on loaded stages: the matte, the
    picture composed over it, the vision and encoder stages joined into the
    refiner's input, then idol_stage_objects (idol_picture_client)."""
    import idol_picture_client
    return idol_picture_client.idol_picture_to_gaussians(*args, **kwargs)


def minimax_h3_stage_clip(*args, **kwargs):
    """MiniMax-H3's road from a prompt to a clip with its sound on loaded
    stages (minimax_h3_client.minimax_h3_stage_clip)."""
    import minimax_h3_client
    return minimax_h3_client.minimax_h3_stage_clip(*args, **kwargs)


def stage_inputs_flat(inputs):
    """(name, shape innermost first, flat values) -> (input descriptors,
    payload), the values as little-endian float32 one after another."""
    descs, payload = [], b""
    for name, shape, values in inputs:
        descs.append({"name": name, "shape": shape, "byteOffset": len(payload)})
        payload += pack_f32(values)
    return descs, payload


USAGE = """usage: frame_client.py PROGRAM [JSON_REQUEST [--i32 IDS] ...]

Starts PROGRAM, sends each JSON request as a frame (in order, then closes
its standard input) and prints the hello and each reply, one JSON text per
line, with a line giving the size of any reply payload. --i32 IDS (a list
of integers separated by commas) gives the request before it a payload of
little-endian int32 values, as corrow's "run" takes its token ids.

example:
  python3 tests/reference/frame_client.py build/packages/zidi-vurorure-rorivav/src/cpp/corrow \\
    '{"type":"init","modelPath":"model.gguf","isFirstStage":true,"isLastStage":true,"requireGpu":false}' \\
    '{"type":"run","kind":"tokens","nTokens":2,"sampleTopK":3}' --i32 1,2 '{"type":"dispose"}'
"""


def cli_requests(args):
    """The command line's requests as (JSON text, payload) pairs; raises
    ValueError naming the argument at fault."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--i32":
            if not out:
                raise ValueError("--i32 comes after the request it is the payload of")
            if i + 1 == len(args):
                raise ValueError("--i32 needs a list of integers, e.g. --i32 1,2,3")
            try:
                values = [int(v) for v in args[i + 1].split(",") if v.strip()]
            except ValueError:
                raise ValueError("--i32: '%s' is not a list of whole numbers separated by commas" % args[i + 1])
            if any(v < -2 ** 31 or v >= 2 ** 31 for v in values):
                raise ValueError("--i32: '%s' holds a value outside the range of int32" % args[i + 1])
            if out[-1][1]:
                raise ValueError("--i32 given twice for one request")
            out[-1] = (out[-1][0], pack_i32(values))
            i += 2
        elif a.startswith("--"):
            raise ValueError("unknown option '%s' (the options: --i32)" % a)
        else:
            out.append((a, b""))
            i += 1
    return out


def main(argv):
    """The command line: program, then JSON requests, each optionally
    followed by its payload. Prints the hello and each reply; returns the
    worker's exit status (2 on a usage error)."""
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    if len(argv) < 2:
        sys.stderr.write("frame_client: needs the PROGRAM to start; see --help\n")
        return 2
    if argv[1].startswith("-"):
        sys.stderr.write("frame_client: unknown option '%s'; see --help\n" % argv[1])
        return 2
    try:
        requests = cli_requests(argv[2:])
    except ValueError as e:
        sys.stderr.write("frame_client: %s\n" % e)
        return 2
    data = b"".join(frame(text, payload) for text, payload in requests)
    try:
        p = subprocess.run([argv[1]], input=data, stdout=subprocess.PIPE)
    except OSError as e:
        sys.stderr.write("frame_client: cannot start '%s': %s\n" % (argv[1], e.strerror))
        return 2
    try:
        frames = parse_frames(p.stdout)
    except ValueError as e:
        sys.stderr.write("frame_client: %s\n" % e)
        return 1
    for text, payload in frames:
        print(text)
        if payload:
            print("(payload: %d bytes)" % len(payload))
    sys.stdout.flush()
    return p.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
