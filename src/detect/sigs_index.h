// The compiled signature index, signatures.idx: the image of a built
// signature table (sigs_internal.h) as a file, so that a later start maps it
// and looks digests up in place instead of parsing signatures.db again.
//
// Layout (little-endian): a 320-byte header, then the table's eight blocks,
// each at a 64-byte boundary of the file (a mapping starts at a page, so the
// blocks keep the alignment the lookups want):
//   magic "TGSIGIX1", format version, header size, file size;
//   the source signatures.db: its size, its last write time, its SHA-256;
//   the table's numbers (count, distinct digests, index lines, home range,
//   rank and filter bits, name, stem and stem-index sizes);
//   (the eighth block holds each entry's line of signatures.db)
//   per block its offset and size;
//   a 64-bit checksum of the header up to the checksum and of every byte
//   after the header; the rest of the header is zero.
// An index is used only when every check of sig_index_open passes: a
// damaged, cut, foreign or other-source file is never read further.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detect/sha256.h"
#include "detect/sigs_table.h"

constexpr size_t SIG_INDEX_HEADER_SIZE = 320;

// The signatures.db an index was built from.
struct SigIndexSource {
    uint64_t size = 0;
    uint64_t write_time = 0; // FILETIME as one number
    uint8_t sha256[SHA256_DIGEST_SIZE] = {};
};

enum class SigIndexCheck {
    Ok,
    TooShort,    // shorter than a header, or than its own file size says
    Foreign,     // not an index of this format and version
    BadLayout,   // a block outside the file, misaligned or of the wrong size
    BadChecksum, // a byte changed since it was written
    BadContent,  // a count, offset or name record that a lookup would misread
};

// Bytes the index of `table` takes (null: the index of an empty table).
uint64_t sig_index_size(const SigTable* table);

// Writes the index of `table` built from `source` as a stream of pieces
// given to `emit` in file order (sig_index_size bytes in all). Returns false
// when `emit` does.
bool sig_index_write(const SigTable* table, const SigIndexSource& source,
                     bool (*emit)(void* ctx, const void* data, size_t len), void* ctx);

// Reads the source a file claims to be built from; false when `data` is no
// index header (the rest is not checked: sig_index_open does that).
bool sig_index_source(const void* data, size_t size, SigIndexSource* out);

// Sets the checksum of the index image of `size` bytes at `data` to fit
// its bytes, so that tests and fuzzing can build images that are damaged
// in other ways. False when `data` holds no index header.
bool sig_index_seal(void* data, size_t size);

// Checks the `size` bytes at `data` (8-byte aligned; a mapping is) as a
// whole index and, when every check passes, returns Ok with *out set to a
// table that reads the blocks in place. The bytes must stay unchanged and
// mapped for the life of the table: set its release hook to let them go.
// Any other result leaves *out null.
SigIndexCheck sig_index_open(const void* data, size_t size, SigSnapshot* out,
                             void (*release)(void* ctx), void* release_ctx);
