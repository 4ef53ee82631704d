#include "mp4/streamer.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "config_log/log.h"
#include "mp4/streamer_fault_guard.h"

namespace mp4 {
namespace {

std::atomic<ClientObj*> registry{nullptr};
std::once_flag registryOnce;

// Never destroyed: sessions still playing when the process exits go on
// finding their clients while static objects are torn down.
union ImmortalRegistry {
  ImmortalRegistry() {}
  ~ImmortalRegistry() {}
  ClientObj obj;
};

constexpr uint8_t kVideoMarker = 0x01;
constexpr uint8_t kAudioMarker = 0x02;
constexpr size_t kMarkerSize = 4;

// Pages the media library never writes are never touched, so cost no memory.
OutBuffer MakeBuffer(size_t size) {
  return OutBuffer{std::make_unique_for_overwrite<uint8_t[]>(size), size};
}

void WriteMarker(OutBuffer& buffer, uint8_t marker) {
  for (size_t i = 0; i < kMarkerSize; ++i) buffer.data[i] = marker;
}

std::shared_ptr<Client> FindClient(int64_t id) {
  ClientObj* reg = Registry();
  if (reg == nullptr) return nullptr;
  std::shared_lock lock(reg->mutex);
  auto it = reg->clients.find(id);
  return it == reg->clients.end() ? nullptr : it->second;
}

// The engine asks this from inside every blocking call on the input.
int32_t ClientStopAsked(void* opaque) { return static_cast<const Client*>(opaque)->StopAsked() ? 1 : 0; }

}  // namespace

bool Client::IsClosed() const { return Stoped.load() || vsCtxs.load() == nullptr; }

ClientObj* Registry() { return registry.load(std::memory_order_acquire); }

void Init() {
  // A second Init keeps the registry: replacing it would drop live clients and
  // hand out their ids again.
  std::call_once(registryOnce, [] {
    vs_setup();
    static ImmortalRegistry holder;
    registry.store(std::construct_at(&holder.obj), std::memory_order_release);
  });
  PROC_LOG("mp4 init");
}

std::shared_ptr<Client> ServerWs(const std::string& /*path*/, WriteHandler queued,
                                 WriteHandler immediate) {
  ClientObj& reg = *Registry();
  std::shared_ptr<Client> client;
  {
    std::unique_lock idLock(reg.idMutex);
    ++reg.idIndex;
    client = std::make_shared<Client>();
    client->Id = reg.idIndex;
    client->OutBuffs_v = MakeBuffer(kVideoBufferSize);
    client->OutBuffs_a = MakeBuffer(kAudioBufferSize);
    client->WriteHandlesDefer = std::move(queued);
    client->WriteHandles = std::move(immediate);
  }
  WriteMarker(client->OutBuffs_v, kVideoMarker);
  WriteMarker(client->OutBuffs_a, kAudioMarker);

  std::unique_lock mapLock(reg.mutex);
  reg.clients.emplace(client->Id, client);
  return client;
}

void OpenPath(const std::string& path, Client& client) {
  std::unique_lock lock(client.mutex);
  // A stopped or released client must not get an input that nothing would
  // close; one that already holds a context keeps it.
  if (client.Stoped.load() || client.vsCtxs.load() != nullptr) return;
  // The engine keeps neither text; an address with a NUL byte ends there.
  // The client outlives its context, which CleanupClient closes.
  VSCtxs* ctx = vs_open_input_stoppable(client.Id, "rtsp", path.c_str(), &ClientStopAsked, &client);
  client.vsCtxs.store(ctx);
  if (ctx == nullptr) client.Stoped.store(true);
}

bool CheckOutputMp4(Client& client) {
  // The engine's readiness test does not take a null record.
  VSCtxs* ctx = client.vsCtxs.load();
  if (ctx == nullptr) return false;
  return vs_check(ctx) == 0;
}

void OutputMp4(Client& client) {
  std::unique_lock lock(client.mutex);
  VSCtxs* ctx = client.vsCtxs.load();
  if (ctx == nullptr) return;
  // The engine has the library write behind the marker, so each output's
  // writes end exactly at the end of its buffer.
  ctx = vs_open_output(ctx, client.OutBuffs_v.data.get(),
                       static_cast<int64_t>(client.OutBuffs_v.size - kMarkerSize),
                       client.OutBuffs_a.data.get(),
                       static_cast<int64_t>(client.OutBuffs_a.size - kMarkerSize));
  client.vsCtxs.store(ctx);
  if (ctx == nullptr) client.Stoped.store(true);
}

bool ReadData(Client& client) {
  if (client.IsClosed()) return true;
  std::shared_lock lock(client.mutex);
  if (client.IsClosed()) return true;
  return vs_read_data(client.vsCtxs.load()) != -2;
}

void CleanupClient(const std::shared_ptr<Client>& client) {
  if (!client) return;
  if (ClientObj* reg = Registry()) {
    std::unique_lock mapLock(reg->mutex);
    reg->clients.erase(client->Id);
  }

  std::unique_lock lock(client->mutex);
  client->Stoped.store(true);
  if (VSCtxs* ctx = client->vsCtxs.exchange(nullptr)) vs_close(ctx);
  // The context whose outputs point into the buffers is closed by now.
  client->OutBuffs_v = OutBuffer{};
  client->OutBuffs_a = OutBuffer{};
}

}  // namespace mp4

// The callbacks live beside the calls into the engine, so that whatever links
// the engine through this file gets them too.
//
// The full 64-bit id reaches the lookup, so every registered client is found
// and no write lands at a client whose id merely shares the low bits.
void vs_error_callBack(int64_t id, VSMsg* msg) {
  mp4::Guarded("vs_error_callBack", [&] {
    if (msg == nullptr || msg->msg == nullptr) throw std::invalid_argument("error report without a text");
    const std::string text(msg->msg);
    PROC_LOG("{} {}", id, text);
    auto client = mp4::FindClient(id);
    if (!client || client->Stoped.load()) return;
    client->WriteHandles(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
}

// The library has already written the bytes behind the marker, so the block is
// the buffer's head in place; the pointer it passes is not needed.
int32_t vs_data_callBack(int64_t id, uint8_t* /*buf*/, int32_t size, int32_t kind) {
  int32_t result = 0;
  mp4::Guarded("vs_data_callBack", [&] {
    auto client = mp4::FindClient(id);
    if (!client || client->Stoped.load() || size <= 0) {
      result = size;
      return;
    }
    mp4::OutBuffer& buffer = kind == VS_KIND_VIDEO ? client->OutBuffs_v : client->OutBuffs_a;
    const size_t blockSize = static_cast<size_t>(size) + mp4::kMarkerSize;
    if (buffer.empty() || blockSize > buffer.size) {
      throw std::length_error(fmt::format("media write of {} bytes does not fit the {}-byte buffer of client {}",
                                          size, buffer.size, id));
    }
    const mp4::WriteResult written =
        client->WriteHandlesDefer(std::span<const uint8_t>(buffer.data.get(), blockSize));
    if (written.error) {
      PROC_LOG("mp4 data write error: {}, {}", written.error.message(), size);
    } else if (written.count != static_cast<int64_t>(blockSize)) {
      PROC_LOG("mp4 data write");
    }
    result = size;
  });
  return result;
}
