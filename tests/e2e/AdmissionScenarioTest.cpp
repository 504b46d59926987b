// Two kits finding and admitting each other however discovery happens to go,
// then making a secure connection whose safety numbers agree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using testing::kHigh;
using testing::kLow;

struct AdmissionCase {
  const char* name;
  const char* startsFirst;  // "a" (the central) or "b"
  const char* deaf;         // a device that hears nothing of the other for the first 20 s, or ""
  const char* securedBy;    // who asks for the secure connection
};

void PrintTo(const AdmissionCase& c, std::ostream* os) {
  *os << c.name;
}

class AdmissionScenarioTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionScenarioTest, TwoDevicesAdmitEachOtherThenAgreeOnTheirSafetyNumbers) {
  const AdmissionCase& c = GetParam();
  E2EWorld world;
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {5, 0});
  auto& first = std::string(c.startsFirst) == "a" ? a : b;
  auto& second = &first == &a ? b : a;
  if (*c.deaf) {
    auto& deaf = std::string(c.deaf) == "a" ? a : b;
    world.air.setHearing(deaf.env, &deaf == &a ? b.env : a.env, false);
  }
  first.start();
  world.run(3);
  second.start();
  if (*c.deaf) {
    world.run(20);
    EXPECT_FALSE(E2EWorld::linked(a, b));
    world.air.setHearing(std::string(c.deaf) == "a" ? a.env : b.env,
                         std::string(c.deaf) == "a" ? b.env : a.env, true);
  }
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60));

  auto& initiator = std::string(c.securedBy) == "a" ? a : b;
  auto& responder = &initiator == &a ? b : a;
  ASSERT_NO_FATAL_FAILURE(world.secure(initiator, responder));
  // A code that differs in one bit does not verify.
  Bytes forged = b.kit->fingerprint(a.userID)->scannable();
  forged.back() ^= 1;
  EXPECT_FALSE(a.kit->isFingerprintValid(forged, b.userID));

  // A message now travels end-to-end encrypted, and each app heard each step once, in order.
  world.sendAndWait(responder, "sealed", TransmissionMode::p2p(initiator.userID), [&] {
    return initiator.app->count("didReceiveData p2p from " + responder.name + ": sealed") == 1;
  });
  world.run(5);
  EXPECT_THAT(initiator.events(), ElementsAre("didStart " + initiator.name, "didConnect " + responder.name,
                                              "didEstablishSecureConnection " + responder.name,
                                              "didReceiveData p2p from " + responder.name + ": sealed"));
  EXPECT_THAT(responder.events(),
              ElementsAre("didStart " + responder.name, "didConnect " + initiator.name,
                          "didEstablishSecureConnection " + initiator.name, "didSendMessage"));
}

INSTANTIATE_TEST_SUITE_P(Discovery, AdmissionScenarioTest,
                         ::testing::Values(AdmissionCase{"CentralStartsFirst", "a", "", "a"},
                                           AdmissionCase{"PeripheralStartsFirst", "b", "", "b"},
                                           AdmissionCase{"OnlyThePeripheralHearsAtFirst", "a", "a", "a"},
                                           AdmissionCase{"OnlyTheCentralHearsAtFirst", "b", "b", "b"},
                                           AdmissionCase{"PeripheralSecuresAfterCentralStartedFirst", "a", "",
                                                         "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrana
