// The one place where the item store, the cat manager and the board meet:
// the board and the cat manager spend and grant through the item store, and
// the item store creates granted cats through the cat manager. Each of the
// three folders declares the hooks it needs; this folder fills them, so none
// of the three depends on another's rules.
#pragma once

#include <memory>

namespace game::mgrs::mgr_seams {

// Fills every hook of the three managers. Main thread, at plug time.
void Bind();

// Binds for the lifetime of the object and puts back what was there before
// (for tests that run the bound managers).
class ScopedSeams {
 public:
  ScopedSeams();
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace game::mgrs::mgr_seams
