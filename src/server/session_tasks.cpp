// The session's request protocol and its playback tasks.
#include <exception>
#include <thread>

#include "server/log_text.h"
#include "server/session.h"
#include "server/task_group.h"

namespace orvatel {
namespace {

constexpr int kReadyChecks = 300;
constexpr auto kReadyPause = std::chrono::milliseconds(50);

}  // namespace

void Session::Start() {
  {
    std::shared_lock status(StatusLock);
    std::string line;
    while (!stopAsked()) {
      boost::system::error_code err = connRW.reader->ReadUntil('\n', kMaxRequestLine, line);
      if (err == BufferedError::kLineTooLong) {
        ORV_LOG(*logger, "request line longer than {} bytes", kMaxRequestLine);
        break;
      }
      if (err) {
        ORV_LOG(*logger, "{}", err.message());
        break;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) {
        ORV_LOG(*logger, "命令格式错误");
        break;
      }
      // The argument runs up to, not including, the line feed.
      if (!handleRequest(line.substr(0, colon), line.substr(colon + 1, line.size() - colon - 2))) {
        break;
      }
    }
  }
  Stop();
}

bool Session::handleRequest(const std::string& command, std::string argument) {
  if (command == "play") {
    if (Client) {
      ORV_LOG(*logger, "play ignored: this session already plays");
      return true;
    }
    try {
      StartPlay(std::move(argument));
    } catch (const std::exception& e) {
      // Out of memory for the client's buffers, or no thread: this session
      // ends, the process goes on.
      PROC_LOG("session [{}]: cannot start playback: {}", ID, e.what());
      return false;
    }
  } else if (command == "keep") {
    // Only its arrival matters: the next read starts a fresh time limit.
  } else {
    // The peer's bytes: bounded, and nothing that could break the log's lines.
    ORV_LOG(*logger, "无效命令：{}", LoggableText(command));
  }
  return true;
}

void Session::StartPlay(std::string address) {
  Path = std::move(address);
  // The client keeps the writers; they must not keep the session alive.
  std::weak_ptr<Session> weak = weak_from_this();
  mp4::WriteHandler queued = [weak](std::span<const uint8_t> bytes) {
    if (auto s = weak.lock()) return s->QueueData(bytes);
    return mp4::WriteResult{static_cast<int64_t>(bytes.size()), {}};
  };
  mp4::WriteHandler immediate = [weak](std::span<const uint8_t> bytes) {
    if (auto s = weak.lock()) return s->SendDataBytes(bytes);
    return mp4::WriteResult{};
  };
  Client = mp4::ServerWs(Path, std::move(queued), std::move(immediate));
  tasks_->Spawn([self = shared_from_this()] { self->setupTask(); });
}

void Session::setupTask() {
  {
    std::shared_lock status(StatusLock);
    // A stop that came first has released the client already: open nothing.
    if (stopAsked()) return;
    mp4::OpenPath(Path, *Client);
    if (Client->IsClosed()) {
      dropPeer(PeerDrop::kSourceNotOpened);
      status.unlock();
      Stop();
      return;
    }
    for (int i = 0; i < kReadyChecks; ++i) {
      if (stopAsked() || mp4::CheckOutputMp4(*Client)) break;
      std::this_thread::sleep_for(kReadyPause);
    }
    mp4::OutputMp4(*Client);
    if (Client->IsClosed()) {
      dropPeer(PeerDrop::kOutputsNotOpened);
      status.unlock();
      Stop();
      return;
    }
    if (dropped_ != PeerDrop::kNone) {
      status.unlock();
      Stop();
      return;
    }
  }
  try {
    tasks_->Spawn([self = shared_from_this()] { self->readTask(); });
    tasks_->Spawn([self = shared_from_this()] { self->senderTask(); });
  } catch (const std::exception& e) {
    PROC_LOG("session [{}]: cannot start playback: {}", ID, e.what());
    dropPeer(PeerDrop::kPlaybackNotStarted);
    Stop();
  }
}

void Session::readTask() {
  bool stop = false;
  {
    std::shared_lock status(StatusLock);
    while (IsContinueD()) {
      if (!mp4::ReadData(*Client)) {
        dropPeer(PeerDrop::kSourceEnded);
        stop = true;
        break;
      }
      if (dropped_ != PeerDrop::kNone) {
        stop = true;
        break;
      }
    }
  }
  if (stop) Stop();
}

void Session::senderTask() {
  std::shared_lock status(StatusLock);
  while (IsContinueD()) {
    {
      std::unique_lock lock(queueLock);
      cond.wait(lock, [this] { return !queue.empty() || stopAsked(); });
      if (stopAsked()) return;
    }
    // Blocks leave the queue only under connWLock, so that a text holding it
    // finds none taken and not yet handed off: none can go out after it.
    std::unique_lock conn(connWLock);
    // A refused hand-off has dropped the peer: nothing more can reach it.
    if (SendData()) return;
  }
}

}  // namespace orvatel
