#pragma once
// Loading of ggml's backend libraries.

// Loads ggml's backend libraries (Vulkan, CUDA, ...) once per process from the
// folder holding ggml's own library and from GGML_BACKEND_PATH; backends built
// into ggml are registered already. A library that cannot load (no driver, no
// loader) is left out quietly; a backend registered twice keeps its first copy.
void sd_load_backend_libraries();
