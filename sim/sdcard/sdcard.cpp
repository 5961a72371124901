#include "sdcard/sdcard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/os.h"
#include "proto/device_wire.h"

namespace rdz::sim {

namespace fs = std::filesystem;

namespace {

constexpr const char *kIndexName = "index.txt";
constexpr const char *kRecordingExt = ".av";
constexpr uint32_t kVideoIntervalFallbackMs = 40;
constexpr uint32_t kAudioFrameMs = 20;
constexpr uint32_t kSyntheticKeyBytes = 2400;
constexpr uint32_t kSyntheticDeltaBytes = 600;
constexpr uint32_t kMaxRecordsPerPacket = (wire::kMaxCmdBody - kSearchPacketHeaderSize) / kSearchRecordSize;

void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

bool ValidDate(const DateTime &t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  return FromSeconds(ToSeconds(t)) == t;
}

void SetError(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
}

// "YYYYMMDD-hhmmss.av".
bool DateFromFileName(const std::string &name, DateTime *out) {
  unsigned y, mo, d, h, mi, s;
  char tail[8] = {};
  if (std::sscanf(name.c_str(), "%4u%2u%2u-%2u%2u%2u%7s", &y, &mo, &d, &h, &mi, &s, tail) != 7) return false;
  if (std::strcmp(tail, kRecordingExt) != 0) return false;
  DateTime t{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
             static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  if (!ValidDate(t)) return false;
  *out = t;
  return true;
}

std::string FileNameFor(const DateTime &t) {
  char name[32];
  std::snprintf(name, sizeof name, "%04u%02u%02u-%02u%02u%02u%s", t.year, t.month, t.day, t.hour, t.minute, t.second,
                kRecordingExt);
  return name;
}

// Duration from the frames: the span of the video time stamps plus one frame.
uint32_t DurationOf(const std::vector<FrameEntry> &frames) {
  uint32_t first = 0, last = 0, prev = 0;
  bool any = false;
  uint32_t lastAudio = 0;
  bool anyAudio = false;
  for (const auto &f : frames) {
    if (f.flag == wire::kFlagVideo) {
      if (!any) first = f.timeStamp;
      prev = any ? last : f.timeStamp;
      last = f.timeStamp;
      any = true;
    } else {
      lastAudio = f.timeStamp;
      anyAudio = true;
    }
  }
  if (any) {
    const uint32_t step = last > prev ? last - prev : kVideoIntervalFallbackMs;
    return last - first + step;
  }
  return anyAudio ? lastAudio + kAudioFrameMs : 0;
}

// ---- sample clips ----------------------------------------------------------------

void PutAvFrame(std::ofstream &out, uint32_t flag, uint32_t ts, uint32_t type, const std::vector<uint8_t> &body) {
  uint8_t head[wire::kAvHeaderSize];
  wire::StoreU32(head, flag);
  wire::StoreU32(head + 4, static_cast<uint32_t>(body.size()));
  wire::StoreU32(head + 8, ts);
  wire::StoreU32(head + 12, type);
  out.write(reinterpret_cast<const char *>(head), sizeof head);
  if (!body.empty()) out.write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
}

// An Annex B access unit that names its clip and frame; not decodable, but it has
// the shape of one (start code, NAL type, key frames larger than the rest).
std::vector<uint8_t> SyntheticVideo(uint32_t clip, uint32_t index, bool key) {
  std::vector<uint8_t> v(key ? kSyntheticKeyBytes : kSyntheticDeltaBytes);
  v[0] = 0;
  v[1] = 0;
  v[2] = 0;
  v[3] = 1;
  v[4] = key ? 0x65 : 0x41;
  wire::StoreU32(v.data() + 5, clip);
  wire::StoreU32(v.data() + 9, index);
  for (size_t i = 13; i < v.size(); ++i)
    v[i] = static_cast<uint8_t>((i * 31 + index * 7 + clip * 13) | 1);
  return v;
}

std::vector<uint8_t> SyntheticAudio(media::AudioCodec codec, uint32_t clip, uint32_t index) {
  std::vector<uint8_t> a(codec == media::AudioCodec::kAlaw ? 160 : 40);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = static_cast<uint8_t>(0xD5 ^ ((i + index * 3 + clip) & 0x0F));
  return a;
}

int32_t WriteClip(const std::string &path, uint32_t clip, uint32_t durationMs, const SampleOptions &o,
                  std::string *error) {
  std::unique_ptr<media::VideoEncoder> video;
  std::unique_ptr<media::AudioEncoder> audio;
  if (o.useEncoders && media::Available()) {
    video = media::MakeH264Encoder(o.video);
    audio = media::MakeAudioEncoder(o.audio);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    SetError(error, "cannot write " + path);
    return -1;
  }
  const uint32_t fps = std::max<uint32_t>(o.video.fps, 1);
  const uint32_t gop = std::max<uint32_t>(o.video.gop, 1);
  uint32_t videoIndex = 0;
  uint32_t audioIndex = 0;
  // Interleaved in time stamp order; at equal stamps the picture goes first, so the
  // file opens with a key frame.
  for (;;) {
    const uint32_t videoTs = videoIndex * 1000 / fps;
    const uint32_t audioTs = audioIndex * kAudioFrameMs;
    const bool videoLeft = videoTs < durationMs;
    const bool audioLeft = audioTs < durationMs;
    if (!videoLeft && !audioLeft) break;
    if (videoLeft && (!audioLeft || videoTs <= audioTs)) {
      media::EncodedFrame f;
      if (video && !video->Next(&f)) video.reset();
      if (!video) {
        f.key = videoIndex % gop == 0;
        f.data = SyntheticVideo(clip, videoIndex, f.key);
      }
      PutAvFrame(out, wire::kFlagVideo, videoTs, f.key ? wire::kFrameTypeKey : 0, f.data);
      ++videoIndex;
    } else {
      std::vector<uint8_t> a;
      if (audio && !audio->Next(&a)) audio.reset();
      if (!audio) a = SyntheticAudio(o.audio, clip, audioIndex);
      PutAvFrame(out, wire::kFlagAudio, audioTs, 0, a);
      ++audioIndex;
    }
  }
  out.close();
  if (!out) {
    SetError(error, "cannot write " + path);
    return -1;
  }
  return 0;
}

bool ReadIndex(const fs::path &folder, std::vector<Recording> *out, std::string *error) {
  std::ifstream in(folder / kIndexName);
  if (!in) return false;
  std::string line;
  uint32_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    Recording r;
    std::string when;
    uint64_t size = 0;
    if (!(fields >> r.id)) continue;  // blank line
    if (!(fields >> r.fileName >> when >> r.durationMs >> size) || !ParseDateTime(when, &r.start) || r.id == 0 ||
        r.fileName.find('/') != std::string::npos || r.fileName.find('\\') != std::string::npos) {
      SetError(error, std::string(kIndexName) + ": bad line " + std::to_string(lineNo));
      out->clear();
      return true;
    }
    std::error_code ec;
    const fs::path file = folder / r.fileName;
    const auto actual = fs::file_size(file, ec);
    if (ec) continue;  // a recording whose file is gone is not on the card
    r.path = file.string();
    r.size = actual;
    out->push_back(std::move(r));
  }
  if (error != nullptr) error->clear();
  return true;
}

void SortByStart(std::vector<Recording> *list) {
  std::stable_sort(list->begin(), list->end(),
                   [](const Recording &a, const Recording &b) { return ToSeconds(a.start) < ToSeconds(b.start); });
}

}  // namespace

// ---- time ----------------------------------------------------------------------------

int64_t ToSeconds(const DateTime &t) {
  return rdz::DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime FromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rest = s % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  DateTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint8_t>(m);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(rest / 3600);
  t.minute = static_cast<uint8_t>(rest / 60 % 60);
  t.second = static_cast<uint8_t>(rest % 60);
  return t;
}

bool ParseDateTime(const std::string &text, DateTime *out) {
  unsigned y, mo, d, h, mi, s;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
  if (static_cast<size_t>(used) != text.size()) return false;
  DateTime t{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
             static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  if (!ValidDate(t)) return false;
  *out = t;
  return true;
}

std::string FormatDateTime(const DateTime &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

DateTime LoadDateTime(const uint8_t *p) {
  return DateTime{wire::LoadU16(p), p[2], p[3], p[4], p[5], p[6]};
}

void StoreDateTime(uint8_t *p, const DateTime &t) {
  wire::StoreU16(p, t.year);
  p[2] = t.month;
  p[3] = t.day;
  p[4] = t.hour;
  p[5] = t.minute;
  p[6] = t.second;
  p[7] = 0;
}

// ---- files ---------------------------------------------------------------------------

int32_t ScanFrames(const std::string &path, std::vector<FrameEntry> *frames, std::string *error) {
  frames->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetError(error, "cannot read " + path);
    return -1;
  }
  in.seekg(0, std::ios::end);
  const auto end = static_cast<uint64_t>(in.tellg());
  uint64_t at = 0;
  while (at + wire::kAvHeaderSize <= end) {
    uint8_t head[wire::kAvHeaderSize];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) break;
    FrameEntry f;
    f.offset = at;
    f.flag = wire::LoadU32(head);
    f.length = wire::LoadU32(head + 4);
    f.timeStamp = wire::LoadU32(head + 8);
    f.frameType = wire::LoadU32(head + 12);
    if (f.flag != wire::kFlagVideo && f.flag != wire::kFlagAudio) {
      SetError(error, path + ": no frame header at " + std::to_string(at));
      frames->clear();
      return -1;
    }
    if (f.length > wire::kFrameBufferSize - wire::kAvHeaderSize) {
      SetError(error, path + ": frame at " + std::to_string(at) + " too long");
      frames->clear();
      return -1;
    }
    if (at + wire::kAvHeaderSize + f.length > end) break;  // cut short: the frames before it stand
    frames->push_back(f);
    at += wire::kAvHeaderSize + f.length;
  }
  return 0;
}

int32_t MakeSampleFolder(const std::string &folder, const SampleOptions &options, std::string *error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    SetError(error, "cannot create " + folder);
    return -1;
  }
  std::ostringstream index;
  index << "# id file start duration_ms size_bytes\n";
  const int64_t first = ToSeconds(options.firstStart);
  for (uint32_t i = 0; i < options.clips; ++i) {
    const DateTime start = FromSeconds(first + static_cast<int64_t>(i) * options.gapSeconds);
    const uint32_t duration = 4000 + 1000 * (i % 3);
    const std::string name = FileNameFor(start);
    const fs::path path = fs::path(folder) / name;
    if (WriteClip(path.string(), i + 1, duration, options, error) != 0) return -1;
    index << (i + 1) << ' ' << name << ' ' << FormatDateTime(start) << ' ' << duration << ' '
          << fs::file_size(path, ec) << '\n';
  }
  std::ofstream out(fs::path(folder) / kIndexName, std::ios::trunc);
  out << index.str();
  out.close();
  if (!out) {
    SetError(error, "cannot write the index of " + folder);
    return -1;
  }
  return 0;
}

