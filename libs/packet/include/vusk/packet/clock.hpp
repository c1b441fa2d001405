#pragma once
// Clock: how library code learns the current TAI. Only a program's edge
// reads the system clock: it makes a SystemClock and hands it to what it
// builds; a test hands in a clock it controls. Functions that need one
// moment only take it as a `now` parameter instead.

#include "vusk/packet/tai.hpp"

namespace vusk::packet {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Tai now() = 0;
};

// Tai::now(): strictly increasing within the process.
class SystemClock final : public Clock {
 public:
  Tai now() override { return Tai::now(); }
};

}  // namespace vusk::packet
