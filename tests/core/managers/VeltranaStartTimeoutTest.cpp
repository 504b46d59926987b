#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeMessageOperator.h"
#include "RecordingVeltranaDelegate.h"
#include "core/VeltranaManager.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

using Kind = VeltranaError::Kind;
using ::testing::ElementsAre;
using testing::FakeMessageOperator;
using testing::FakeOperatorType;
using ::testing::IsEmpty;
using testing::RecordingVeltranaDelegate;

std::string described(Kind kind) {
  return std::string(VeltranaError::description(kind));
}

const std::string kUnknownFailure = "didFailToStart " + described(Kind::BLEUnknownError);

/// A service whose link reports its start only when the test says so, with
/// a start time-out of 5 s. `onMade` runs on each operator as it is made,
/// inside the start that makes it.
struct TimedDevice {
  static VeltranaOptions withFiveSecondStart() {
    VeltranaOptions options;
    options.bleStartTimeout = std::chrono::seconds(5);
    return options;
  }

  void start() { manager->start(me, PropagationProfile::standard); }
  void advance(double s) { world.runtime().advance(platform::seconds(s)); }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  VeltranaOptions options = withFiveSecondStart();
  std::function<void(FakeMessageOperator&)> onMade;
  FakeOperatorType types{[this](FakeMessageOperator& made) {
    if (onMade) onMade(made);
  }};
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  std::shared_ptr<VeltranaManager> manager = std::make_shared<VeltranaManager>(
      env, app, platform::LogLevel::error, options, std::vector<MessageOperatorFactory>{types.factory()});
  Uuid me = Uuid::random(env.random());
};

class VeltranaStartTimeoutTest : public ::testing::Test, protected TimedDevice {};

TEST_F(VeltranaStartTimeoutTest, AnUnreportedStartFailsAtTheTimeOutAndTakesItsLinkDown) {
  start();
  const Uuid peer = Uuid::random(env.random());
  types.latest().admit(peer);  // the central role admits a peer while advertising never begins
  advance(4.9);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::startInProgress());
  EXPECT_THAT(app->events, ElementsAre("didConnect " + peer.toString()));

  advance(0.1);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  EXPECT_FALSE(env.isStarted());
  EXPECT_EQ(types.latest().linkStops, 1);
  EXPECT_THAT(types.latest().availableUserIDs(), IsEmpty());
  EXPECT_THAT(app->events, ElementsAre("didConnect " + peer.toString(), "didDisconnect " + peer.toString(),
                                       kUnknownFailure));

  // Nothing of the failed start is left: a late report starts nothing, the
  // link delivers nothing, and a stop has nothing to stop.
  app->events.clear();
  types.latest().reportStarted();
  types.latest().deliver(Bytes{1, 2, 3}, Bytes{4}, peer);
  advance(60);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  manager->stopService(false);
  manager->destroySession();
  EXPECT_THAT(app->events,
              ElementsAre("didFailToStop " + described(Kind::serviceNotStarted), "didDestroySession"));
}

TEST_F(VeltranaStartTimeoutTest, AReportedStartCancelsTheTimeOut) {
  start();
  advance(1);
  types.latest().reportStarted();
  advance(10);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::started());
  EXPECT_THAT(app->events, ElementsAre("didStart " + me.toString()));
}

TEST_F(VeltranaStartTimeoutTest, TheTimeOutOfAnEarlierStartDoesNotEndALaterOne) {
  // The first start fails at once (Bluetooth off); a second start follows 3 s later.
  start();
  types.latest().reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
  advance(3);
  start();
  advance(2.5);  // past the first start's deadline, before the second's
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::startInProgress());
  advance(2.5);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  EXPECT_EQ(std::count(app->events.begin(), app->events.end(), kUnknownFailure), 1);
}

