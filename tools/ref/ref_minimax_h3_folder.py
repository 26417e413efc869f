#!/usr/bin/env python3
"""Names and shapes of MiniMax H3's networks as the diffusers classes save
them (save_pretrained writes state_dict()), at the widths of the engine's
test sets: the transformer of tools/test_model/minimax_h3.cpp (hidden 32,
2 heads of 16, FFN 32, 2 rotary frequencies, text width 64, 2 blocks,
1 refiner block, time embedder), the video autoencoder of
tools/test_model/minimax_h3_video_vae.cpp (encoder base 16 in 4 groups,
decoder 32 wide, 2 blocks of 2 heads) and the audio autoencoder at encoder 2,
trunk 512, BigVGAN 128.

The engine's folder writer must write exactly these names and shapes; the
list is the fixture tests/fixtures/minimax_h3/folder_names.txt, one line
"<component> <name> <d0,d1,...>" (PyTorch order), sorted.

    .refenv/bin/python tools/ref/ref_minimax_h3_folder.py
"""
import os

import torch
from diffusers import AutoencoderKLMiniMaxH3, AutoencoderKLMiniMaxH3Audio, MiniMaxH3Transformer3DModel

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minimax_h3", "folder_names.txt")


def main():
    torch.set_grad_enabled(False)
    nets = {
        "transformer": MiniMaxH3Transformer3DModel(
            num_attention_heads=2, attention_head_dim=16, hidden_size=32, num_layers=2, num_refiner_layers=1,
            ffn_dim=32, in_channels=24, audio_in_channels=32, text_dim=64, freq_dim=32, time_embed_hidden_dim=32,
            time_embed_dim=16, rope_freq_dim=2),
        "vae": AutoencoderKLMiniMaxH3(block_out_channels=tuple(16 * k for k in (1, 2, 2, 4, 4, 8)), norm_num_groups=4,
                                      decoder_num_layers=2, decoder_num_attention_heads=2,
                                      decoder_attention_head_dim=16),
        "audio_vae": AutoencoderKLMiniMaxH3Audio(encoder_dim=2, latent_dim=512, num_attention_heads=8,
                                                 decoder_dim=128),
    }
    lines = []
    for component, net in nets.items():
        for name, t in net.state_dict().items():
            lines.append("%s %s %s" % (component, name, ",".join(str(d) for d in t.shape)))
    lines.sort()
    with open(OUT, "w") as f:
        f.write("# component, name as saved by the diffusers class, PyTorch shape\n")
        f.write("\n".join(lines) + "\n")
    print("wrote %d names to %s" % (len(lines), OUT))


if __name__ == "__main__":
    main()
