// Every throw passes here first so that the fault guards can dump the stack of the faulting
// frames, which are gone by the time a catch runs. Kept free of C++ headers: libstdc++
// declares __cxa_throw in several internal forms that would clash with this definition.
// Clang links sanitizer runtimes statically, and theirs intercept the same symbol, so those
// builds go without the hook (the guards then show the catch site's stack). With GCC the
// runtime is a shared library: RTLD_NEXT below reaches its interceptor, which goes on to
// the real function.
#include <dlfcn.h>
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NRU_NO_THROW_HOOK 1
#endif
#endif

#ifndef NRU_NO_THROW_HOOK
namespace std {
class type_info;
}

extern "C" void nru_record_throw_stack();

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  nru_record_throw_stack();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
#endif