TEST(VeltranaStartTimeoutInterleavings, AnEarlierStartsTimeOutLandingInsideALaterStartEndsNothing) {
  // The first start waits for Bluetooth; its time-out comes due while a
  // second start is still making its components or bringing its link up.
  enum class Landing { whileMade, whileBroughtUp };
  for (Landing landing : {Landing::whileMade, Landing::whileBroughtUp}) {
    for (bool stopBetween : {false, true}) {
      for (bool laterReports : {true, false}) {
        SCOPED_TRACE(std::string(landing == Landing::whileMade ? "while made" : "while brought up") +
                     (stopBetween ? ", stopped between" : "") +
                     (laterReports ? ", the later link reports" : ", the later link is silent"));
        TimedDevice d;
        d.start();
        FakeMessageOperator& first = d.types.latest();
        first.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
        if (stopBetween) d.manager->stopService(false);
        d.advance(4);  // 1 s before the first start's deadline
        d.app->events.clear();

        // The main queue runs past that deadline from inside the later start.
        const auto pastTheFirstDeadline = [&d](FakeMessageOperator&) { d.advance(2); };
        d.onMade = [&](FakeMessageOperator& made) {
          made.startsAtOnce = laterReports;
          if (landing == Landing::whileMade)
            pastTheFirstDeadline(made);
          else
            made.duringStart = pastTheFirstDeadline;
        };
        d.start();
        d.onMade = {};
        FakeMessageOperator& later = d.types.latest();
        ASSERT_NE(&later, &first);
        later.duringStart = {};

        // The later start's one outcome, and its link still up.
        EXPECT_EQ(later.linkStops, 0);
        EXPECT_EQ(first.linkStops, 1);
        if (laterReports) {
          EXPECT_THAT(d.app->events, ElementsAre("didStart " + d.me.toString()));
          EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::started());
          EXPECT_TRUE(d.env.isStarted());
          d.advance(60);
          EXPECT_THAT(d.app->events, ElementsAre("didStart " + d.me.toString()));
          continue;
        }
        EXPECT_THAT(d.app->events, IsEmpty());
        EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::startInProgress());
        // Its own time-out, armed when it returned, still ends it.
        d.advance(4.9);
        EXPECT_THAT(d.app->events, IsEmpty());
        d.advance(0.1);
        EXPECT_THAT(d.app->events, ElementsAre(kUnknownFailure));
        EXPECT_EQ(later.linkStops, 1);
        EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::notStarted());
      }
    }
  }
}

TEST(VeltranaStartTimeoutInterleavings, AStopAndAStartTimeOutLandingInsideEachOther) {
  struct Row {
    const char* name;
    // Reaches the state: the start is unreported (its time-out will end it),
    // or its link waits for Bluetooth (a stop will end it).
    bool waitingForBluetooth;
    // The call the test makes; the call made from inside the link's stop.
    std::function<void(TimedDevice&)> call;
    std::function<void(TimedDevice&)> inside;
    std::vector<std::string> heard;
  };
  const std::string refusedStart = "didFailToStart " + described(Kind::startInProgress);
  const std::string refusedStop = "didFailToStop " + described(Kind::startInProgress);
  const std::string refusedDestroy = "didFailToDestroySession " + described(Kind::startInProgress);
  const Row rows[] = {
      // The time-out comes due while a stop takes the waiting links down:
      // the stop has the last word.
      {"the time-out inside a stop",
       true,
       [](TimedDevice& d) { d.manager->stopService(false); },
       [](TimedDevice& d) { d.advance(2); },
       {"didStop"}},
      // A call lands while the time-out takes the links down: the start is
      // still in progress until its failure is reported.
      {"a stop inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.manager->stopService(false); },
       {refusedStop, kUnknownFailure}},
      {"a start inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.start(); },
       {refusedStart, kUnknownFailure}},
      {"a destruction inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.manager->destroySession(); },
       {refusedDestroy, kUnknownFailure}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimedDevice d;
    d.start();
    FakeMessageOperator& link = d.types.latest();
    if (row.waitingForBluetooth) link.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
    d.advance(4);
    d.app->events.clear();
    bool landed = false;
    link.duringStop = [&](FakeMessageOperator&) {
      if (!std::exchange(landed, true)) row.inside(d);
    };
    row.call(d);
    EXPECT_EQ(d.app->events, row.heard);
    EXPECT_EQ(link.linkStops, 1);
    EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::notStarted());
    EXPECT_EQ(d.types.made().size(), 1u);  // no refused call made a link

    // Nothing is left to end, and a new start runs as usual.
    d.app->events.clear();
    d.advance(60);
    d.manager->stopService(false);
    EXPECT_THAT(d.app->events, ElementsAre("didFailToStop " + described(Kind::serviceNotStarted)));
    d.start();
    d.types.latest().reportStarted();
    EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::started());
  }
}

// MARK: Starts the links make by themselves

/// Where the service stands when its link comes up by itself: started (a
/// restart after the last peer left, the end of a reset) or waiting for
/// Bluetooth after a failure (Bluetooth back).
enum class Standing { started, waiting };

const Uuid kPeer = *Uuid::parse("11111111-1111-4111-8111-111111111111");

