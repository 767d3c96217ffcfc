// shell/file_stream.h - a stream of part of an open file, for a scheme's answer.
//
//   GObjectPtr<GInputStream> s(file_range_stream(std::move(fd), 100, 50));
//   webkit_uri_scheme_response_new(s.get(), 50);   // bytes 100..149 of the file
//
// WebKit reads the stream as the page takes the bytes, so a file of any size costs a read
// buffer, not its size. Reads go by offset (pread) and stop after `length` bytes, wherever
// the descriptor points; a file that shrank meanwhile ends the stream early. The descriptor
// closes with the stream.
//
// WebKit reads an answer to its end as fast as it can and keeps in this process what the page
// has not taken yet, so one stream is read at a time: an asynchronous read of another waits
// until it ends (its last byte read, a failed or cancelled read, close, or its last reference
// dropped); waiting reads go in the order they came. And as the page may take the bytes far
// slower than the disk gives them, an asynchronous read also waits while this process holds
// more than a few tens of mebibytes above what it held when reading began (at most a couple
// of seconds: memory held that long is someone else's). Synchronous reads do not wait.
//
// Threads: the stream's synchronous reads block; its asynchronous reads (WebKit's) run them
// on GIO's worker threads, never on the caller's.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "support/files.h"

namespace app_lib::shell {

// file_range_stream() - a new stream (the caller owns the reference) of `length` bytes of
// `file` from `offset`.
GInputStream* file_range_stream(kelvo_client::support::UniqueFd file, std::uint64_t offset, std::uint64_t length);

}  // namespace app_lib::shell
