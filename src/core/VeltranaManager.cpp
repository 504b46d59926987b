#include "core/VeltranaManager.h"

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/ErrorConversion.h"
#include "common/StorageError.h"
#include "core/MeshManager.h"
#include "core/OptionsCheck.h"
#include "crypto/CypherManager.h"
#include "crypto/SessionManager.h"
#include "crypto/VLSignalProtocolStore.h"
#include "platform/EnvironmentInternals.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Log.h"
#include "storage/KeychainRepository.h"
#include "storage/MessageKeychainRepository.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {

using Kind = VeltranaError::Kind;

std::string caseName(const VeltranaError& error) {
  static constexpr std::array<const char*, 25> kNames = {"storageError",
                                                         "encodingError",
                                                         "encryptionError",
                                                         "simulatorIsNotSupported",
                                                         "inconsistentUserId",
                                                         "notStarted",
                                                         "alreadyInstantiated",
                                                         "startInProgress",
                                                         "alreadyStarted",
                                                         "stopInProgress",
                                                         "destroySessionInProgress",
                                                         "serviceNotStarted",
                                                         "sessionError",
                                                         "BLEUsageNotGranted",
                                                         "BLEUsageRestricted",
                                                         "BLEPoweredOff",
                                                         "BLEUnsupported",
                                                         "BLEUnknownError",
                                                         "inconsistentConnection",
                                                         "connectionIsAlreadySecure",
                                                         "cannotCreateSecureConnection",
                                                         "dataLengthExceeded",
                                                         "dataValueIsEmpty",
                                                         "peerIsNotConnected",
                                                         "internalError"};
  const auto index = static_cast<std::size_t>(error.kind());
  std::string name = index < kNames.size() ? kNames[index] : "internalError";
  if (auto code = error.code()) name += "(code: " + std::to_string(*code) + ")";
  return name;
}

/// The delegate of one start's message manager: hands its reports on to the
/// service manager while that start's session is the current one, and drops
/// them once the session's links have been taken down.
class VeltranaManager::SessionReports : public MessageManagerDelegate {
 public:
  explicit SessionReports(std::weak_ptr<VeltranaManager> manager) : manager_(std::move(manager)) {}

  void willStart() override {
    if (auto manager = manager_.lock()) manager->linkWillStart(this);
  }
  void didStart() override {
    if (auto manager = manager_.lock()) manager->linkDidStart(this);
  }
  void didFailToStart(const VeltranaError& with) override {
    if (auto manager = manager_.lock()) manager->linkDidFailToStart(this, with);
  }
  void didStop() override {}  // the call that stopped the links completes the stop
  void didConnect(const Uuid& with) override {
    if (auto manager = current()) manager->didConnect(with);
  }
  void didDisconnect(const Uuid& from) override {
    if (auto manager = current()) manager->didDisconnect(from);
  }
  void didEstablishSecureConnection(const Uuid& with) override {
    if (auto manager = current()) manager->didEstablishSecureConnection(with);
  }
  void didFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) override {
    if (auto manager = current()) manager->didFailToEstablishSecureConnection(with, error);
  }
  void didSendMessage(const Uuid& with) override {
    if (auto manager = current()) manager->didSendMessage(with);
  }
  void didReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override {
    if (auto manager = current()) manager->didReceiveData(data, with, using_);
  }

 private:
  std::shared_ptr<VeltranaManager> current() const {
    auto manager = manager_.lock();
    return manager && manager->isCurrentSession(this) ? manager : nullptr;
  }

  const std::weak_ptr<VeltranaManager> manager_;
};

VeltranaManager::VeltranaManager(platform::Environment& env, std::weak_ptr<VeltranaDelegate> delegate,
                                 platform::LogLevel logLevel, VeltranaOptions options,
                                 std::vector<MessageOperatorFactory> messageOperatorTypes)
    : env_(env),
      delegate_(std::move(delegate)),
      options_((checkOptions(options), std::move(options))),
      messageOperatorTypes_(std::move(messageOperatorTypes)) {
  env_.logger().setLevel(logLevel);
  VL_LOG_FN(env_.logger(), trace, "init") << "Initializing the SDK";
  auto defaults = platform::UserDefaults::standard(env_);
  isFirstLaunch_ = defaults->boolValue(kFirstLaunchKey).value_or(true);
  if (isFirstLaunch_) defaults->set(false, kFirstLaunchKey);
}

