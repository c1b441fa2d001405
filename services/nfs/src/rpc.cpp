/*
 * Frames and decodes ONC RPC calls carried over TCP and builds the replies. RecordReader collects
 * record-marked fragments from the byte stream into one record. parse_call splits that record's
 * call header into an RpcCall, whose views point into the record, or into an RpcError. The reply
 * builders put an accepted-reply header in front of each body, and record_mark then frames the
 * finished reply for sending.
 */
#include "vusk/nfs/rpc.hpp"

#include <algorithm>

#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs {

namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kAccepted = 0;
constexpr std::uint32_t kDenied = 1;
constexpr std::uint32_t kAuthNone = 0;
constexpr std::uint32_t kAuthSys = 1;
// At most this many group ids are skipped, whatever count the credential claims; any words past
// them are left unread.
constexpr std::uint32_t kMaxAuthSysGids = 16;

// Six words make 24 bytes: xid, REPLY, MSG_ACCEPTED, a null verifier (flavour and zero length),
// then accept_stat. extra reserves room for the body the caller appends.
std::string accepted_head(std::uint32_t xid, std::uint32_t accept_stat, std::size_t extra) {
  XdrWriter w(24 + extra);
  w.put_u32(xid);
  w.put_u32(kReply);
  w.put_u32(kAccepted);
  w.put_u32(kAuthNone);
  w.put_u32(0);
  w.put_u32(accept_stat);
  return w.take();
}

}  // namespace

