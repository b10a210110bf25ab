"""Forward passes over published checkpoints' own safetensors, in numpy and
float64, written from the models' definitions and sharing nothing with the
converter or the runtime: the reference of the hub tests on BERT sentence
encoders, T5 encoder-decoders and GPT-2.

Bert(folder).rows(ids): the last layer's hidden rows of one sequence. The
token, position and type-0 rows summed and layer-normed; per layer the
query, key and value projections with their biases, soft-max attention
over every row scaled by 1/sqrt(head size), the output projection added
back and layer-normed, GELU (the error-function form) of the intermediate
projection, the output projection added back and layer-normed.

sentence_embedding(rows): the mean of the rows (every row is inside the
attention mask of a lone sentence), divided by its length.

T5(folder).greedy(ids, steps, eos): the encoder over the prompt, then greedy
decoder steps from the start token to an end token. Relative positions
r = key - query fall into buckets: both ways n = |r| over half the
buckets, plus half for r > 0; causal n = max(-r, 0) over all of them;
below half of that range the bucket is n, else
half + floor(ln(n / half) / ln(max_distance / half) * (range - half)),
capped at range - 1. The first layer's table gives every layer's bias;
scores are not scaled; RMS norms without mean; the feed-forward block
ReLU or gated (the tanh form of GELU, as "gelu_new" is); the head scaled
by d_model^-1/2 when it is the shared embedding.

Gpt2(folder).logits(ids): pre-norm blocks with biased layer norms, the
fused Conv1D projections stored input-major (x @ W + b), causal attention,
the tanh form of GELU, the final norm and the head tied to the token rows;
greedy(ids, steps) runs the same pass one token at a time over the cached
keys and values.
"""

import json
import math
import os

import numpy as np

import safetensors_ref


def weights(folder):
    out = {}
    _, _, tensors = safetensors_ref.read_file(os.path.join(folder, "model.safetensors"))
    for key, (dtype, dims, _, _, data) in tensors.items():
        if dtype == "F32":
            a = np.frombuffer(data, dtype="<f4")
        elif dtype == "F16":
            a = np.frombuffer(data, dtype="<f2")
        elif dtype == "BF16":
            a = (np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            continue
        out[key.decode("utf-8")] = a.astype(np.float64).reshape(dims)
    return out


def config(folder):
    with open(os.path.join(folder, "config.json")) as f:
        return json.load(f)


def layer_norm(x, w, b, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


_erf = np.frompyfunc(math.erf, 1, 1)


def gelu_erf(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)).astype(np.float64))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def heads(x, n_head):
    # [rows, n_head * d] -> [n_head, rows, d]
    return x.reshape(x.shape[0], n_head, -1).transpose(1, 0, 2)


def merge(x):
    return x.transpose(1, 0, 2).reshape(x.shape[1], -1)


# ---------------------------------------------------------------------------
# BERT
# ---------------------------------------------------------------------------

