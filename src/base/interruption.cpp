/*
 * Holds one interruption check per thread; a scope installs its own and restores the previous one
 * when it ends.
 */
#include <cascade/base/interruption.hpp>

namespace cascade {

namespace {
thread_local interruption_check current = nullptr;
}  // namespace

interruption_scope::interruption_scope(interruption_check check) noexcept : previous_(current) {
  current = check;
}

interruption_scope::~interruption_scope() { current = previous_; }

bool interrupted() noexcept { return current != nullptr && current(); }

}  // namespace cascade
