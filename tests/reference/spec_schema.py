#!/usr/bin/env python3
"""A checker of model spec documents, the reference for the C++ validator.

    spec_schema.py check LABEL FILE   one verdict per line of FILE (one JSON
                                      document per line): "valid", or
                                      "invalid" and the hex of each message
                                      that could be the first violation

A message is "<location>: <reason>", the location built from LABEL. Objects
whose keys are free names (capabilities, roots, resource groups) have no
fixed visiting order, so when several of their entries are wrong each
entry's first violation is a possible answer; everything else is checked in
a fixed order and has exactly one.

The parser side mirrors the engine's reader: text nested deeper than 64
arrays and objects is refused with the byte of the bracket that goes too
deep, strings end at their first NUL, and numbers are doubles.
"""

import json
import math
import sys

MAX_DEPTH = 64

CATEGORIES = {"asr", "tts", "voice_conversion", "audio_generation", "audio_tools", "speech_analysis", "community"}
STATUSES = {"supported", "community", "experimental", "wip", "unsupported"}
TASKS = {"vad", "asr", "diar", "sep", "music", "sfx", "edit", "audio_generation", "tts", "clone", "vc", "s2s",
         "align", "design", "speaker", "svc", "midi"}
MODES = {"offline", "streaming"}
RUNTIME_TAGS = {"gguf", "stream", "server", "cuda", "vulkan", "metal", "cpu"}
UI_TAGS = {"ASR", "TTS", "Clone", "VC", "Align", "VAD", "Diar", "Codec", "Sep", "Music", "SFX", "Edit", "Design",
           "MIDI", "GGUF", "Stream"}
SOURCE_FORMATS = {"safetensors", "gguf", "onnx", "dade", "pytorch"}
PRECISIONS = {"native", "orig", "f32", "f16", "bf16", "q8_0", "q6_k", "q5_k_m", "q5_k_s", "q4_k_m", "q4_k_s",
              "q4_k", "q4_0", "q3_k_m", "q3_k_s", "q2_k"}
DEPENDENCY_KINDS = {"model", "bundled_model"}
DEPENDENCY_SCOPES = {"load", "session", "request"}
DOWNLOAD_KINDS = {"huggingface_snapshot", "modelscope_snapshot", "local_snapshot", "converter", "unsupported"}

CAPABILITIES = {
    "asr": {"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"},
    "tts": {"speaker_reference", "voice_design", "emotion_control", "style_control", "multi_speaker", "long_form",
            "built_in_voices"},
    "clone": {"speaker_reference", "emotion_control", "style_control", "multi_speaker", "long_form"},
    "vc": {"speaker_reference", "singing"},
    "s2s": {"speaker_reference", "audio_enhancement"},
    "svc": {"speaker_reference", "singing"},
    "align": {"word_timestamps"},
    "vad": {"speech_segments", "chunk_planning"},
    "diar": {"speaker_turns"},
    "sep": {"stems"},
    "midi": {"note_events", "midi_artifact"},
    "music": {"lyrics", "instrumental", "continuation", "style_control"},
    "sfx": {"prompt_generation"},
    "edit": {"prompt_editing", "inpaint"},
    "design": {"voice_design"},
}

OPTION_TYPES = {"bool", "int", "float", "string", "enum", "path", "audio_path", "string_list", "float_list",
                "path_list", "audio_path_list"}
PRESETS = {
    "best_of_n_language": ["auto", "en", "ja"],
    "perf_mode_flash_attention": ["off", "flash_attention"],
    "text_chunk_mode_full": ["word_budget", "tag_aware", "japanese", "endline"],
    "weight_type_codec_q8": ["native", "f32", "f16", "q8_0"],
    "weight_type_conv": ["native", "f32", "f16"],
    "weight_type_full": ["native", "f32", "f16", "bf16", "q8_0"],
}


def _contracts():
    table = {}
    groups = [
        ({"enum"}, "audio_chunk_mode audio_encoder_weight_type ar_weight_type codec_weight_type "
                   "connector_weight_type conv_weight_type decoder_weight_type matmul_weight_type pitch_extractor "
                   "route sampler sampler_mode text_decoder_weight_type text_chunk_mode tokenizer_weight_type "
                   "voice_id weight_type"),
        ({"float"}, "audio_chunk_duration_sec audio_chunk_seconds audio_chunk_threshold_sec cross_fade_duration_sec "
                    "duration_factor duration_scale edge_fade_duration_sec edge_pad_duration_sec guidance_scale "
                    "length_penalty min_p reference_duration_sec repetition_penalty retrieval_blend rms_mix_rate "
                    "spatio_temporal_guidance_scale target_duration_sec temperature text_temperature text_top_p "
                    "top_p unvoiced_protection"),
        ({"int"}, "audio_pad_duration_sec batch_size max_new_tokens max_tokens num_beams num_inference_steps "
                  "output_sample_rate pitch_filter_radius repetition_window seed semitone_shift speaker_id "
                  "split_center_sec split_query_sec split_threshold_sec text_chunk_size text_top_k top_k "
                  "voice_cache_slots"),
        ({"string"}, "context guidance_rescale language lyrics negative_prompt reference_language reference_text "
                     "target_text"),
        ({"bool"}, "do_sample mem_saver return_timestamps"),
        ({"float", "float_list"}, "duration_sec duration_seconds"),
        ({"string_list"}, "phonemes"),
        ({"path"}, "pitch_path retrieval_index_path voice_model_path"),
        ({"audio_path"}, "source_audio target_voice"),
    ]
    for types, names in groups:
        for name in names.split():
            table[name] = types
    assert len(table) == 77
    return table


CONTRACTS = _contracts()


class SpecError(Exception):
    """The possible first violations, each a "<location>: <reason>" text."""

    def __init__(self, alternatives):
        super().__init__(alternatives[0])
        self.alternatives = alternatives


def fail(location, message):
    raise SpecError([location + ": " + message])


def any_order(entries, check):
    """Checks the entries of a free-key object: any failing entry may be the
    one reported first."""
    found = []
    for key, value in entries:
        try:
            check(key, value)
        except SpecError as e:
            found.extend(e.alternatives)
    if found:
        raise SpecError(found)


def is_obj(v):
    return isinstance(v, dict)


def is_arr(v):
    return isinstance(v, list)


def is_str(v):
    return isinstance(v, str)


def is_bool(v):
    return isinstance(v, bool)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def as_double(v):
    try:
        return float(v)
    except OverflowError:
        return math.inf if v > 0 else -math.inf


def field(obj, key, location):
    if not is_obj(obj) or key not in obj:
        fail(location, "missing required field '%s'" % key)
    return obj[key]


def string(v, location):
    if not is_str(v) or v == "":
        fail(location, "expected non-empty string")
    return v


def member_string(obj, key, location):
    return string(field(obj, key, location), location + "." + key)


def optional_member_string(obj, key, location):
    if key in obj:
        string(obj[key], location + "." + key)


def enum(value, vocabulary, location, label):
    if value not in vocabulary:
        fail(location, "unknown %s '%s'" % (label, value))


def string_array(v, vocabulary, location, label):
    if not is_arr(v):
        fail(location, "expected array")
    for i, item in enumerate(v):
        at = "%s[%d]" % (location, i)
        string(item, at)
        if vocabulary is not None:
            enum(item, vocabulary, at, label)


def string_set(v, vocabulary, location, label):
    string_array(v, vocabulary, location, label)
    if not v:
        fail(location, label + " array must not be empty")
    seen = set()
    for i, item in enumerate(v):
        if item in seen:
            fail("%s[%d]" % (location, i), "duplicate %s '%s'" % (label, item))
        seen.add(item)
    return seen


# ------------------------------------------------------------ downloads, sources