VeltranaManager::~VeltranaManager() {
  VL_LOG_FN(env_.logger(), trace, "deinit") << "Deinit " << description();
}

std::string VeltranaManager::description() {
  return "VeltranaSDK.VeltranaManager";
}

ServiceStatus VeltranaManager::serviceStatus() const {
  std::lock_guard lock(mutex_);
  return serviceStatus_;
}

PropagationProfile VeltranaManager::propagationProfile() const {
  std::lock_guard lock(mutex_);
  return propagationProfile_;
}

std::shared_ptr<KeychainRepository> VeltranaManager::keychainRepository() const {
  std::lock_guard lock(mutex_);
  return keychainRepository_;
}

std::shared_ptr<SessionManager> VeltranaManager::sessionManager() const {
  std::lock_guard lock(mutex_);
  return sessionManager_;
}

std::shared_ptr<CypherManager> VeltranaManager::cypherManager() const {
  std::lock_guard lock(mutex_);
  return cypherManager_;
}

std::shared_ptr<MessageManager> VeltranaManager::messageManager() const {
  std::lock_guard lock(mutex_);
  return messageManager_;
}

void VeltranaManager::setStatusLocked(ServiceStatus status) {
  serviceStatus_ = status;
  platform::EnvironmentInternals::isStarted(env_) = status == ServiceStatus::started();
}

// MARK: Start

void VeltranaManager::start(const std::optional<Uuid>& withUserId, PropagationProfile andPropagationProfile) {
  // Only a cast makes another value; it would select no mesh constants.
  if (static_cast<std::uint8_t>(andPropagationProfile) >
      static_cast<std::uint8_t>(PropagationProfile::shortReach)) {
    throw std::invalid_argument("start: andPropagationProfile " +
                                std::to_string(static_cast<unsigned>(andPropagationProfile)) +
                                " is not one of the five PropagationProfile values");
  }
  // The nil UUID names nobody: a device running as it would be taken for
  // any other device that did the same.
  if (withUserId && withUserId->isNil()) {
    throw std::invalid_argument("start: withUserId must not be the nil UUID");
  }
  std::optional<Kind> refusal;
  std::shared_ptr<MessageManager> waiting;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(mutex_);
    switch (serviceStatus_.value()) {
      case ServiceStatus::Case::startInProgress:
      case ServiceStatus::Case::started:
        refusal = Kind::startInProgress;
        break;
      case ServiceStatus::Case::stopInProgress:
        refusal =
            serviceStatus_.isDestroyingSession() ? Kind::destroySessionInProgress : Kind::stopInProgress;
        break;
      case ServiceStatus::Case::notStarted:
        setStatusLocked(ServiceStatus::startInProgress());
        propagationProfile_ = andPropagationProfile;
        // This start is the attempt from now on: a time-out still armed for
        // an earlier one finds it moved on, whenever it runs.
        attempt = ++startAttempt_;
        // Links still waiting for Bluetooth belong to the start this one
        // replaces: whatever becomes of this one, they do not come back.
        if (std::exchange(session_, nullptr)) waiting = messageManager_;
        break;
    }
  }
  if (refusal) {
    notifyStartError(VeltranaError(*refusal), false);
    return;
  }
  if (waiting) takeLinksDown(*waiting);
  if (env_.isSimulator()) {
    VL_ERROR(env_.logger()) << "The VeltranaSDK cannot be executed on the simulator";
    notifyStartError(VeltranaError(Kind::simulatorIsNotSupported), true);
    return;
  }
  VL_INFO(env_.logger()) << "The VeltranaSDK runs on the simulated Bluetooth LE air: it reaches only devices "
                            "of this process on the same air";
  try {
    startOnDevice(withUserId, andPropagationProfile, attempt);
  } catch (...) {
    notifyStartError(wrapping(std::current_exception()), true);
  }
}

