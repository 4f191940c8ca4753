#include "run/temps.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {

// The names that exist or are about to, for the whole process; a signal
// that ends the run removes them first.  Written with signals held, and
// atomically, since threads checking files at once may each hold one.
constexpr int TEMP_SLOTS = 8;
std::atomic<const char *> temp_names[TEMP_SLOTS];
static_assert(std::atomic<const char *>::is_always_lock_free, "read by a signal handler");

} // namespace

int temps_register(const char *name) {
  for (int i = 0; i < TEMP_SLOTS; ++i) {
    const char *none = nullptr;
    if (temp_names[i].compare_exchange_strong(none, name)) return i;
  }
  return -1;
}

void temps_forget(int slot) {
  if (slot >= 0 && slot < TEMP_SLOTS) temp_names[slot] = nullptr;
}

void temps_remove_all() {
  const int saved = errno;
  for (int i = 0; i < TEMP_SLOTS; ++i) {
    const char *name = temp_names[i].load();
    if (name != nullptr) (void)unlink(name);
  }
  errno = saved;
}
