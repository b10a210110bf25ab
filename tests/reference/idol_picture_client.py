"""IDOL's road from a picture to 3-D Gaussians as a host drives it over
halden's frames, in the standard library alone (frame_client's
idol_picture_to_gaussians).

The picture (a PNG, read by png_reader) goes as [W, H, 3] in [0, 1] to the
"mat" stage; the picture composed over its matte on a white ground, in
8-bit samples, goes to the "vis" stages (the first takes the picture, each
later one the hop with the patch grid) and to the "vae" stage. The patch
tokens of the vision tower (its class and register tokens dropped) and the
encoder's latent, one position per patch, are joined token by token into
the refiner's [C_vis + C_vae, n] input; frame_client.idol_stage_objects does
the rest (the refiner, the transformer steps, the octree levels, the
Gaussian decoder and the PLY).
"""
import struct

import png_reader


def _f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def picture_planes(width, height, channels, pixels):
    """8-bit interleaved rows (top first) -> [W, H, 3] planes in [0, 1]
    (x fastest, then y, then colour), each sample / 255 in single
    precision; a missing colour is the last one repeated."""
    out = []
    for c in range(3):
        k = min(c, channels - 1)
        out += [_f32(pixels[(y * width + x) * channels + k] / 255.0) for y in range(height) for x in range(width)]
    return out


def compose(planes, alpha, width, height, ground=1.0):
    """The picture over its matte on a plain ground, as 8-bit interleaved
    RGB (round half up)."""
    n = width * height
    out = bytearray(3 * n)
    for c in range(3):
        for i in range(n):
            a = alpha[i]
            v = planes[c * n + i] * a + ground * (1.0 - a)
            out[3 * i + c] = max(0, min(255, int(v * 255.0 + 0.5)))
    return bytes(out)


def idol_picture_to_gaussians(worker, png_path, mat, vis_stages, vae, tr, dit_stages, octree, gaussian, channels,
                              latent_w, latent_h, seed, sigmas, levels, max_split, ply_path, patch=16,
                              on_frame=None):
    """Runs the whole road on loaded stages (the vision tower's patch side
    `patch` must be the encoder's 16, so that its patches are the latent's
    positions; latent_w x latent_h are the object tokens of the transformer);
    returns frame_client.idol_stage_objects' record with "alpha" (the
    matte, [W, H] x fastest), "composed" (the 8-bit RGB the vision and
    encoder stages read), "tokens" (the tower's [C, T] output, flat),
    "latent" (the encoder's, flat) and "features" (the refiner's input, flat
    token-major, and its n). An error reply raises frame_client.StageError."""
    import frame_client as fc

    def call(req, payload=b""):
        return fc.stage_call(worker, req, payload, on_frame)

    def result(req, named):
        descs, payload = fc.stage_inputs_flat(named)
        obj, data = call(dict(req, inputs=descs), payload)
        return obj, fc.stage_result(obj, data)

    width, height, ch, pixels = png_reader.read(png_path)
    planes = picture_planes(width, height, ch, pixels)
    obj, got = result({"type": "encode_prompt", "stageId": mat}, [("image", [width, height, 3], planes)])
    alpha = got[obj["name"]][2]
    composed = compose(planes, alpha, width, height)
    seen = picture_planes(width, height, 3, composed)
    grid = [float(height // patch), float(width // patch)]
    obj, got = result({"type": "encode_prompt", "stageId": vis_stages[0]}, [("image", [width, height, 3], seen)])
    shape, tokens = got[obj["name"]][1], got[obj["name"]][2]
    for sid in vis_stages[1:]:
        obj, got = result({"type": "encode_prompt", "stageId": sid},
                          [("hidden", shape, tokens), ("patchGrid", [2], grid)])
        shape, tokens = got[obj["name"]][1], got[obj["name"]][2]
    obj, data = call({"type": "vae_encode", "stageId": vae, "width": width, "height": height, "channels": 3,
                      "byteOffset": 0}, composed)
    got = fc.stage_result(obj, data)
    latent_shape, latent = got[obj["name"]][1], got[obj["name"]][2]
    n = latent_shape[0] * latent_shape[1]
    c_vis, t = shape
    c_vae = latent_shape[2]
    if n != int(grid[0] * grid[1]) or t < n:
        raise fc.StageError("the tower answered %d tokens and the encoder %d positions for a %d x %d patch grid"
                            % (t, n, grid[0], grid[1]))
    first = t - n  # the class and register tokens
    features = []
    for j in range(n):
        features += tokens[(first + j) * c_vis:(first + j + 1) * c_vis]
        features += [latent[c * n + j] for c in range(c_vae)]
    out = fc.idol_stage_objects(worker, tr, dit_stages, octree, gaussian, (features, n), latent_w, latent_h,
                                channels, seed, sigmas, levels, max_split, ply_path, on_frame)
    out.update({"alpha": alpha, "composed": composed, "tokens": tokens, "latent": latent,
                "features": (features, n), "width": width, "height": height})
    return out