void VeltranaManager::startOnDevice(const std::optional<Uuid>& withUserId, PropagationProfile profile,
                                    std::uint64_t attempt) {
  auto repository = KeychainRepository::make(env_, options_);
  const std::optional<Uuid> stored = storedUserId(*repository);
  if (withUserId && stored && *withUserId != *stored) throw VeltranaError(Kind::inconsistentUserId);
  const Uuid userId = stored ? *stored : withUserId ? *withUserId : Uuid::random(env_.random());
  auto session = std::make_shared<SessionManager>(repository, userId, env_.logger());

  // The shared key's length was checked with the other options.
  auto cypher = CypherManager::make(env_, userId, Bytes(options_.sharedKey), options_);

  MeshManagerSettings meshSettings;
  meshSettings.sendTimeout = options_.meshSendTimeout;
  meshSettings.maxReachMessageIds = options_.maxReachMessageIds;
  meshSettings.maxOutstandingSendsPerPeer = options_.meshMaxOutstandingSendsPerPeer;
  meshSettings.maxWaitingChains = options_.meshMaxWaitingChains;
  auto mesh = MeshManager::make(env_, userId, profile,
                                KeychainWrapper(platform::Keychain::of(env_), options_.meshKeychainService,
                                                options_.keychainAccessGroup),
                                KeychainAccessManager(Obfuscator(options_.obfuscationSalt)), meshSettings);

  MessageManager::Configuration configuration;
  configuration.userID = userId;
  configuration.baseUUID = options_.baseUUID;
  configuration.cypherManager = cypher;
  configuration.meshManager = std::move(mesh);
  configuration.repository = MessageKeychainRepository::make(env_, options_);
  configuration.messageOperatorsClasses = messageOperatorTypes_;
  configuration.maximumAllowedConnections = options_.maximumAllowedConnections;
  configuration.options = options_;
  auto messageManager = MessageManager::make(env_, std::move(configuration));
  auto reports = std::make_shared<SessionReports>(weak_from_this());
  messageManager->setDelegate(std::weak_ptr<MessageManagerDelegate>(reports));

  // Every check has passed: only now is a new user id kept, so that a failed
  // start leaves nothing that a retry with another id would trip over.
  if (!stored &&
      !repository->keychainAccess().saveData(userId.data(), kUserIdKey, repository->keychainWrapper())) {
    throw StorageError(StorageError::saveUserId);
  }

  std::shared_ptr<MessageManager> replaced;
  {
    std::lock_guard lock(mutex_);
    keychainRepository_ = std::move(repository);
    sessionManager_ = std::move(session);
    cypherManager_ = std::move(cypher);
    replaced = std::exchange(messageManager_, messageManager);
    session_ = reports;
  }
  replaced.reset();  // what an earlier start left goes here, outside the lock
  for (const auto& messageOperator : messageManager->messageOperators()) {
    // A call the app made from inside an earlier link's report (a stop,
    // another start) may have ended this session already: then the links
    // not yet brought up stay down. (`reports` is held here, so no later
    // session's relay can have its address.)
    if (!isCurrentSession(reports.get())) break;
    messageOperator->startLink();
  }

  // A link whose advertising never begins never reports: the start ends
  // after the time-out like any other failure of the link. It is armed once
  // the call has done its work, so that it never lands inside it.
  armStartTimeOut(attempt);
}

void VeltranaManager::armStartTimeOut(std::uint64_t attempt) {
  env_.mainQueue()->asyncAfter(options_.bleStartTimeout, [weak = weak_from_this(), attempt] {
    if (auto self = weak.lock()) self->startDidTimeOut(attempt);
  });
}

void VeltranaManager::startDidTimeOut(std::uint64_t attempt) {
  std::shared_ptr<MessageManager> halfStarted;
  {
    std::lock_guard lock(mutex_);
    // Every start, stop and report of the links moves the attempt on: a
    // time-out that still matches ends a start that nothing else has ended,
    // the app's own (starting) or one the links began by themselves (started
    // or waiting, with the links up).
    if (attempt != startAttempt_ || serviceStatus_.value() == ServiceStatus::Case::stopInProgress) return;
    if (serviceStatus_ != ServiceStatus::startInProgress() && !session_) return;
    if (std::exchange(session_, nullptr)) halfStarted = messageManager_;
    // Until its failure is told, the start is ending, whoever began it: as
    // for the app's own, every lifecycle call meanwhile (from inside the
    // reports below too, or from another thread) is refused with
    // startInProgress, and requests with serviceNotStarted. A start of the
    // links' own would otherwise leave the status started, or not started
    // with nothing left to stop, so that a call accepted meanwhile would be
    // followed by this failure.
    setStatusLocked(ServiceStatus::startInProgress());
  }
  // Nothing of a failed start stays on the air: its links go down (a late
  // start report finds no session to start), and the users they admitted
  // meanwhile are gone with them.
  if (halfStarted) {
    const std::vector<Uuid> admitted = halfStarted->connectedPeers();
    takeLinksDown(*halfStarted);
    for (const Uuid& user : admitted) didDisconnect(user);
  }
  notifyStartError(VeltranaError(Kind::BLEUnknownError), true);
}

