/*
 * Pins the app-facing error type and its conversion from the kit's internal errors. kCases fixes
 * each case's enum value and exact description, and only storageError, encodingError and
 * encryptionError carry an integer code. The ErrorConversion fixture installs test converters in
 * two encryption stages through installEncryptionErrorConverter, which returns the converter it
 * replaces, and TearDown puts the saved ones back so no test leaks converters into the next.
 * wrapping turns any exception_ptr into a VeltranaError, falling back to internalError when no
 * stage recognises it. StorageError and EncodingError are also checked for raw values, equality
 * and hashing.
 */
#include "veltrana/VeltranaError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ErrorConversion.h"
#include "common/EncodingError.h"
#include "common/StorageError.h"

namespace veltrana {
namespace {

using Kind = VeltranaError::Kind;

// One expected case: its enum value and the text that both errorDescription() and what() must
// return.
struct CaseText {
  Kind kind;
  const char* description;
};

// Every case in declaration order with the exact text the app sees.
const std::vector<CaseText> kCases = {
    {Kind::storageError, "An error occurred while storing data"},
    {Kind::encodingError, "An error occurred while encoding the message"},
    {Kind::encryptionError, "An error occurred while encrypting the message"},
    {Kind::simulatorIsNotSupported, "The Veltrana SDK cannot run in the simulator"},
    {Kind::inconsistentUserId,
     "The userId passed in the start function is different from the stored one. Call the destroySession "
     "function before changing the userId."},
    {Kind::notStarted, "The Veltrana SDK hasn't been started"},
    {Kind::alreadyInstantiated,
     "A Veltrana SDK instance already exists. Only one instance of Veltrana can be created at any given time. "
     "If you need a new instance, first deallocate the old one."},
    {Kind::startInProgress, "The Veltrana SDK is performing the start process"},
    {Kind::alreadyStarted, "The Veltrana SDK is already running"},
    {Kind::stopInProgress, "The Veltrana SDK is performing the stop process"},
    {Kind::destroySessionInProgress, "The Veltrana SDK is destroying the current session"},
    {Kind::serviceNotStarted, "The Veltrana SDK service is not started"},
    {Kind::sessionError, "An error occurred while creating the session"},
    {Kind::BLEUsageNotGranted, "The user does not allow the use of BLE"},
    {Kind::BLEUsageRestricted, "The use of BLE in this device is restricted"},
    {Kind::BLEPoweredOff, "The BLE antenna has been turned off"},
    {Kind::BLEUnsupported, "The usage of BLE is not supported in the device"},
    {Kind::BLEUnknownError, "BLE usage failed with an unknown error"},
    {Kind::inconsistentConnection, "There are inconsistences with the connection"},
    {Kind::connectionIsAlreadySecure, "The connection with the peer is already secure"},
    {Kind::cannotCreateSecureConnection, "Is not possible to create a secure connection"},
    {Kind::dataLengthExceeded, "The length of the data exceed the maximum limit"},
    {Kind::dataValueIsEmpty, "The data to send is empty"},
    {Kind::peerIsNotConnected, "The requested peer is not connected"},
    {Kind::internalError, "An internal error occurred"},
};

// The three kinds built with a code; every other kind must report an empty code().
bool isPayloadKind(Kind kind) {
  return kind == Kind::storageError || kind == Kind::encodingError || kind == Kind::encryptionError;
}

TEST(VeltranaError, CasesComeInDeclarationOrderWithTheirExactDescriptions) {
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& [kind, text] = kCases[i];
    SCOPED_TRACE(text);
    // The enum value must equal the row index, so reordering or inserting a kind breaks the row it
    // lands on.
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    VeltranaError error(kind);
    EXPECT_EQ(error.errorDescription(), text);
    EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(error.code().has_value(), isPayloadKind(kind));
  }
  // internalError is the last kind, so its value plus one counts all kinds and proves that every
  // kind has a row.
  EXPECT_EQ(static_cast<std::size_t>(Kind::internalError) + 1, kCases.size());
}

TEST(VeltranaError, PayloadCasesCarryTheirCodeAndShareOneDescription) {
  // Zero is included to show that a code of 0 is kept as a present value and not read as absent.
  for (int code : {0, 4, 61}) {
    EXPECT_EQ(VeltranaError::storageError(code).code(), code);
    EXPECT_EQ(VeltranaError::encodingError(code).code(), code);
    EXPECT_EQ(VeltranaError::encryptionError(code).code(), code);
    // Every storage error shares one description, whatever its code.
    EXPECT_EQ(VeltranaError::storageError(code).errorDescription(), "An error occurred while storing data");
    EXPECT_EQ(VeltranaError::encryptionError(code).kind(), Kind::encryptionError);
  }
}

// Errors of the encryption layer, as that layer would define them.
struct KitEncryptionErrorForTest : std::exception {
  int code;
  explicit KitEncryptionErrorForTest(int c) : code(c) {}
};
struct SignalErrorForTest : std::exception {
  int kind;
  explicit SignalErrorForTest(int k) : kind(k) {}
};

// Stage-one converter: it recognises only KitEncryptionErrorForTest and returns its code. Anything
// else gets nullopt, leaving it to the later stage or the fallback.
std::optional<int> convertKitError(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const KitEncryptionErrorForTest& e) {
    return e.code;
  } catch (...) {
    return std::nullopt;
  }
}

