#pragma once

// Which sanitizer a test program is built with: GCC defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang 14 tells only through
// __has_feature. ZEPHRIN_UNDER_ASAN and ZEPHRIN_UNDER_TSAN are 1 or 0.
#if defined(__SANITIZE_ADDRESS__)
#define ZEPHRIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHRIN_UNDER_ASAN 1
#endif
#endif
#ifndef ZEPHRIN_UNDER_ASAN
#define ZEPHRIN_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define ZEPHRIN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEPHRIN_UNDER_TSAN 1
#endif
#endif
#ifndef ZEPHRIN_UNDER_TSAN
#define ZEPHRIN_UNDER_TSAN 0
#endif
