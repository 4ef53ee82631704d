#pragma once
// Streamer front end: the client registry and the life of one playing client.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

#include "mp4/engine.h"

namespace mp4 {

struct WriteResult {
  int64_t count = 0;
  std::error_code error;
};

// Takes a block of bytes; called on the thread inside the engine with the
// client's lock held, so it must neither take that lock nor call the engine.
using WriteHandler = std::function<WriteResult(std::span<const uint8_t>)>;

inline constexpr size_t kVideoBufferSize = 4147204;
inline constexpr size_t kAudioBufferSize = 2073604;

// A marked output buffer, allocated without filling so untouched pages cost nothing.
struct OutBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  bool empty() const { return data == nullptr; }
};

class Client {
 public:
  int64_t Id = 0;
  std::atomic<bool> Stoped{false};
  std::atomic<VSCtxs*> vsCtxs{nullptr};
  OutBuffer OutBuffs_v;
  OutBuffer OutBuffs_a;
  WriteHandler WriteHandlesDefer;  // queued writer: media blocks
  WriteHandler WriteHandles;       // immediate writer: error texts
  std::shared_mutex mutex;

  bool IsClosed() const;
  // Ends every blocking engine call on this client's input, now and later;
  // safe from any thread, without the client's lock.
  void AskStop() { stopAsked_.store(true); }
  bool StopAsked() const { return stopAsked_.load(); }

 private:
  std::atomic<bool> stopAsked_{false};
};

struct ClientObj {
  std::unordered_map<int64_t, std::shared_ptr<Client>> clients;
  int64_t idIndex = 0;
  std::shared_mutex idMutex;
  std::shared_mutex mutex;
};

// The process's one registry; null before Init.
ClientObj* Registry();

void Init();
std::shared_ptr<Client> ServerWs(const std::string& path, WriteHandler queued, WriteHandler immediate);
void OpenPath(const std::string& path, Client& client);
bool CheckOutputMp4(Client& client);
void OutputMp4(Client& client);
bool ReadData(Client& client);
void CleanupClient(const std::shared_ptr<Client>& client);

}  // namespace mp4
