// Headers nearly every test program reads, parsed once for all of them:
// GoogleTest, the standard library parts the tests and the engine's headers
// use, JSON and ggml. Only headers from outside the engine belong here, so
// editing the engine never rebuilds the precompiled header. A test still
// includes what it uses itself: builds without precompiled headers (clang,
// the sanitizer build) read each test as written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