int32_t IndexFolder(const std::string &folder, std::vector<Recording> *out, std::string *error) {
  out->clear();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    SetError(error, folder + " is not a folder");
    return -1;
  }
  std::string indexError;
  if (ReadIndex(folder, out, &indexError)) {
    if (!indexError.empty()) {
      SetError(error, folder + "/" + indexError);
      return -1;
    }
    SortByStart(out);
    return 0;
  }
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    Recording r;
    r.fileName = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !DateFromFileName(r.fileName, &r.start)) continue;
    std::vector<FrameEntry> frames;
    if (ScanFrames(entry.path().string(), &frames, error) != 0) return -1;
    r.path = entry.path().string();
    r.size = entry.file_size(ec);
    r.durationMs = DurationOf(frames);
    out->push_back(std::move(r));
  }
  SortByStart(out);
  uint32_t id = 1;
  for (auto &r : *out)
    r.id = id++;
  return 0;
}

// ---- the card ------------------------------------------------------------------------

int32_t SdCard::Open(const SdCardOptions &options, std::string *error) {
  recordings_.clear();
  if (!options.folder.empty()) {
    std::error_code ec;
    const bool exists = fs::is_directory(options.folder, ec);
    if (exists && IndexFolder(options.folder, &recordings_, error) != 0) return -1;
    if (recordings_.empty() && options.makeSamples) {
      if (MakeSampleFolder(options.folder, options.samples, error) != 0) return -1;
      if (IndexFolder(options.folder, &recordings_, error) != 0) return -1;
    } else if (!exists) {
      SetError(error, options.folder + " is not a folder");
      return -1;
    }
  }
  uint32_t nextId = 1;
  int64_t after = ToSeconds(DateTime{2024, 1, 1, 0, 0, 0});
  for (const auto &r : recordings_) {
    nextId = std::max(nextId, r.id + 1);
    after = std::max(after, ToSeconds(r.start) + r.durationMs / 1000 + 1);
  }
  for (uint32_t i = 0; i < options.extraRecords; ++i) {
    Recording r;
    r.id = nextId + i;
    r.kind = kRecordingKindListed;
    r.start = FromSeconds(after + 60 * static_cast<int64_t>(i + 1));
    r.durationMs = options.extraDurationMs;
    r.fileName = "listed-" + std::to_string(r.id);
    r.size = static_cast<uint64_t>(options.extraDurationMs) * 64;  // about 512 kbit/s
    recordings_.push_back(std::move(r));
  }
  return 0;
}

