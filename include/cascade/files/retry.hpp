// The one retry rule for system calls that a signal can interrupt.
#pragma once

#include <cerrno>

#include <cascade/base/interruption.hpp>

namespace cascade {

// Calls `call` (a system call returning a negative value with errno set on
// failure) again while it fails with EINTR, unless the work was asked to
// stop meanwhile (interrupted()): then its EINTR failure is the result.
template <class Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto got = call();
    if (got >= 0 || errno != EINTR || interrupted()) return got;
  }
}

}  // namespace cascade
