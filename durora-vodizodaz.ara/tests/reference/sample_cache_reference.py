#!/usr/bin/env python3
"""Python port of the EasyCache, UCache and CacheDIT step decisions.

Replays seeded scripted sampling runs: at every step the engine offers the
positive condition ("c") and then the unconditioned one ("u") to the cache;
a pass the cache does not answer is "computed" with the scripted output of
that step. Prints one case per run:
  case run <mechanism> key=value... skips=<one 0/1 per step>
  tensor sigmas 1 <steps + 1> <float32 bits...>
  tensor cx<k> / cout<k> / ux<k> / uout<k>   the scripted inputs and outputs
The run's settings are the key=value words (mode, version class, threshold,
window, decay, flags, Fn/Bn counts, the step at which the unconditioned
pass is left out, "drop"). All measures are float32 except their sums,
which add float32 terms in float64 and round once; the window of EasyCache comes
from a denoiser whose t_to_sigma(t) is (t + 1) / 1000 in float32.

usage: sample_cache_reference.py <seed>
"""
import sys

import numpy as np

from tensor_emit import emit_tensor  # noqa: E402

F = np.float32
FLT_MAX = F(np.finfo(np.float32).max)


def seq_sum(a):
    """float32 terms summed in float64, rounded to float32."""
    a = np.asarray(a, dtype=np.float32).reshape(-1)
    return F(np.sum(a.astype(np.float64)))


def mean_abs_diff(a, b):
    return F(seq_sum(np.abs(a - b)) / F(a.size))


def mean_abs(a):
    return F(seq_sum(np.abs(a)) / F(a.size))


def fake_t_to_sigma(t):
    return F(F(t + F(1)) / F(1000))


def window_bound(p):
    p = F(p)
    if p <= F(0):
        return FLT_MAX
    if p >= F(1):
        return F(0)
    return fake_t_to_sigma(F(F(F(1) - p) * F(999)))


def schedule_bound(sigmas, p):
    steps = len(sigmas) - 1
    i = int(F(p) * F(steps))
    return sigmas[min(i, steps - 1)]


class Skeleton:
    """The step skeleton shared by the three caches."""

    def __init__(self, upper, lower):
        self.upper, self.lower = upper, lower
        self.last_step = -1
        self.anchor = None
        self.anchor_pending = True
        self.skip = False
        self.active = False
        self.entries = {}

    def begin(self, index, sigma):
        if index == self.last_step:
            return False
        self.last_step = index
        self.skip = False
        self.active = bool(sigma <= self.upper and sigma > self.lower)
        self.on_begin()
        return True

    def on_begin(self):
        pass

    def residual(self, key):
        e = self.entries.get(key)
        return None if e is None or e["diff"] is None or e["diff"].size == 0 else e["diff"]

    def before(self, key, x, index, sigma):
        """The cached output, or None: run the model."""
        self.begin(index, sigma)
        if not self.active:
            return None
        if self.anchor_pending:
            self.anchor = key
            self.anchor_pending = False
        if self.skip:
            r = self.residual(key)
            return None if r is None else x + r
        if key != self.anchor:
            return None
        if self.decide(key, x):
            self.skip = True
            self.skipped += 1
            self.on_skip()
            return x + self.residual(key)
        return None

    def on_skip(self):
        pass

    def store(self, key, x, out):
        e = self.entries.setdefault(key, {"diff": None})
        if x.size == 0 or out.size == 0:
            return
        e["diff"] = (out - x) if x.size == out.size else None

    def after(self, key, x, out):
        if not self.active:
            return
        self.store(key, x, out)
        if key == self.anchor:
            self.bookkeeping(x, out)

    def invalidate(self, key):
        self.entries.pop(key, None)


class EasyCache(Skeleton):
    def __init__(self, threshold, start, end):
        super().__init__(window_bound(start), window_bound(end))
        self.threshold = F(threshold)
        self.prev_input = None
        self.prev_output = None
        self.magnitude = None
        self.rate = None
        self.estimate = F(0)
        self.dx = F(0)
        self.measured = False
        self.skipped = 0

    def on_begin(self):
        self.measured = False

    def decide(self, key, x):
        if self.prev_input is None or self.prev_output is None or self.residual(key) is None \
                or x.size != self.prev_input.size:
            return False
        self.dx = mean_abs_diff(x, self.prev_input)
        self.measured = True
        if self.magnitude is None or self.rate is None or self.dx <= F(0) or self.magnitude <= F(0):
            return False
        self.estimate = F(self.estimate + F(F(self.dx * self.rate) / self.magnitude))
        if self.threshold > self.estimate:
            return True
        self.estimate = F(0)
        return False

    def bookkeeping(self, x, out):
        self.prev_input = x.copy()
        dy = F(0)
        if self.prev_output is not None and self.prev_output.size == x.size and x.size > 0:
            dy = mean_abs_diff(out, self.prev_output)
        self.prev_output = out.copy()
        mag = mean_abs(out) if x.size > 0 else F(0)
        self.magnitude = mag if mag > F(0) else None
        if self.measured and self.dx > F(0) and dy > F(0) and np.isfinite(F(dy / self.dx)):
            self.rate = F(dy / self.dx)
        self.estimate = F(0)
        self.measured = False


