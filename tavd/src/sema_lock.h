// A counting semaphore of count 1 (the OS library's) held as a lock for one scope.
#pragma once

#include <stdint.h>

#include "tav/tav_os.h"

namespace tavd {

class SemaLock {
 public:
  explicit SemaLock(int32_t sema)
      : sema_(sema), held_(sema >= 0 && tp_os_sema_get(sema, TP_OS_WAIT_FOREVER) == 0) {}
  ~SemaLock() {
    if (held_) tp_os_sema_put(sema_);
  }
  SemaLock(const SemaLock&) = delete;
  SemaLock& operator=(const SemaLock&) = delete;
  bool held() const { return held_; }

 private:
  int32_t sema_;
  bool held_;
};

}  // namespace tavd
