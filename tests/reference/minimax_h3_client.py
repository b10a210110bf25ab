"""MiniMax-H3's staged road from a prompt to a clip with its sound as a host
drives it over halden's frames, in the standard library alone
(frame_client's minimax_h3_stage_clip).

The prompt goes through the text stages in one "encode_stages" (the first
holds the token table, the last answers the text chain's hidden state as
"context"); the refiner stage turns that state, sent as "hidden", into the
refined context the transformer reads. A seeded standard-normal video
latent and sound latent are moved together, for each sigma of the flow
schedule under the video shift, by one "run_stages" over the transformer
stages and an Euler step on each latent (the last stage answers the sound's
velocity on the video's noise level, so both latents take the same step).
"vae_decode" hands the clip over in frames, "avae_decode" decodes the
sound latents into 32 kHz stereo.
"""
import frame_client as fc

# the family's rates and widths: 24 frames a second, 16 pixels a latent
# cell, the transformer's 2 x 2 patch, the latents' 24 video and 32 sound
# channels of two stereo items
FPS, CELL, VIDEO_CHANNELS, SOUND_CHANNELS = 24.0, 16, 24, 32
# the schedule's flow shifts of the video and the sound
VIDEO_SHIFT, AUDIO_SHIFT = 12.0, 3.0


def minimax_h3_sigmas(steps, shift=VIDEO_SHIFT):
    """steps + 1 sigmas of the flow schedule, shift s / ((shift - 1) s + 1)
    for s = 1 - i / steps, each operation in single precision; the last is
    0. A step's timestep is its sigma times 1000."""
    if steps < 1:
        raise ValueError("a schedule of %d steps: one step at least" % steps)
    k = fc._f32(shift)
    out = []
    for i in range(steps):
        s = fc._f32(1.0 - fc._f32(fc._f32(i) / fc._f32(steps)))
        out.append(fc._f32(fc._f32(k * s) / fc._f32(fc._f32(fc._f32(k - 1.0) * s) + 1.0)))
    return out + [0.0]


