#include "web_util.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gst/sdp/sdp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rdz::gateway {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr int kPcmaPayload = 8;

// The NAL units of an Annex B buffer: start offset (after the start code) and size.
template <typename F>
void ForEachNal(const uint8_t *p, size_t n, F &&f) {
  size_t i = 0;
  auto nextStart = [&](size_t from) {
    for (size_t k = from; k + 3 <= n; ++k)
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    return n;
  };
  i = nextStart(0);
  while (i < n) {
    const size_t begin = i + 3;
    size_t end = nextStart(begin);
    const size_t next = end;
    while (end > begin && p[end - 1] == 0) --end;  // a four-byte start code's zero
    if (end > begin && !f(begin, end - begin)) return;
    i = next;
  }
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A parameter of an fmtp value ("a=b;c=d"), or empty.
std::string FmtpParam(const std::string &fmtp, const std::string &key) {
  std::istringstream in(fmtp);
  std::string item;
  while (std::getline(in, item, ';')) {
    const size_t b = item.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    item = item.substr(b);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && Lower(item.substr(0, eq)) == key) return item.substr(eq + 1);
  }
  return "";
}

bool HasAttribute(const GstSDPMessage *msg, const GstSDPMedia *m, const char *key) {
  return gst_sdp_media_get_attribute_val(m, key) != nullptr || gst_sdp_message_get_attribute_val(msg, key) != nullptr;
}

}  // namespace

std::string FindSps(const uint8_t *data, size_t size) {
  std::string sps;
  ForEachNal(data, size, [&](size_t at, size_t n) {
    if ((data[at] & 0x1f) != kNalSps) return true;
    sps.assign(reinterpret_cast<const char *>(data + at), n);
    return false;
  });
  return sps;
}

std::string ProfileLevelId(const std::string &sps) {
  if (sps.size() < 4) return "";
  char out[7];
  std::snprintf(out, sizeof out, "%02x%02x%02x", static_cast<uint8_t>(sps[1]), static_cast<uint8_t>(sps[2]),
                static_cast<uint8_t>(sps[3]));
  return out;
}

std::string MseMime(const std::string &sps) {
  return "video/mp4; codecs=\"avc1." + ProfileLevelId(sps) + "\"";
}

bool ReadOffer(const std::string &text, OfferSummary *out, std::string *why) {
  *out = OfferSummary{};
  if (text.rfind("v=0", 0) != 0) {
    *why = "not an SDP description";
    return false;
  }
  GstSDPMessage *msg = nullptr;
  gst_sdp_message_new(&msg);
  const bool parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
                                                   static_cast<guint>(text.size()), msg) == GST_SDP_OK;
  if (!parsed || gst_sdp_message_get_origin(msg) == nullptr || gst_sdp_message_get_origin(msg)->sess_id == nullptr ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    *why = "the SDP offer has no origin or no media";
    return false;
  }
  bool ice = true, fingerprint = true;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia *m = gst_sdp_message_get_media(msg, i);
    OfferMedia om;
    om.kind = gst_sdp_media_get_media(m) != nullptr ? gst_sdp_media_get_media(m) : "";
    const char *mid = gst_sdp_media_get_attribute_val(m, "mid");
    om.mid = mid != nullptr ? mid : "";
    om.receives = gst_sdp_media_get_attribute_val(m, "sendonly") == nullptr &&
                  gst_sdp_media_get_attribute_val(m, "inactive") == nullptr &&
                  (gst_sdp_media_get_port(m) != 0 || gst_sdp_media_get_attribute_val(m, "bundle-only") != nullptr);
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(m, f));
      if (pt == kPcmaPayload) om.pcma = true;
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute *attr = gst_sdp_media_get_attribute(m, a);
      if (attr->key == nullptr || attr->value == nullptr || std::strcmp(attr->key, "rtpmap") != 0) continue;
      const std::string v = attr->value;
      const int pt = std::atoi(v.c_str());
      const size_t sp = v.find(' ');
      if (sp == std::string::npos || Lower(v.substr(sp + 1, 5)) != "h264/") continue;
      std::string fmtp;
      const std::string prefix = std::to_string(pt) + " ";
      for (guint b = 0; b < gst_sdp_media_attributes_len(m); ++b) {
        const GstSDPAttribute *fa = gst_sdp_media_get_attribute(m, b);
        if (fa->key != nullptr && fa->value != nullptr && std::strcmp(fa->key, "fmtp") == 0 &&
            std::string(fa->value).rfind(prefix, 0) == 0)
          fmtp = std::string(fa->value).substr(prefix.size());
      }
      if (FmtpParam(fmtp, "packetization-mode") != "1") continue;
      om.h264.push_back(pt);
      om.h264Profiles.push_back(Lower(FmtpParam(fmtp, "profile-level-id")));
    }
    if (gst_sdp_media_get_port(m) != 0) {
      ice = ice && HasAttribute(msg, m, "ice-ufrag") && HasAttribute(msg, m, "ice-pwd");
      fingerprint = fingerprint && HasAttribute(msg, m, "fingerprint");
    }
    out->media.push_back(std::move(om));
  }
  gst_sdp_message_free(msg);
  out->ice = ice;
  out->fingerprint = fingerprint;
  if (!ice || !fingerprint) {
    *why = "the SDP offer lacks ICE credentials or a DTLS fingerprint";
    return false;
  }
  return true;
}

