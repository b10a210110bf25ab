"""A chat turn with `corrow` over its frames, for the demo and the tests on
published models: the prompt the model's chat template makes of one
question, and decoding through the worker's top-1 reply (greedy) or
through a chooser of the whole logits row (sampling).

chat_prompt writes the ChatML kind (turns opened by "<|im_start|>ROLE\\n"
and closed by "<|im_end|>\\n") for the tests on ChatML models; a template
that names a default system turn gets it first. Any other template is
refused by name rather than guessed at (scripts/corrow-chat applies every
format the library knows through its chat-template tool).
"""

import array
import re

import frame_client as fc

TURN_OPEN, TURN_CLOSE = "<|im_start|>", "<|im_end|>"


def default_system(template):
    """The system turn a ChatML template puts first when the conversation
    has none (SmolLM2's "You are a helpful AI assistant ..."), or None."""
    if not template or TURN_OPEN not in template:
        return None
    system = re.search(re.escape(TURN_OPEN) + r"system\n(.*?)" + re.escape(TURN_CLOSE), template, re.S)
    if system and "messages[0]['role'] != 'system'" in template:
        return system.group(1)
    return None


def chat_prompt(template, question):
    """The text of one user turn and the opened assistant turn."""
    if not template or TURN_OPEN not in template or TURN_CLOSE not in template:
        raise ValueError("chat template %r: only ChatML templates are applied" % (template or "")[:80])
    out = ""
    system = default_system(template)
    if system is not None:
        out += TURN_OPEN + "system\n" + system + TURN_CLOSE + "\n"
    return out + TURN_OPEN + "user\n" + question + TURN_CLOSE + "\n" + TURN_OPEN + "assistant\n"


def greedy(worker, ids, max_tokens, stop_ids, on_token=None):
    """The ids greedy decoding gives after the prompt ids (the worker's
    sequence begun afresh), ending at a stop id (not returned) or after
    max_tokens; on_token(id) is called as each arrives."""
    return decode(worker, ids, max_tokens, stop_ids, on_token)


def decode(worker, ids, max_tokens, stop_ids, on_token=None, pick=None):
    """As greedy, but when pick is given each token is pick(row), row the
    whole logits row (array of float32) of the last position."""
    reply, _ = worker.request({"type": "begin"})
    if reply["type"] != "began":
        raise RuntimeError("begin: %s" % reply)
    out = []
    pos, run = 0, ids
    while len(out) < max_tokens:
        req = {"type": "run", "kind": "tokens", "nTokens": len(run), "logitsToKeep": 1,
               "positions": list(range(pos, pos + len(run)))}
        if pick is None:
            req["sampleTopK"] = 1
        reply, data = worker.request(req, fc.pack_i32(run))
        if reply["type"] != "result":
            raise RuntimeError("run: %s" % reply)
        pos += len(run)
        if pick is not None:
            tok = pick(array.array("f", data[:4 * reply["width"]]))
        elif reply.get("topK") == 1:
            tok = fc.ints(data[4:8])[0]
        else:  # a row with a NaN comes whole
            raise RuntimeError("run: the logits row holds a NaN")
        if tok in stop_ids:
            break
        out.append(tok)
        if on_token:
            on_token(tok)
        run = [tok]
    return out
