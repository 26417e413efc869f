#pragma once
// QD_ASAN: 1 when AddressSanitizer instruments this build. GCC defines
// __SANITIZE_ADDRESS__; clang answers __has_feature(address_sanitizer)
// instead.
#if defined(__SANITIZE_ADDRESS__)
#define QD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QD_ASAN 1
#endif
#endif
#ifndef QD_ASAN
#define QD_ASAN 0
#endif