struct OwnStartCase {
  const char* name;
  /// What lands 3 s into the start (its time-out comes at 5 s).
  std::function<void(TimedDevice&, FakeMessageOperator& link)> meanwhile;
  /// What the app hears from the start on ("me" and "peer" stand for the ids).
  std::vector<std::string> heard;
  ServiceStatus::Case status;
  /// Whether the link that came up is still up at the end.
  bool linkUp;
};

using OwnStartParam = std::tuple<Standing, OwnStartCase>;

std::string nameOf(const OwnStartParam& param) {
  return std::string(std::get<0>(param) == Standing::started ? "Started" : "Waiting") +
         std::get<1>(param).name;
}

void PrintTo(const OwnStartParam& param, std::ostream* os) {
  *os << nameOf(param);
}

class OwnStartTimeOutTest : public ::testing::TestWithParam<OwnStartParam> {};

TEST_P(OwnStartTimeOutTest, EndsBackOnTheAirOrOffItWithinTheStartTimeOut) {
  const auto& [standing, c] = GetParam();
  TimedDevice d;
  d.start();
  FakeMessageOperator& link = d.types.latest();
  link.reportStarted();
  if (standing == Standing::waiting) link.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
  d.app->events.clear();

  link.reportStarting();
  d.advance(3);
  c.meanwhile(d, link);
  d.advance(60);

  // The rows name the ids by their last word.
  std::vector<std::string> heard;
  for (std::string event : c.heard) {
    const auto space = event.rfind(' ');
    const std::string last = event.substr(space + 1);
    if (last == "me") event = event.substr(0, space + 1) + d.me.toString();
    if (last == "peer") event = event.substr(0, space + 1) + kPeer.toString();
    heard.push_back(event);
  }
  EXPECT_EQ(d.app->events, heard);
  EXPECT_EQ(d.manager->serviceStatus().value(), c.status);
  EXPECT_EQ(link.linkStops == 0, c.linkUp);
  EXPECT_EQ(d.env.isStarted(), c.status == ServiceStatus::Case::started);
}

// The same outcome from either standing.
const OwnStartCase kEitherStanding[] = {
    // The link reports before the time-out: the service is back, and the
    // time-out that lands later ends nothing.
    {"LinkReports",
     [](TimedDevice&, FakeMessageOperator& link) { link.reportStarted(); },
     {"didStart me"},
     ServiceStatus::Case::started,
     true},
    // Advertising never begins while the central role admits a peer: at the
    // time-out the service goes off the air as a timed-out start does.
    {"LinkSilent",
     [](TimedDevice&, FakeMessageOperator& link) { link.admit(kPeer); },
     {"didConnect peer", "didDisconnect peer", kUnknownFailure},
     ServiceStatus::Case::notStarted,
     false},
    // The app's call ends the start: nothing comes after its own report.
    {"ThenStopped",
     [](TimedDevice& d, FakeMessageOperator&) { d.manager->stopService(false); },
     {"didStop"},
     ServiceStatus::Case::notStarted,
     false},
    {"ThenDestroyed",
     [](TimedDevice& d, FakeMessageOperator&) { d.manager->destroySession(); },
     {"didDestroySession"},
     ServiceStatus::Case::notStarted,
     false},
    // Bluetooth fails again inside the start: the links wait for it, with no
    // bound, as after any failure.
    {"ThenAnotherOutage",
     [](TimedDevice&, FakeMessageOperator& link) {
       link.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
     },
     {"didFailToStart " + described(Kind::BLEPoweredOff)},
     ServiceStatus::Case::notStarted,
     true},
};

INSTANTIATE_TEST_SUITE_P(EitherStanding, OwnStartTimeOutTest,
                         ::testing::Combine(::testing::Values(Standing::started, Standing::waiting),
                                            ::testing::ValuesIn(kEitherStanding)),
                         [](const auto& info) { return nameOf(info.param); });

// The app's own start: refused while started (the service's own start still
// ends at its time-out); accepted while waiting, when it replaces the waiting
// links and has an outcome of its own.
INSTANTIATE_TEST_SUITE_P(
    TheAppStarts, OwnStartTimeOutTest,
    ::testing::Values(OwnStartParam{Standing::started,
                                    {"ThenTheAppStarts",
                                     [](TimedDevice& d, FakeMessageOperator&) { d.start(); },
                                     {"didFailToStart " + described(Kind::startInProgress), kUnknownFailure},
                                     ServiceStatus::Case::notStarted,
                                     false}},
                      OwnStartParam{Standing::waiting,
                                    {"ThenTheAppStarts",
                                     [](TimedDevice& d, FakeMessageOperator&) {
                                       d.start();
                                       d.types.latest().reportStarted();
                                     },
                                     {"didStart me"},
                                     ServiceStatus::Case::started,
                                     false}}),
    [](const auto& info) { return nameOf(info.param); });

// MARK: Calls inside a time-out's reports

/// Whose start times out: the app's own, or one the link makes by itself
/// while the service is started (a restart after the last peer left) or
/// while it waits for Bluetooth (Bluetooth back).
enum class TimedOutStart { apps, restart, bluetoothBack };

/// The report of the time-out inside which the app calls.
enum class Inside { firstDisconnect, lastDisconnect, failure };

const Uuid kSecondPeer = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kOtherUser = *Uuid::parse("33333333-3333-4333-8333-333333333333");

/// How a call was answered at once.
enum class Answer {
  refused,
  ended,    // accepted, and its outcome already told (a stop, a destruction, a failed start)
  pending,  // accepted, its outcome still to come (a start, a request, a send)
};

struct InsideCall {
  const char* name;
  /// Makes the call; a send records "sent" or "send refused <description>".
  std::function<void(TimedDevice&)> call;
};

const InsideCall kInsideCalls[] = {
    {"Stop", [](TimedDevice& d) { d.manager->stopService(false); }},
    {"Destroy", [](TimedDevice& d) { d.manager->destroySession(); }},
    {"StartAsTheSameUser", [](TimedDevice& d) { d.start(); }},
    {"StartAsAnotherUser", [](TimedDevice& d) { d.manager->start(kOtherUser, PropagationProfile::standard); }},
    {"SecureConnection", [](TimedDevice& d) { d.manager->establishSecureConnection(kPeer); }},
    {"SendDirect",
     [](TimedDevice& d) {
       try {
         d.manager->send(Bytes{1, 2, 3}, TransmissionMode::p2p(kPeer));
         d.app->events.push_back("sent");
       } catch (const VeltranaError& e) {
         d.app->events.push_back("send refused " + std::string(e.errorDescription()));
       }
     }},
    {"SendMesh",
     [](TimedDevice& d) {
       try {
         d.manager->send(Bytes{1, 2, 3}, TransmissionMode::mesh(kOtherUser));
         d.app->events.push_back("sent");
       } catch (const VeltranaError& e) {
         d.app->events.push_back("send refused " + std::string(e.errorDescription()));
       }
     }},
};

/// What the call made the app hear at once, read as its answer.
std::optional<Answer> answerOf(const std::vector<std::string>& caused) {
  if (caused.empty() || caused == std::vector<std::string>{"sent"}) return Answer::pending;
  if (caused.size() != 1) return std::nullopt;
  const std::string& told = caused.front();
  if (told == "didStop" || told == "didDestroySession" ||
      told == "didFailToStart " + described(Kind::inconsistentUserId))
    return Answer::ended;
  if (told.starts_with("send refused ") || told.starts_with("didFailToEstablishSecureConnection "))
    return Answer::refused;
  for (const char* refusal : {"didFailToStop ", "didFailToDestroySession ", "didFailToStart "}) {
    for (Kind kind :
         {Kind::startInProgress, Kind::serviceNotStarted, Kind::stopInProgress, Kind::destroySessionInProgress}) {
      if (told == refusal + described(kind)) return Answer::refused;
    }
  }
  return std::nullopt;
}

using InsideParam = std::tuple<TimedOutStart, Inside, InsideCall>;

std::string nameOf(const InsideParam& param) {
  static constexpr const char* kStarts[] = {"AppsStart", "Restart", "BluetoothBack"};
  static constexpr const char* kInside[] = {"InTheFirstDisconnect", "InTheLastDisconnect", "InTheFailure"};
  return std::string(kStarts[static_cast<int>(std::get<0>(param))]) +
         kInside[static_cast<int>(std::get<1>(param))] + std::get<2>(param).name;
}

void PrintTo(const InsideParam& param, std::ostream* os) {
  *os << nameOf(param);
}

class CallInsideATimeOutTest : public ::testing::TestWithParam<InsideParam> {};

