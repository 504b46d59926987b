/*
 * Writes and reads the fixed layout of a Kyber pre-key record: a version byte, the id, the
 * timestamp and two length-prefixed blocks, all big-endian. serialize appends the fields through
 * putBigEndian, and deserialize walks them in the same order through Reader. Every Reader read
 * checks the bounds first, and unreadable turns a short or malformed input into a protobufError.
 * The constructor refuses blocks too long for a 4-byte length, so any record that exists can be
 * serialised and read back.
 */
#include "signal/KyberPreKeyRecord.h"

#include <limits>

#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

constexpr std::uint8_t kFormatVersion = 1;

void putBigEndian(Bytes& out, std::uint64_t value, int bytes) {
  // Writes the low `bytes` bytes, most significant first: 0x0102 with bytes 4 gives 00 00 01 02.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

[[noreturn]] void unreadable(const char* why) {
  throw SignalError(SignalError::Kind::protobufError, std::string("unreadable Kyber pre-key record: ") + why);
}

// Reads the input front to back; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t number(int width) {
    need(static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    // Shifts each byte in from the right, most significant first. Callers pass widths of 1, 4 or
    // 8, so the 64-bit value never overflows.
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes_[offset_++];
    return value;
  }
  Bytes block() {
    auto length = static_cast<std::size_t>(number(4));
    // The 4-byte length is checked against what remains before any copy, so a huge length on a
    // short input throws instead of reading past the end.
    need(length);
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
    offset_ += length;
    return out;
  }
  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  void need(std::size_t count) const {
    // Subtracting from the size avoids computing offset_ + count, which could wrap. offset_ never
    // passes the size, because every advance follows a need.
    if (bytes_.size() - offset_ < count) unreadable("truncated");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

KyberPreKeyRecord::KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, Bytes keyPair,
                                     Bytes signature)
    : id_(id), timestamp_(timestamp), keyPair_(std::move(keyPair)), signature_(std::move(signature)) {
  // Block lengths are written as 4-byte fields; a longer block would lose the high bits of its
  // length in putBigEndian.
  constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
  if (keyPair_.size() > limit || signature_.size() > limit) {
    throw SignalError(SignalError::Kind::invalidArgument, "Kyber pre-key record: field too long");
  }
}

KyberPreKeyRecord KyberPreKeyRecord::deserialize(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  if (reader.number(1) != kFormatVersion) unreadable("unknown format version");
  auto id = static_cast<std::uint32_t>(reader.number(4));
  std::uint64_t timestamp = reader.number(8);
  Bytes keyPair = reader.block();
  Bytes signature = reader.block();
  // Trailing bytes are refused, so each record has exactly one accepted encoding.
  if (!reader.atEnd()) unreadable("trailing bytes");
  return KyberPreKeyRecord(id, timestamp, std::move(keyPair), std::move(signature));
}

Bytes KyberPreKeyRecord::serialize() const {
  Bytes out;
  // 21 is the fixed part: 1 version byte, 4 for the id, 8 for the timestamp and two 4-byte
  // lengths.
  out.reserve(21 + keyPair_.size() + signature_.size());
  out.push_back(kFormatVersion);
  putBigEndian(out, id_, 4);
  putBigEndian(out, timestamp_, 8);
  putBigEndian(out, keyPair_.size(), 4);
  out.insert(out.end(), keyPair_.begin(), keyPair_.end());
  putBigEndian(out, signature_.size(), 4);
  out.insert(out.end(), signature_.begin(), signature_.end());
  return out;
}

}  // namespace veltrana::signal
