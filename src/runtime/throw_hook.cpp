// Every throw passes here first so that the fault guards can dump the stack of the faulting
// frames, which are gone by the time a catch runs. Kept free of C++ headers: libstdc++
// declares __cxa_throw in several internal forms that would clash with this definition.
// With GCC a sanitizer runtime is a shared library: RTLD_NEXT below reaches its interceptor,
// which goes on to the real function. Clang links the runtime into the program and its
// interceptor is only a weak alias, so this definition takes its place and RTLD_NEXT reaches
// the real function directly: the one thing the interceptor does, telling AddressSanitizer
// that the frames between here and the catch are left without returning, is done here.
#include <dlfcn.h>
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NRU_ASAN_NO_RETURN 1
extern "C" void __asan_handle_no_return();
#endif
#endif

namespace std {
class type_info;
}

extern "C" void nru_record_throw_stack();

// Called by the fault guards; see LastThrowStack.
extern "C" void nru_throw_hook_linked() {}

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  nru_record_throw_stack();
#ifdef NRU_ASAN_NO_RETURN
  __asan_handle_no_return();
#endif
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
