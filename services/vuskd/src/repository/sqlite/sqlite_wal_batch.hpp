#pragma once
// A VFS over the platform's own that gathers the writes a commit makes to
// its WAL file into one.
//
// A commit writes each changed page as two writes, its frame header and
// its bytes, end to end: forty and more write calls for a store. Here
// writes that continue the previous one are held in memory and written as
// one as soon as the commit frame (the frame whose header carries the
// database size) is whole, so the commit still fails when that write
// does, and nothing of a commit is published to other connections before
// it is in the file. Any other call on the file, or a write elsewhere,
// writes what is held first. Every other file passes straight through.

namespace vusk::vuskd::repository::sqlite {

// The VFS's name, registered on first use; nullptr when it cannot be
// (then connections use the default VFS and write frame by frame).
const char* wal_batch_vfs();

}  // namespace vusk::vuskd::repository::sqlite
