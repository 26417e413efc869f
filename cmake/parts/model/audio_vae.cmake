# The audio autoencoders: the shared 1-D layers (convolutions, anti-aliased
# SnakeBeta, AMP blocks and generators) and the LTX audio autoencoder with
# its vocoder and bandwidth extension, and MiniMax H3's audio autoencoder
# (snake-activated encoder, causal attention projection, BigVGAN decoder).
qd_add_library(qd_audio_vae
  SOURCES
    src/model/vae/audio_vae_layers.cpp
    src/model/vae/ltx_audio_vae.cpp
    src/model/vae/minimax_h3_audio_vae.cpp
  DEPS qd_util qd_tensor qd_graph)

qd_add_test(test_audio_vae_layers
  SOURCES
    tests/audio_vae/test_audio_vae_layers.cpp
  DEPS qd_audio_vae qd_test_model
  LABELS audio_vae)

qd_add_test(test_ltx_audio_vae
  SOURCES
    tests/audio_vae/test_ltx_audio_vae.cpp
  DEPS qd_audio_vae qd_loader qd_test_model
  LABELS audio_vae)


qd_add_test(test_minimax_h3_audio_vae
  SOURCES
    tests/audio_vae/test_minimax_h3_audio_vae.cpp
  DEPS qd_audio_vae qd_loader qd_test_model
  LABELS audio_vae)

qd_add_test(test_audio_vae_context
  SOURCES
    tests/audio_vae/test_audio_vae_context.cpp
  DEPS qd_api qd_context qd_test_model
  LABELS audio_vae)

qd_add_test(test_wav_writer
  SOURCES
    tests/audio_vae/test_wav_writer.cpp
  DEPS qd_tensor
  LABELS audio_vae)

# One LTX audio decode (with bandwidth extension) and one MiniMax H3 audio
# decode at the published widths (random weights); run next to PyTorch by
# tools/bench/bench_torch_audio_vae.py.
qd_add_bench(bench_audio_vae
  SOURCES bench/bench_audio_vae.cpp
  DEPS qd_audio_vae qd_test_model)