class Bert:
    def __init__(self, folder):
        self.cfg = config(folder)
        w = weights(folder)
        self.w = {k[5:] if k.startswith("bert.") else k: v for k, v in w.items()}

    def rows(self, ids, gelu=None):
        # gelu: the checkpoint's error-function form unless another is given
        gelu = gelu or gelu_erf
        w, cfg = self.w, self.cfg
        eps = cfg.get("layer_norm_eps", 1e-12)
        n_head = cfg["num_attention_heads"]
        n = len(ids)
        x = (w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
             + w["embeddings.token_type_embeddings.weight"][0])
        x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)

        def lin(name, v):
            return v @ w[name + ".weight"].T + w[name + ".bias"]

        for il in range(cfg["num_hidden_layers"]):
            p = "encoder.layer.%d." % il
            q = heads(lin(p + "attention.self.query", x), n_head)
            k = heads(lin(p + "attention.self.key", x), n_head)
            v = heads(lin(p + "attention.self.value", x), n_head)
            a = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(q.shape[-1])) @ v
            x = layer_norm(x + lin(p + "attention.output.dense", merge(a)),
                           w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
            h = gelu(lin(p + "intermediate.dense", x))
            x = layer_norm(x + lin(p + "output.dense", h), w[p + "output.LayerNorm.weight"],
                           w[p + "output.LayerNorm.bias"], eps)
        return x


def sentence_embedding(rows):
    m = rows.mean(0)
    return m / np.linalg.norm(m)


# ---------------------------------------------------------------------------
# T5
# ---------------------------------------------------------------------------

def t5_bucket(rel, bidirectional, n_buckets, max_distance):
    out = np.zeros_like(rel)
    if bidirectional:
        n_buckets //= 2
        out += (rel > 0) * n_buckets
        n = np.abs(rel)
    else:
        n = np.maximum(-rel, 0)
    exact = n_buckets // 2
    with np.errstate(divide="ignore"):
        large = exact + (np.log(np.maximum(n, 1) / exact) / math.log(max_distance / exact)
                         * (n_buckets - exact)).astype(np.int64)
    large = np.minimum(large, n_buckets - 1)
    return out + np.where(n < exact, n, large)


class T5:
    def __init__(self, folder):
        self.cfg = config(folder)
        self.w = weights(folder)

    def rms(self, x, name):
        eps = self.cfg.get("layer_norm_epsilon", 1e-6)
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * self.w[name]

    def bias(self, table, nq, nk, bidirectional):
        cfg = self.cfg
        rel = np.arange(nk)[None, :] - np.arange(nq)[:, None]
        b = t5_bucket(rel, bidirectional, cfg["relative_attention_num_buckets"],
                      cfg.get("relative_attention_max_distance", 128))
        return self.w[table][b].transpose(2, 0, 1)  # [head, q, k]

    def attend(self, p, xq, xkv, bias, mask=None):
        w, n_head = self.w, self.cfg["num_heads"]
        q = heads(xq @ w[p + ".q.weight"].T, n_head)
        k = heads(xkv @ w[p + ".k.weight"].T, n_head)
        v = heads(xkv @ w[p + ".v.weight"].T, n_head)
        s = q @ k.transpose(0, 2, 1)
        if bias is not None:
            s = s + bias
        if mask is not None:
            s = np.where(mask, s, -np.inf)
        return merge(softmax(s) @ v) @ w[p + ".o.weight"].T

    def ffn(self, p, x):
        w = self.w
        if self.cfg.get("feed_forward_proj", "relu") == "gated-gelu":
            h = gelu_tanh(x @ w[p + ".wi_0.weight"].T) * (x @ w[p + ".wi_1.weight"].T)
        else:
            h = np.maximum(x @ w[p + ".wi.weight"].T, 0.0)
        return h @ w[p + ".wo.weight"].T

    def encode(self, ids):
        w, cfg = self.w, self.cfg
        x = w["shared.weight"][ids]
        bias = self.bias("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", len(ids), len(ids),
                         True)
        for il in range(cfg["num_layers"]):
            p = "encoder.block.%d.layer." % il
            h = self.rms(x, p + "0.layer_norm.weight")
            x = x + self.attend(p + "0.SelfAttention", h, h, bias)
            x = x + self.ffn(p + "1.DenseReluDense", self.rms(x, p + "1.layer_norm.weight"))
        return self.rms(x, "encoder.final_layer_norm.weight")

    def decode_logits(self, enc, ids):
        # the last row's logits of the decoder over ids
        w, cfg = self.w, self.cfg
        n = len(ids)
        x = w["shared.weight"][ids]
        bias = self.bias("decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", n, n, False)
        mask = np.tril(np.ones((n, n), dtype=bool))[None]
        for il in range(cfg.get("num_decoder_layers") or cfg["num_layers"]):
            p = "decoder.block.%d.layer." % il
            h = self.rms(x, p + "0.layer_norm.weight")
            x = x + self.attend(p + "0.SelfAttention", h, h, bias, mask)
            x = x + self.attend(p + "1.EncDecAttention", self.rms(x, p + "1.layer_norm.weight"), enc, None)
            x = x + self.ffn(p + "2.DenseReluDense", self.rms(x, p + "2.layer_norm.weight"))
        x = self.rms(x[-1:], "decoder.final_layer_norm.weight")[0]
        if cfg.get("tie_word_embeddings", True):
            return (x * cfg["d_model"] ** -0.5) @ w["shared.weight"].T
        return x @ w["lm_head.weight"].T

    def greedy(self, ids, steps, eos, rows=None):
        # rows: a list that receives each step's logits
        enc = self.encode(ids)
        out = [self.cfg.get("decoder_start_token_id", 0)]
        for _ in range(steps):
            logits = self.decode_logits(enc, out)
            if rows is not None:
                rows.append(logits)
            t = int(np.argmax(logits))
            out.append(t)
            if t == eos:
                break
        return out[1:]


# ---------------------------------------------------------------------------
# GPT-2
# ---------------------------------------------------------------------------

class Gpt2:
    def __init__(self, folder):
        self.cfg = config(folder)
        w = weights(folder)
        self.w = {k[12:] if k.startswith("transformer.") else k: v for k, v in w.items()}

    def logits(self, ids, last=False, cache=None):
        # every row's logits, or only the last row's; cache: per layer the
        # keys and values of the positions before ids, extended in place
        w, cfg = self.w, self.cfg
        eps = cfg.get("layer_norm_epsilon", 1e-5)
        n_head = cfg["n_head"]
        cache = cache if cache is not None else [[None, None] for _ in range(cfg["n_layer"])]
        start = 0 if cache[0][0] is None else cache[0][0].shape[1]
        n = len(ids)
        x = w["wte.weight"][ids] + w["wpe.weight"][start:start + n]
        # row i sees the cached positions and its own prompt rows up to i
        mask = (np.arange(start + n)[None, :] <= start + np.arange(n)[:, None])[None]
        for il in range(cfg["n_layer"]):
            p = "h.%d." % il
            h = layer_norm(x, w[p + "ln_1.weight"], w[p + "ln_1.bias"], eps)
            qkv = h @ w[p + "attn.c_attn.weight"] + w[p + "attn.c_attn.bias"]
            q, k, v = (heads(t, n_head) for t in np.split(qkv, 3, axis=1))
            if cache[il][0] is not None:
                k = np.concatenate([cache[il][0], k], axis=1)
                v = np.concatenate([cache[il][1], v], axis=1)
            cache[il] = [k, v]
            s = np.where(mask, q @ k.transpose(0, 2, 1) / math.sqrt(q.shape[-1]), -np.inf)
            x = x + merge(softmax(s) @ v) @ w[p + "attn.c_proj.weight"] + w[p + "attn.c_proj.bias"]
            h = layer_norm(x, w[p + "ln_2.weight"], w[p + "ln_2.bias"], eps)
            h = gelu_tanh(h @ w[p + "mlp.c_fc.weight"] + w[p + "mlp.c_fc.bias"])
            x = x + h @ w[p + "mlp.c_proj.weight"] + w[p + "mlp.c_proj.bias"]
        x = layer_norm(x[-1:] if last else x, w["ln_f.weight"], w["ln_f.bias"], eps)
        return x @ w["wte.weight"].T

    def greedy(self, ids, steps):
        cache = [[None, None] for _ in range(self.cfg["n_layer"])]
        out = []
        run = list(ids)
        for _ in range(steps):
            t = int(np.argmax(self.logits(run, True, cache)[-1]))
            out.append(t)
            run = [t]
        return out
