#!/usr/bin/env python3
"""Silero voice activity against onnxruntime on the published model, one
thread each, in one sitting. Not part of CI: it needs numpy, onnx and
onnxruntime (a venv of its own) and skips with one line, status 0, when
they or the model cannot be had.

    python3 bench/vad_onnxruntime.py BUILD_DIR [--onnx FILE] [--work DIR]
                                     [--minutes M] [--rounds N] [--avx2]

The model is the ONNX file the publisher ships in its PyPI package
`silero-vad` (silero_vad/data/silero_vad.onnx, fetched with
`pip download --no-deps` into WORK when --onnx is not given; only the file
is read, none of the package's code). Its 16 kHz weights are written as
the folder bench_vad's --silero-model reads (silero_vad_16k.safetensors);
a recording of M minutes (default 3) of speech-like bursts (voiced
harmonics under a syllable envelope, noise, pauses) is written as a 16-bit
WAV; then, N times in turn (default 3):
- onnxruntime: an InferenceSession with one intra-op and one inter-op
  thread runs every 512-sample chunk behind the last 64 samples of the one
  before (zeros first, the last chunk padded with zeros), the state carried;
- ours: BUILD_DIR/bench/bench_vad --silero-model --wav (the whole-waveform
  pass at one thread, per chunk), beside its chunk graph's computation;
  with --avx2 every kernel of ours that has a wider form takes its AVX2
  form (onnxruntime picks its own).
The probabilities of both are compared first (largest difference at most
1e-4, else status 1: the conversion or the network is wrong), then each
round's per-chunk times and their ratio (ours / onnxruntime) are printed,
and the same ratio against onnxruntime's time less that of a call of an
identity graph on the same inputs (the binding's floor, which every chunk
of its loop pays).
"""

import os
import subprocess
import sys
import tempfile
import time
import wave
import zipfile

from bench_report import bench_rows

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))

USAGE = __doc__.split("\n\n")[1]
CHUNK = 512
CONTEXT = 64
RATE = 16000

# the published initializer names (after the "model." or "16k/" prefix)
# and the tensors bench_vad's loader reads
NAMES = {
    "stft.forward_basis_buffer": "stft_conv.weight",
    "encoder.0.reparam_conv.weight": "conv1.weight",
    "encoder.0.reparam_conv.bias": "conv1.bias",
    "encoder.1.reparam_conv.weight": "conv2.weight",
    "encoder.1.reparam_conv.bias": "conv2.bias",
    "encoder.2.reparam_conv.weight": "conv3.weight",
    "encoder.2.reparam_conv.bias": "conv3.bias",
    "encoder.3.reparam_conv.weight": "conv4.weight",
    "encoder.3.reparam_conv.bias": "conv4.bias",
    "decoder.rnn.weight_ih": "lstm_cell.weight_ih",
    "decoder.rnn.weight_hh": "lstm_cell.weight_hh",
    "decoder.rnn.bias_ih": "lstm_cell.bias_ih",
    "decoder.rnn.bias_hh": "lstm_cell.bias_hh",
    "decoder.decoder.2.weight": "final_conv.weight",
    "decoder.decoder.2.bias": "final_conv.bias",
}


def skip(reason):
    print("vad_onnxruntime: skipped: " + reason)
    sys.exit(0)


def parse(argv):
    opts = {"onnx": None, "work": None, "minutes": 3.0, "rounds": 3, "avx2": False}
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-h", "--help"):
            print(USAGE)
            sys.exit(0)
        if a == "--avx2":
            opts["avx2"] = True
            i += 1
            continue
        if a in ("--onnx", "--work", "--minutes", "--rounds"):
            if i + 1 >= len(argv):
                print("vad_onnxruntime: %s needs a value" % a, file=sys.stderr)
                sys.exit(2)
            key = a[2:]
            try:
                opts[key] = {"minutes": float, "rounds": int}.get(key, str)(argv[i + 1])
            except ValueError:
                print("vad_onnxruntime: %s: not a number: %r" % (a, argv[i + 1]), file=sys.stderr)
                sys.exit(2)
            i += 2
            continue
        if a.startswith("-"):
            print("vad_onnxruntime: unknown option %s\n%s" % (a, USAGE), file=sys.stderr)
            sys.exit(2)
        rest.append(a)
        i += 1
    if len(rest) != 1:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    if opts["minutes"] <= 0 or opts["rounds"] < 1:
        print("vad_onnxruntime: --minutes must be above 0 and --rounds at least 1", file=sys.stderr)
        sys.exit(2)
    return rest[0], opts