std::optional<Uuid> VeltranaManager::storedUserId(const KeychainRepository& repository) {
  // Only a look-up that finds nothing means "none stored": a read that fails,
  // or an item that cannot be read back, fails the start, so that the stored
  // id is never replaced by the given or a new one.
  const KeychainAccessManager& access = repository.keychainAccess();
  const KeychainWrapper& wrapper = repository.keychainWrapper();
  const std::optional<bool> found = wrapper.contains(access.accountName(kUserIdKey));
  if (!found) throw StorageError(StorageError::saveUserId);
  if (!*found) return std::nullopt;
  auto bytes = access.loadData(kUserIdKey, wrapper);
  std::optional<Uuid> stored = bytes ? Uuid::fromBytes(*bytes) : std::nullopt;
  if (!stored) throw StorageError(StorageError::saveUserId);
  return stored;
}

void VeltranaManager::notifyStartError(const VeltranaError& error, bool shouldResetStatus) {
  if (shouldResetStatus) {
    std::lock_guard lock(mutex_);
    setStatusLocked(ServiceStatus::notStarted());
  }
  tellStartFailure(error);
}

void VeltranaManager::tellStartFailure(const VeltranaError& error) {
  VL_ERROR(env_.logger()) << "Did fail to start service with error: " << error.errorDescription();
  if (auto d = delegate()) d->veltranaDidFailToStart(error);
}

// MARK: Stop and destruction

void VeltranaManager::stopService(bool isDestroyingSession) {
  std::optional<Kind> refusal;
  std::shared_ptr<MessageManager> running;
  {
    std::lock_guard lock(mutex_);
    switch (serviceStatus_.value()) {
      case ServiceStatus::Case::notStarted:
        // Links waiting for Bluetooth to return are a service to stop.
        if (!session_) refusal = Kind::serviceNotStarted;
        break;
      case ServiceStatus::Case::startInProgress:
        refusal = Kind::startInProgress;
        break;
      case ServiceStatus::Case::stopInProgress:
        refusal =
            serviceStatus_.isDestroyingSession() ? Kind::destroySessionInProgress : Kind::stopInProgress;
        break;
      case ServiceStatus::Case::started:
        break;
    }
    if (!refusal) running = beginStopLocked(isDestroyingSession);
  }
  if (refusal) {
    notifyStopError(VeltranaError(*refusal));
    return;
  }
  completeStop(isDestroyingSession, running);
}

std::shared_ptr<MessageManager> VeltranaManager::beginStopLocked(bool isDestroyingSession) {
  setStatusLocked(ServiceStatus::stopInProgress(isDestroyingSession));
  ++startAttempt_;  // a start under way ends with the stop
  // From here on, nothing the session's links report reaches the status or
  // the app: the call that stops them completes the stop.
  return std::exchange(session_, nullptr) ? messageManager_ : nullptr;
}

void VeltranaManager::completeStop(bool isDestroyingSession, const std::shared_ptr<MessageManager>& running) {
  VL_TRACE(env_.logger()) << "Will stop the Veltrana Manager";
  if (running) takeLinksDown(*running);
  if (isDestroyingSession) {
    destroySessionValues();  // the destruction goes on until its wipe has ended
    return;
  }
  {
    std::lock_guard lock(mutex_);
    setStatusLocked(ServiceStatus::notStarted());
  }
  if (auto d = delegate()) d->veltranaDidStop();
}

void VeltranaManager::takeLinksDown(MessageManager& messageManager) {
  for (const auto& messageOperator : messageManager.messageOperators()) {
    messageOperator->stopLink();
    messageOperator->removeAllAvailableUsers();
  }
  messageManager.removeAllMessageOperators();
}

void VeltranaManager::notifyStopError(const VeltranaError& error) {
  VL_ERROR(env_.logger()) << "Did fail to stop service with error: " << error.errorDescription();
  if (auto d = delegate()) d->veltranaDidFailToStop(error);
}

