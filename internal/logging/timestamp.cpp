// Record timestamps: local time with microseconds and the zone's offset.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "internal/logging/log_internal.h"

namespace zelk::logging {
namespace {

// Writes `value` as exactly `width` decimal digits, zero-padded.
char* putDigits(char* p, long value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// The date, time and zone of one second, as records carry them around the
// microseconds.
struct SecondText {
  time_t second = -1;
  // The zone it was converted in: what tzset() last set.
  const char* zoneNames[2] = {nullptr, nullptr};
  long zoneOffset = 0;
  int zoneDaylight = 0;
  char date[40];  // "2006-01-02T15:04:05"
  size_t dateLength = 0;
  char zone[32];  // "Z" or "+01:00"
  size_t zoneLength = 0;
};

bool sameZone(const SecondText& text) {
  return text.zoneNames[0] == tzname[0] && text.zoneNames[1] == tzname[1] &&
         text.zoneOffset == timezone && text.zoneDaylight == daylight;
}

void formatSecond(SecondText& out, time_t second) {
  struct tm tm;
  localtime_r(&second, &tm);
  out.zoneNames[0] = tzname[0];
  out.zoneNames[1] = tzname[1];
  out.zoneOffset = timezone;
  out.zoneDaylight = daylight;
  const long year = tm.tm_year + 1900L;
  char* p = out.date;
  if (year >= 1000 && year <= 9999) {
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_sec, 2);
  } else {
    p += strftime(out.date, sizeof out.date, "%Y-%m-%dT%H:%M:%S", &tm);
  }
  out.dateLength = static_cast<size_t>(p - out.date);
  p = out.zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const long hours = off / 3600;
    if (hours > 99) {  // not a real zone; printed as printf would
      p +=
          std::snprintf(p, sizeof out.zone - 4 - static_cast<size_t>(p - out.zone), "%02ld", hours);
    } else {
      p = putDigits(p, hours, 2);
    }
    *p++ = ':';
    p = putDigits(p, (off % 3600) / 60, 2);
  }
  out.zoneLength = static_cast<size_t>(p - out.zone);
  out.second = second;
}

}  // namespace

// Offsets change on whole seconds and the zone only through tzset(), so each
// thread converts a second once and reuses the text for the records within
// it.
size_t formatTimestamp(char* buf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local SecondText second;
  if (second.second != ts.tv_sec || !sameZone(second)) formatSecond(second, ts.tv_sec);
  char* p = buf;
  std::memcpy(p, second.date, second.dateLength);
  p += second.dateLength;
  *p++ = '.';
  p = putDigits(p, ts.tv_nsec / 1000, 6);
  std::memcpy(p, second.zone, second.zoneLength);
  p += second.zoneLength;
  *p = '\0';
  return static_cast<size_t>(p - buf);
}

std::string timestampNow() {
  char buf[kTimestampBufferSize];
  return std::string(buf, formatTimestamp(buf));
}

}  // namespace zelk::logging
