"""xing4_0 for lm_forward.py: absorbed latent attention and DeepSeek-V2's
expert blocks (lm_forward_moe.py) over four hyper-connection streams, token
by token in float64.

The streams are read and written as DeepSeek-V4's (lm_forward_dsv4.py),
in xing4_0's plain form: the pre weights without a floor, the combination
logits clamped to [-30, 30] and soft-maxed without a floor, the Sinkhorn
divisions by the sums plus eps (rows, then columns, ending on rows), and
new stream i = post[i] y + sum_j P[j, i] S[j]. The streams start as the
token's embedding and are averaged before the final norm; the NextN block
runs without streams.
"""

import numpy as np

import lm_forward as lf
import lm_forward_dsv4 as dsv4
import lm_forward_hy as hy
import lm_forward_moe as lm

ARCHS = ("xing4_0",)


class Xing40(lm.Decoder):
    reduce = hy.HyV4.reduce
    mixes = hy.HyV4.mixes
    pre = dsv4.DeepSeek4.pre
    mix_weights = dsv4.DeepSeek4.mix_weights
    pre_floor = False
    softmax_floor = False
    comb_clamp = 30.0

    def __init__(self, spec):
        super().__init__(spec)
        a, kv = self.arch, self.kv
        self.hc = kv[a + ".hyper_connection.count"]
        self.hc_eps = kv[a + ".hyper_connection.epsilon"]
        self.t_s = kv[a + ".hyper_connection.sinkhorn_iterations"]
        # an absent or zero gating key is the soft-max
        if kv.get(a + ".expert_gating_func", 0) == 0:
            self.gating = 1

    @staticmethod
    def post(S, y, gates):
        post, M = gates
        # new stream i = post[i] y + sum_j P[j, i] S[j], P[j, i] = M[i, j]
        return post[:, None] * y[None, :] + M @ S

    def layer_xing(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        a, gates = self.pre(S, p + "hc_attn")
        S = self.post(S, self.attn_latent(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos), gates)
        f, gates = self.pre(S, p + "hc_ffn")
        return self.post(S, self.ffn_block(il, lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]), gates)

    def step(self, x, pos, deep=None):
        E, hc = self.n_embd, self.hc
        S = np.tile(x, (hc, 1)) if x.shape[0] == E else x.reshape(hc, E)
        for il in range(self.start, self.end):
            S = self.layer_xing(il, S, pos)
        return S.reshape(-1)

    def norm(self, x):
        S = x.reshape(self.hc, self.n_embd)
        return lf.rms_norm(self.reduce(S, [1.0 / self.hc] * self.hc), self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        return self.mm(w, self.norm(x))


def make(spec):
    m = Xing40(spec)
    m.mtp_offset = spec.get("mtp_offset", 0)
    return m
