# The LTX audio-video transformer (video and audio streams with text
# connectors), its packed audio+video latent and its text conditioning
# (Gemma 3 states stacked and projected).
qd_add_library(qd_ltx
  SOURCES
    src/model/diffusion/ltxav/ltxav.cpp
    src/model/diffusion/ltxav/ltxav_latents.cpp
    src/model/diffusion/ltxav/ltxav_embedder.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_llm qd_conditioning qd_tokenizers)

qd_add_test(test_ltxav
  SOURCES
    tests/ltx/test_ltxav.cpp
    tests/ltx/test_ltxav_latents.cpp
  DEPS qd_ltx qd_test_model
  LABELS ltx)

# One transformer evaluation at the published widths cut to 4 blocks (random
# weights); run next to PyTorch by tools/bench/bench_torch_ltx.py.
qd_add_bench(bench_ltx
  SOURCES bench/bench_ltx.cpp
  DEPS qd_ltx qd_model_io qd_test_model)

qd_add_test(test_ltxav_text
  SOURCES
    tests/ltx/test_ltxav_text.cpp
  DEPS qd_ltx qd_test_model
  LABELS ltx)

qd_add_test(test_ltxav_generate
  SOURCES
    tests/ltx/test_ltxav_generate.cpp
  DEPS qd_pipeline qd_context qd_ltx qd_test_model qd_samplers qd_api
  LABELS ltx)