class UCache(Skeleton):
    def __init__(self, threshold, sigmas, start, end, decay, relative, reset):
        upper = schedule_bound(sigmas, start)
        lower = schedule_bound(sigmas, end)
        if lower > upper:
            upper, lower = lower, upper
        super().__init__(upper, lower)
        self.threshold = F(threshold)
        self.decay = F(decay)
        self.relative = relative
        self.reset = reset
        self.total = len(sigmas) - 1
        self.prev_input = None
        self.prev_output = None
        self.magnitude = None
        self.rate = None
        self.smoothed = None
        self.dx = F(0)
        self.measured = False
        self.computed = 0
        self.consecutive = 0
        self.error = F(0)
        self.skipped = 0

    def on_begin(self):
        self.measured = False

    def adaptive_threshold(self):
        t = self.threshold
        count = self.total if self.total > 0 else (2 * self.computed if 2 * self.computed >= 21 else 20)
        progress = min(F(1), max(F(0), F(F(self.computed) / F(count))))
        if progress < F(0.2):
            t = F(t * F(0.5))
        elif progress > F(0.8):
            t = F(t * F(1.5))
        return t

    def decide(self, key, x):
        if self.prev_input is None or self.prev_output is None or self.residual(key) is None \
                or x.size != self.prev_input.size:
            return False
        self.dx = mean_abs_diff(x, self.prev_input)
        self.measured = True
        if self.magnitude is None or self.rate is None or self.dx <= F(0) or self.magnitude <= F(0):
            return False
        e = F(self.dx * self.rate)
        if self.relative:
            a = max(F(1e-6), self.magnitude)
            b = max(F(1e-6), F(max(F(1.6), F(1)) * self.smoothed)) if self.smoothed is not None else a
            e = F(e / F(np.sqrt(F(a * b))))
        self.error = F(F(self.error * self.decay) + F(F(F(1) + F(F(0.5) * F(self.consecutive))) * e))
        t = self.adaptive_threshold()
        if not self.relative and self.magnitude > F(0):
            t = F(t * self.magnitude)
        if t > self.error:
            return True
        if self.reset:
            self.error = F(0)
        return False

    def on_skip(self):
        self.consecutive += 1

    def bookkeeping(self, x, out):
        self.computed += 1
        self.consecutive = 0
        self.prev_input = x.copy()
        dy = F(0)
        if self.prev_output is not None and self.prev_output.size == x.size and x.size > 0:
            dy = mean_abs_diff(out, self.prev_output)
        valid = dy > F(0) and np.isfinite(dy)
        if valid:
            self.smoothed = dy if self.smoothed is None else F(F(F(0.8) * self.smoothed) + F(F(0.2) * dy))
        self.prev_output = out.copy()
        mag = mean_abs(out) if x.size > 0 else F(0)
        self.magnitude = mag if mag > F(0) else None
        if self.measured and valid and self.dx > F(0) and np.isfinite(F(dy / self.dx)):
            self.rate = F(dy / self.dx)
        self.measured = False


class CacheDit(Skeleton):
    def __init__(self, sigmas, threshold, fn, bn):
        upper = schedule_bound(sigmas, 0.15)
        lower = schedule_bound(sigmas, 0.95)
        if lower > upper:
            upper, lower = lower, upper
        super().__init__(upper, lower)
        t = F(threshold)
        if fn > 0:
            t = F(t * min(F(2), max(F(0.5), F(F(1) + F(F(0.02) * F(fn - 8))))))
        if bn > 0:
            t = F(t * min(F(1), max(F(0.5), F(F(1) - F(F(0.03) * F(bn))))))
        self.t = t
        self.skipped = 0

    def decide(self, key, x):
        e = self.entries.get(key)
        if e is None or not e.get("valid") or e["prev_input"].size != x.size:
            return False
        d = F(0)
        if x.size > 0:
            d = F(seq_sum(np.abs(e["prev_input"] - x)) / F(seq_sum(np.abs(e["prev_input"])) + F(1e-6)))
        return bool(self.t > d)

    def after(self, key, x, out):
        if not self.active:
            return
        e = self.entries.setdefault(key, {"diff": None})
        if x.size == 0 or out.size == 0 or x.size != out.size:
            e["valid"] = False
            e["prev_input"] = np.zeros(0, dtype=np.float32)
            if x.size and out.size:
                e["diff"] = None
            return
        e["diff"] = out - x
        e["prev_input"] = x.copy()
        e["valid"] = True


