// Packing a writable image's data towards the start of its file, and
// giving the file's tail back.
//
// Rewrites leave dead space behind: a block's new stored form goes into
// free space or at the end of the data, and its old bytes become free only
// after the flushes that the free-space rule needs (free_space.h), so the
// data runs ahead of what it holds while writes go on.  Compaction moves
// the blocks stored in the file's last part into free space before them,
// each a store through the journal like any other (copy-on-write: the new
// place is free, the old one stays held until the flushes after it), so a
// kill or a power loss at any moment finds every block at its old place or
// its new one.  Once their old bytes are free it starts an empty journal
// where the remaining data ends and cuts the file there, with the host's
// truncate operation (nothing is moved without one: the file could not get
// shorter).  The cut comes after the sync that makes that journal's anchor
// durable, and nothing the durable map or either anchor slot can reach lies
// past it, so a cut that a power loss undoes or tears leaves only bytes
// nothing reads.
//
// It runs at close, whole, and from diskimage_maintain() once a handle's
// writes have paused, in slices that each hold the store side briefly; a
// write between slices ends the pass (the blocks already moved stay where
// they went).
#ifndef DISKIMAGE_COMPACTION_H
#define DISKIMAGE_COMPACTION_H

#include "diskimage/handle.h"

namespace diskimage {

// A whole pass, for close: the caller holds store_mutex and has
// flushed the handle.  Nothing to do for a handle that wrote nothing, or
// without a truncate operation.  The flush's errors, READ_FAILED (a block
// to move could not be read); the image stays as it was flushed.
diskimage_error compact(diskimage_handle &h);

// One slice, for diskimage_maintain(): takes store_mutex itself.
// Starts a pass once the handle's writes have paused for a while and the
// file would get shorter by a fair part; `more` says that the pass goes on
// and the next slice should follow at once.
diskimage_error compaction_slice(diskimage_handle &h, bool &more);

}  // namespace diskimage

#endif
