/*
 * Implements VeltranaError's code and description, and turns any caught error into a
 * VeltranaError. Two atomic slots hold the encryption layer's converters.
 * installEncryptionErrorConverter swaps them, and wrapping reads them only after the kit's own
 * error types have failed to match. Because the slots are atomic, installing and converting may
 * run on different threads without a lock.
 */
#include "veltrana/VeltranaError.h"

#include <atomic>

#include "common/ErrorConversion.h"
#include "common/EncodingError.h"
#include "common/StorageError.h"

namespace veltrana {
namespace {

// Each slot starts as nullptr, and wrapping skips a stage whose slot is empty.
std::atomic<EncryptionCodeConverter> gKitEncryptionConverter{nullptr};
std::atomic<EncryptionCodeConverter> gSignalConverter{nullptr};

// Any stage other than kitEncryptionError maps to the Signal slot.
std::atomic<EncryptionCodeConverter>& slot(EncryptionConversionStage stage) {
  return stage == EncryptionConversionStage::kitEncryptionError ? gKitEncryptionConverter
                                                                : gSignalConverter;
}

}  // namespace

EncryptionCodeConverter installEncryptionErrorConverter(EncryptionConversionStage stage,
                                                        EncryptionCodeConverter converter) noexcept {
  // The exchange is atomic and hands back the previous pointer, so a caller can put the old
  // converter back later.
  return slot(stage).exchange(converter);
}

// Only these three kinds expose code_. Every other kind answers nothing, whatever code_ holds.
std::optional<int> VeltranaError::code() const noexcept {
  switch (kind_) {
    case Kind::storageError:
    case Kind::encodingError:
    case Kind::encryptionError:
      return code_;
    default:
      return std::nullopt;
  }
}

// The pointer stays valid after this error is destroyed, because the text it points to has static
// lifetime.
const char* VeltranaError::what() const noexcept {
  // Every description is a string literal, so its view is NUL-terminated.
  return description(kind_).data();
}

std::string_view VeltranaError::description(Kind kind) noexcept {
  switch (kind) {
    case Kind::storageError:
      return "An error occurred while storing data";
    case Kind::encodingError:
      return "An error occurred while encoding the message";
    case Kind::encryptionError:
      return "An error occurred while encrypting the message";
    case Kind::simulatorIsNotSupported:
      return "The Veltrana SDK cannot run in the simulator";
    case Kind::inconsistentUserId:
      return "The userId passed in the start function is different from the stored one. Call the "
             "destroySession function before changing the userId.";
    case Kind::notStarted:
      return "The Veltrana SDK hasn't been started";
    case Kind::alreadyInstantiated:
      return "A Veltrana SDK instance already exists. Only one instance of Veltrana can be created at "
             "any given time. If you need a new instance, first deallocate the old one.";
    case Kind::startInProgress:
      return "The Veltrana SDK is performing the start process";
    case Kind::alreadyStarted:
      return "The Veltrana SDK is already running";
    case Kind::stopInProgress:
      return "The Veltrana SDK is performing the stop process";
    case Kind::destroySessionInProgress:
      return "The Veltrana SDK is destroying the current session";
    case Kind::serviceNotStarted:
      return "The Veltrana SDK service is not started";
    case Kind::sessionError:
      return "An error occurred while creating the session";
    case Kind::BLEUsageNotGranted:
      return "The user does not allow the use of BLE";
    case Kind::BLEUsageRestricted:
      return "The use of BLE in this device is restricted";
    case Kind::BLEPoweredOff:
      return "The BLE antenna has been turned off";
    case Kind::BLEUnsupported:
      return "The usage of BLE is not supported in the device";
    case Kind::BLEUnknownError:
      return "BLE usage failed with an unknown error";
    case Kind::inconsistentConnection:
      return "There are inconsistences with the connection";
    case Kind::connectionIsAlreadySecure:
      return "The connection with the peer is already secure";
    case Kind::cannotCreateSecureConnection:
      return "Is not possible to create a secure connection";
    case Kind::dataLengthExceeded:
      return "The length of the data exceed the maximum limit";
    case Kind::dataValueIsEmpty:
      return "The data to send is empty";
    case Kind::peerIsNotConnected:
      return "The requested peer is not connected";
    case Kind::internalError:
      return "An internal error occurred";
  }
  // A value outside the enumeration (only reachable through a cast).
  return "An internal error occurred";
}

VeltranaError wrapping(std::exception_ptr error) noexcept {
  using Kind = VeltranaError::Kind;
  // Returning early avoids rethrowing an empty exception_ptr, which would be undefined behaviour.
  if (!error) return VeltranaError(Kind::internalError);
  try {
    std::rethrow_exception(error);
  } catch (const VeltranaError& e) {
    return e;
  } catch (const StorageError& e) {
    return VeltranaError::storageError(e.rawValue());
  } catch (const EncodingError& e) {
    return VeltranaError::encodingError(e.rawValue());
  } catch (...) {
    // Not one of the kit's own types; the encryption layer may know it.
  }
  // If both converters would recognise an error, the kit's code wins, because its slot is asked
  // first. A converter that answers nothing passes the error on to the next stage.
  for (auto stage : {EncryptionConversionStage::kitEncryptionError, EncryptionConversionStage::signalError}) {
    if (auto converter = slot(stage).load()) {
      if (auto code = converter(error)) return VeltranaError::encryptionError(*code);
    }
  }
  // Reached when no slot is installed or no installed converter recognised the error.
  return VeltranaError(Kind::internalError);
}

}  // namespace veltrana
