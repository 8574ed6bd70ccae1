#include "interrupt.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvel_client {
namespace {

constexpr std::array interrupting{SIGINT, SIGTERM, SIGHUP};

// A slot of the registry. Its owner fills a Free slot (Filling), then makes
// it Held; the handler takes a Held one (Removing) and never gives it back,
// so that it never reads a name while the owner rewrites it.
enum State : int { Free, Filling, Held, Removing };

struct Slot {
  std::atomic<int> state{Free};
  char path[PATH_MAX]{};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

// A run writes one or two files at a time.
std::array<Slot, 16> slots;

extern "C" void remove_and_end(int signal) {
  for (Slot& slot : slots) {
    int held = Held;
    if (slot.state.compare_exchange_strong(held, Removing)) ::unlink(slot.path);
  }
  // Once the handler returns, the signal, pending meanwhile, ends the
  // process as if it had never been caught.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

sigset_t interrupting_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : interrupting) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

void remove_temporaries_when_interrupted() {
  for (const int signal : interrupting) {
    struct sigaction previous {};
    ::sigaction(signal, nullptr, &previous);
    // A run started with the signal ignored (say, in the background of a
    // shell without job control) keeps ignoring it.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    // One handler at a time: a second signal waits for the first to end
    // the run.
    action.sa_mask = interrupting_set();
    ::sigaction(signal, &action, nullptr);
  }
}

std::expected<std::pair<Held_temporary, int>, int> Held_temporary::create(std::string& path_template) {
  if (path_template.size() >= PATH_MAX) return std::unexpected(ENAMETOOLONG);
  const Signals_held held;
  Slot* free_slot = nullptr;
  for (Slot& slot : slots) {
    int free = Free;
    if (slot.state.compare_exchange_strong(free, Filling)) {
      free_slot = &slot;
      break;
    }
  }
  if (free_slot == nullptr) throw std::logic_error("more temporary files at once than the registry holds");
  const int fd = ::mkostemp(path_template.data(), O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    free_slot->state.store(Free);
    return std::unexpected(code);
  }
  std::memcpy(free_slot->path, path_template.c_str(), path_template.size() + 1);
  free_slot->state.store(Held);
  return std::pair{Held_temporary(static_cast<int>(free_slot - slots.data())), fd};
}

Held_temporary::Held_temporary(Held_temporary&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

Held_temporary::~Held_temporary() { release(); }

void Held_temporary::release() {
  if (slot_ < 0) return;
  // Left as it is when the handler has taken it: the run is ending.
  int held = Held;
  slots[static_cast<std::size_t>(std::exchange(slot_, -1))].state.compare_exchange_strong(held, Free);
}

Signals_held::Signals_held() {
  const sigset_t set = interrupting_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

Signals_held::~Signals_held() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace quorvel_client
