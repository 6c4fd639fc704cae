// One scope guard for the whole tree: OnExit runs its action when the scope ends, on every way
// out, unless Cancel() was called first. Use it instead of a hand-written struct with a destructor.
#pragma once

#include <type_traits>
#include <utility>

namespace qvutils {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F action) noexcept(std::is_nothrow_move_constructible_v<F>) : m_action(std::move(action)) {}
  ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : m_action(std::move(other.m_action)), m_active(std::exchange(other.m_active, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  // The action runs during unwinding too, so it must not throw.
  ~ScopeGuard() {
    if (m_active) m_action();
  }

  // The action will not run.
  void Cancel() noexcept { m_active = false; }
  bool Active() const noexcept { return m_active; }

 private:
  F m_action;
  bool m_active = true;
};

// auto release = OnExit([&] { UnlockFile(name, false, false); });
template <class F>
[[nodiscard]] ScopeGuard<std::decay_t<F>> OnExit(F&& action) {
  return ScopeGuard<std::decay_t<F>>(std::forward<F>(action));
}

}  // namespace qvutils