void VeltranaManager::destroySession() {
  std::optional<Kind> refusal;
  std::shared_ptr<MessageManager> running;
  {
    std::lock_guard lock(mutex_);
    switch (serviceStatus_.value()) {
      case ServiceStatus::Case::notStarted:  // links waiting for Bluetooth go down first
      case ServiceStatus::Case::started:
        break;
      case ServiceStatus::Case::startInProgress:
        refusal = Kind::startInProgress;
        break;
      case ServiceStatus::Case::stopInProgress:
        refusal =
            serviceStatus_.isDestroyingSession() ? Kind::destroySessionInProgress : Kind::stopInProgress;
        break;
    }
    // Decided and begun under one lock: no other call slips in between, and
    // every lifecycle call is refused until the wipe has ended, also for a
    // session that was not started (a start would read the user id and the
    // Signal state that the wipe is removing). Links up (started, or waiting
    // for Bluetooth) are taken down before the wipe.
    if (!refusal) running = beginStopLocked(true);
  }
  if (refusal) {
    notifyDestroySessionError(VeltranaError(*refusal));
  } else if (running) {
    completeStop(true, running);
  } else {
    destroySessionValues();
  }
}

void VeltranaManager::destroySessionValues() {
  std::optional<VeltranaError> failure;
  try {
    wipeSessionValues();
  } catch (...) {
    // Never thrown to the caller: whatever stopped the wipe is its failure.
    failure = wrapping(std::current_exception());
  }
  // The destruction ends here, before its report, so that the app may start
  // (or destroy again) from inside it.
  {
    std::lock_guard lock(mutex_);
    setStatusLocked(ServiceStatus::notStarted());
  }
  if (failure) {
    notifyDestroySessionError(*failure);
  } else if (auto d = delegate()) {
    d->veltranaDidDestroySession();
  }
}

void VeltranaManager::wipeSessionValues() {
  // Reachable before any start: the repository and the store are made from
  // the environment and the options when the service has none yet.
  auto repository = keychainRepository();
  if (!repository) repository = KeychainRepository::make(env_, options_);
  // Only a look-up that finds nothing means "nothing stored": a look-up that
  // fails is a failed wipe, never a reason to skip the removal.
  if (!repository->keychainWrapper().wipe()) throw StorageError(StorageError::cleanKeychain);
  // A Signal state that is still stored (the identity key pair among it) is
  // no destroyed session.
  if (!VLSignalProtocolStore::shared(env_, options_)->destroySession()) {
    throw StorageError(StorageError::cleanKeychain);
  }
  // The destroyed user's sends still awaiting their report are reported to
  // nobody: the next user's app hears only of its own.
  const auto last = messageManager();
  auto sent =
      last && last->repository() ? last->repository() : MessageKeychainRepository::make(env_, options_);
  sent->removeAllSentMessageIDs();
}

void VeltranaManager::notifyDestroySessionError(const VeltranaError& error) {
  VL_ERROR(env_.logger()) << "Did fail to destroy session with error: " << error.errorDescription();
  if (auto d = delegate()) d->veltranaDidFailToDestroySession(error);
}

// MARK: Requests

std::shared_ptr<MessageManager> VeltranaManager::startedMessageManager() const {
  std::lock_guard lock(mutex_);
  return serviceStatus_ == ServiceStatus::started() ? messageManager_ : nullptr;
}

void VeltranaManager::establishSecureConnection(const Uuid& with) {
  if (auto messageManager = startedMessageManager()) {
    messageManager->establishSecureConnection(with);
  } else {
    didFailToEstablishSecureConnection(with, VeltranaError(Kind::serviceNotStarted));
  }
}

Uuid VeltranaManager::send(const Bytes& data, const TransmissionMode& using_) {
  auto messageManager = startedMessageManager();
  if (!messageManager) {
    VL_ERROR(env_.logger()) << "Cannot send message because the service is not started";
    throw VeltranaError(Kind::serviceNotStarted);
  }
  return messageManager->send(data, using_);
}

std::optional<VeltranaFingerprint> VeltranaManager::fingerprint(const Uuid& for_) {
  auto messageManager = startedMessageManager();
  if (!messageManager) throw VeltranaError(Kind::serviceNotStarted);
  auto generated =
      messageManager->cypherManager()->signalManager()->keyHelper()->generateFingerprint(for_.toString());
  if (!generated) return std::nullopt;
  return VeltranaFingerprint(generated->displayable.formatted, generated->scannable.encoding());
}

bool VeltranaManager::isFingerprintValid(const Bytes& fingerprint, const Uuid& for_) {
  auto messageManager = startedMessageManager();
  if (!messageManager) throw VeltranaError(Kind::serviceNotStarted);
  return messageManager->cypherManager()->signalManager()->keyHelper()->verifyFingerprint(fingerprint,
                                                                                          for_.toString());
}

