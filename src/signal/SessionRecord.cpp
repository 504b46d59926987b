#include "signal/SessionRecord.h"

#include <session_record.h>

#include "signal/Context.h"
#include "signal/detail/Native.h"
#include "signal/detail/Ref.h"

namespace veltrana::signal {

SessionRecord SessionRecord::deserialize(Context& context, std::span<const std::uint8_t> bytes) {
  session_record* record = nullptr;
  detail::check(session_record_deserialize(&record, bytes.data(), bytes.size(), context.native()),
                "parse session record");
  // Parsed only to check the bytes; the record keeps them as they are.
  auto parsed = detail::Ref<session_record>::adopt(record);
  return SessionRecord(Bytes(bytes.begin(), bytes.end()));
}

}  // namespace veltrana::signal