// Recognises both test types, so the order of the two stages shows.
std::optional<int> convertSignalError(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const SignalErrorForTest& e) {
    // A signal error maps to 6 plus its kind, so kind 10 gives code 16.
    return 6 + e.kind;
  } catch (const KitEncryptionErrorForTest&) {
    // Returns 31 for the stage-one type, so a result of 4 rather than 31 proves that stage one ran
    // first.
    return 31;
  } catch (...) {
    return std::nullopt;
  }
}

class ErrorConversion : public ::testing::Test {
 protected:
  // Restores the converters that were installed before the test. If installBoth was never called,
  // the saved values stay nullptr, which removes both stages.
  void TearDown() override {
    installEncryptionErrorConverter(EncryptionConversionStage::kitEncryptionError, savedKit_);
    installEncryptionErrorConverter(EncryptionConversionStage::signalError, savedSignal_);
  }
  void installBoth() {
    // Each install returns the converter it replaced, which is kept for TearDown.
    savedKit_ = installEncryptionErrorConverter(EncryptionConversionStage::kitEncryptionError, convertKitError);
    savedSignal_ = installEncryptionErrorConverter(EncryptionConversionStage::signalError, convertSignalError);
  }
  template <class E>
  static VeltranaError wrap(E error) {
    // Nothing is thrown: the error is only packed into an exception_ptr and handed to wrapping, as
    // if it had been caught from kit code.
    return wrapping(std::make_exception_ptr(std::move(error)));
  }

 private:
  EncryptionCodeConverter savedKit_ = nullptr;
  EncryptionCodeConverter savedSignal_ = nullptr;
};

TEST_F(ErrorConversion, KitErrorsBecomeTheirCases) {
  struct Row {
    VeltranaError converted;
    Kind kind;
    std::optional<int> code;
  };
  // Kit errors keep their kind. StorageError and EncodingError become storageError and
  // encodingError with their raw value as code, so missingAESKey gives 5 and reachMessage gives 4.
  const Row rows[] = {
      {wrap(VeltranaError::encryptionError(7)), Kind::encryptionError, 7},
      {wrap(VeltranaError(Kind::peerIsNotConnected)), Kind::peerIsNotConnected, std::nullopt},
      {wrap(StorageError(StorageError::cleanKeychain)), Kind::storageError, 0},
      {wrap(StorageError(StorageError::missingAESKey)), Kind::storageError, 5},
      {wrap(EncodingError(EncodingError::handshakeMessage)), Kind::encodingError, 0},
      {wrap(EncodingError(EncodingError::meshMessage)), Kind::encodingError, 2},
      {wrap(EncodingError(EncodingError::reachMessage)), Kind::encodingError, 4},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.converted.kind(), row.kind) << row.converted.what();
    EXPECT_EQ(row.converted.code(), row.code) << row.converted.what();
  }
  EXPECT_EQ(wrap(StorageError(StorageError::cleanKeychain)).errorDescription(),
            "An error occurred while storing data");
}

