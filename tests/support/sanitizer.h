#pragma once
// Whether this test binary was built under AddressSanitizer: there freed blocks stay resident
// for a while (its quarantine) and every access costs several times more, so bounds on resident
// size or on real time say more about the sanitizer than about the code under test. The thread
// checker slows every access as much, so bounds on real time are wider under either.

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline constexpr bool kUnderSlowingSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer;

}  // namespace test_support
