# LoRA-family adapters (merged into weights or applied at run time).
qd_add_library(qd_lora
  SOURCES
    src/model/adapter/lora.cpp
    src/model/adapter/lora_metadata.cpp
  DEPS qd_util qd_graph qd_loader nlohmann_json::nlohmann_json)


qd_add_test(test_lora
  SOURCES
    tests/lora/test_lora.cpp
    tests/lora/test_lora_apply.cpp
  DEPS qd_lora qd_loader qd_model_io qd_test_model
  LABELS lora)

qd_add_test(test_lora_engine
  SOURCES
    tests/lora/test_lora_engine.cpp
    tests/lora/test_extensions.cpp
  DEPS qd_pipeline qd_context qd_lora qd_extensions qd_test_model qd_samplers
  LABELS lora)

qd_add_test(test_lora_files
  SOURCES
    tests/lora/test_lora_files.cpp
  DEPS qd_pipeline qd_context qd_lora qd_test_model qd_samplers
  LABELS lora)

qd_add_test(test_lora_pipelines_video
  SOURCES
    tests/lora/test_lora_pipelines_video.cpp
  DEPS qd_pipeline qd_context qd_lora qd_wan qd_qwen_image qd_test_model qd_samplers
  LABELS lora)

qd_add_test(test_lora_pipelines_image
  SOURCES
    tests/lora/test_lora_pipelines_image.cpp
  DEPS qd_pipeline qd_context qd_lora qd_test_model qd_samplers
  LABELS lora)

# Merging a rank-32 LoRA into the SD 1.5-size UNet and one evaluation with it
# at run time; run next to diffusers + peft by tools/bench/bench_torch_lora.py.
qd_add_bench(bench_lora
  SOURCES bench/bench_lora.cpp
  DEPS qd_lora qd_unet qd_test_model)
