#pragma once
// ONC RPC version 2 over TCP, server side only: record marking, the call
// header and the reply messages. Pure functions over bytes; the connection
// task feeds them what the socket delivers.
//
// Limits: a fragment announces at most kMaxFragment bytes and a whole record
// holds at most kMaxRecord bytes; the record buffer grows with the bytes that
// actually arrive, never by an announced length. A credential or verifier
// body is at most kMaxOpaque bytes (xdr.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::nfs {

inline constexpr std::uint32_t kMaxFragment = 67108864;
inline constexpr std::size_t kMaxRecord = 67108864;
inline constexpr std::uint32_t kLastFragment = 0x80000000u;
inline constexpr std::size_t kKeptRecordCapacity = 4u << 20;

inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kAuthTooWeak = 5;

// Collects the fragments of one record at a time from a byte stream.
class RecordReader {
 public:
  enum class Status { NeedMore, Record, TooLarge };

  // Consumes bytes from the front of `in` until a record is whole (Record,
  // take it with take_record) or `in` is used up (NeedMore). TooLarge when a
  // fragment announces more than kMaxFragment or the record would pass
  // kMaxRecord; the stream cannot be resynchronised after that.
  Status feed(std::string_view& in);
  std::string take_record();
  // Gives a taken record's storage back for the next record, so a stream
  // of 1 MiB WRITE calls does not grow a new buffer for each. Storage of
  // more than kKeptRecordCapacity is let go instead.
  void recycle(std::string spent);
  // True while a record has been started (a header byte or more arrived).
  bool mid_record() const { return started_; }

 private:
  char header_[4] = {};
  std::size_t header_have_ = 0;
  std::uint32_t fragment_left_ = 0;
  bool in_fragment_ = false;
  bool last_ = false;
  bool started_ = false;
  std::string record_;
};

struct AuthSys {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct RpcCall {
  std::string_view args;  // borrows the record
  std::uint32_t xid = 0;
  std::uint32_t prog = 0;
  std::uint32_t vers = 0;
  std::uint32_t proc = 0;
  std::optional<AuthSys> auth;  // absent: AUTH_NONE or an unreadable AUTH_SYS body
};

struct RpcError {
  enum class Kind { GarbageArgs, RpcMismatch, AuthError };
  Kind kind = Kind::GarbageArgs;
  std::uint32_t xid = 0;
  std::uint32_t auth_stat = 0;  // AuthError only

  // The denied or garbage-args reply, without record mark.
  std::string encode() const;
};

struct ParsedCall {
  std::optional<RpcCall> call;
  RpcError error;  // meaningful when call is absent
};

// Checks in order: at least 4 bytes (else GarbageArgs, xid 0); message type
// CALL and 12 bytes (GarbageArgs); RPC version 2 (RpcMismatch); 16 bytes,
// then vers, proc, credential and verifier readable (GarbageArgs);
// credential flavour AUTH_NONE or AUTH_SYS (else AuthError 5).
ParsedCall parse_call(std::string_view record);

// (uid, gid) of an AUTH_SYS credential body, or nothing when it is cut short
// or its machine name exceeds kMaxOpaque.
std::optional<AuthSys> parse_auth_sys(std::string_view body);

// Accepted reply, status SUCCESS, AUTH_NONE verifier, then `body`.
std::string build_accepted_reply(std::uint32_t xid, std::string_view body);
std::string prog_unavail_reply(std::uint32_t xid);
std::string prog_mismatch_reply(std::uint32_t xid);  // versions 3..3
std::string proc_unavail_reply(std::uint32_t xid);
// SYSTEM_ERR: the call could not be carried out (memory ran out).
std::string system_error_reply(std::uint32_t xid);

// The 4-byte record mark of a reply sent as one last fragment.
std::string record_mark(std::size_t reply_size);

}  // namespace vusk::nfs
