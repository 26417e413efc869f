# The MiniMax H3 audio-video transformer (packed sequence of text, reference
# media, target audio and target video).
qd_add_library(qd_minimax_h3
  SOURCES
    src/model/diffusion/minimax_h3/minimax_h3.cpp
    src/model/diffusion/minimax_h3/minimax_h3_layout.cpp
    src/model/vae/minimax_h3_video_vae.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux qd_vae qd_video_blocks)

qd_add_test(test_minimax_h3
  SOURCES
    tests/minimax_h3/test_minimax_h3.cpp
  DEPS qd_minimax_h3 qd_test_model
  LABELS minimax_h3)

qd_add_test(test_minimax_h3_video_vae
  SOURCES
    tests/minimax_h3/test_minimax_h3_video_vae.cpp
  DEPS qd_minimax_h3 qd_test_model
  LABELS minimax_h3)

# One transformer evaluation and one video-decoder window at the published
# widths (random weights); run next to PyTorch by tools/bench/bench_torch_minimax_h3.py.
qd_add_bench(bench_minimax_h3
  SOURCES bench/bench_minimax_h3.cpp
  DEPS qd_minimax_h3 qd_model_io qd_test_model)

qd_add_test(test_minimax_h3_context
  SOURCES
    tests/minimax_h3/test_minimax_h3_context.cpp
  DEPS qd_api qd_pipeline qd_context qd_minimax_h3 qd_test_model qd_samplers
  LABELS minimax_h3)
if(TARGET test_minimax_h3_context)
  target_include_directories(test_minimax_h3_context PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()

qd_add_test(test_minimax_h3_preparation
  SOURCES
    tests/minimax_h3/test_minimax_h3_preparation.cpp
  DEPS qd_pipeline qd_context qd_samplers
  LABELS minimax_h3)

# The folder layout read by the loader alone: every weight as the single file
# has it.
qd_add_test(test_minimax_h3_folder
  SOURCES
    tests/minimax_h3/test_minimax_h3_folder.cpp
  DEPS qd_loader qd_test_model
  LABELS minimax_h3)
