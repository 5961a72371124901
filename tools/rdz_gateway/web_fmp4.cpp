#include "web_fmp4.h"

namespace rdz::gateway {
namespace {

void U8(std::string *o, uint32_t v) { o->push_back(static_cast<char>(v & 0xff)); }
void U16(std::string *o, uint32_t v) {
  U8(o, v >> 8);
  U8(o, v);
}
void U32(std::string *o, uint32_t v) {
  U16(o, v >> 16);
  U16(o, v & 0xffff);
}
void U64(std::string *o, uint64_t v) {
  U32(o, static_cast<uint32_t>(v >> 32));
  U32(o, static_cast<uint32_t>(v));
}

std::string Box(const char *type, const std::string &body) {
  std::string o;
  U32(&o, static_cast<uint32_t>(8 + body.size()));
  o.append(type, 4);
  return o + body;
}

std::string FullBox(const char *type, uint32_t versionFlags, const std::string &body) {
  std::string b;
  U32(&b, versionFlags);
  return Box(type, b + body);
}

std::string Matrix() {
  std::string o;
  for (const uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) U32(&o, v);
  return o;
}

// Exp-Golomb reading of an RBSP (emulation prevention removed).
class Bits {
 public:
  explicit Bits(const std::string &nal) {
    for (size_t i = 1; i < nal.size(); ++i) {
      if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(static_cast<uint8_t>(nal[i]));
    }
  }
  bool ok() const { return ok_; }
  uint32_t Bit() {
    if (at_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const uint32_t b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && Bit() == 0 && zeros < 32) ++zeros;
    if (zeros >= 32) ok_ = false;
    return (uint32_t{1} << zeros) - 1 + Read(zeros);
  }
  int32_t Se() {
    const uint32_t v = Ue();
    return (v & 1) != 0 ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t at_ = 0;
  bool ok_ = true;
};

void SkipScalingList(Bits *b, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && b->ok(); ++j) {
    if (next != 0) next = (last + b->Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

uint32_t ReadBE32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

}  // namespace

std::vector<std::string> SplitAnnexB(const uint8_t *data, size_t size) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        if (end > start) out.emplace_back(reinterpret_cast<const char *>(data + start), end - start);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos && start < size)
    out.emplace_back(reinterpret_cast<const char *>(data + start), size - start);
  return out;
}

bool SpsSize(const std::string &sps, uint32_t *width, uint32_t *height) {
  if (sps.size() < 4 || (sps[0] & 0x1f) != 7) return false;
  Bits b(sps);
  const uint32_t profile = b.Read(8);
  b.Read(16);  // constraints, level
  b.Ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
    chroma = b.Ue();
    if (chroma == 3) b.Bit();
    b.Ue();  // bit depths
    b.Ue();
    b.Bit();
    if (b.Bit() != 0)
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
        if (b.Bit() != 0) SkipScalingList(&b, i < 6 ? 16 : 64);
  }
  b.Ue();  // log2_max_frame_num
  const uint32_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();
  } else if (pocType == 1) {
    b.Bit();
    b.Se();
    b.Se();
    const uint32_t n = b.Ue();
    if (n > 255) return false;
    for (uint32_t i = 0; i < n; ++i) b.Se();
  }
  b.Ue();  // max_num_ref_frames
  b.Bit();
  const uint32_t mbw = b.Ue() + 1, mbh = b.Ue() + 1;
  const uint32_t frameMbsOnly = b.Bit();
  if (frameMbsOnly == 0) b.Bit();
  b.Bit();
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (b.Bit() != 0) {
    cl = b.Ue();
    cr = b.Ue();
    ct = b.Ue();
    cb = b.Ue();
  }
  if (!b.ok() || mbw > 1024 || mbh > 1024) return false;
  const uint32_t cropX = chroma == 0 || chroma == 3 ? 1 : 2;
  const uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
  const uint64_t w = uint64_t{mbw} * 16, h = uint64_t{mbh} * 16 * (2 - frameMbsOnly);
  if (uint64_t{cl + cr} * cropX >= w || uint64_t{ct + cb} * cropY >= h) return false;
  *width = static_cast<uint32_t>(w - uint64_t{cl + cr} * cropX);
  *height = static_cast<uint32_t>(h - uint64_t{ct + cb} * cropY);
  return true;
}

