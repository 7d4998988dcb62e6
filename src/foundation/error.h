#pragma once
// Errors as values for expected failures; Fault for broken invariants and caller misuse.
// Error texts are the exact user-visible messages; numeric codes carry the system's
// codes (503, 404, 20000...) where a failure has one, 0 otherwise.
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace foundation {

struct Error {
  std::string text;
  int code = 0;

  const std::string& Text() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that yields nothing but may fail (the "returns an error" of most calls).
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error{std::move(text), code});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A fault: raised for misuse that has no error path (an odd name/value list, a frame buffer
// without markers). Caught only at the top of a task, dumped, and survived.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace foundation