def script(rng, steps, n, kind):
    """Inputs that drift by varying amounts, outputs that follow them."""
    xs, outs = [], []
    x = rng.uniform(-1, 1, n).astype(np.float32)
    base = rng.uniform(-0.5, 0.5, n).astype(np.float32)
    for k in range(steps):
        if kind == "still" and 3 <= k <= 6:
            pass  # the input does not change
        else:
            scale = F(rng.choice([0.002, 0.01, 0.03, 0.1, 0.3]))
            x = (x + rng.normal(0, 1, n).astype(np.float32) * scale).astype(np.float32)
        out = (x * F(0.8) + base * F(0.3 + 0.05 * k)).astype(np.float32)
        xs.append(x.copy())
        outs.append(out)
    return xs, outs


def run(cache, sigmas, cx, cout, ux, uout, drop):
    skips = []
    for k in range(len(sigmas) - 1):
        sigma = sigmas[k]
        for key, xs, outs in (("c", cx, cout), ("u", ux, uout)):
            if key == "u" and k == drop:
                cache.invalidate("u")
                continue
            got = cache.before(key, xs[k], k, sigma)
            if got is None:
                cache.after(key, xs[k], outs[k])
        skips.append(1 if (cache.active and cache.skip) else 0)
    return skips


def emit(mech, words, sigmas, cx, cout, ux, uout, skips):
    print("case run %s %s skips=%s" % (mech, " ".join(words), "".join(str(s) for s in skips)))
    emit_tensor("sigmas", np.array(sigmas, dtype=np.float32))
    for k in range(len(cx)):
        emit_tensor("cx%d" % k, cx[k])
        emit_tensor("cout%d" % k, cout[k])
        emit_tensor("ux%d" % k, ux[k])
        emit_tensor("uout%d" % k, uout[k])


def main():
    rng = np.random.default_rng(int(sys.argv[1]))
    steps, n = 20, 48
    sigmas = [F(F(1) - F(F(k) / F(steps))) for k in range(steps)] + [F(0)]

    def scripted(kind="drift"):
        cx, cout = script(rng, steps, n, kind)
        ux, uout = script(rng, steps, n, kind)
        return cx, cout, ux, uout

    for threshold in (0.0, 0.05, 0.2, 0.6, 50.0):
        for kind in ("drift", "still"):
            drop = int(rng.choice([-1, 9]))
            cx, cout, ux, uout = scripted(kind)
            cache = EasyCache(threshold, 0.15, 0.95)
            skips = run(cache, sigmas, cx, cout, ux, uout, drop)
            emit("easycache", ["threshold=%r" % threshold, "start=0.15", "end=0.95", "drop=%d" % drop],
                 sigmas, cx, cout, ux, uout, skips)
    cx, cout, ux, uout = scripted()
    cache = EasyCache(0.3, 0.3, 0.7)
    emit("easycache", ["threshold=0.3", "start=0.3", "end=0.7", "drop=-1"], sigmas, cx, cout, ux, uout,
         run(cache, sigmas, cx, cout, ux, uout, -1))

    for threshold in (0.3, 1.0, 4.0):
        for decay, relative, reset in ((1.0, 1, 1), (0.5, 1, 0), (1.0, 0, 1), (0.8, 0, 0)):
            drop = int(rng.choice([-1, 12]))
            cx, cout, ux, uout = scripted()
            cache = UCache(threshold, sigmas, 0.15, 0.95, decay, relative, reset)
            emit("ucache", ["threshold=%r" % threshold, "start=0.15", "end=0.95", "decay=%r" % decay,
                            "relative=%d" % relative, "reset=%d" % reset, "drop=%d" % drop],
                 sigmas, cx, cout, ux, uout, run(cache, sigmas, cx, cout, ux, uout, drop))

    for mode in (3, 4, 5):
        for threshold, fn, bn in ((0.0, 8, 0), (0.02, 8, 0), (0.08, 16, 5), (0.3, 1, 0), (0.05, 200, 100)):
            drop = int(rng.choice([-1, 7]))
            cx, cout, ux, uout = scripted()
            cache = CacheDit(sigmas, threshold, fn, bn)
            emit("cachedit", ["mode=%d" % mode, "threshold=%r" % threshold, "fn=%d" % fn, "bn=%d" % bn,
                              "drop=%d" % drop],
                 sigmas, cx, cout, ux, uout, run(cache, sigmas, cx, cout, ux, uout, drop))


if __name__ == "__main__":
    main()