// Consumes bytes from in and advances it, stopping at the first completed record, so bytes of the
// next record may remain and the caller must call again. A four-byte header split across reads is
// gathered in header_.
RecordReader::Status RecordReader::feed(std::string_view& in) {
  while (!in.empty()) {
    started_ = true;
    if (!in_fragment_) {
      const std::size_t n = std::min<std::size_t>(4 - header_have_, in.size());
      std::copy_n(in.data(), n, header_ + header_have_);
      header_have_ += n;
      in.remove_prefix(n);
      if (header_have_ < 4) return Status::NeedMore;
      header_have_ = 0;
      const auto* h = reinterpret_cast<const unsigned char*>(header_);
      const std::uint32_t word = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                 (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
      last_ = (word & kLastFragment) != 0;
      fragment_left_ = word & ~kLastFragment;
      // Checked before anything is appended; record_ never grows past kMaxRecord, so the
      // subtraction cannot wrap.
      if (fragment_left_ > kMaxFragment || fragment_left_ > kMaxRecord - record_.size())
        return Status::TooLarge;
      in_fragment_ = true;
    }
    const std::size_t n = std::min<std::size_t>(fragment_left_, in.size());
    record_.append(in.data(), n);
    in.remove_prefix(n);
    fragment_left_ -= static_cast<std::uint32_t>(n);
    if (fragment_left_ == 0) {
      in_fragment_ = false;
      if (last_) return Status::Record;
    }
  }
  return Status::NeedMore;
}

// Swapping leaves record_ empty, so the next feed starts a fresh record.
std::string RecordReader::take_record() {
  started_ = false;
  last_ = false;
  std::string out;
  out.swap(record_);
  return out;
}

// Keeps a spent record's buffer for reuse only when it is larger than the current one and no
// larger than kKeptRecordCapacity.
void RecordReader::recycle(std::string spent) {
  // Only between records: bytes of the next one may already be here.
  if (!record_.empty() || spent.capacity() > kKeptRecordCapacity ||
      spent.capacity() <= record_.capacity())
    return;
  spent.clear();
  record_.swap(spent);
}

// GarbageArgs is an accepted reply with a null verifier and GARBAGE_ARGS (4). RpcMismatch is
// denied with RPC_MISMATCH (0) and supported versions 2 to 2. AuthError is denied with AUTH_ERROR
// (1) and the given auth_stat.
std::string RpcError::encode() const {
  XdrWriter w(24);
  w.put_u32(xid);
  w.put_u32(kReply);
  switch (kind) {
    case Kind::GarbageArgs:
      w.put_u32(kAccepted);
      w.put_u32(kAuthNone);
      w.put_u32(0);
      w.put_u32(4);
      break;
    case Kind::RpcMismatch:
      w.put_u32(kDenied);
      w.put_u32(0);
      w.put_u32(2);
      w.put_u32(2);
      break;
    case Kind::AuthError:
      w.put_u32(kDenied);
      w.put_u32(1);
      w.put_u32(auth_stat);
      break;
  }
  return w.take();
}

std::optional<AuthSys> parse_auth_sys(std::string_view body) {
  // Eight bytes are the stamp plus the machine-name length, the least an AUTH_SYS body holds.
  if (body.size() < 8) return std::nullopt;
  XdrReader r(body, 4);  // the stamp is not used
  std::string_view machine;
  if (!r.get_opaque(machine)) return std::nullopt;
  AuthSys out;
  std::uint32_t count = 0;
  if (!r.get_u32(out.uid) || !r.get_u32(out.gid) || !r.get_u32(count)) return std::nullopt;
  // Only uid and gid are kept; the group list is stepped over.
  if (!r.skip(std::size_t{std::min(count, kMaxAuthSysGids)} * 4)) return std::nullopt;
  return out;
}

ParsedCall parse_call(std::string_view record) {
  ParsedCall out;
  auto garbage = [&](std::uint32_t xid) {
    out.error = RpcError{RpcError::Kind::GarbageArgs, xid, 0};
    return out;
  };
  XdrReader r(record);
  std::uint32_t xid = 0, mtype = 0, rpcvers = 0, prog = 0;
  // Without an xid there is nothing to echo, so the reply carries xid 0.
  if (!r.get_u32(xid)) return garbage(0);
  if (!r.get_u32(mtype) || mtype != kCall || record.size() < 12) return garbage(xid);
  // A record that ends here leaves rpcvers at 0, so it gets RPC_MISMATCH rather than GARBAGE_ARGS.
  r.get_u32(rpcvers);
  if (rpcvers != 2) {
    out.error = RpcError{RpcError::Kind::RpcMismatch, xid, 0};
    return out;
  }
  if (!r.get_u32(prog)) return garbage(xid);
  RpcCall call;
  call.xid = xid;
  call.prog = prog;
  std::uint32_t cred_flavour = 0, verf_flavour = 0;
  std::string_view cred, verf;
  if (!r.get_u32(call.vers) || !r.get_u32(call.proc) || !r.get_u32(cred_flavour) ||
      !r.get_opaque(cred) || !r.get_u32(verf_flavour) || !r.get_opaque(verf))
    return garbage(xid);
  if (cred_flavour == kAuthSys) {
    // A malformed AUTH_SYS body leaves auth empty and the call still goes on.
    call.auth = parse_auth_sys(cred);
  } else if (cred_flavour != kAuthNone) {
    out.error = RpcError{RpcError::Kind::AuthError, xid, kAuthTooWeak};
    return out;
  }
  // args views into record, so the record must outlive every use of the call.
  call.args = r.rest();
  out.call = call;
  return out;
}

std::string build_accepted_reply(std::uint32_t xid, std::string_view body) {
  std::string out = accepted_head(xid, 0, body.size());
  out.append(body);
  return out;
}

std::string prog_unavail_reply(std::uint32_t xid) { return accepted_head(xid, 1, 0); }

std::string prog_mismatch_reply(std::uint32_t xid) {
  // PROG_MISMATCH carries the supported range: version 3 as both low and high.
  std::string out = accepted_head(xid, 2, 8);
  XdrWriter w(8);
  w.put_u32(3);
  w.put_u32(3);
  out.append(w.bytes());
  return out;
}

std::string proc_unavail_reply(std::uint32_t xid) { return accepted_head(xid, 3, 0); }

std::string system_error_reply(std::uint32_t xid) { return accepted_head(xid, 5, 0); }

// Sends the whole reply as one last fragment; its size has to fit below the last-fragment bit.
std::string record_mark(std::size_t reply_size) {
  XdrWriter w(4);
  w.put_u32(kLastFragment | static_cast<std::uint32_t>(reply_size));
  return w.take();
}

}  // namespace vusk::nfs