def frames_of(latent_t):
    """The frames the video decoder makes of latent_t latent frames (one
    image of a single latent frame)."""
    return 1 if latent_t == 1 else 17 * ((latent_t - 2) // 5) + 5


def minimax_h3_stage_clip(worker, text_stages, refiner, dit_stages, vae, avae, prompt, width, height, latent_t,
                          n_sound, seed, steps=3, on_frame=None):
    """Generates a clip with its sound on loaded MiniMax-H3 stages as the
    host does: text_stages (ids in layer order) and refiner encode the
    prompt; a seeded standard-normal video latent [width / 16, height / 16,
    latent_t, 24] (seed) and sound latent [n_sound, 2, 32] (seed + 1) move
    through `steps` Euler steps, one "run_stages" over dit_stages (ids in
    block order) each, its timestep 1000 times the sigma; then the video is
    decoded in frames and the sound into a stereo waveform. Every reply is
    checked against its request before it is used, and every frame read
    goes to on_frame; an error reply or a reply that does not fit raises
    StageError naming the verb. Returns {"width", "height", "channels",
    "frames" (one bytes object per frame, rows from the top), "sampleRate",
    "waveform" (one list of floats per channel), "latent" and "sound" (the
    starts), "context" (the refined context's values and shape), "sigmas",
    "timesteps", "replies" (each verb's progress frames and reply, in
    order)}."""
    if width % (2 * CELL) or height % (2 * CELL) or width < 1 or height < 1:
        raise ValueError("a %d x %d clip: its sides are whole multiples of %d pixels (the 2 x 2 patch of %d-pixel "
                         "latent cells)" % (width, height, 2 * CELL, CELL))
    if latent_t < 1 or n_sound < 1:
        raise ValueError("%d latent frames and %d sound latents: a clip has at least one of each" %
                         (latent_t, n_sound))
    replies = []
    call = fc.recording_call(worker, replies, on_frame)

    obj, data = call({"type": "encode_stages", "prompt": prompt, "stages": [{"stageId": s} for s in text_stages]})
    hidden, hidden_shape = fc._shaped("encode_stages", obj, data, "context", [None, None])
    got, data = call({"type": "encode_stages", "prompt": prompt, "stages": [
        {"stageId": refiner, "inputs": [{"name": "hidden", "shape": hidden_shape, "byteOffset": 0}]}]},
        fc.pack_f32(hidden))
    context, context_shape = fc._shaped("encode_stages", got, data, "context", [None, hidden_shape[1]])
    n_txt = context_shape[1]

    latent_w, latent_h = width // CELL, height // CELL
    video_shape = [latent_w, latent_h, latent_t, VIDEO_CHANNELS]
    sound_shape = [n_sound, 2, SOUND_CHANNELS]
    n_video, n_audio = fc._count(video_shape), fc._count(sound_shape)
    x = fc.standard_normal(seed, n_video)
    snd = fc.standard_normal(seed + 1, n_audio)
    start, sound_start = list(x), list(snd)
    sigmas = minimax_h3_sigmas(steps)
    timesteps = [fc._f32(fc._f32(s) * fc._f32(1000.0)) for s in sigmas[:steps]]
    for i in range(steps):
        payload = fc.pack_f32(x) + fc.pack_f32(snd) + fc.pack_f32(context)
        sound = {"name": "sound", "shape": sound_shape, "byteOffset": 4 * n_video}
        links = [{"stageId": sid} for sid in dit_stages]
        links[0]["inputs"] = [{"name": "x", "shape": video_shape, "byteOffset": 0}, sound,
                              {"name": "context", "shape": context_shape, "byteOffset": 4 * (n_video + n_audio)}]
        if len(links) > 1:
            links[-1]["inputs"] = [sound]  # the final layer's sound output mixes the carrier back in
        out, got = call({"type": "run_stages", "stages": links, "latentW": latent_w, "latentH": latent_h,
                         "latentT": latent_t, "nSound": n_sound, "nTxt": n_txt, "fps": FPS,
                         "timestep": timesteps[i], "videoShift": VIDEO_SHIFT, "audioShift": AUDIO_SHIFT,
                         "step": i, "steps": steps}, payload)
        reports = out.get("stageResults")
        if not isinstance(reports, list) or [r.get("stageId") for r in reports] != list(dit_stages):
            raise fc.StageError("run_stages answered stageResults %s for the links %s" % (reports, list(dit_stages)))
        v, _ = fc._shaped("run_stages", out, got, "velocity", video_shape)
        vs, _ = fc._shaped("run_stages", out, got, "velocitySound", sound_shape)
        d = sigmas[i + 1] - sigmas[i]
        x = [fc._f32(a + d * b) for a, b in zip(x, v)]
        snd = [fc._f32(a + d * b) for a, b in zip(snd, vs)]

    frames = frames_of(latent_t)
    clip, pixels = call({"type": "vae_decode", "stageId": vae, "shape": video_shape, "latentT": latent_t}, fc.pack_f32(x))
    want = (width, height, 3, frames)
    if clip.get("type") != "stage_result" or tuple(clip.get(k) for k in ("width", "height", "channels",
                                                                          "frames")) != want:
        raise fc.StageError("vae_decode answered %s for %d frames of %d x %d" % (clip.get("_text"), frames, width,
                                                                               height))
    frame_bytes = width * height * 3
    if len(pixels) != frames * frame_bytes:
        raise fc.StageError("vae_decode answered %d bytes for %d frames of %d" % (len(pixels), frames,
                                                                                 frame_bytes))
    wave, samples = call({"type": "avae_decode", "stageId": avae, "shape": sound_shape}, fc.pack_f32(snd))
    values, (per, channels) = fc._shaped("avae_decode", wave, samples, "waveform", [800 * n_sound, 2])
    if wave.get("sampleRate") != 32000:
        raise fc.StageError("avae_decode answered %s Hz; MiniMax-H3's sound is 32000 Hz" % wave.get("sampleRate"))
    return {"width": width, "height": height, "channels": 3,
            "frames": [pixels[k * frame_bytes:(k + 1) * frame_bytes] for k in range(frames)],
            "sampleRate": wave["sampleRate"], "waveform": [values[c * per:(c + 1) * per] for c in range(channels)],
            "latent": start, "sound": sound_start, "context": (context, context_shape), "sigmas": sigmas,
            "timesteps": timesteps, "replies": replies}