def check_download(w_value, w):
    if not is_obj(w_value):
        fail(w, "expected object")
    kind = member_string(w_value, "kind", w)
    enum(kind, DOWNLOAD_KINDS, w + ".kind", "download kind")
    if kind in ("huggingface_snapshot", "modelscope_snapshot"):
        member_string(w_value, "repo", w)
        optional_member_string(w_value, "revision", w)
        for key in ("include", "exclude"):
            if key in w_value:
                string_array(w_value[key], None, w + "." + key, "")
        optional_member_string(w_value, "strip_prefix", w)
        if "gated" in w_value and not is_bool(w_value["gated"]):
            fail(w + ".gated", "expected bool")
    elif kind == "local_snapshot":
        member_string(w_value, "path", w)
        if "include" in w_value:
            string_array(w_value["include"], None, w + ".include", "")
    elif kind == "converter":
        member_string(w_value, "converter", w)
        member_string(w_value, "description", w)
    else:
        member_string(w_value, "reason", w)


def reference_root(reference, location):
    colon = reference.find(":")
    if colon <= 0:
        fail(location, "invalid resource reference '%s'" % reference)
    return reference[:colon]


def check_source(s_value, s):
    if not is_obj(s_value):
        fail(s, "expected object")
    enum(member_string(s_value, "format", s), SOURCE_FORMATS, s + ".format", "format")
    roots = field(s_value, "roots", s)
    if not is_obj(roots):
        fail(s + ".roots", "expected object")

    def check_root(key, value):
        if key == "":
            fail(s + ".roots", "root id must not be empty")
        string(value, s + ".roots." + key)

    any_order(roots.items(), check_root)
    for group in ("files", "optional_files", "tensors", "optional_tensors"):
        if group not in s_value:
            continue
        g = s + "." + group
        resources = s_value[group]
        if not is_obj(resources):
            fail(g, "expected object")

        def check_resource(key, value, g=g):
            if key == "":
                fail(g, "resource id must not be empty")
            r = g + "." + key
            if is_str(value):
                root = reference_root(value, r)
            elif is_obj(value):
                reference = member_string(value, "source", r)
                root = reference_root(reference, r + ".source")
                optional_member_string(value, "prefix", r)
            else:
                fail(r, "expected object")
            if root not in roots:
                fail(r, "unknown root '%s'" % root)

        any_order(resources.items(), check_resource)


def check_sources(doc, root):
    sources = field(doc, "sources", root)
    if not is_arr(sources):
        fail(root + ".sources", "expected array")
    for i, s in enumerate(sources):
        check_source(s, "%s.sources[%d]" % (root, i))


# ------------------------------------------------------------------- options

def request_name(name, family, location):
    if "." not in name:
        return
    prefix = family + "."
    if name.startswith(prefix) and len(name) > len(prefix):
        return
    fail(location, "dotted request option '%s' must use namespace %s.<name>" % (name, family))