std::string Fmp4Writer::Init(const std::string &sps, const std::string &pps) {
  uint32_t width = 0, height = 0;
  if (pps.empty() || !SpsSize(sps, &width, &height) || sps.size() > 65535 || pps.size() > 65535) return "";
  std::string ftyp;
  ftyp += "isom";
  U32(&ftyp, 512);
  ftyp += "isomiso6avc1mp41";

  std::string mvhd;
  U32(&mvhd, 0);  // creation, modification
  U32(&mvhd, 0);
  U32(&mvhd, kFmp4Timescale);
  U32(&mvhd, 0);  // duration: fragments say
  U32(&mvhd, 0x10000);
  U16(&mvhd, 0x100);
  mvhd.append(10, '\0');
  mvhd += Matrix();
  mvhd.append(24, '\0');
  U32(&mvhd, 2);  // next track ID

  std::string tkhd;
  U32(&tkhd, 0);
  U32(&tkhd, 0);
  U32(&tkhd, 1);  // track ID
  U32(&tkhd, 0);
  U32(&tkhd, 0);  // duration
  tkhd.append(8, '\0');
  U16(&tkhd, 0);  // layer, group, volume, reserved
  U16(&tkhd, 0);
  U16(&tkhd, 0);
  U16(&tkhd, 0);
  tkhd += Matrix();
  U32(&tkhd, width << 16);
  U32(&tkhd, height << 16);

  std::string mdhd;
  U32(&mdhd, 0);
  U32(&mdhd, 0);
  U32(&mdhd, kFmp4Timescale);
  U32(&mdhd, 0);
  U16(&mdhd, 0x55c4);  // "und"
  U16(&mdhd, 0);

  std::string hdlr;
  U32(&hdlr, 0);
  hdlr += "vide";
  hdlr.append(12, '\0');
  hdlr += std::string("VideoHandler") + '\0';

  std::string vmhd;
  U16(&vmhd, 0);
  vmhd.append(6, '\0');
  std::string url = FullBox("url ", 1, "");
  std::string dref;
  U32(&dref, 1);
  dref += url;

  std::string avcc;
  U8(&avcc, 1);
  U8(&avcc, static_cast<uint8_t>(sps[1]));
  U8(&avcc, static_cast<uint8_t>(sps[2]));
  U8(&avcc, static_cast<uint8_t>(sps[3]));
  U8(&avcc, 0xff);  // 4-byte lengths
  U8(&avcc, 0xe1);  // one SPS
  U16(&avcc, static_cast<uint32_t>(sps.size()));
  avcc += sps;
  U8(&avcc, 1);
  U16(&avcc, static_cast<uint32_t>(pps.size()));
  avcc += pps;

  std::string avc1;
  avc1.append(6, '\0');
  U16(&avc1, 1);  // data reference index
  avc1.append(16, '\0');
  U16(&avc1, width);
  U16(&avc1, height);
  U32(&avc1, 0x480000);
  U32(&avc1, 0x480000);
  U32(&avc1, 0);
  U16(&avc1, 1);  // frames per sample
  avc1.append(32, '\0');
  U16(&avc1, 0x18);
  U16(&avc1, 0xffff);
  avc1 += Box("avcC", avcc);

  std::string stsd;
  U32(&stsd, 1);
  stsd += Box("avc1", avc1);
  std::string empty4;
  U32(&empty4, 0);
  std::string stsz;
  U32(&stsz, 0);
  U32(&stsz, 0);
  const std::string stbl = Box("stbl", FullBox("stsd", 0, stsd) + FullBox("stts", 0, empty4) +
                                           FullBox("stsc", 0, empty4) + FullBox("stsz", 0, stsz) +
                                           FullBox("stco", 0, empty4));
  const std::string minf = Box("minf", FullBox("vmhd", 1, vmhd) + Box("dinf", FullBox("dref", 0, dref)) + stbl);
  const std::string mdia = Box("mdia", FullBox("mdhd", 0, mdhd) + FullBox("hdlr", 0, hdlr) + minf);
  const std::string trak = Box("trak", FullBox("tkhd", 3, tkhd) + mdia);
  std::string trex;
  U32(&trex, 1);  // track
  U32(&trex, 1);  // sample description
  U32(&trex, 0);
  U32(&trex, 0);
  U32(&trex, 0);
  const std::string mvex = Box("mvex", FullBox("trex", 0, trex));
  return Box("ftyp", ftyp) + Box("moov", FullBox("mvhd", 0, mvhd) + trak + mvex);
}

std::string Fmp4Writer::Fragment(const std::vector<std::string> &nals, uint64_t decodeMs, uint32_t durationMs,
                                 bool key) {
  std::string mdat;
  for (const std::string &n : nals) {
    U32(&mdat, static_cast<uint32_t>(n.size()));
    mdat += n;
  }
  std::string mfhd;
  U32(&mfhd, ++sequence_);
  std::string tfhd;
  U32(&tfhd, 1);
  std::string tfdt;
  U64(&tfdt, decodeMs);
  // trun: data offset, then one sample's duration, size and flags.
  std::string trun;
  U32(&trun, 1);
  const size_t offsetAt = trun.size();
  U32(&trun, 0);
  U32(&trun, durationMs);
  U32(&trun, static_cast<uint32_t>(mdat.size()));
  U32(&trun, key ? 0x02000000u : 0x01010000u);
  const auto build = [&] {
    return Box("moof", FullBox("mfhd", 0, mfhd) +
                           Box("traf", FullBox("tfhd", 0x020000, tfhd) + FullBox("tfdt", 0x01000000, tfdt) +
                                           FullBox("trun", 0x000701, trun)));
  };
  const size_t moofSize = build().size();
  const uint32_t offset = static_cast<uint32_t>(moofSize + 8);
  for (int i = 0; i < 4; ++i) trun[offsetAt + static_cast<size_t>(i)] = static_cast<char>(offset >> (24 - 8 * i));
  return build() + Box("mdat", mdat);
}

int64_t FirstDecodeTime(const std::string &bytes) {
  const size_t at = bytes.find("tfdt");
  if (at == std::string::npos || at + 4 + 4 + 8 > bytes.size()) return -1;
  const bool v1 = bytes[at + 4] == 1;
  if (!v1) return ReadBE32(bytes, at + 8);
  return static_cast<int64_t>(uint64_t{ReadBE32(bytes, at + 8)} << 32 | ReadBE32(bytes, at + 12));
}

}  // namespace rdz::gateway