def fetch_published(work):
    """The publisher's wheel from PyPI; its ONNX file extracted."""
    r = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-cache-dir", "-q",
                        "silero-vad", "-d", work], capture_output=True, text=True)
    wheels = [f for f in os.listdir(work) if f.startswith("silero_vad-") and f.endswith(".whl")]
    if r.returncode != 0 or not wheels:
        skip("pip download silero-vad failed: " + (r.stderr.strip().splitlines() or ["no wheel"])[-1])
    with zipfile.ZipFile(os.path.join(work, sorted(wheels)[-1])) as z:
        name = "silero_vad/data/silero_vad.onnx"
        if name not in z.namelist():
            skip("the wheel holds no " + name)
        z.extract(name, work)
    return os.path.join(work, name)


def initializers(graph):
    """Every initializer of the graph and of its subgraphs (the published
    file keeps the 16 kHz and 8 kHz networks in the branches of an If)."""
    from onnx import numpy_helper
    out = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        for attr in node.attribute:
            if attr.g is not None and attr.g.ByteSize():
                out.update(initializers(attr.g))
            for g in attr.graphs:
                out.update(initializers(g))
    return out


def convert(onnx_path, folder):
    import numpy as np
    import onnx
    import safetensors_ref
    found = {}
    for name, array in initializers(onnx.load(onnx_path).graph).items():
        if name.startswith("8k/"):
            continue
        key = name
        for prefix in ("model.", "16k/"):
            if key.startswith(prefix):
                key = key[len(prefix):]
        if key in NAMES:
            found[NAMES[key]] = np.ascontiguousarray(array, dtype=np.float32)
    missing = sorted(set(NAMES.values()) - set(found))
    if missing:
        raise SystemExit("vad_onnxruntime: %s lacks %s" % (onnx_path, ", ".join(missing)))
    if found["stft_conv.weight"].shape != (258, 1, 256):
        raise SystemExit("vad_onnxruntime: the STFT basis is %s, not the 16 kHz (258, 1, 256)"
                         % (found["stft_conv.weight"].shape,))
    os.makedirs(folder, exist_ok=True)
    entries = [(n.encode(), b"F32", list(a.shape), a.tobytes()) for n, a in sorted(found.items())]
    safetensors_ref.write_file(os.path.join(folder, "silero_vad_16k.safetensors"), entries)


def recording(path, minutes):
    """Speech-like bursts: voiced harmonics of a gliding pitch under a
    syllable envelope, with breath noise, between pauses of room noise."""
    import numpy as np
    import clip_writer
    rng = np.random.default_rng(278)
    n = int(minutes * 60 * RATE)
    out = np.zeros(n, dtype=np.float64)
    t = 0
    while t < n:
        pause = int(rng.uniform(0.2, 1.5) * RATE)
        out[t:t + pause] = 0.003 * rng.standard_normal(min(pause, n - t))
        t += pause
        burst = min(int(rng.uniform(0.4, 3.0) * RATE), n - t)
        if burst <= 0:
            break
        s = np.arange(burst) / RATE
        f0 = rng.uniform(90, 240) * (1 + 0.1 * np.sin(2 * np.pi * rng.uniform(0.5, 2) * s))
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        voiced = sum(np.sin(k * phase) / k for k in range(1, 12))
        envelope = np.clip(np.sin(2 * np.pi * rng.uniform(3, 6) * s + rng.uniform(0, 6)), 0, None) ** 2
        out[t:t + burst] = 0.25 * envelope * voiced + 0.02 * rng.standard_normal(burst)
        t += burst
    clip_writer.write_wav(path, [np.clip(out, -1.0, 1.0).tolist()], RATE)
    # the samples as both readers see them
    with wave.open(path, "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / np.float32(32768)


def ort_session(path):
    import onnxruntime as ort
    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])


def ort_inputs(samples):
    """The chunk inputs onnxruntime's loop feeds: context then chunk."""
    import numpy as np
    chunks = (len(samples) + CHUNK - 1) // CHUNK
    padded = np.zeros(chunks * CHUNK, dtype=np.float32)
    padded[:len(samples)] = samples
    inputs = []
    context = np.zeros(CONTEXT, dtype=np.float32)
    for i in range(chunks):
        chunk = padded[i * CHUNK:(i + 1) * CHUNK]
        inputs.append(np.concatenate([context, chunk])[None, :])
        context = chunk[-CONTEXT:]
    return inputs


def ort_run(session, inputs):
    import numpy as np
    state = np.zeros((2, 1, 128), dtype=np.float32)
    sr = np.array(RATE, dtype=np.int64)
    probs = np.empty(len(inputs), dtype=np.float32)
    start = time.perf_counter()
    for i, x in enumerate(inputs):
        out, state = session.run(None, {"input": x, "state": state, "sr": sr})
        probs[i] = out.reshape(-1)[0]
    return probs, (time.perf_counter() - start) / len(inputs)