def check_option(decl, family, scope, p):
    if not is_obj(decl):
        fail(p, "expected object")
    name = member_string(decl, "name", p)
    if scope != "request":
        if "." in name:
            fail(p + ".name", "%s option must be local; the public key is derived as %s.<name>" % (scope, family))
    else:
        request_name(name, family, p + ".name")
    kind = member_string(decl, "type", p)
    if kind not in OPTION_TYPES:
        fail(p + ".type", "unknown option type '%s'" % kind)
    if name in CONTRACTS and kind not in CONTRACTS[name]:
        fail(p + ".type", "shared option '%s' must use its registered type" % name)
    has_preset = "preset" in decl
    has_values = "values" in decl
    if has_preset:
        preset = string(decl["preset"], p + ".preset")
        if kind != "enum":
            fail(p + ".preset", "presets are allowed only for enum options")
        if preset not in PRESETS:
            fail(p + ".preset", "unknown option preset '%s'" % preset)
        if has_values:
            fail(p + ".values", "enum options must use either preset or values, not both")
    if kind == "enum":
        if not has_preset and not has_values:
            fail(p + ".values", "enum option requires values or preset")
        if has_values:
            values = decl["values"]
            if not is_arr(values):
                fail(p + ".values", "expected array")
            for i, v in enumerate(values):
                string(v, "%s.values[%d]" % (p, i))
            if not values:
                fail(p + ".values", "enum option values must not be empty")
    elif has_values:
        fail(p + ".values", "values are allowed only for enum options")
    if not is_bool(field(decl, "required", p)):
        fail(p + ".required", "expected bool")
    d = p + ".default"
    if "default" in decl:
        default = decl["default"]
        if default is None:
            fail(d, "use absent default instead of null")
        if kind == "bool" and not is_bool(default):
            fail(d, "expected bool default")
        if kind in ("int", "float") and not is_num(default):
            fail(d, "expected numeric default")
        if kind in ("string", "path", "enum", "audio_path") and not is_str(default):
            fail(d, "expected string default")
        if kind in ("string_list", "float_list", "path_list", "audio_path_list") and not is_arr(default):
            fail(d, "expected array default")
        if kind == "enum":
            if has_preset:
                if default not in PRESETS[decl["preset"]]:
                    fail(d, "default is not in preset values")
            elif default not in decl["values"]:
                fail(d, "default is not in enum values")
    has_min, has_max = "min" in decl, "max" in decl
    if has_min or has_max:
        if kind not in ("int", "float", "float_list"):
            fail(p, "min/max are allowed only for int or float options")
        if has_min and not is_num(decl["min"]):
            fail(p + ".min", "expected numeric min")
        if has_max and not is_num(decl["max"]):
            fail(p + ".max", "expected numeric max")
        if has_min and has_max and as_double(decl["min"]) > as_double(decl["max"]):
            fail(p + ".min", "min must not exceed max")
    if "default" in decl and is_num(decl["default"]):
        value = as_double(decl["default"])
        if has_min and as_double(decl["min"]) > value:
            fail(d, "default is below min")
        if has_max and as_double(decl["max"]) < value:
            fail(d, "default exceeds max")
    member_string(decl, "description", p)


SCOPES = ("request", "session", "load")


def check_options(options, family, at):
    if not is_obj(options):
        fail(at, "expected object")
    for scope in SCOPES:
        items = field(options, scope, at)
        if not is_arr(items):
            fail(at + "." + scope, "expected array")
        for i, decl in enumerate(items):
            check_option(decl, family, scope, "%s.%s[%d]" % (at, scope, i))
    local, public = {}, {}
    for scope in SCOPES:
        local[scope], public[scope] = set(), set()
        for i, decl in enumerate(options[scope]):
            e = "%s.%s[%d]" % (at, scope, i)
            if not is_obj(decl):
                fail(e, "expected object")
            name = member_string(decl, "name", e)
            local[scope].add(name)
            public[scope].add(name if scope == "request" else family + "." + name)
    return local, public


# ---------------------------------------------- capabilities, packages, dependencies

def check_capabilities(caps, tasks, c):
    if not is_obj(caps):
        fail(c, "expected object")

    def check_entry(task, names):
        e = c + "." + task
        if task not in tasks:
            fail(e, "capability key must be one of this model's tasks")
        row = CAPABILITIES.get(task)
        if not row:
            fail(e, "task does not define typed capabilities")
        string_set(names, row, e, "capability")

    any_order(caps.items(), check_entry)


