// Child process of sync_test: makes locks under the environment the test chose.
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/signal.h"
#include "lib/sync/kinds.h"

namespace {

using namespace larimo;
using namespace larimo::sync;

void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

template <typename Plain, typename Logged, typename Deadlock, typename T>
std::string KindOf(T* lock) {
  if (dynamic_cast<Plain*>(lock)) return "plain";
  if (dynamic_cast<Logged*>(lock)) return "logged";
  if (dynamic_cast<Deadlock*>(lock)) return "deadlock";
  return "unknown";
}

int Kind() {
  auto m = NewMutex();
  auto rw = NewRWMutex();
  Say("mutex=" + KindOf<PlainMutex, LoggedMutex, DeadlockMutex>(m.get()));
  Say("rwmutex=" + KindOf<PlainRWMutex, LoggedRWMutex, DeadlockRWMutex>(rw.get()));
  return 0;
}

// Holds a mutex and a write lock for `ms` milliseconds each.
int Hold(int ms) {
  auto m = NewMutex();
  m->Lock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  m->Unlock();
  auto rw = NewRWMutex();
  rw->Lock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  rw->Unlock();
  Say("held");
  return 0;
}

// Two tasks take two locks in opposite orders. `rw` makes the second lock a read-write
// lock taken for reading by the second task.
int Inversion(bool rw) {
  auto a = NewMutex();
  auto b = NewRWMutex();
  Signal a_taken, b_taken;
  std::thread t1([&] {
    a->Lock();
    a_taken.Set();
    b_taken.Wait();
    b->Lock();  // waits for the second task forever
    b->Unlock();
    a->Unlock();
  });
  std::thread t2([&] {
    if (rw) {
      b->RLock();
    } else {
      b->Lock();
    }
    b_taken.Set();
    a_taken.Wait();
    a->Lock();  // waits for the first task forever
    a->Unlock();
    if (rw) {
      b->RUnlock();
    } else {
      b->Unlock();
    }
  });
  t1.join();
  t2.join();
  Say("no deadlock");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (std::strcmp(argv[1], "kind") == 0) return Kind();
  if (std::strcmp(argv[1], "hold") == 0 && argc == 3) return Hold(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "inversion") == 0) return Inversion(false);
  if (std::strcmp(argv[1], "rwinversion") == 0) return Inversion(true);
  return 64;
}
