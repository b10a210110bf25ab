"""What the corrow frame tests share: a worker started for one model with
its ready reply, requests that must not fail, token runs, the kit's rows
written by the tiny-model writer, the independent numpy passes of
tests/reference over a model, the GLM-4 row with an attention profile of
tests/reference/lsa_profile.py, and the comparison of result rows with a
reference's.

Each helper takes the unittest.TestCase it asserts through.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import frame_client as fc  # on PYTHONPATH: tests/reference
import lsa_profile  # on PYTHONPATH: tests/reference
import script_server  # on PYTHONPATH: tests/reference

# the bundle fingerprint the kit's attention profiles declare
PROFILE_BUNDLE = lsa_profile.DEFAULTS["bundle_fp"]


def start(test, corrow, path, env=None, stderr=None, **init):
    # a worker serving the model at path over the whole range of 256
    # positions unless init says otherwise, its standard error into stderr
    # where given; closed when the test ends
    w = fc.Worker([corrow], env=env, stderr=stderr)
    test.addCleanup(w.close)
    req = {"type": "init", "requireGpu": False,
           "modelPath": path, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
    req.update(init)
    ready, _ = w.request(req)
    test.assertEqual(ready["type"], "ready", ready)
    return w, ready


def ok(test, w, req, payload=b"", into=None):
    # into: the bytearray a payload is read into (frame_client's read)
    reply, data = w.request(req, payload, into)
    test.assertNotEqual(reply["type"], "error", (req, reply))
    return reply, data


def tokens(test, w, ids, into=None, **extra):
    # a run of token ids; extra adds fields such as the positions
    req = {"type": "run", "kind": "tokens", "nTokens": len(ids)}
    req.update(extra)
    return ok(test, w, req, fc.pack_i32(ids), into)


def write_row(writer, path, arch):
    # the kit's row of the architecture, weights at scale 0.3
    subprocess.run([writer, path, "--arch", arch, "--weight-scale", "0.3"], check=True, stdout=subprocess.DEVNULL)
    return path


def write_profiled_row(writer, path):
    # the GLM-4 row of 4 layers, a GQA decoder whose heads rotate their first
    # 8 of 16 dimensions: a row an attention profile can be valid on (ROdIV
    # rotates whole heads, which leaves a profile no index subspace); returns
    # the model's fingerprint
    subprocess.run([writer, path, "--arch", "glm4", "--layers", "4", "--weight-scale", "0.3"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return "sha256:" + hashlib.sha256(f.read()).hexdigest()


def attention_profile(directory, model_fp, **spec):
    # a profile for the model of fingerprint model_fp, written afresh into
    # directory; spec as lsa_profile.write takes it; returns the document's
    # path and the profile id
    spec.setdefault("model_fp", model_fp)
    shutil.rmtree(directory, ignore_errors=True)
    path, pid, _ = lsa_profile.write(directory, spec)
    return path, pid


def profile_keys(path, pid, model_fp):
    # the init members that declare the profile
    return {"attentionProfileId": pid, "attentionProfilePath": path, "attentionModelFingerprint": model_fp,
            "attentionBundleFingerprint": PROFILE_BUNDLE}


def reference(tmp, spec, script="lm_forward.py", name="ref"):
    # the rows the numpy pass of tests/reference gives for spec, written as
    # name.json and name.bin into tmp; each pass a process forked from this
    # one, with the reference's modules imported once
    spec_path, out_path = os.path.join(tmp, name + ".json"), os.path.join(tmp, name + ".bin")
    with open(spec_path, "w") as f:
        json.dump(spec, f)
    argv = [os.path.join(os.path.dirname(fc.__file__), script), spec_path, out_path]
    code = script_server.run_forked(argv, ("lm_forward_families",))
    if code != 0:
        raise subprocess.CalledProcessError(code, [sys.executable] + argv)
    with open(out_path, "rb") as f:
        return fc.floats(f.read())


def expect_rows_near(test, got, want, width, tol, what=""):
    # every row of want within tol of the row's largest magnitude; a failure
    # names the row after what
    for r in range(len(want) // width):
        a, b = got[r * width:(r + 1) * width], want[r * width:(r + 1) * width]
        scale = max(max(abs(v) for v in b), 1e-6)
        worst = max(abs(x - y) for x, y in zip(a, b))
        test.assertLess(worst, tol * scale, "%srow %d" % (what, r))


def close_all(a, b, tol):
    # as long as b, every value within tol of b's (relative above 1)
    if len(a) != len(b):
        return False
    return all(abs(x - y) <= tol * max(1.0, abs(y)) for x, y in zip(a, b))
