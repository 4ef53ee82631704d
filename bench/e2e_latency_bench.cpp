// Added latency of the gateway for each video frame: the frame's arrival at a
// plain libavformat reader of the same shared RTSP mount against the arrival at
// a WebSocket peer of the fragment that carries it. Both sides run in this
// process and stamp with the same monotonic clock; frames are matched by a hash
// of their slice NAL units, which the remux copies unchanged (start codes
// become length prefixes, nothing else).
// Usage: e2e_latency_bench WS_PORT RTSP_URL [seconds, default 20] [warm-up seconds, default 3]
// The gateway must already listen on 127.0.0.1:WS_PORT (bench/e2e_latency.js starts it).
extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Arrival {
  uint64_t key;
  Clock::time_point at;
};

// FNV-1a over the bodies of the coded-slice NAL units (types 1 to 5), with
// trailing zero bytes left out: a 4-byte start code's leading zero may sit
// there in Annex B.
class SliceHash {
 public:
  void Nal(const uint8_t* p, size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    if (n == 0) return;
    const int type = p[0] & 0x1f;
    if (type < 1 || type > 5) return;
    for (size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 1099511628211ull;
    any_ = true;
  }
  bool any() const { return any_; }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603ull;
  bool any_ = false;
};

// Annex B: NAL units between 00 00 01 start codes.
SliceHash HashAnnexB(const uint8_t* p, size_t n) {
  SliceHash h;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX) h.Nal(p + start, i - start);
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX && start < n) h.Nal(p + start, n - start);
  return h;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// MP4 samples: NAL units behind 4-byte big-endian lengths.
SliceHash HashLengthPrefixed(const uint8_t* p, size_t n) {
  SliceHash h;
  size_t off = 0;
  while (off + 4 <= n) {
    const size_t len = Be32(p + off);
    off += 4;
    if (len > n - off) break;
    h.Nal(p + off, len);
    off += len;
  }
  return h;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictFreer {
  void operator()(AVDictionary** d) const { av_dict_free(d); }
};

// Opens the mount with the options the gateway's engine uses, so that both
// sides see the demuxer behave alike, and stamps every video packet.
std::vector<Arrival> ReadSource(const std::string& url, Clock::time_point until, std::string& error) {
  std::vector<Arrival> out;
  AVDictionary* options = nullptr;
  std::unique_ptr<AVDictionary*, DictFreer> optionsGuard(&options);
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "timeout", "10000000", 0);
  av_dict_set(&options, "max_delay", "10000000", 0);
  av_dict_set(&options, "buffer_size", "2073600", 0);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) {
    error = "no memory for the reader";
    return out;
  }
  raw->probesize = 2073600;
  raw->max_analyze_duration = 200000;
  if (avformat_open_input(&raw, url.c_str(), av_find_input_format("rtsp"), &options) != 0) {
    error = "reader cannot open " + url;
    return out;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) {
    error = "reader finds no stream info";
    return out;
  }
  const int video = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) {
    error = "reader finds no video";
    return out;
  }
  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  while (Clock::now() < until && av_read_frame(in.get(), pkt.get()) >= 0) {
    const Clock::time_point at = Clock::now();
    if (pkt->stream_index == video) {
      const SliceHash h = HashAnnexB(pkt->data, static_cast<size_t>(pkt->size));
      if (h.any()) out.push_back({h.value(), at});
    }
    av_packet_unref(pkt.get());
  }
  return out;
}

// Pulls whole top-level boxes out of the video byte stream and stamps each
// sample of a moof+mdat pair with the arrival of the message that completed it.
class FragmentParser {
 public:
  explicit FragmentParser(std::vector<Arrival>& out) : out_(out) {}

