// What the parts of the logging library share; not for callers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/logging/log.h"

namespace zelk::logging {

inline constexpr std::size_t kTimestampBufferSize = 80;

// The local time as records carry it, into `buf` (kTimestampBufferSize
// bytes); returns its length. timestamp.cpp.
std::size_t formatTimestamp(char* buf);

// The JSON object of one record, appended to `out`. The fields are the
// concatenation of `lists`, then those of `shared` that no list has. Keys
// sorted bytewise like Go's map encoding; the reserved keys win over a field
// of the same name, and a later field wins over an earlier one.
// record_format.cpp.
void appendRecord(std::string& out, Level level, std::string_view module, std::string_view message,
                  std::initializer_list<const Fields*> lists, std::string_view timestamp,
                  const FieldSet* shared = nullptr);

}  // namespace zelk::logging
