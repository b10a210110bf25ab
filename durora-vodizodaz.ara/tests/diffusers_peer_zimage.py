"""Z-Image against the publisher's library, for diffusers_peer.py (which
imports FAMILIES from here when this file is there): a tiny random
ZImageTransformer2DModel saved by diffusers (separate to_q, to_k and to_v,
as many key and value heads as query heads, the widths of 9 heads of 128,
where diffusers' fixed timestep width of 1024 and its feed-forward width
int(dim / 3 * 8) are the runtime's too), evaluated by diffusers and by
halden's dit_step on the same latent, caption features and timestep.

diffusers takes t in [0, 1] (its embedder multiplies by t_scale, 1000) and
predicts the velocity's opposite; halden's runner takes the timestep as
the embedder sees it and returns the prediction negated. A caption of 7
features and a 4 x 5 patch grid pad both runs to 32.

    python3 diffusers_peer.py BUILD_DIR [WORK_DIR] z-image
"""

import diffusers_peer as peer

np, torch, diffusers = peer.np, peer.torch, peer.diffusers


def family_z_image(build_dir, work):
    torch.manual_seed(0)
    model = diffusers.ZImageTransformer2DModel(all_patch_size=(2,), all_f_patch_size=(1,), in_channels=16,
                                               dim=1152, n_layers=2, n_refiner_layers=1, n_heads=9, n_kv_heads=9,
                                               cap_feat_dim=64, axes_dims=[32, 48, 48],
                                               axes_lens=[1024, 512, 512]).eval()
    peer._randomise(model)
    path = peer.saved(model, work, "z-image")
    x, ctx = peer.inputs(3, 16, 8, 10, 7, 64)
    t = 0.35
    with torch.no_grad():
        out = model([torch.from_numpy(x)[:, None]], torch.tensor([t]), [torch.from_numpy(ctx)],
                    return_dict=False)[0][0]
    ref = out[:, 0].numpy()
    got, family = peer.dit_step(build_dir, path, work, x, ctx, t * 1000.0)
    if got is None:
        return [peer.refusal("z-image", "prediction", family, "never")]
    return [peer.record("z-image", "prediction, loaded as %s" % family, ref, -got)]


FAMILIES = {"z-image": family_z_image}
