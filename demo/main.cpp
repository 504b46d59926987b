// The kit's demonstration: runs the furthest end-to-end path the kit has.
#include <iostream>

#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "veltrana/platform/types/Uuid.h"

using namespace veltrana;

int main() {
  auto runtime = std::make_shared<platform::SimulatedRuntime>();
  platform::Environment alice(runtime, {.name = "alice"});
  platform::Environment bob(runtime, {.name = "bob"});
  auto aliceId = Uuid::random();
  auto bobId = Uuid::random();
  std::cout << "alice " << aliceId.toString() << "\nbob   " << bobId.toString() << "\n";
  alice.mainQueue()->asyncAfter(platform::seconds(0.5), [&] {
    std::cout << "[" << runtime->elapsed().count() / 1e9 << " s] alice greets bob\n";
    bob.mainQueue()->asyncAfter(platform::seconds(0.25), [&] {
      std::cout << "[" << runtime->elapsed().count() / 1e9 << " s] bob answers alice\n";
    });
  });
  runtime->advance(platform::seconds(1));
  return 0;
}