def ort_floor(inputs):
    """One call of an identity graph on the same three inputs: the cost of
    the binding and the session's call, without the network."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input"], ["output"]), helper.make_node("Identity", ["state"], ["stateN"])],
        "floor",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, CHUNK + CONTEXT]),
         helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, CHUNK + CONTEXT]),
         helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)])
    with tempfile.NamedTemporaryFile(suffix=".onnx", delete=False) as f:
        f.write(model.SerializeToString())
    try:
        session = ort_session(f.name)
        state = np.zeros((2, 1, 128), dtype=np.float32)
        sr = np.array(RATE, dtype=np.int64)
        count = min(len(inputs), 4000)
        start = time.perf_counter()
        for x in inputs[:count]:
            _, state = session.run(None, {"input": x, "state": state, "sr": sr})
        return (time.perf_counter() - start) / count
    finally:
        os.unlink(f.name)


def ours(bench, folder, wav, probabilities, avx2):
    rows = {b["name"]: b for b in bench_rows("vad_onnxruntime", [
        bench, "--silero-model", folder, "--wav", wav, "--probabilities", probabilities,
        "--benchmark_filter=BM_SileroWav_PerChunk|BM_SileroChunkGraphComputeOnly"] + (["--avx2"] if avx2 else []))}
    # the per-chunk counters are inverted rates: seconds per chunk
    wav_row = next(v for k, v in rows.items() if k.startswith("BM_SileroWav_PerChunk"))
    graph_row = rows.get("BM_SileroChunkGraphComputeOnly", {})
    return wav_row["per_chunk"], graph_row.get("per_chunk")


def main(argv):
    build, opts = parse(argv)
    try:
        import numpy as np
        import onnx  # noqa: F401
        import onnxruntime  # noqa: F401
    except ImportError as e:
        skip("needs numpy, onnx and onnxruntime (%s)" % e)
    bench = os.path.join(build, "bench", "bench_vad")
    if not os.access(bench, os.X_OK):
        raise SystemExit("vad_onnxruntime: no benchmark program at %s" % bench)
    work = opts["work"] or tempfile.mkdtemp(prefix="vad_onnxruntime_")
    os.makedirs(work, exist_ok=True)
    onnx_path = opts["onnx"] or fetch_published(work)
    folder = os.path.join(work, "silero")
    convert(onnx_path, folder)
    wav = os.path.join(work, "speech_bursts.wav")
    samples = recording(wav, opts["minutes"])
    inputs = ort_inputs(samples)
    session = ort_session(onnx_path)
    ort_run(session, inputs[:200])  # warm
    probs_path = os.path.join(work, "probabilities.f32")
    print("model: %s; %.1f minutes, %d chunks; one thread each; ours in its %s forms"
          % (onnx_path, opts["minutes"], len(inputs), "AVX2" if opts["avx2"] else "widest"))

    floor = ort_floor(inputs)
    print("onnxruntime call of an identity graph on the same inputs: %.2f us a chunk" % (floor * 1e6))
    ratios, net = [], []
    for round_ in range(opts["rounds"]):
        theirs, t_ort = ort_run(session, inputs)
        t_ours, t_graph = ours(bench, folder, wav, probs_path, opts["avx2"])
        mine = np.fromfile(probs_path, dtype=np.float32)
        if round_ == 0:
            if mine.shape != theirs.shape:
                raise SystemExit("vad_onnxruntime: %d probabilities, onnxruntime gave %d" % (mine.size, theirs.size))
            diff = float(np.max(np.abs(mine.astype(np.float64) - theirs)))
            print("probabilities: largest difference %.2e over %d chunks (speech above 0.5: %d ours, %d onnxruntime)"
                  % (diff, mine.size, int((mine > 0.5).sum()), int((theirs > 0.5).sum())))
            if not diff <= 1e-4:
                raise SystemExit("vad_onnxruntime: probabilities differ by %.3g: conversion or network wrong" % diff)
        ratios.append(t_ours / t_ort)
        net.append(t_ours / (t_ort - floor))
        graph = " (chunk graph alone %.2f us)" % (t_graph * 1e6) if t_graph else ""
        print("round %d: onnxruntime %.2f us/chunk, ours %.2f us/chunk%s: ratio %.3f (%.3f against onnxruntime less "
              "the identity call)" % (round_ + 1, t_ort * 1e6, t_ours * 1e6, graph, ratios[-1], net[-1]))
    print("ratio ours / onnxruntime: %.3f-%.3f (less the identity call: %.3f-%.3f)"
          % (min(ratios), max(ratios), min(net), max(net)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
