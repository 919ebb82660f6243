#pragma once
// Which sanitizer the build runs under, as one pair of macros for both compilers: gcc defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers __has_feature instead.
// JZ_ASAN is 1 under AddressSanitizer, JZ_TSAN under ThreadSanitizer; 0 otherwise.

#if defined(__SANITIZE_ADDRESS__)
#define JZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JZ_ASAN 1
#endif
#endif
#if !defined(JZ_ASAN)
#define JZ_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define JZ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JZ_TSAN 1
#endif
#endif
#if !defined(JZ_TSAN)
#define JZ_TSAN 0
#endif