  void Feed(const uint8_t* p, size_t n, Clock::time_point at) {
    pending_.insert(pending_.end(), p, p + n);
    size_t off = 0;
    while (pending_.size() - off >= 8) {
      const size_t size = Be32(&pending_[off]);
      if (size < 8 || pending_.size() - off < size) break;
      const std::string type(reinterpret_cast<const char*>(&pending_[off + 4]), 4);
      if (type == "moof") {
        sampleSizes_ = SampleSizes(&pending_[off], size);
      } else if (type == "mdat") {
        Samples(&pending_[off + 8], size - 8, at);
      }
      off += size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  }

  size_t fragments() const { return fragments_; }

 private:
  // Sample sizes from the first trun of the first traf; empty when absent.
  static std::vector<uint32_t> SampleSizes(const uint8_t* moof, size_t size) {
    std::vector<uint32_t> sizes;
    const uint8_t* traf = Child(moof + 8, size - 8, "traf");
    if (traf == nullptr) return sizes;
    const uint8_t* trun = Child(traf + 8, Be32(traf) - 8, "trun");
    if (trun == nullptr) return sizes;
    const uint32_t flags = Be32(trun + 8) & 0xffffff;
    const uint32_t count = Be32(trun + 12);
    const uint8_t* p = trun + 16;
    if (flags & 0x1) p += 4;  // data offset
    if (flags & 0x4) p += 4;  // first sample flags
    const uint8_t* end = trun + Be32(trun);
    for (uint32_t i = 0; i < count; ++i) {
      if (flags & 0x100) p += 4;
      if (flags & 0x200) {
        if (p + 4 > end) break;
        sizes.push_back(Be32(p));
        p += 4;
      }
      if (flags & 0x400) p += 4;
      if (flags & 0x800) p += 4;
    }
    return sizes;
  }

  static const uint8_t* Child(const uint8_t* p, size_t n, const char* type) {
    size_t off = 0;
    while (off + 8 <= n) {
      const size_t size = Be32(p + off);
      if (size < 8 || size > n - off) return nullptr;
      if (std::equal(type, type + 4, p + off + 4)) return p + off;
      off += size;
    }
    return nullptr;
  }

  void Samples(const uint8_t* p, size_t n, Clock::time_point at) {
    ++fragments_;
    std::vector<uint32_t> sizes = sampleSizes_;
    if (sizes.empty()) sizes.push_back(static_cast<uint32_t>(n));
    size_t off = 0;
    for (uint32_t s : sizes) {
      if (s > n - off) break;
      const SliceHash h = HashLengthPrefixed(p + off, s);
      if (h.any()) out_.push_back({h.value(), at});
      off += s;
    }
    sampleSizes_.clear();
  }

  std::vector<Arrival>& out_;
  std::vector<uint8_t> pending_;
  std::vector<uint32_t> sampleSizes_;
  size_t fragments_ = 0;
};

std::vector<Arrival> PlayOverWebSocket(const std::string& port, const std::string& url, Clock::time_point until,
                                       std::string& error) {
  std::vector<Arrival> out;
  try {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::websocket::stream<tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64 * 1024 * 1024);
    ws.handshake("127.0.0.1:" + port, "/");
    ws.text(true);
    ws.write(net::buffer("play:" + url + "\n"));
    FragmentParser parser(out);
    beast::flat_buffer buffer;
    while (Clock::now() < until) {
      ws.read(buffer);
      const Clock::time_point at = Clock::now();
      const auto* p = static_cast<const uint8_t*>(buffer.data().data());
      const size_t n = buffer.size();
      if (n >= 4 && Be32(p) == 0x01010101) parser.Feed(p + 4, n - 4, at);
      buffer.consume(n);
    }
    // No closing handshake: the gateway never sends one either.
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  } catch (const std::exception& e) {
    error = std::string("WebSocket peer: ") + e.what();
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t idx = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, idx == 0 ? 0 : idx - 1)];
}

void Print(const char* what, const std::vector<double>& v) {
  std::printf("  %-58s p50 %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms (n=%zu)\n", what, Percentile(v, 50),
              Percentile(v, 90), Percentile(v, 99), Percentile(v, 100), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: e2e_latency_bench WS_PORT RTSP_URL [seconds] [warm-up seconds]\n");
    return 2;
  }
  const std::string port = argv[1];
  const std::string url = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int warmup = argc > 4 ? std::atoi(argv[4]) : 3;
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();

  const Clock::time_point start = Clock::now();
  const Clock::time_point from = start + std::chrono::seconds(warmup);
  // The peer runs a little longer, so that the last frames the reader saw arrive.
  const Clock::time_point readerUntil = from + std::chrono::seconds(seconds);
  const Clock::time_point peerUntil = readerUntil + std::chrono::milliseconds(500);

  std::string readerError, peerError;
  std::vector<Arrival> reader, peer;
  std::thread readerThread([&] { reader = ReadSource(url, readerUntil, readerError); });
  std::thread peerThread([&] { peer = PlayOverWebSocket(port, url, peerUntil, peerError); });
  readerThread.join();
  peerThread.join();
  if (!readerError.empty() || !peerError.empty()) {
    std::fprintf(stderr, "%s%s%s\n", readerError.c_str(), readerError.empty() ? "" : "; ", peerError.c_str());
    return 2;
  }

  // A key seen twice by the reader (a repeated frame) cannot be matched safely.
  std::unordered_map<uint64_t, size_t> index;
  std::unordered_map<uint64_t, int> seen;
  for (size_t i = 0; i < reader.size(); ++i) {
    index[reader[i].key] = i;
    ++seen[reader[i].key];
  }
  std::vector<double> own, closing;
  size_t unmatched = 0, ambiguous = 0, considered = 0;
  for (const Arrival& a : peer) {
    auto it = index.find(a.key);
    if (it == index.end()) {
      ++unmatched;
      continue;
    }
    const size_t i = it->second;
    if (reader[i].at < from) continue;
    ++considered;
    if (seen[a.key] > 1) {
      ++ambiguous;
      continue;
    }
    own.push_back(Ms(a.at - reader[i].at));
    if (i + 1 < reader.size()) closing.push_back(Ms(a.at - reader[i + 1].at));
  }
  std::printf("window %d s after %d s warm-up: reader saw %zu video frames, peer %zu; %zu matched in the window, "
              "%zu ambiguous, %zu of the peer's not seen by the reader\n",
              seconds, warmup, reader.size(), peer.size(), own.size(), ambiguous, unmatched);
  std::printf("arrival at the WebSocket peer minus arrival at the reader:\n");
  Print("of the frame itself", own);
  Print("of the next frame (the packet that closes the fragment)", closing);
  if (own.empty() || considered == 0) {
    std::fprintf(stderr, "no frame matched\n");
    return 2;
  }
  const bool ownMet = Percentile(own, 99) < 2.0;
  const bool closingMet = Percentile(closing, 99) < 2.0;
  std::printf("target (p99 < 2 ms): frame itself %s; from the closing packet %s\n", ownMet ? "met" : "NOT met",
              closingMet ? "met" : "NOT met");
  std::printf("{\"bench\":\"e2e_latency\",\"frames\":%zu,\"own_p50\":%.3f,\"own_p99\":%.3f,\"closing_p50\":%.3f,"
              "\"closing_p99\":%.3f}\n",
              own.size(), Percentile(own, 50), Percentile(own, 99), Percentile(closing, 50),
              Percentile(closing, 99));
  return ownMet && closingMet ? 0 : 1;
}