def check_packages(packages, p, defaults_download, experimental):
    if not is_arr(packages):
        fail(p, "expected array")
    ids = set()
    if not packages:
        if experimental:
            return ids
        fail(p, "packages must not be empty unless status is experimental")
    have_default = False
    for i, pkg in enumerate(packages):
        e = "%s[%d]" % (p, i)
        if not is_obj(pkg):
            fail(e, "expected object")
        pid = member_string(pkg, "id", e)
        member_string(pkg, "display_name", e)
        enum(member_string(pkg, "format", e), SOURCE_FORMATS, e + ".format", "format")
        enum(member_string(pkg, "precision", e), PRECISIONS, e + ".precision", "precision")
        member_string(pkg, "target_directory", e)
        files = field(pkg, "files", e)
        string_array(files, None, e + ".files", "file")
        if not files:
            fail(e + ".files", "files must not be empty")
        is_default = False
        if "default" in pkg:
            if not is_bool(pkg["default"]):
                fail(e + ".default", "expected bool")
            is_default = pkg["default"]
        if "download" in pkg:
            check_download(pkg["download"], e + ".download")
        elif not defaults_download:
            fail(e + ".download", "missing package download and package_defaults.download")
        optional_member_string(pkg, "strip_prefix", e)
        optional_member_string(pkg, "description", e)
        if pid in ids:
            fail(e + ".id", "duplicate package id '%s'" % pid)
        ids.add(pid)
        if is_default:
            if have_default:
                fail(e + ".default", "only one package can be default")
            have_default = True
    if not have_default:
        fail(p, "one package must be marked default")
    return ids


def check_dependencies(deps, family, local, public, d):
    if not is_arr(deps):
        fail(d, "expected array")
    for i, dep in enumerate(deps):
        e = "%s[%d]" % (d, i)
        if not is_obj(dep):
            fail(e, "expected object")
        kind = member_string(dep, "kind", e)
        enum(kind, DEPENDENCY_KINDS, e + ".kind", "dependency kind")
        member_string(dep, "family", e)
        scope = member_string(dep, "scope", e)
        enum(scope, DEPENDENCY_SCOPES, e + ".scope", "dependency scope")
        option = member_string(dep, "option", e)
        if "." in option:
            fail(e + ".option", "dependency option must be local; the public key is derived as %s.<option>" % family)
        if option not in local[scope]:
            fail(e + ".option", "dependency option '%s' is not declared in options.%s" % (option, scope))
        required = field(dep, "required", e)
        if not is_bool(required):
            fail(e + ".required", "expected bool")
        if "required_for" in dep:
            fail(e + ".required_for", "use typed required_when conditions")
        if "package" in dep:
            fail(e + ".package", "dependency package hints are not part of the core contract")
        w = e + ".required_when"
        if "required_when" in dep:
            if required:
                fail(w, "required dependencies must not have conditions")
            conditions = dep["required_when"]
            if not is_arr(conditions):
                fail(w, "expected array")
            if not conditions:
                fail(w, "required_when must not be empty")
            for j, cond in enumerate(conditions):
                k = "%s[%d]" % (w, j)
                if not is_obj(cond):
                    fail(k, "expected object")
                cscope = member_string(cond, "scope", k)
                enum(cscope, DEPENDENCY_SCOPES, k + ".scope", "dependency scope")
                key = member_string(cond, "option_key", k)
                request_name(key, family, k + ".option_key")
                if key not in public[cscope]:
                    message = "required_when option_key '%s' is not declared in options.%s" % (key, cscope)
                    if cscope != "request" and key in local[cscope]:
                        message += "; the key must be %s.%s" % (family, key)
                    fail(k + ".option_key", message)
                equals = field(cond, "equals", k)
                if not (is_bool(equals) or is_num(equals) or is_str(equals)):
                    fail(k + ".equals", "expected bool, number, or string")
                if equals == "":
                    fail(k + ".equals", "expected non-empty string")
        elif not required:
            fail(w, "optional dependencies require typed conditions")
        if kind == "bundled_model":
            member_string(dep, "path", e)


# ------------------------------------------------------------------ document

def check_ui(ui, package_ids, at):
    if not is_obj(ui):
        fail(at, "expected object")
    rp = at + ".recommended_package"
    if "recommended_package" in ui:
        pid = string(ui["recommended_package"], rp)
        if pid not in package_ids:
            fail(rp, "unknown package '%s'" % pid)
    elif package_ids:
        fail(rp, "missing required field")
    if "min_vram_gb" in ui and not is_num(ui["min_vram_gb"]):
        fail(at + ".min_vram_gb", "expected number")
    string_array(field(ui, "tags", at), UI_TAGS, at + ".tags", "UI tag")
    string_array(field(ui, "docs", at), None, at + ".docs", "doc path")
    if "summary" in ui:
        string(ui["summary"], at + ".summary")


