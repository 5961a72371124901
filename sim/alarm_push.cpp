/*
 * Turns a JSON schedule into timed push records, and push records into unencrypted command frames.
 * ParsePushSchedule drives the parsing: each array entry is checked, made into one record,
 * repeated at its times, and the whole list is then sorted. The helpers report bad input by
 * throwing with the path of the offending field, such as "push 2.at_ms", and ParsePushSchedule
 * turns that into false and a message. AlarmPush and HsrPush build the bodies for both the parser
 * and outside callers, so the two routes give the same bytes.
 */
#include "alarm_push.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "proto/device_wire.h"

namespace rdz::sim {

namespace {

using nlohmann::json;

// Lays the words end to end from offset 0 and leaves the rest zero. The size must be at least four
// times the word count, as nothing here checks it.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size) {
  std::vector<uint8_t> body(size, 0);
  size_t at = 0;
  for (uint32_t w : words) {
    wire::StoreU32(body.data() + at, w);
    at += 4;
  }
  return body;
}

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what); }

uint32_t Number(const json &v, const std::string &where) {
  // A JSON number with a minus sign or a fraction is not of the unsigned kind, so it falls through
  // to Fail.
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    unsigned long long n = 0;
    try {
      // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is ten.
      n = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    // The used count must reach the end, so "12ms" fails. An empty text needs its own test because
    // its size equals the 0 left by the exception, and the sign needs one because stoull wraps
    // negative values instead of rejecting them.
    if (!s.empty() && used == s.size() && s[0] != '-' && n <= std::numeric_limits<uint32_t>::max())
      return static_cast<uint32_t>(n);
  }
  Fail(where + ": expected a number from 0 to 4294967295");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> HexBytes(const json &v, const std::string &where) {
  if (!v.is_string()) Fail(where + ": expected hex bytes");
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : v.get<std::string>()) {
    // Spaces may stand anywhere, even between the two digits of a byte; high keeps the waiting
    // first digit, or -1 when a new byte begins.
    if (c == ' ') continue;
    const int d = HexDigit(c);
    if (d < 0) Fail(where + ": bad hex digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(where + ": odd count of hex digits");
  if (out.size() > kMaxPushBody) Fail(where + ": more than 65536 bytes");
  return out;
}

// Reads the named u32 fields of an entry into their places; a field that is not
// named here, nor common to every entry, is an error.
using Field = std::pair<const char *, uint32_t *>;
// Walks the entry's keys rather than the wanted fields, so a misspelt key is caught, and an
// omitted one leaves its target at the default already there.
void ReadFields(const json &e, std::initializer_list<Field> fields, const std::string &where) {
  static const char *const kCommon[] = {"at_ms", "kind", "hex", "count", "every_ms"};
  for (auto it = e.begin(); it != e.end(); ++it) {
    const std::string &key = it.key();
    const auto named = std::find_if(fields.begin(), fields.end(), [&](const Field &f) { return key == f.first; });
    if (named != fields.end()) {
      *named->second = Number(*it, std::string(where).append(".").append(key));
    } else if (std::none_of(std::begin(kCommon), std::end(kCommon), [&](const char *c) { return key == c; })) {
      // The set depends on the kind: "width" is accepted in an hsr entry but fails in an alarm
      // entry.
      Fail(std::string(where).append(": unknown field \"").append(key).append("\""));
    }
  }
}

PushRecord ParseRecord(const json &e, const std::string &where) {
  const std::string kind = e.contains("kind") && e.at("kind").is_string() ? e.at("kind").get<std::string>() : "";
  PushRecord rec;
  if (kind == "alarm") {
    AlarmRecord a;
    ReadFields(e,
               {{"type", &a.u32AlarmType}, {"channel", &a.u32Channel}, {"time", &a.u32Time},
                {"status", &a.u32Status}},
               where);
    rec = AlarmPush(a);
  } else if (kind == "hsr") {
    HsrRecord h;
    ReadFields(e,
               {{"type", &h.u32Type}, {"reserved", &h.u32Reserved}, {"area", &h.u32Area}, {"x", &h.u32X},
                {"y", &h.u32Y}, {"width", &h.u32Width}, {"height", &h.u32Height}},
               where);
    rec = HsrPush(h);
  } else {
    Fail(where + ": kind must be alarm or hsr");
  }
  // The given bytes replace the whole body while the command stays that of the kind. The named
  // fields were still checked above, so a bad one fails even when hex overrides it.
  if (e.contains("hex")) rec.body = HexBytes(e.at("hex"), where + ".hex");
  return rec;
}

std::vector<PushEvent> ParseSchedule(const json &doc) {
  if (!doc.is_array()) Fail("push schedule: expected an array");
  std::vector<PushEvent> events;
  for (size_t i = 0; i < doc.size(); ++i) {
    const json &e = doc[i];
    const std::string where = "push " + std::to_string(i);
    if (!e.is_object()) Fail(where + ": expected an object");
    if (!e.contains("at_ms")) Fail(where + ": at_ms is missing");
    const uint32_t at = Number(e.at("at_ms"), where + ".at_ms");
    const uint32_t count = e.contains("count") ? Number(e.at("count"), where + ".count") : 1;
    const uint32_t every = e.contains("every_ms") ? Number(e.at("every_ms"), where + ".every_ms") : 0;
    if (count == 0) Fail(where + ": count must be at least 1");
    // The list never exceeds the limit, so this subtraction cannot wrap. Testing before the loop
    // keeps a huge count from allocating anything.
    if (count > kMaxPushEvents - events.size()) Fail(where + ": more than 100000 events");
    // Worked out in 64 bits so that the 32-bit sum in the loop below cannot wrap. With at_ms 1000,
    // count 10 and every_ms 1000 the last event is at 1000 + 9 * 1000 = 10000.
    if (static_cast<uint64_t>(at) + static_cast<uint64_t>(count - 1) * every > std::numeric_limits<uint32_t>::max())
      Fail(where + ": the last event is beyond 4294967295 ms");
    const PushRecord rec = ParseRecord(e, where);
    for (uint32_t k = 0; k < count; ++k) events.push_back(PushEvent{at + k * every, rec});
  }
  // Repeats of one entry can overlap later entries, so document order alone is not time order.
  std::stable_sort(events.begin(), events.end(),
                   [](const PushEvent &a, const PushEvent &b) { return a.atMs < b.atMs; });
  return events;
}

}  // namespace

PushRecord AlarmPush(const AlarmRecord &a) {
  // Four words fill the first 16 bytes; their order here is the wire layout.
  return {kCmdAlarmPush, Words({a.u32AlarmType, a.u32Channel, a.u32Time, a.u32Status}, kAlarmRecordSize)};
}

PushRecord HsrPush(const HsrRecord &h) {
  return {kCmdHsrPush,
          Words({h.u32Type, h.u32Reserved, h.u32Area, h.u32X, h.u32Y, h.u32Width, h.u32Height}, kHsrRecordSize)};
}

std::vector<uint8_t> PlainPushFrame(const PushRecord &push) {
  // The body length is not held to wire::kMaxCmdBody, so a long hex body is framed whole with its
  // true length.
  std::vector<uint8_t> frame(wire::kCmdHeaderSize + push.body.size());
  wire::StoreCmdHeader(frame.data(), push.command, static_cast<uint32_t>(push.body.size()));
  std::copy(push.body.begin(), push.body.end(), frame.begin() + wire::kCmdHeaderSize);
  return frame;
}

// *out is assigned only after the whole document has parsed, so a failure leaves its old content.
// A null out returns false without a message; error may be null.
bool ParsePushSchedule(const std::string &text, std::vector<PushEvent> *out, std::string *error) {
  if (!out) return false;
  try {
    *out = ParseSchedule(json::parse(text));
    return true;
  } catch (const std::exception &e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace rdz::sim
