/*
 * Reads a connection in one of two ways: directly on the caller's task, or, once a pump task has
 * started, from a buffer that the pump fills. `read_mu` guards the choice between them, which
 * never goes back to direct reads; `mu` guards the buffer, the pump's end and the request's cancel
 * function. A pump read that fails cancels the running request.
 */
#include "lib/http/server_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/net/replay.h"
#include "base/task.h"

namespace larimo::http::internal {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ConnState::ConnState(net::ConnPtr c) : conn(std::move(c)) {
  // Replay layers may be nested: the outermost one's bytes come first, and all of `unread`
  // precedes what `conn` delivers next.
  while (auto* replay = dynamic_cast<net::ReplayConn*>(conn.get())) {
    unread += replay->TakeUnread();
    conn = replay->inner();
  }
  tcp = net::PlainTcp(conn.get());
}

void ConnState::PumpLoop() {
  std::vector<uint8_t> tmp(16 * 1024);
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // A full buffer stops the reading until ReadAhead makes room. The check precedes the read,
      // so the buffer can pass kPumpBytes by almost 16 KiB.
      cv.wait(lock, [&] { return pump_stop || pending.size() - pending_off < kPumpBytes; });
      if (pump_stop) break;
    }
    auto n = conn->Read(MutableBytes(tmp.data(), tmp.size()));
    std::unique_lock<std::mutex> lock(mu);
    if (n) {
      if (pending_off > 0 && pending_off == pending.size()) {
        pending.clear();
        pending_off = 0;
      }
      pending.append(reinterpret_cast<const char*>(tmp.data()), *n);
      cv.notify_all();
      continue;
    }
    if (pump_stop) break;  // woken on purpose (Hijack)
    pump_err = n.error();
    // Runs with `mu` held, so the function must not call back into anything here that locks it.
    if (cancel_request) cancel_request();
    cv.notify_all();
    break;
  }
  std::lock_guard<std::mutex> lock(mu);
  pump_exited = true;
  cv.notify_all();
}

Result<size_t> ConnState::ReadAhead(MutableBytes out, MonoTime deadline) {
  std::unique_lock<std::mutex> lock(mu);
  // Buffered bytes are handed out before an error is reported, so data that arrived ahead of a
  // disconnect is not lost.
  auto ready = [&] { return pending.size() > pending_off || pump_err || pump_exited; };
  if (deadline == MonoTime{}) {
    cv.wait(lock, ready);
  } else if (!cv.wait_until(lock, deadline, ready)) {
    return ErrTimeout;
  }
  if (pending.size() > pending_off) {
    size_t n = std::min(out.size(), pending.size() - pending_off);
    std::memcpy(out.data(), pending.data() + pending_off, n);
    pending_off += n;
    if (pending_off == pending.size()) {
      pending.clear();
      pending_off = 0;
    }
    cv.notify_all();
    return n;
  }
  return pump_err ? pump_err : ErrClosed;
}

void ConnState::SetCancel(CancelFunc f) {
  std::lock_guard<std::mutex> lock(mu);
  cancel_request = std::move(f);
  // The pump may have failed before this request was set up; its context then ends at once.
  if (cancel_request && pump_err) cancel_request();
}

void ConnState::TryStartPump(const std::shared_ptr<ConnState>& self) {
  // ReadConn holds `read_mu` through a direct read, so a busy lock means a reader is already
  // waiting on the connection. The watch task simply tries again on its next round.
  std::unique_lock<std::mutex> lock(read_mu, std::try_to_lock);
  if (!lock.owns_lock() || pump_started || no_pump) return;
  pump_started = true;
  Go("http-read", [self] { self->PumpLoop(); });
}

Result<size_t> ConnState::ReadConn(MutableBytes out, MonoTime deadline) {
  {
    std::lock_guard<std::mutex> lock(read_mu);
    if (!pump_started) {
      if (deadline == MonoTime{}) return conn->Read(out);
      (void)conn->SetReadDeadline(deadline);
      auto n = conn->Read(out);
      (void)conn->SetReadDeadline(MonoTime{});
      return n;
    }
  }
  return ReadAhead(out, deadline);
}

bool ConnState::ForbidPump() {
  std::lock_guard<std::mutex> lock(read_mu);
  no_pump = true;
  return pump_started;
}

void ConnState::StopPump() {
  if (!ForbidPump()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (pump_exited) return;
    // Set before the deadline below breaks the pump's read, so that the failure is not taken for a
    // lost client.
    pump_stop = true;
    cv.notify_all();
  }
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  // The expired deadline must stay until the pump has left, or its next read could block again.
  WaitPumpExit();
  (void)conn->SetReadDeadline(MonoTime{});
}

// Call only when a pump was started, as ForbidPump reports; otherwise this waits for ever.
void ConnState::WaitPumpExit() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return pump_exited; });
}

std::string ConnState::TakePending() {
  std::lock_guard<std::mutex> lock(mu);
  std::string rest = pending.substr(pending_off);
  pending.clear();
  pending_off = 0;
  return rest;
}

// Can run twice for one connection: from Server::Close and at the end of ServeOne.
void ConnState::CloseConn() {
  std::lock_guard<std::mutex> lock(fd_mu);
  closing = true;
  if (send_fd >= 0) ::shutdown(send_fd, SHUT_RDWR);
  (void)conn->Close();
}

}  // namespace larimo::http::internal
