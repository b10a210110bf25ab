"""The members of a ready reply that vary from run to run (times, the
process footprint, allocator sizes), replaced by "<int>" once checked to be
whole numbers, so that a reply compares with its golden member for member
and in order."""

VOLATILE = {
    ("hostFootprintBytes",), ("hostPeakFootprintBytes",),
    ("loadTimings", "modelLoadMs"), ("loadTimings", "contextInitMs"),
    ("buffers", "hostBytes"), ("buffers", "deviceBytes"),
    ("buffers", "model", "hostBytes"), ("buffers", "context", "hostBytes"), ("buffers", "compute", "hostBytes"),
    ("expertOffload", "hostBytes"), ("mtpBytes",), ("warmup", "ms"),
    # what the graph builders place on the CPU changes with their code
    ("attnInfo", "cpuNodesPrompt"), ("attnInfo", "cpuNodesDecode"), ("attnInfo", "cpuFirstOp"),
    ("expertResidency", "slotMaps"),
}


def mask(value, path=()):
    if isinstance(value, dict):
        return {k: mask(v, path + (k,)) for k, v in value.items()}
    if path in VOLATILE:
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise AssertionError("%s: %r is not a whole number" % (".".join(path), value))
        return "<int>"
    if path == ("cpuOps",):
        if not isinstance(value, str) or len(value) > 1024 + 200:
            raise AssertionError("cpuOps: %r is not a bounded list" % (value,))
        return "<text>"
    if path[:2] == ("warmup", "passMs"):
        return ["<int>" if isinstance(v, int) and v >= 0 else v for v in value]
    return value
