# The context lifecycle. Kept apart from qd_api so that the exported layer's
# tests can put a scripted engine in its place. Each model family's setup
# step is a file of its own; the family libraries they call are linked when
# they exist.
qd_add_library(qd_context
  SOURCES
    src/setup/engine_context.cpp
    src/setup/engine_control_net.cpp
    src/setup/context_setup.cpp
    src/setup/context_setup_unet.cpp
    src/setup/context_setup_sd3.cpp
    src/setup/context_setup_flux.cpp
    src/setup/context_setup_wan.cpp
    src/setup/context_setup_wan_vae.cpp
    src/setup/context_setup_tae.cpp
    src/setup/context_setup_qwen_image.cpp
    src/setup/context_setup_mage.cpp
    src/setup/context_setup_single_stream.cpp
    src/setup/context_setup_ideogram_boogu.cpp
    src/setup/context_setup_anima_minit2i.cpp
    src/setup/context_setup_hidream_pid.cpp
    src/setup/context_setup_ltx.cpp
    src/setup/context_setup_hunyuan_lingbot.cpp
    src/setup/context_setup_minimax_h3.cpp
    src/setup/context_setup_control_net.cpp
    src/setup/context_setup_identity.cpp
    src/setup/context_setup_extensions.cpp
    src/setup/context_setup_clip_vision.cpp
    src/setup/context_setup_audio_vae.cpp
  DEPS qd_iface qd_util qd_samplers qd_loader
    $<TARGET_NAME_IF_EXISTS:qd_te>
    $<TARGET_NAME_IF_EXISTS:qd_llm>
    $<TARGET_NAME_IF_EXISTS:qd_conditioning>
    $<TARGET_NAME_IF_EXISTS:qd_t5_conditioning>
    $<TARGET_NAME_IF_EXISTS:qd_unet>
    $<TARGET_NAME_IF_EXISTS:qd_vae>
    $<TARGET_NAME_IF_EXISTS:qd_lora>
    $<TARGET_NAME_IF_EXISTS:qd_extensions>
    $<TARGET_NAME_IF_EXISTS:qd_control>
    $<TARGET_NAME_IF_EXISTS:qd_tae>
    $<TARGET_NAME_IF_EXISTS:qd_upscaler>
    $<TARGET_NAME_IF_EXISTS:qd_wan_vae>
    $<TARGET_NAME_IF_EXISTS:qd_flux>
    $<TARGET_NAME_IF_EXISTS:qd_mmdit>
    $<TARGET_NAME_IF_EXISTS:qd_qwen_image>
    $<TARGET_NAME_IF_EXISTS:qd_lens>
    $<TARGET_NAME_IF_EXISTS:qd_mage>
    $<TARGET_NAME_IF_EXISTS:qd_single_stream>
    $<TARGET_NAME_IF_EXISTS:qd_ideogram_boogu>
    $<TARGET_NAME_IF_EXISTS:qd_anima_minit2i>
    $<TARGET_NAME_IF_EXISTS:qd_hidream_pid>
    $<TARGET_NAME_IF_EXISTS:qd_pid>
    $<TARGET_NAME_IF_EXISTS:qd_identity>
    $<TARGET_NAME_IF_EXISTS:qd_wan>
    $<TARGET_NAME_IF_EXISTS:qd_ltx>
    $<TARGET_NAME_IF_EXISTS:qd_hunyuan>
    $<TARGET_NAME_IF_EXISTS:qd_lingbot_video>
    $<TARGET_NAME_IF_EXISTS:qd_minimax_h3>
    $<TARGET_NAME_IF_EXISTS:qd_audio_vae>
    $<TARGET_NAME_IF_EXISTS:qd_ltx_vae>)

qd_add_test(test_context
  SOURCES
    tests/api/test_context.cpp
  DEPS qd_context qd_iface qd_samplers qd_loader qd_util
  LABELS api)