// A start times out with two peers admitted by its central role; from inside
// one of the time-out's reports the app makes a call. Either the call is
// refused and the time-out's remaining reports follow, its failure last, or
// the call is accepted and nothing of the ended start follows; either way
// the status is what the app heard last, and nothing is left to end later.
TEST_P(CallInsideATimeOutTest, IsRefusedBeforeTheOneFailureOrEndsTheStart) {
  const auto& [timedOut, inside, c] = GetParam();
  TimedDevice d;
  d.start();
  FakeMessageOperator& link = d.types.latest();
  if (timedOut != TimedOutStart::apps) {
    link.reportStarted();
    if (timedOut == TimedOutStart::bluetoothBack) link.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
    link.reportStarting();
  }
  link.admit(kPeer);
  link.admit(kSecondPeer);
  d.app->events.clear();

  std::size_t disconnects = 0;
  std::optional<std::size_t> callAt;
  std::vector<std::string> caused;
  d.app->onEvent = [&](const std::string& event) {
    if (callAt) return;
    if (event.starts_with("didDisconnect ")) ++disconnects;
    const bool landed = inside == Inside::failure ? event == kUnknownFailure
                        : inside == Inside::firstDisconnect ? disconnects == 1
                                                            : disconnects == 2;
    if (!landed) return;
    callAt = d.app->events.size();
    c.call(d);
    caused.assign(d.app->events.begin() + static_cast<std::ptrdiff_t>(*callAt), d.app->events.end());
  };
  d.advance(5);  // the time-out
  d.app->onEvent = {};
  ASSERT_TRUE(callAt);
  const std::vector<std::string> before(d.app->events.begin(),
                                        d.app->events.begin() + static_cast<std::ptrdiff_t>(*callAt));
  std::vector<std::string> after(d.app->events.begin() + static_cast<std::ptrdiff_t>(*callAt + caused.size()),
                                 d.app->events.end());
  const std::optional<Answer> answer = answerOf(caused);
  ASSERT_TRUE(answer) << "an answer that is neither a refusal nor an outcome: "
                      << ::testing::PrintToString(caused);

  if (*answer == Answer::refused) {
    // Every report of the time-out, in its order, the one failure last.
    std::vector<std::string> heard = before;
    heard.insert(heard.end(), after.begin(), after.end());
    EXPECT_THAT(heard, ::testing::UnorderedElementsAre("didDisconnect " + kPeer.toString(),
                                                       "didDisconnect " + kSecondPeer.toString(),
                                                       kUnknownFailure));
    EXPECT_EQ(heard.back(), kUnknownFailure);
  } else {
    EXPECT_THAT(after, IsEmpty()) << "the ended start went on after the call was accepted";
  }

  // The status is what the app heard last; the ended start's link is down.
  EXPECT_EQ(link.linkStops, 1);
  const bool startAccepted = *answer == Answer::pending && d.types.made().size() == 2;
  ServiceStatus status = ServiceStatus::notStarted();
  if (startAccepted) {
    // Its own link, up, and its own outcome to come.
    EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::startInProgress());
    EXPECT_EQ(d.types.latest().linkStops, 0);
    d.types.latest().reportStarted();
    EXPECT_EQ(d.app->events.back(), "didStart " + d.me.toString());
    status = ServiceStatus::started();
  } else {
    EXPECT_EQ(d.types.made().size(), 1u) << "a refused or ended call made a link";
    // A request accepted needs a service that runs on.
    if (*answer == Answer::pending) status = ServiceStatus::started();
  }
  EXPECT_EQ(d.manager->serviceStatus(), status);
  EXPECT_EQ(d.env.isStarted(), status == ServiceStatus::started());

  // A later time-out or check finds nothing left to end.
  const std::size_t told = d.app->events.size();
  d.advance(60);
  EXPECT_EQ(d.app->events.size(), told);
  d.manager->stopService(false);
  EXPECT_EQ(d.app->events.back(), status == ServiceStatus::started()
                                      ? std::string("didStop")
                                      : "didFailToStop " + described(Kind::serviceNotStarted));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallInsideATimeOutTest,
    ::testing::Combine(::testing::Values(TimedOutStart::apps, TimedOutStart::restart, TimedOutStart::bluetoothBack),
                       ::testing::Values(Inside::firstDisconnect, Inside::lastDisconnect, Inside::failure),
                       ::testing::ValuesIn(kInsideCalls)),
    [](const auto& info) { return nameOf(info.param); });

TEST_F(VeltranaStartTimeoutTest, TheAppsOwnStartKeepsTheBoundItGotWhenCalled) {
  // The link comes up 1 s after the call and never advertises: the start
  // still ends 5 s after the call, not 5 s after the link came up.
  start();
  advance(1);
  types.latest().reportStarting();
  advance(3.9);
  EXPECT_THAT(app->events, IsEmpty());
  advance(0.1);
  EXPECT_THAT(app->events, ElementsAre(kUnknownFailure));
  advance(60);
  EXPECT_THAT(app->events, ElementsAre(kUnknownFailure));
}

TEST_F(VeltranaStartTimeoutTest, TheDefaultIsThirtySeconds) {
  EXPECT_EQ(VeltranaOptions{}.bleStartTimeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace veltrana