def check_v1(doc, root):
    family = member_string(doc, "family", root)
    member_string(doc, "display_name", root)
    enum(member_string(doc, "category", root), CATEGORIES, root + ".category", "category")
    status = member_string(doc, "status", root)
    enum(status, STATUSES, root + ".status", "status")
    tasks = string_set(field(doc, "tasks", root), TASKS, root + ".tasks", "task")
    string_set(field(doc, "modes", root), MODES, root + ".modes", "mode")
    string_set(field(doc, "languages", root), None, root + ".languages", "language")
    runtime = field(doc, "runtime", root)
    if not is_obj(runtime):
        fail(root + ".runtime", "expected object")
    string_array(field(runtime, "tags", root + ".runtime"), RUNTIME_TAGS, root + ".runtime.tags", "runtime tag")
    check_capabilities(field(doc, "capabilities", root), tasks, root + ".capabilities")
    local, public = check_options(field(doc, "options", root), family, root + ".options")
    defaults = doc.get("package_defaults")
    defaults_download = "package_defaults" in doc and is_obj(defaults) and "download" in defaults
    if "package_defaults" in doc:
        if not is_obj(defaults):
            fail(root + ".package_defaults", "expected object")
        if defaults_download:
            check_download(defaults["download"], root + ".package_defaults.download")
    ids = check_packages(field(doc, "packages", root), root + ".packages", defaults_download,
                         status == "experimental")
    check_dependencies(field(doc, "dependencies", root), family, local, public, root + ".dependencies")
    check_ui(field(doc, "ui", root), ids, root + ".ui")
    check_sources(doc, root)


def check_document(doc, root):
    if not is_obj(doc):
        fail(root, "expected object")
    if "schema_version" in doc:
        at = root + ".schema_version"
        version = doc["schema_version"]
        if not is_num(version):
            fail(at, "expected 1")
        v = as_double(version)
        if not math.isfinite(v) or v != math.floor(v):
            fail(at, "json number is not an integer")
        if v != 1.0:
            fail(at, "expected 1")
        check_v1(doc, root)
        return
    member_string(doc, "family", root)
    check_sources(doc, root)


# -------------------------------------------------------------------- reading

def too_deep(data):
    """The byte of the first bracket past MAX_DEPTH outside strings, or None."""
    depth, in_string, escaped = 0, False, False
    for i, b in enumerate(data):
        if in_string:
            if escaped:
                escaped = False
            elif b == 0x5C:
                escaped = True
            elif b == 0x22:
                in_string = False
        elif b == 0x22:
            in_string = True
        elif b in (0x5B, 0x7B):
            depth += 1
            if depth > MAX_DEPTH:
                return i
        elif b in (0x5D, 0x7D):
            depth -= 1
    return None


def cut_at_nul(v):
    if isinstance(v, str):
        return v.split("\0", 1)[0]
    if isinstance(v, list):
        return [cut_at_nul(x) for x in v]
    if isinstance(v, dict):
        return {cut_at_nul(k): cut_at_nul(x) for k, x in v.items()}
    return v


def verdict(data, label):
    deep = too_deep(data)
    if deep is not None:
        return ["json document nests deeper than %d levels at byte %d" % (MAX_DEPTH, deep)]
    doc = cut_at_nul(json.loads(data.decode("utf-8", "surrogateescape")))
    try:
        check_document(doc, label)
    except SpecError as e:
        return e.alternatives
    return None


def main(argv):
    if len(argv) != 4 or argv[1] != "check":
        sys.stderr.write(__doc__)
        return 2
    label = argv[2]
    out = []
    with open(argv[3], "rb") as f:
        for line in f.read().split(b"\n"):
            if not line:
                continue
            alternatives = verdict(line, label)
            if alternatives is None:
                out.append("valid")
            else:
                out.append(" ".join(["invalid"] + [a.encode("utf-8", "surrogateescape").hex()
                                                   for a in alternatives]))
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
