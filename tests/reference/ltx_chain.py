"""The staged LTX-2.5 road in numpy: what the host and halden's stages
compute together, from the stage files alone.

  prompt        the independent Gemma tokenizer's ids (bpe_tokenizer_ref),
                left-padded to 1024 rows behind a BOS, and the text mask
  text          the numpy Gemma decoder (llm_decoder_ref) over each range
                file, every state RMS-normalised in double, each range's
                slice of the projection as one product, the biases
  connectors    registers after the prompt's tokens and 8 blocks of the
                attention and feed-forward of ltxv_reference.py, rotary
                angles in double, a final RMS norm
  sigmas        LTX-2's schedule for the clip's latent tokens
                (schedule_reference.py), the timestep of a step its sigma
  velocity      the numpy transformer (ltxv_reference.py) over the block
                files together
  euler         the host's loop on both latents: x <- x + (sigma_next -
                sigma) * velocity, rounded to single precision
  decode        the numpy LTX video decoder (ltx_vae_reference.py), streamed
                one latent frame a tile as the host asks the worker (or
                whole), (x + 1) / 2 and the picture road's byte rule: 0 at or below 0, 255
                at or above 1, else the integer part of v * 255 + 0.5 in
                single precision; the numpy audio decoder, vocoder and
                bandwidth extension (ltx_audio_reference.py), 16-bit
                samples rounded to the nearest, clamped

Every weight file is read through a table that records the names the
references take, so a test can hold a fixture set to what they read.
Arrays are numpy's, outermost first: a video latent (128, F, H, W), a sound
latent (8, T, 16), a context (tokens, width), frames (F, H, W, 3) of uint8,
sound (2, S) of 16-bit samples.
"""

import json
import math
import os
import struct
import sys

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "durora-vodizodaz.ara", "tests", "reference"))

import bpe_tokenizer_ref  # noqa: E402
import flux_reference as fref  # noqa: E402
import llm_decoder_ref  # noqa: E402
import ltx_audio_reference as aref  # noqa: E402
import ltx_vae_reference as vref  # noqa: E402
import ltxv_reference as lref  # noqa: E402
import schedule_reference as sref  # noqa: E402

ROWS, REGISTERS = 1024, 128
BLOCKED = np.float64(np.finfo(np.float32).max) / 4
F32 = np.float32


class Read(dict):
    """A weight table that remembers each name taken from it."""

    def __init__(self, tensors):
        super().__init__(tensors)
        self.taken = set()

    def __getitem__(self, name):
        self.taken.add(name)
        return super().__getitem__(name)

    def get(self, name, default=None):
        if name in self:
            self.taken.add(name)
        return super().get(name, default)


# -- the prompt and the text stages --

def gemma_config(begin, end, width=64, heads=2, head_dim=32):
    """Gemma 4's configuration at a fixture's widths: the head layout the
    stored shapes give, everything else the architecture's own."""
    return {
        "arch": "gemma4_12b", "prefix": "text_encoders.llm", "hidden_size": width, "num_heads": heads,
        "num_kv_heads": heads, "head_dim": head_dim, "rms_norm_eps": 1e-6, "norm_add_one": False, "qk_norm": True,
        "embed_scale": True, "gelu": True, "sliding_windows": [1024] * 5 + [0], "global_head_dim": width,
        "global_num_kv_heads": 1, "global_partial_rotary_factor": 0.25, "partial_rotary_factor": 1.0,
        "k_eq_v": True, "v_norm": True, "use_layer_scalar": True, "unit_attention_scale": True,
        "fused_qkv": False, "bidirectional": False, "rope_thetas": [1e6, 1e4], "rope_scales": [1.0, 1.0],
        "final_norm": True, "spatial_merge_size": 2, "num_layers": 48, "layer_begin": begin, "layer_end": end,
        "owns_embed": begin == 0, "owns_norm": end == 48, "num_experts": 0, "num_experts_per_tok": 0,
        "first_dense_layers": 0, "num_expert_groups": 0, "topk_expert_groups": 0, "routed_scaling_factor": 1.0,
        "linear_attn_layers": [], "linear_head_dim": 128, "linear_num_key_heads": 16,
        "linear_num_value_heads": 32, "linear_conv_kernel": 4, "linear_attn_converted": False,
    }


def prompt_ids(data_dir, prompt):
    """(the 1024 ids: pads, BOS, the prompt's; the valid count)."""
    ids = bpe_tokenizer_ref.gemma_encoder(data_dir)(prompt)
    valid = len(ids) + 1
    return [0] * (ROWS - valid) + [2] + ids, valid


