#pragma once
// The server side of QUIB without sockets or clocks: takes each received
// datagram with its sender and the time, routes it to a connection by
// connection id, accepts new connections from client Initials, answers
// unknown versions with Version Negotiation and unknown short-header
// packets with a stateless reset, asks for a Retry round trip when told
// to, and keeps at most `max_handshakes` connections in the handshake.
//
// Datagrams it cannot take are dropped before they reach the transport
// library: empty ones, and any it would not parse.
//
// When the handshake table is full a client Initial without a Retry token
// gets a Retry (which costs no state); one whose token proves its address
// takes the place of the oldest unproven half-open connection, and is
// refused with CONNECTION_REFUSED when there is none.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "vusk/quib/connection.hpp"
#include "vusk/quib/keys.hpp"
#include "vusk/quib/session.hpp"

namespace vusk::quib {

// What the application does with a connection's streams. Called on the
// endpoint's strand; it reads and writes through the connection.
class ServerApp {
 public:
  virtual ~ServerApp() = default;
  virtual void on_established(Connection&) {}
  // Data, end of stream or buffer space on `stream`.
  virtual void on_stream(Connection& conn, std::int64_t stream) = 0;
  virtual void on_closed(Connection&) {}
};

inline constexpr std::size_t kDefaultMaxHandshakes = 1024;

struct ServerOptions {
  TransportSettings transport;
  // Off by default: the first Initial is accepted without a Retry.
  bool retry = false;
  Timestamp token_lifetime = 10 * kSecond;
  // Connections whose handshake has not completed; at least 1.
  std::size_t max_handshakes = kDefaultMaxHandshakes;
};

// Where the router's datagrams go.
class DatagramOut {
 public:
  virtual ~DatagramOut() = default;
  // Room for the next datagram; commit() what was written into it.
  virtual std::span<std::uint8_t> room() = 0;
  virtual void commit(std::size_t n, const Address& to) = 0;
  // Sends what was committed.
  virtual void flush(const Address& to) = 0;
};

class ServerRouter {
 public:
  struct Entry {
    virtual ~Entry() = default;
    std::unique_ptr<Connection> conn;
    std::set<std::string> cids;
    Path path;
    // Set once the router has forgotten the connection.
    bool gone = false;
    bool established = false;
    // Its Initial carried a valid Retry token.
    bool validated = false;
    std::uint64_t order = 0;
  };
  // Makes the entry of a new connection (an endpoint may extend it).
  using MakeEntry = std::function<std::shared_ptr<Entry>()>;
  // The time as the connections count it; read again after the
  // application's callbacks, which may act on a connection at a later time.
  using Clock = std::function<Timestamp()>;

  ServerRouter(std::shared_ptr<const VuskServerConfig> config,
               std::shared_ptr<const VuskHandshakeTokenKey> token_key,
               std::shared_ptr<const VuskHmacKey> reset_key, ServerOptions options,
               const Address& local, ServerApp& app, DatagramOut& out, Clock clock,
               MakeEntry make = {});

  // One received datagram: the connection it went to (to be serviced), or
  // nullptr when it was answered or dropped without one.
  std::shared_ptr<Entry> receive(std::span<const std::uint8_t> data, const Address& from,
                                 Timestamp now);
  // After input or a timer: events to the application, datagrams out; a
  // finished connection is forgotten (its `gone` set).
  void service(const std::shared_ptr<Entry>& e);
  // The connection's timer went off.
  void expire(const std::shared_ptr<Entry>& e, Timestamp now);

  std::shared_ptr<Entry> find(const Connection* conn) const;
  // Forgets every connection without telling the peers or the application.
  void clear();

  std::size_t connections() const { return all_.size(); }
  std::size_t handshaking() const { return handshaking_; }
  std::size_t routes() const { return by_cid_.size(); }

 private:
  std::shared_ptr<Entry> accept(std::span<const std::uint8_t> data, const Address& from,
                                Timestamp now);
  bool make_room();
  void add_cid(const std::shared_ptr<Entry>& e, std::string cid);
  void remove(const std::shared_ptr<Entry>& e);
  void flush(const std::shared_ptr<Entry>& e);
  void send_raw(std::span<const std::uint8_t> datagram, const Address& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const Address& to);
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t received, const Address& to);
  void send_retry(const ngtcp2_pkt_hd& hd, const Address& to, Timestamp now);
  void send_close(const ngtcp2_pkt_hd& hd, std::uint64_t error, const Address& to);

  std::shared_ptr<const VuskServerConfig> config_;
  std::shared_ptr<const VuskHandshakeTokenKey> token_key_;
  std::shared_ptr<const VuskHmacKey> reset_key_;
  ServerOptions options_;
  Address local_;
  ServerApp& app_;
  DatagramOut& out_;
  Clock clock_;
  MakeEntry make_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_cid_;
  std::unordered_map<const Connection*, std::shared_ptr<Entry>> all_;
  std::size_t handshaking_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace vusk::quib