// Standard exceptions, a thrown int, a null exception_ptr and an encryption-layer error with no
// converter installed all become internalError without a code.
TEST_F(ErrorConversion, ForeignErrorsBecomeInternalError) {
  const VeltranaError converted[] = {
      wrap(std::runtime_error("authentication failure")),
      wrap(std::invalid_argument("x")),
      wrap(42),
      wrapping(nullptr),
      // Without the encryption layer's converters its errors are foreign too.
      wrap(KitEncryptionErrorForTest(4)),
  };
  for (const auto& error : converted) {
    EXPECT_EQ(error.kind(), Kind::internalError);
    EXPECT_FALSE(error.code());
  }
}

TEST_F(ErrorConversion, EncryptionLayerConvertersRunAfterKitTypesAndInOrder) {
  installBoth();
  EXPECT_EQ(wrap(KitEncryptionErrorForTest(4)).code(), 4);      // stage one wins over stage two
  EXPECT_EQ(wrap(SignalErrorForTest(10)).code(), 16);           // only stage two knows it
  EXPECT_EQ(wrap(SignalErrorForTest(10)).kind(), Kind::encryptionError);
  // Installed converters do not take over kit types: a StorageError still maps to storageError.
  EXPECT_EQ(wrap(StorageError(StorageError::saveUserId)).kind(), Kind::storageError);
  EXPECT_EQ(wrap(std::runtime_error("other")).kind(), Kind::internalError);
}

TEST_F(ErrorConversion, RemovingAConverterForgetsItsErrors) {
  installBoth();
  // Installing nullptr for a stage removes it, so that stage's errors fall back to internalError
  // while the other stage keeps working.
  installEncryptionErrorConverter(EncryptionConversionStage::signalError, nullptr);
  EXPECT_EQ(wrap(SignalErrorForTest(10)).kind(), Kind::internalError);
  EXPECT_EQ(wrap(KitEncryptionErrorForTest(0)).code(), 0);
}

TEST(InternalErrors, RawValuesAreTheCaseIndexes) {
  // The loop runs from -1 to 7, reaching below and above both ranges. StorageError accepts raw
  // values 0 to 5 and EncodingError 0 to 4, and each accepted value round-trips through
  // rawValue().
  for (int raw = -1; raw <= 7; ++raw) {
    auto storage = StorageError::fromRawValue(raw);
    auto encoding = EncodingError::fromRawValue(raw);
    EXPECT_EQ(storage.has_value(), raw >= 0 && raw <= 5) << raw;
    EXPECT_EQ(encoding.has_value(), raw >= 0 && raw <= 4) << raw;
    if (storage) {
      EXPECT_EQ(storage->rawValue(), raw);
    }
    if (encoding) {
      EXPECT_EQ(encoding->rawValue(), raw);
    }
  }
  EXPECT_EQ(StorageError::fromRawValue(3), StorageError(StorageError::saveAESKey));
  EXPECT_EQ(EncodingError::fromRawValue(3), EncodingError(EncodingError::broadcastMessage));
}

// Duplicates built from the same case collapse in an unordered_set, so both hashing and equality
// follow the raw value.
TEST(InternalErrors, EqualAndHashedByRawValue) {
  std::unordered_set<StorageError> storage{StorageError::cleanKeychain, StorageError::cleanKeychain,
                                           StorageError::deleteAESKey};
  std::unordered_set<EncodingError> encoding{EncodingError::directMessage, EncodingError::directMessage};
  EXPECT_EQ(storage.size(), 2u);
  EXPECT_EQ(encoding.size(), 1u);
  EXPECT_NE(StorageError(StorageError::saveUserId), StorageError(StorageError::deleteUserId));
}

}  // namespace
}  // namespace veltrana
