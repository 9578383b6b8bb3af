// The service's forwarders, stood in: each reads one registration in the keyed header
// framing under its own key ("/forwarder/regist" and a ForwarderRegistRequest), pairs the
// connection that registered an id with `regist` true with the one that registered the same
// id, devices and `regist` false, and from then on passes bytes both ways unchanged. For
// tests it can also refuse connections, answer "busy" as a far device would, or never
// pair, and it can limit the rate of a pair.
//
// Every operation is safe from any task; Close ends the listener and every connection and
// joins the forwarder's threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/time.h"
#include "message/transport.h"

namespace larimo::service {

enum class ForwarderMode {
  kPair,       // the forwarder's ordinary work
  kRefuse,     // nothing listens: connections are refused
  kBusy,       // answers every registration with status "busy", keyed as a far device would
  kNeverPair,  // takes registrations and holds them without ever joining two
};

struct ForwarderOptions {
  std::string listen = "127.0.0.1:0";
  ForwarderMode mode = ForwarderMode::kPair;
  // kBusy: the transfer key of a registration's user, as the far device would key its answer.
  std::function<std::string(const std::string& userToken)> transKey;
  // Bytes per second each direction of a pair carries at most; 0: no limit.
  size_t bytesPerSecond = 0;
};

class Forwarder {
 public:
  static Result<std::unique_ptr<Forwarder>> Start(ForwarderOptions opts);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The entry of the service's forwarder list: its address and key.
  message::ForwarderInfo Info() const;
  // Registrations read, and pairs joined, so far.
  size_t Registrations() const;
  size_t Pairs() const;
  // When each registration was read, in order.
  std::vector<MonoTime> RegisteredAt() const;
  // Bytes passed between the two sides of every pair so far, both directions.
  uint64_t BytesCarried() const { return carried_.load(); }
  void Close();

 private:
  Forwarder() = default;
  void Accept();
  void Serve(net::ConnPtr c);
  void Splice(net::ConnPtr a, net::ConnPtr b);
  void Go(std::function<void()> fn);

  ForwarderOptions opts_;
  std::string addr_;
  std::string key_;
  std::shared_ptr<net::Listener> listener_;
  mutable std::mutex mu_;  // guards everything below
  struct Pending {
    message::ForwarderRegistRequest reg;
    net::ConnPtr conn;
  };
  std::vector<Pending> pending_;
  std::vector<net::ConnPtr> conns_;  // every connection, for Close
  std::vector<std::thread> threads_;
  size_t registrations_ = 0;
  std::vector<MonoTime> registeredAt_;
  size_t pairs_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> carried_{0};
};

}  // namespace larimo::service