int ChooseH264(const OfferMedia &m, const std::string &profileLevelId) {
  // Best: the same profile and constraint flags; then the same profile with the
  // same constrained-baseline flag (constraint_set1); then the same profile.
  auto score = [&](const std::string &offered) {
    if (offered.size() != 6 || profileLevelId.size() != 6) return 0;
    if (offered.compare(0, 4, profileLevelId, 0, 4) == 0) return 3;
    if (offered.compare(0, 2, profileLevelId, 0, 2) != 0) return 0;
    const unsigned long a = std::strtoul(offered.substr(2, 2).c_str(), nullptr, 16);
    const unsigned long b = std::strtoul(profileLevelId.substr(2, 2).c_str(), nullptr, 16);
    return (a & 0x40) == (b & 0x40) ? 2 : 1;
  };
  int best = m.h264.empty() ? -1 : m.h264.front();
  int bestScore = -1;
  for (size_t i = 0; i < m.h264.size(); ++i) {
    const int sc = score(m.h264Profiles[i]);
    if (sc > bestScore) {
      bestScore = sc;
      best = m.h264[i];
    }
  }
  return best;
}

bool ReadTrickle(const std::string &fragment, const std::vector<std::string> &mids,
                 std::vector<TrickledCandidate> *out) {
  out->clear();
  std::istringstream in(fragment);
  std::string line;
  unsigned mline = 0;
  bool any = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=mid:", 0) == 0) {
      const std::string mid = line.substr(6);
      for (size_t i = 0; i < mids.size(); ++i)
        if (mids[i] == mid) mline = static_cast<unsigned>(i);
    } else if (line.rfind("a=candidate:", 0) == 0) {
      out->push_back({mline, line.substr(2)});
      any = true;
    } else if (line == "a=end-of-candidates") {
      any = true;
    }
  }
  return any;
}

std::string ReplaceFmtp(const std::string &sdp, int pt, const std::string &params) {
  const std::string prefix = "a=fmtp:" + std::to_string(pt) + " ";
  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
  std::istringstream in(sdp);
  std::string out, line;
  bool written = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) {
      if (!written) out += prefix + params + "\r\n";
      written = true;
      continue;
    }
    out += line + "\r\n";
    if (line.rfind(rtpmap, 0) == 0 && !written && sdp.find(prefix) == std::string::npos) {
      out += prefix + params + "\r\n";
      written = true;
    }
  }
  return out;
}

namespace {

// The few functions of the ICE library that webrtcbin's agent needs to be given
// addresses; the library is the one webrtcbin has loaded already.
struct NiceCalls {
  void *(*addressNew)() = nullptr;
  gboolean (*addressSetFromString)(void *, const char *) = nullptr;
  void (*addressFree)(void *) = nullptr;
  gboolean (*addLocalAddress)(GObject *, const void *) = nullptr;
  bool ok = false;
};

const NiceCalls &Nice() {
  static const NiceCalls calls = [] {
    NiceCalls c;
    void *lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) lib = dlopen("libnice.so.10", RTLD_NOW);
    if (lib == nullptr) return c;
    c.addressNew = reinterpret_cast<void *(*)()>(dlsym(lib, "nice_address_new"));
    c.addressSetFromString = reinterpret_cast<gboolean (*)(void *, const char *)>(dlsym(lib, "nice_address_set_from_string"));
    c.addressFree = reinterpret_cast<void (*)(void *)>(dlsym(lib, "nice_address_free"));
    c.addLocalAddress = reinterpret_cast<gboolean (*)(GObject *, const void *)>(dlsym(lib, "nice_agent_add_local_address"));
    c.ok = c.addressNew != nullptr && c.addressSetFromString != nullptr && c.addressFree != nullptr &&
           c.addLocalAddress != nullptr;
    return c;
  }();
  return calls;
}

std::vector<std::string> LocalAddresses(bool loopback) {
  std::vector<std::string> out;
  if (loopback) out.emplace_back("127.0.0.1");
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a)) continue;
      inet_ntop(AF_INET6, &a, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool SetIceAddresses(GstElement *webrtcbin, bool loopback) {
  GObject *ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return false;
  bool ok = false;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr)
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  GObject *agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
    g_object_get(ice, "agent", &agent, nullptr);
  const NiceCalls &nice = Nice();
  if (agent != nullptr && nice.ok) {
    ok = true;
    // No port mapping is asked of a router: gathering would wait for its answer.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr)
      g_object_set(agent, "upnp", FALSE, nullptr);
    for (const std::string &a : LocalAddresses(loopback)) {
      void *addr = nice.addressNew();
      if (nice.addressSetFromString(addr, a.c_str()) != 0) ok = nice.addLocalAddress(agent, addr) != 0 && ok;
      nice.addressFree(addr);
    }
  }
  if (agent != nullptr) g_object_unref(agent);
  g_object_unref(ice);
  return ok;
}

}  // namespace rdz::gateway
