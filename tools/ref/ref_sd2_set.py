"""The SD 2.x test set (tools/test_model/sd2.cpp) as diffusers and
transformers models holding its fixture values: the SD 1.x set's UNet with
every width doubled (64-channel heads, linear projections, a 1024-wide
context), and the OpenCLIP text tower at its width 1024.
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_txt2img as T  # noqa: E402
from ref_unet import engine_name as unet_engine_name  # noqa: E402
from diffusers import UNet2DConditionModel  # noqa: E402
from transformers import CLIPTextConfig, CLIPTextModel  # noqa: E402

UNET_LIST = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "unet", "tensors.txt")


def sd2_unet():
    """The SD 1.x UNet with every width doubled, as the SD 2.x set holds it:
    each tensor holds the values of its SD 1.x name at the new shape."""
    unet = UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=2, block_out_channels=(64, 128, 256, 256),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
        up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3, cross_attention_dim=1024,
        attention_head_dim=(1, 2, 4, 4), use_linear_projection=True, norm_num_groups=32).eval()
    # The set's rule (tools/test_model/sd2.cpp) applied to the SD 1.x list
    # must give the shapes of this model.
    sd1 = {}
    for line in open(UNET_LIST):
        if line.startswith("#") or not line.strip():
            continue
        name, dims = line.split()
        sd1[name] = [int(d) for d in dims.split(",")]
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    with torch.no_grad():
        for name, p in unet.named_parameters():
            en = unet_engine_name(name, up_has_attn)
            want = []
            for axis, d in enumerate(sd1[en]):
                if axis == 1 and (".attn2.to_k." in en or ".attn2.to_v." in en):
                    want.append(1024)
                else:
                    want.append(2 * d if d % 32 == 0 else d)
            if en.endswith((".proj_in.weight", ".proj_out.weight")):
                want = want[:2]
            assert tuple(want) == tuple(p.shape), (name, want, tuple(p.shape))
            p.copy_(T.stored(en, tuple(p.shape)))
    return unet


def sd2_text_encoder():
    """OpenCLIP ViT-H/14 at its 1024 width with the set's first narrow layer
    (the one SD 2.x reads) and the final norm, as transformers' CLIPTextModel."""
    cfg = CLIPTextConfig(vocab_size=49408, hidden_size=1024, intermediate_size=128, num_hidden_layers=1,
                         num_attention_heads=16, max_position_embeddings=77, hidden_act="gelu",
                         layer_norm_eps=1e-5)
    model = CLIPTextModel(cfg).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            # transformers 5 names the parameters without the "text_model."
            # level that the set's value names keep
            value = name if name.startswith("text_model.") else "text_model." + name
            p.copy_(T.stored(value, tuple(p.shape)))
    return model