def text_mask(valid):
    pad = np.arange(ROWS) < ROWS - valid
    later = np.arange(ROWS)[None, :] > np.arange(ROWS)[:, None]
    return -BLOCKED * pad[None, :] - BLOCKED * later


def normalised(hidden, valid, width):
    """[T, S * width] states -> [valid, S, width], each state of each valid
    token RMS-normalised in double."""
    T, n = hidden.shape
    h = hidden[T - valid:].reshape(valid, n // width, width)
    return h / np.sqrt(np.mean(h * h, axis=2, keepdims=True) + 1e-6)


def gemma_states(ranges, ids, valid, width=64):
    """The states [valid, states * width] of the valid tokens through the
    Gemma layers over the range files ((begin, end, path) in layer order),
    each range fed the last state of the one before; one array per range.
    Only the valid rows are run, at their places in the padded prompt: the
    mask hides every padding key from them, so no padding row changes a
    valid one (whose softmax gives those keys an exact 0), and no caller
    reads the padding rows' own states."""
    if not 0 < valid <= ROWS:
        raise ValueError("a prompt of %d tokens with its BOS: the text stages take 1 to %d" % (valid, ROWS))
    pad = ROWS - valid
    mask = text_mask(valid)[pad:, pad:]
    places = list(range(pad, ROWS))
    states, hidden = [], None
    for begin, end, path in ranges:
        cfg = gemma_config(begin, end, width)
        model = llm_decoder_ref.Model(cfg, read_safetensors(path))
        run = {"name": "r", "ids": ids[pad:], "all": True, "mask": mask, "position_ids": places}
        if hidden is not None:
            run["hidden_in"] = {"shape": [width, valid], "values": hidden.ravel()}
        out = llm_decoder_ref.run(model, cfg, run)
        states.append(out)
        hidden = out[:, -width:]
    return states


def sliced_context(ranges, states, valid, width=64):
    """The context [valid, video + audio]: each range's normalised states
    (feature-major, as its file's slice stores them) through its slice of
    the projection, scaled by sqrt(out / width), summed, plus the biases
    the last range holds."""
    P = "text_embedding_projection."
    out = None
    for (_, _, path), s in zip(ranges, states):
        W = read_safetensors(path)
        x = normalised(s, valid, width)
        x = x.transpose(0, 2, 1).reshape(valid, -1)
        part = []
        for kind in ("video", "audio"):
            w = W[P + kind + "_aggregate_embed.weight"]
            scale = np.float64(np.sqrt(F32(w.shape[0]) / F32(width)))
            y = (x * scale) @ w.T
            if P + kind + "_aggregate_embed.bias" in W:
                y = y + W[P + kind + "_aggregate_embed.bias"]
            part.append(y)
        y = np.concatenate(part, axis=1)
        out = y if out is None else out + y
    return out


def connector_angles(dim, n):
    F = dim // 2
    k = np.arange(F, dtype=np.float64)
    freq = np.exp(k / (F - 1) * math.log(10000.0)) * (math.pi / 2)
    p = np.arange(n, dtype=np.float64) / 2048.0 - 1.0
    return (p[:, None] * freq[None, :]).astype(F32)


def connector(weights, name, x, heads=2, blocks=8):
    """[T, dim] text tokens -> [1024, dim] after the registers and the
    blocks."""
    W = fref.Weights(weights, "model.diffusion_model." + name + ".")
    model = lref.Model.__new__(lref.Model)
    model.W = W
    T, dim = x.shape
    reg = W.get("learnable_registers").reshape(REGISTERS, dim)
    x = np.concatenate([x, reg[np.arange(T, ROWS) % REGISTERS]], axis=0)
    ang = connector_angles(dim, ROWS)
    for i in range(blocks):
        b = "transformer_1d_blocks.%d." % i
        x = x + model.attention(b + "attn1", fref.rms(x, 1.0, 1e-6), None, heads, ang)
        x = x + model.ff(b + "ff", fref.rms(x, 1.0, 1e-6))
    return fref.rms(x, 1.0, 1e-6)


class Union(dict):
    """Several weight tables read as one; each name is taken from the
    table that holds it."""

    def __init__(self, tables):
        super().__init__()
        for t in tables:
            for name in t:
                super().__setitem__(name, t)

    def __getitem__(self, name):
        return super().__getitem__(name)[name]

    def get(self, name, default=None):
        return self[name] if name in self else default


# -- the weight files --

_TABLES = {}
_WEIGHTS = {}  # the numpy video decoder's weights, by path


def _table(path, load):
    if path not in _TABLES:
        _TABLES[path] = Read(load(path))
    return _TABLES[path]


def read_safetensors(path):
    return _table(("llm", path), lambda p: llm_decoder_ref.read_safetensors(p[1]))


def load_tensors(path):
    return _table(("flux", path), lambda p: fref.load_tensors(p[1]))


def read_names(path):
    """The tensor names a safetensors file's header lists."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        return [k for k in json.loads(f.read(n)) if k != "__metadata__"]


def taken(path):
    """The names the references took from the file so far."""
    out = set()
    for (_, p), t in _TABLES.items():
        if p == path:
            out |= t.taken
    return out


# -- the clip --

def sigmas(steps, tokens):
    return [float(s) for s in sref.ltx2(tokens, True)(steps, None, None, None)]


def sound_frames(frames, fps):
    return int(math.ceil(F32(F32(frames) / F32(fps)) * F32(25.0)))


def to_bytes(video):
    """(3, F, H, W) floats in [0, 1] -> (F, H, W, 3) uint8 by the byte rule."""
    v = np.asarray(video, np.float32)
    b = np.floor(v * np.float32(255.0) + np.float32(0.5)).astype(np.int64)
    b = np.where(v <= 0, 0, np.where(v >= 1, 255, b))
    return b.astype(np.uint8).transpose(1, 2, 3, 0)


def pcm16(sound):
    return np.clip(np.round(sound * 32767.0), -32768, 32767).astype(np.int64)


class Chain:
    """The road over one stage directory holding the fixture writer's
    "ltx-2.5" set."""

    GEMMA = [(0, 16), (16, 32), (32, 48)]

    def __init__(self, stage_dir, data_dir, width=64, video=64):
        self.dir, self.data_dir, self.width, self.video = stage_dir, data_dir, width, video

    def path(self, name):
        return os.path.join(self.dir, name)

    def contexts(self, prompt):
        """(ids, video context [1024, video], audio context [1024, audio])."""
        ids, valid = prompt_ids(self.data_dir, prompt)
        ranges = [(b, e, self.path("ltx-2.5-gemma-%d-%d.safetensors" % (b, e))) for b, e in self.GEMMA]
        context = sliced_context(ranges, gemma_states(ranges, ids, valid, self.width), valid, self.width)
        video = connector(load_tensors(self.path("ltx-2.5-video-connector.safetensors")),
                          "video_embeddings_connector", context[:, :self.video])
        audio = connector(load_tensors(self.path("ltx-2.5-audio-connector.safetensors")),
                          "audio_embeddings_connector", context[:, self.video:])
        return ids, video, audio

    def transformer(self):
        files = [load_tensors(self.path(n)) for n in ("ltx-2.5-dit-0-24.safetensors", "ltx-2.5-dit-24-48.safetensors")]
        return lref.Model(fref.Weights(Union(files), lref.PREFIX), 48)

    def euler(self, x, snd, video_ctx, audio_ctx, steps, fps):
        """The latents after the loop, from the starting noise."""
        model = self.transformer()
        _, F, H, W = x.shape
        s = sigmas(steps, F * H * W)
        for i in range(steps):
            v, vs = model.forward(x, snd, video_ctx, audio_ctx, s[i], fps=fps)
            d = s[i + 1] - s[i]
            x = (x.astype(np.float64) + d * v).astype(np.float32)
            snd = (snd.astype(np.float64) + d * vs).astype(np.float32)
        return x, snd

    def decode(self, x, streamed=True):
        path = self.path("ltx-2.5-vae.safetensors")
        with open(path + ".json") as f:
            cfg = json.load(f)
        w = _WEIGHTS.get(path)
        if w is None:
            w = _WEIGHTS[path] = vref.Weights(path, cfg["prefix"])
            w.t = _table(("vae", path), lambda p: w.t)
        decode = vref.decode_streamed if streamed else vref.decode
        return to_bytes((decode(w, cfg, x.astype(np.float64)) + 1.0) / 2.0)

    def sound(self, snd):
        w = _table(("avae", self.path("ltx-2.5-avae.safetensors")), lambda p: aref.load(p[1]))
        mel = aref.decoder(w, snd.astype(np.float64))
        wave = aref.vocoder(w, "vocoder.vocoder.", mel, (5, 2, 2, 2, 2, 2), True)
        return pcm16(aref.extend(w, wave))