std::optional<Uuid> VeltranaManager::currentUserId() const {
  std::lock_guard lock(mutex_);
  if (serviceStatus_ != ServiceStatus::started() || !sessionManager_) return std::nullopt;
  return sessionManager_->userId();
}

std::optional<std::vector<Uuid>> VeltranaManager::connectedPeers() const {
  auto messageManager = startedMessageManager();
  if (!messageManager) return std::nullopt;
  return messageManager->connectedPeers();
}

// MARK: Reports of the message manager

void VeltranaManager::willStart() {
  linkWillStart(nullptr);
}

void VeltranaManager::didStart() {
  linkDidStart(nullptr);
}

void VeltranaManager::didFailToStart(const VeltranaError& with) {
  linkDidFailToStart(nullptr, with);
}

void VeltranaManager::didStop() {
  // A stop asked for completes in its own call, once its links are down;
  // any other stop report is a link restarting itself.
}

bool VeltranaManager::isCurrentSession(const SessionReports* from) const {
  std::lock_guard lock(mutex_);
  return isCurrentSessionLocked(from);
}

bool VeltranaManager::isCurrentSessionLocked(const SessionReports* from) const {
  return session_ && (!from || from == session_.get());
}

bool VeltranaManager::mayMoveStatusLocked(const SessionReports* from) const {
  // Only the links of the current session move the status, and never in the
  // middle of a stop.
  return isCurrentSessionLocked(from) && serviceStatus_.value() != ServiceStatus::Case::stopInProgress;
}

void VeltranaManager::linkWillStart(const SessionReports* from) {
  std::uint64_t attempt;
  {
    std::lock_guard lock(mutex_);
    // The app's own start keeps the bound it got when it was called.
    if (!mayMoveStatusLocked(from) || serviceStatus_ == ServiceStatus::startInProgress()) return;
    // The links come up by themselves (Bluetooth is back, a reset has ended,
    // a restart after the last peer left): a start like the app's, with the
    // same bound, after which the service is either back on the air or off it.
    attempt = ++startAttempt_;
  }
  armStartTimeOut(attempt);
}

void VeltranaManager::linkDidStart(const SessionReports* from) {
  std::optional<Uuid> userId;
  {
    std::lock_guard lock(mutex_);
    if (!mayMoveStatusLocked(from)) return;
    setStatusLocked(ServiceStatus::started());
    ++startAttempt_;  // the start time-out has nothing left to end
    if (sessionManager_) userId = sessionManager_->userId();
  }
  if (auto d = delegate(); d && userId) d->veltranaDidStart(*userId);
}

void VeltranaManager::linkDidFailToStart(const SessionReports* from, const VeltranaError& with) {
  {
    std::lock_guard lock(mutex_);
    if (!mayMoveStatusLocked(from)) return;
    setStatusLocked(ServiceStatus::notStarted());  // the links stay, waiting for Bluetooth
    ++startAttempt_;                               // as long as it takes: no time-out
  }
  tellStartFailure(with);
}

void VeltranaManager::didConnect(const Uuid& with) {
  VL_TRACE(env_.logger()) << "Did connect with user: " << with.toString();
  if (auto d = delegate()) d->veltranaDidConnect(with);
}

void VeltranaManager::didDisconnect(const Uuid& from) {
  VL_TRACE(env_.logger()) << "Did disconnect from: " << from.toString();
  if (auto d = delegate()) d->veltranaDidDisconnect(from);
}

void VeltranaManager::didEstablishSecureConnection(const Uuid& with) {
  VL_TRACE(env_.logger()) << "Did establish secure connection with: " << with.toString();
  if (auto d = delegate()) d->veltranaDidEstablishSecureConnection(with);
}

void VeltranaManager::didFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) {
  VL_ERROR(env_.logger()) << "Did fail establishing a secure connection with: " << with.toString()
                          << ". Error: " << caseName(error);
  if (auto d = delegate()) d->veltranaDidFailToEstablishSecureConnection(with, error);
}

void VeltranaManager::didSendMessage(const Uuid& with) {
  VL_TRACE(env_.logger()) << "Did send message with id: " << with.toString();
  if (auto d = delegate()) d->veltranaDidSendMessage(with);
}

void VeltranaManager::didReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) {
  if (auto d = delegate()) d->veltranaDidReceiveData(data, with, using_);
}

}  // namespace veltrana