const Recording *SdCard::Find(uint32_t id) const {
  for (const auto &r : recordings_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const Recording *SdCard::FindAt(const DateTime &t) const {
  const int64_t at = ToSeconds(t);
  for (const auto &r : recordings_) {
    const int64_t start = ToSeconds(r.start);
    if (at >= start && at * 1000 < start * 1000 + r.durationMs) return &r;
  }
  return nullptr;
}

std::vector<Recording> SdCard::Search(const DateTime &from, const DateTime &to) const {
  const int64_t lo = ToSeconds(from) * 1000;
  const int64_t hi = ToSeconds(to) * 1000;
  std::vector<Recording> found;
  for (const auto &r : recordings_) {
    const int64_t start = ToSeconds(r.start) * 1000;
    if (start <= hi && start + r.durationMs >= lo) found.push_back(r);
  }
  return found;
}

// ---- record layouts ------------------------------------------------------------------

bool ParseSearchRequest(const uint8_t *body, size_t length, SearchRequest *out) {
  if (body == nullptr || length < kSearchRequestSize) return false;
  out->from = LoadDateTime(body + 4);
  out->to = LoadDateTime(body + 12);
  return true;
}

std::vector<uint8_t> BuildSearchRequest(const SearchRequest &request) {
  std::vector<uint8_t> b(kSearchRequestSize, 0);
  StoreDateTime(b.data() + 4, request.from);
  StoreDateTime(b.data() + 12, request.to);
  return b;
}

void StoreSearchRecord(uint8_t *out, const Recording &r) {
  std::memset(out, 0, kSearchRecordSize);
  wire::StoreU32(out, r.id);
  StoreDateTime(out + 4, r.start);
  wire::StoreU32(out + 12, r.durationMs);
  wire::StoreU32(out + 16, static_cast<uint32_t>(std::min<uint64_t>(r.size, UINT32_MAX)));
  wire::StoreU32(out + 20, r.kind);
  // The record was cleared above, so the name keeps its terminating zero.
  std::memcpy(out + 24, r.fileName.data(),  // NOLINT(bugprone-not-null-terminated-result)
              std::min<size_t>(r.fileName.size(), kSearchRecordNameSize - 1));
}

Recording LoadSearchRecord(const uint8_t *in) {
  Recording r;
  r.id = wire::LoadU32(in);
  r.start = LoadDateTime(in + 4);
  r.durationMs = wire::LoadU32(in + 12);
  r.size = wire::LoadU32(in + 16);
  r.kind = wire::LoadU32(in + 20);
  const auto *name = reinterpret_cast<const char *>(in + 24);
  r.fileName.assign(name, strnlen(name, kSearchRecordNameSize));
  return r;
}

bool ParseControlRecord(const uint8_t *body, size_t length, ControlRecord *out) {
  if (body == nullptr || length < kControlRecordSize) return false;
  out->id = wire::LoadU32(body);
  out->code = wire::LoadU16(body + 4);
  out->start = DateTime{wire::LoadU16(body + 6), body[8], body[9], body[10], body[11], body[12]};
  out->speedPercent = body[13];
  return true;
}

std::vector<uint8_t> BuildControlRecord(const ControlRecord &r) {
  std::vector<uint8_t> b(kControlRecordSize, 0);
  wire::StoreU32(b.data(), r.id);
  wire::StoreU16(b.data() + 4, r.code);
  wire::StoreU16(b.data() + 6, r.start.year);
  b[8] = r.start.month;
  b[9] = r.start.day;
  b[10] = r.start.hour;
  b[11] = r.start.minute;
  b[12] = r.start.second;
  b[13] = r.speedPercent;
  return b;
}

bool ParsePositionRecord(const uint8_t *body, size_t length, PositionRecord *out) {
  if (body == nullptr || length < kPositionRecordSize) return false;
  out->id = wire::LoadU32(body);
  out->positionMs = wire::LoadU32(body + 4);
  return true;
}

std::vector<uint8_t> BuildPositionRecord(const PositionRecord &r) {
  std::vector<uint8_t> b(kPositionRecordSize, 0);
  wire::StoreU32(b.data(), r.id);
  wire::StoreU32(b.data() + 4, r.positionMs);
  return b;
}

bool ParseDownloadRequest(const uint8_t *body, size_t length, DownloadRequest *out) {
  if (body == nullptr || length < kDownloadRequestMin) return false;
  out->id = wire::LoadU32(body);
  out->start = DateTime{wire::LoadU16(body + 4), body[6], body[7], body[8], body[9], body[10]};
  return true;
}

std::vector<uint8_t> BuildDownloadRequest(const DownloadRequest &r) {
  std::vector<uint8_t> b(kDownloadInfoSize, 0);
  wire::StoreU32(b.data(), r.id);
  wire::StoreU16(b.data() + 4, r.start.year);
  b[6] = r.start.month;
  b[7] = r.start.day;
  b[8] = r.start.hour;
  b[9] = r.start.minute;
  b[10] = r.start.second;
  return b;
}

std::vector<uint8_t> DownloadInfo(const Recording &r) {
  std::vector<uint8_t> b(kDownloadInfoSize, 0);
  wire::StoreU32(b.data(), static_cast<uint32_t>(std::min<uint64_t>(r.size, UINT32_MAX)));
  wire::StoreU32(b.data() + 4, r.id);
  wire::StoreU32(b.data() + 8, r.durationMs);
  return b;
}

const Recording *Resolve(const SdCard &card, uint32_t id, const DateTime &at) {
  const Recording *r = id != 0 ? card.Find(id) : nullptr;
  if (r == nullptr && !at.IsZero()) r = card.FindAt(at);
  if (r == nullptr || r->kind != kRecordingKindFile) return nullptr;
  return r;
}

uint32_t OffsetInto(const Recording &r, const DateTime &at) {
  if (at.IsZero()) return 0;
  const int64_t delta = (ToSeconds(at) - ToSeconds(r.start)) * 1000;
  if (delta < 0 || delta >= r.durationMs) return 0;
  return static_cast<uint32_t>(delta);
}

// ---- search --------------------------------------------------------------------------

uint32_t RecordsPerPacket(uint32_t packetBytes) {
  const uint32_t fit = packetBytes > kSearchPacketHeaderSize ? (packetBytes - kSearchPacketHeaderSize) / kSearchRecordSize : 0;
  return std::clamp<uint32_t>(fit, 1, kMaxRecordsPerPacket);
}

SearchReply SearchPackets(const SdCard &card, const uint8_t *body, size_t length, const SearchOptions &options) {
  SearchReply reply;
  if (options.silent) {
    reply.answer = false;
    return reply;
  }
  SearchRequest request;
  if (options.refuse || !ParseSearchRequest(body, length, &request)) {
    reply.result = -1;
    return reply;
  }
  const std::vector<Recording> found = card.Search(request.from, request.to);
  const uint32_t per = RecordsPerPacket(options.packetBytes);
  size_t next = 0;
  uint32_t number = 0;
  do {
    const size_t count = std::min<size_t>(per, found.size() - next);
    std::vector<uint8_t> packet(kSearchPacketHeaderSize + count * kSearchRecordSize, 0);
    wire::StoreU32(packet.data(), number++);
    wire::StoreU32(packet.data() + 4, static_cast<uint32_t>(count));
    packet[8] = next + count >= found.size() ? 1 : 0;
    for (size_t i = 0; i < count; ++i)
      StoreSearchRecord(packet.data() + kSearchPacketHeaderSize + i * kSearchRecordSize, found[next + i]);
    next += count;
    reply.packets.push_back(std::move(packet));
  } while (next < found.size());
  return reply;
}

}  // namespace rdz::sim
